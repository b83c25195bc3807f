// RoomEngine with a recording sink and a hand-driven clock: the timed rules (reconnect grace,
// hand-over of a lapsed host, rooms nobody entered) without any network or waiting.
#include <gtest/gtest.h>

#include "server/control/room_engine.h"
#include "server/store/sqlite_store.h"
#include "tests/support/recording_sink.h"

using namespace vq;
using namespace vq::server;

namespace {

// Runs a RoomEngine with no network: calls go straight in, and whatever the engine would send
// lands in the sink. User i holds socket i + 1. Time moves only when a test changes now and hands
// it to a call or to tick, so a grace of 30 s costs no waiting. Tests about restarts replace the
// engine with one that is also given the store to keep rooms in.
class RoomEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = SqliteStore::open(":memory:", error);
        ASSERT_TRUE(store) << error;
        options.livekit_key = "k";
        options.livekit_secret = "s";
        // A room nobody enters lasts this many seconds; the expiry test steps 61 to get past it.
        options.empty_room_ttl_s = 60;
        // Reads the member at each call, so a test moves the video clock just by changing
        // clock_ms.
        options.clock_ms = [this] { return clock_ms; };
        engine = std::make_unique<RoomEngine>(*store, sink, options);
        for (int i = 0; i < 3; ++i) {
            bool created;
            uid[i] = store->device_account("device-" + std::to_string(i), true, created)->user_id;
            // The engine knows a user's sockets only from these calls, so each test that builds a
            // new engine repeats them.
            engine->socket_opened(i + 1, uid[i], "user" + std::to_string(i), "s" + std::to_string(i));
        }
    }

    // Creates a room without entering it; the creator needs a join() as well. Guests are allowed
    // in whatever extra says, because the three users are device accounts with no confirmed
    // e-mail.
    std::string create(int who, const Json& extra) {
        Json p = extra;
        p["allow_anonymous"] = true;
        RpcReply r = engine->call(uid[who], "create_room", p, now);
        EXPECT_TRUE(r.ok()) << r.message;
        return json_string(r.body, "room_id");
    }
    // The callback writes to a local variable, so the engine must answer before match_join
    // returns. If no answer came, the result would be null and the callers' checks would fail.
    Json join(int who, const std::string& room) {
        Json answer;
        engine->match_join(who + 1, room, Json{{"display_name", "u" + std::to_string(who)}}, now,
                           [&](const Json& a) { answer = a; });
        return answer;
    }

    std::unique_ptr<SqliteStore> store;
    RoomEngineOptions options;
    RecordingSink sink;
    // Declared after the store and the sink, so it is destroyed before the two objects it was
    // built with.
    std::unique_ptr<RoomEngine> engine;
    std::string uid[3];
    // Seconds, for graces and expiry. It is separate from clock_ms below: moving one does not move
    // the other.
    double now = 1000;
    int64_t clock_ms = 1'700'000'000'000;  // the server's clock of the video facts
};

}  // namespace

TEST_F(RoomEngineTest, LapsedHostIsRemovedAfterTheGraceAndTheHostMovesOn) {
    std::string room = create(0, Json{{"reconnect_grace_s", 30}});
    ASSERT_TRUE(join(0, room).contains("match"));
    ASSERT_TRUE(join(1, room).contains("match"));
    ASSERT_TRUE(join(2, room).contains("match"));
    // Drops the events of the three joins, so the counts below belong to the lapse alone.
    sink.sent.clear();

    // Socket 1 is user 0, the host. The seat lapses at 1000 with 30 s of grace: the tick at 1029
    // must keep it and the one at 1031 must free it.
    engine->socket_closed(1, now);
    EXPECT_EQ(sink.to(uid[1], "member_reconnecting").size(), 1u);
    EXPECT_EQ(sink.to(uid[2], "member_reconnecting").size(), 1u);
    now += 29;
    engine->tick(now);
    EXPECT_TRUE(sink.to(uid[1], "roster_remove").empty());  // still within the grace
    now += 2;
    engine->tick(now);
    ASSERT_EQ(sink.to(uid[1], "roster_remove").size(), 1u);
    EXPECT_EQ(json_string(sink.to(uid[1], "roster_remove")[0], "user_id"), uid[0]);
    auto host = sink.to(uid[2], "host_changed");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(json_string(host[0], "host_id"), uid[1]);  // the longest-present member left
}

TEST_F(RoomEngineTest, NoGraceMeansAtOnceAndEmptiedRoomsClose) {
    std::string room = create(0, Json{{"reconnect_grace_s", 0}, {"join_policy", "confirm"}});
    ASSERT_TRUE(join(0, room).contains("match"));
    EXPECT_EQ(json_string(join(1, room)["error"], "message"), "pending");
    // With a grace of 0 the member goes in this very call, without a tick. The host was the only
    // one seated, as user 1 was still waiting.
    engine->socket_closed(1, now);  // the host's socket
    // The room emptied: it is gone, and the one still waiting for approval hears so.
    auto denied = sink.to(uid[1], "join_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(json_string(denied[0], "reason"), "room closed");
    EXPECT_EQ(engine->room_count(), 0u);
    // Code 4 is the answer for a room that does not exist, so nothing of the closed room is left
    // to join.
    EXPECT_EQ(json_int(join(2, room)["error"], "code"), 4);
}

TEST_F(RoomEngineTest, RoomsNobodyEntersExpire) {
    create(0, Json::object());
    std::string used = create(1, Json::object());
    ASSERT_TRUE(join(1, used).contains("match"));
    now += 61;
    // Both rooms are 61 s old, past the limit of 60. The one user 1 entered stays, which shows
    // that the limit is for rooms nobody has entered.
    engine->tick(now);
    EXPECT_EQ(engine->room_count(), 1u);
}

// Every answer a match join can get, from the room's rules and the joiner's standing. The host
// (user 0) is in the room; user 2 fills a seat when the room should be full; user 1 joins.
TEST_F(RoomEngineTest, JoinRulesTable) {
    // clang-format off
    struct Case {
        const char* name;
        const char* policy;
        bool allow_anonymous;
        bool registered;  // the joiner has a confirmed e-mail
        bool full;
        // Kicked without ever having been seated: the kick bars a user from coming in later, too.
        bool kicked;
        bool pending;  // the joiner already waits for the host
        bool invited;  // the joiner accepted the host's invitation
        bool blocked;  // the host blocked the joiner
        // The rows with two obstacles fix the order of the checks: a kick is reported before a
        // full room, a full room counts even for an invited user, and a guest is turned away
        // before the host is asked.
        const char* refusal;  // nullptr: admitted
        int code;
    } cases[] = {
        // name                                 policy    anon   reg    full   kick   pend   inv    block
        {"open guest",                          "open",    true,  false, false, false, false, false, false, nullptr, 0},
        {"open registered",                     "open",    false, true,  false, false, false, false, false, nullptr, 0},
        {"guest where guests are not allowed",  "open",    false, false, false, false, false, false, false,
         "registration required", 5},
        {"registration before the host is asked", "confirm", false, false, false, false, false, false, false,
         "registration required", 5},
        {"invited guest where guests are not allowed", "confirm", false, false, false, false, false, true, false,
         nullptr, 0},
        {"full",                                "open",    true,  false, true,  false, false, false, false,
         "room is full", 5},
        {"full beats an invitation",            "confirm", true,  false, true,  false, false, true,  false,
         "room is full", 5},
        {"kicked",                              "open",    true,  true,  false, true,  false, false, false,
         "you were removed from this room", 5},
        {"kicked beats full",                   "open",    true,  false, true,  true,  false, false, false,
         "you were removed from this room", 5},
        {"blocked",                             "open",    true,  true,  false, false, false, false, true,
         "room unavailable", 5},
        {"confirm asks the host",               "confirm", true,  false, false, false, false, false, false,
         "pending", 5},
        {"confirm asked again",                 "confirm", true,  true,  false, false, true,  false, false,
         "pending", 5},
        {"confirm invited",                     "confirm", true,  false, false, false, false, true,  false, nullptr, 0},
        {"open again admits the waiting one",   "open",    true,  false, false, false, true,  false, false, nullptr, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty store and a new engine, so no kick, block or invitation
        // carries over. The engine goes before the store it was built with. The sink stays, but it
        // is cleared before each join under test.
        TearDown();
        engine.reset();
        store.reset();
        SetUp();
        if (c.registered) {
            ASSERT_EQ(store->set_email(uid[1], "one@example.org", "hash"), Error::OK);
            ASSERT_EQ(store->set_verified(uid[1]), Error::OK);
        }
        // An ASSERT inside a lambda leaves only the lambda, so a failure here is recorded while
        // the row goes on.
        auto listing = [&](const std::string& room, const char* policy) {
            ASSERT_TRUE(
                engine->call(uid[0], "set_listing", {{"room_id", room}, {"join_policy", policy}}, now).ok());
        };
        // A capacity of 2 is filled by the host and user 2. The room is made by a direct call
        // because create() would force allow_anonymous to true.
        Json p = {{"allow_anonymous", c.allow_anonymous}, {"capacity", c.full ? 2 : 8}};
        RpcReply made = engine->call(uid[0], "create_room", p, now);
        ASSERT_TRUE(made.ok()) << made.message;
        std::string room = json_string(made.body, "room_id");
        ASSERT_TRUE(join(0, room).contains("match"));
        // The room has to be on confirm for the request to be put on hold. It goes back to open
        // afterwards, and the row's own policy is set further down.
        if (c.pending) {
            listing(room, "confirm");
            ASSERT_EQ(json_string(join(1, room)["error"], "message"), "pending");
            listing(room, "open");
        }
        if (c.invited) {
            // Inviting needs a confirmed e-mail, so the host gets one here. The other rows leave
            // the host a guest.
            ASSERT_EQ(store->set_email(uid[0], "host@example.org", "hash"), Error::OK);
            ASSERT_EQ(store->set_verified(uid[0]), Error::OK);
            ASSERT_TRUE(engine->call(uid[0], "invite", {{"room_id", room}, {"user_id", uid[1]}}, now).ok());
            auto invites = sink.to(uid[1], "invite_received");
            ASSERT_EQ(invites.size(), 1u);
            Json accept = {{"invite_id", json_string(invites[0], "invite_id")}, {"response", "accept"}};
            ASSERT_TRUE(engine->call(uid[1], "respond_invite", accept, now).ok());
        }
        // Comes after the invitation, so an accepted invitation is seen not to reserve a seat.
        // User 2 is a guest, which works because the full rows allow guests.
        if (c.full) {
            ASSERT_TRUE(join(2, room).contains("match"));
        }
        // Set only now, because under confirm user 2 would have had to wait for the host instead
        // of filling the seat above.
        listing(room, c.policy);
        if (c.kicked) {
            ASSERT_TRUE(engine->call(uid[0], "kick", {{"room_id", room}, {"user_id", uid[1]}}, now).ok());
        }
        if (c.blocked) {
            // Written straight to the store, so the engine has to look the block up there when the
            // join comes.
            ASSERT_EQ(store->add_block(uid[0], uid[1]), Error::OK);
        }
        // From here on the sink holds only what the join under test causes, including a second
        // "pending" notice for a user who was already waiting.
        sink.sent.clear();

        Json answer = join(1, room);
        if (!c.refusal) {
            ASSERT_TRUE(answer.contains("match")) << answer.dump();
            EXPECT_EQ(sink.to(uid[1], "join_approved").size(), 1u);
            EXPECT_EQ(sink.to(uid[0], "roster_add").size(), 1u);
            continue;
        }
        EXPECT_EQ(json_string(answer["error"], "message"), c.refusal) << answer.dump();
        EXPECT_EQ(json_int(answer["error"], "code"), c.code);
        EXPECT_TRUE(sink.to(uid[1], "join_approved").empty());
        EXPECT_TRUE(sink.to(uid[0], "roster_add").empty());
        // Only a request waiting for the host reaches the host.
        EXPECT_EQ(sink.to(uid[0], "join_request_pending").size(),
                  std::string(c.refusal) == "pending" ? 1u : 0u);
    }
}

// An empty or overlong id is bad input and gets 3; an id that could be real but names no room gets
// 4.
TEST_F(RoomEngineTest, JoinsOfRoomsThatAreNotThere) {
    EXPECT_EQ(json_int(join(1, "")["error"], "code"), 3);
    EXPECT_EQ(json_int(join(1, std::string(129, 'r'))["error"], "code"), 3);
    EXPECT_EQ(json_int(join(1, "no-such-room")["error"], "code"), 4);
}

namespace {

// Looks in the store itself and not in the engine. A room that is missing gives the marker text,
// which keeps it apart from a stored room with no members.
std::vector<std::string> stored_members(SqliteStore& store, const std::string& room) {
    std::vector<StoredRoom> rooms;
    EXPECT_EQ(store.load_rooms(rooms), Error::OK);
    for (auto& r : rooms)
        if (r.room_id == room) {
            std::vector<std::string> out;
            for (auto& m : r.members) out.push_back(m.user_id);
            return out;
        }
    return {"(not stored)"};
}

}  // namespace

TEST_F(RoomEngineTest, AfterARestartSeatsWaitTheirGraceAndEmptiedRoomsLeaveTheStore) {
    // The fourth argument makes the engine keep its rooms in the store. The one from SetUp has
    // none, so it could not be restored.
    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    for (int i = 0; i < 3; ++i) engine->socket_opened(i + 1, uid[i], "u", "s");
    std::string kept = create(0, Json{{"reconnect_grace_s", 30}});
    ASSERT_TRUE(join(0, kept).contains("match"));
    ASSERT_TRUE(join(1, kept).contains("match"));
    std::string no_grace = create(2, Json{{"reconnect_grace_s", 0}});
    ASSERT_TRUE(join(2, no_grace).contains("match"));
    engine->socket_closed(2, now + 10);  // uid[1] away with 30 s of grace, 20 s left at the shutdown
    // User 1 left at 1010 with 30 s, so 20 s remain at 1020. What is kept is the time left and not
    // a moment on the clock, as the next engine starts at an unrelated 5000.
    engine->shutdown(now + 20);
    engine->socket_closed(1, now + 21);  // the sockets closing with the server take nothing away
    engine->socket_closed(3, now + 21);
    // User 2 has a grace of 0, so if a socket closing after the shutdown still counted, this room
    // would be gone from the store.
    EXPECT_EQ(stored_members(*store, no_grace), std::vector<std::string>{uid[2]});

    now = 5000;
    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    ASSERT_EQ(engine->restore(now), 2u);
    // New socket numbers for the same users. An open socket does not take a seat back; only a join
    // does, so all three are still away.
    for (int i = 0; i < 3; ++i) engine->socket_opened(i + 11, uid[i], "u", "s");
    // 5019 is one second short of the 20 s user 1 had left; the tick at 5021 is one past it.
    engine->tick(now + 19);
    EXPECT_EQ(stored_members(*store, kept), (std::vector<std::string>{uid[0], uid[1]}));
    engine->tick(now + 21);
    // User 0 was present at the shutdown and so gets the full 30 s from the restart, until 5030.
    EXPECT_EQ(stored_members(*store, kept), std::vector<std::string>{uid[0]});

    // A room without grace still gets the restart's least grace; its member rejoins the seat.
    now += 25;
    Json answer;
    // Called directly because join() would use socket 3, while user 2 is now on socket 13.
    engine->match_join(13, no_grace, Json::object(), now, [&](const Json& a) { answer = a; });
    ASSERT_TRUE(answer.contains("match")) << answer.dump();
    EXPECT_EQ(json_int(answer["match"], "size"), 1);

    engine->tick(5031);  // uid[0] never came back: the room empties and leaves the store
    EXPECT_EQ(engine->room_count(), 1u);
    std::vector<StoredRoom> rooms;
    ASSERT_EQ(store->load_rooms(rooms), Error::OK);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].room_id, no_grace);
    EXPECT_EQ(rooms[0].host_id, uid[2]);
    ASSERT_EQ(rooms[0].members.size(), 1u);
    // A negative value marks a member who is present, with no time running out.
    EXPECT_LT(rooms[0].members[0].away_left_s, 0);
}

TEST_F(RoomEngineTest, AJoinRequestWaitingForTheHostOutlivesARestart) {
    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    for (int i = 0; i < 3; ++i) engine->socket_opened(i + 1, uid[i], "u", "s");
    std::string room = create(0, Json{{"join_policy", "confirm"}});
    ASSERT_TRUE(join(0, room).contains("match"));
    ASSERT_EQ(json_string(join(1, room)["error"], "message"), "pending");
    // The request exists only in this engine and the store, so the engine built next can know of
    // it only through the store.
    engine->shutdown(now);

    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    ASSERT_EQ(engine->restore(now), 1u);
    for (int i = 0; i < 3; ++i) engine->socket_opened(i + 1, uid[i], "u", "s");
    // Removes the notice the host got before the restart; the one counted below must be new.
    sink.sent.clear();
    // The host's return to the room is what brings the waiting request up again. User 1 does
    // nothing for it.
    ASSERT_TRUE(join(0, room).contains("match"));
    auto waiting = sink.to(uid[0], "join_request_pending");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(json_string(waiting[0], "user_id"), uid[1]);
    ASSERT_TRUE(
        engine->call(uid[0], "respond_join", {{"room_id", room}, {"user_id", uid[1]}, {"approve", true}}, now)
            .ok());
    // The approval lets the requester in past the policy.
    ASSERT_TRUE(join(1, room).contains("match"));
}

// ---- the room's video facts ----

namespace {

// With no events this gives null, so the field checks on the result fail instead of reading past
// the end of an empty list.
Json last(const std::vector<Json>& events) {
    return events.empty() ? Json() : events.back();
}

}  // namespace

TEST_F(RoomEngineTest, SetVideoIsForTheHostAndGrantedMembersPlayPauseAndScrubOnly) {
    std::string room = create(0, Json::object());
    ASSERT_TRUE(join(0, room).contains("match"));
    ASSERT_TRUE(join(1, room).contains("match"));
    // Checks that the call itself succeeds even when the change is refused. Refusals are in the
    // body, as "ok" and "error", so the tests read them there.
    auto set = [&](int who, Json p) {
        p["room_id"] = room;
        RpcReply r = engine->call(uid[who], "set_video", p, now);
        EXPECT_TRUE(r.ok());
        return r.body;
    };
    EXPECT_EQ(json_string(set(1, Json{{"playing", true}}), "error"),
              "only the host can change the room screen");
    // User 2 never joined, and that is reported before any question of rights.
    EXPECT_EQ(json_string(set(2, Json{{"playing", true}}), "error"), "you are not in that room");

    sink.sent.clear();
    EXPECT_TRUE(json_bool(
        set(0,
            Json{{"enabled", true}, {"url", "https://media.example/a.m3u8"}, {"playing", true}, {"w", 12.0}}),
        "ok"));
    Json v = last(sink.to(uid[1], "video_changed"))["video"];
    EXPECT_TRUE(json_bool(v, "playing"));
    // The width of 12 asked for is brought down to 8 and not refused, whereas the next test has -1
    // refused.
    EXPECT_EQ(json_number(v, "w"), 8.0);
    EXPECT_EQ(json_number(v, "updated_ms"), double(clock_ms));
    EXPECT_EQ(json_number(v, "server_time_ms"), double(clock_ms));
    EXPECT_EQ(sink.to(uid[0], "video_changed").size(), 1u);  // the host hears its own change too

    // A granted member pauses and scrubs, but moves nothing and grants nobody.
    EXPECT_TRUE(json_bool(set(0, Json{{"grant_user", uid[1]}, {"grant", true}}), "ok"));
    clock_ms += 4000;
    EXPECT_TRUE(json_bool(set(1, Json{{"playing", false}}), "ok"));
    v = last(sink.to(uid[0], "video_changed"))["video"];
    // It played from 0 for 4000 ms of the engine's clock before the pause, and the pause stores
    // the point reached.
    EXPECT_EQ(json_number(v, "position_ms"), 4000.0);
    EXPECT_EQ(v["controllers"], Json::array({uid[1]}));
    EXPECT_TRUE(json_bool(set(1, Json{{"position_ms", -20.0}}), "ok"));
    // A scrub to -20 lands on the start instead of failing.
    EXPECT_EQ(json_number(last(sink.to(uid[0], "video_changed"))["video"], "position_ms"), 0.0);
    // Each of these is open to the host alone. The last two matter most: a granted member can
    // neither change grants nor switch the screen off.
    for (Json p : {Json{{"pos", {1, 2, 3}}}, Json{{"url", "https://other.example/b.mp4"}},
                   Json{{"grant_user", uid[1]}, {"grant", false}}, Json{{"enabled", false}}})
        EXPECT_EQ(json_string(set(1, p), "error"), "only the host can change the room screen") << p.dump();
    EXPECT_TRUE(json_bool(set(0, Json{{"grant_user", uid[1]}, {"grant", false}}), "ok"));
    EXPECT_FALSE(json_bool(set(1, Json{{"playing", true}}), "ok"));
}

TEST_F(RoomEngineTest, SetVideoChecksEveryFieldAndABadOneChangesNothing) {
    std::string room = create(0, Json::object());
    ASSERT_TRUE(join(0, room).contains("match"));
    // Every entry is sent by the host, so a refusal is about the value and not about rights. They
    // cover wrong types, addresses that are not http with a host or are too long, numbers out of
    // range, a grant_user without its grant, and a grant to someone outside the room.
    const Json bad[] = {
        Json{{"enabled", "yes"}},
        Json{{"url", 5}},
        Json{{"url", "javascript:alert(1)"}},
        Json{{"url", "file:///etc/passwd"}},
        Json{{"url", "https:///no-host"}},
        Json{{"url", "https://a.example/" + std::string(3000, 'x')}},
        Json{{"playing", 1}},
        Json{{"position_ms", "10"}},
        Json{{"position_ms", 1e300}},
        Json{{"pos", {1, 2}}},
        Json{{"pos", {1, "2", 3}}},
        Json{{"pos", {1e9, 0, 0}}},
        Json{{"yaw", nullptr}, {"w", "wide"}},
        Json{{"w", -1}},
        Json{{"mode", 2}},
        Json{{"mode", 0.5}},
        Json{{"grant_user", uid[1]}},
        Json{{"grant_user", ""}, {"grant", true}},
        Json{{"grant_user", uid[2]}, {"grant", true}},  // not in the room
    };
    sink.sent.clear();
    for (const Json& b : bad) {
        Json p = b;
        p["room_id"] = room;
        RpcReply r = engine->call(uid[0], "set_video", p, now);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(json_bool(r.body, "ok")) << b.dump();
        EXPECT_FALSE(json_string(r.body, "error").empty()) << b.dump();
    }
    EXPECT_TRUE(sink.to(uid[0], "video_changed").empty());
    // Nothing was stored: the configuration of a newcomer still carries no video.
    sink.sent.clear();
    ASSERT_TRUE(join(1, room).contains("match"));
    // An empty object stands for a room with no video set, so none of the refused changes left
    // anything behind.
    EXPECT_EQ(last(sink.to(uid[1], "join_approved"))["config"]["video"], Json::object());
}

TEST_F(RoomEngineTest, VideoFactsReachNewcomersAndSurviveARestart) {
    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    for (int i = 0; i < 3; ++i) engine->socket_opened(i + 1, uid[i], "u", "s");
    std::string room = create(0, Json{{"reconnect_grace_s", 60}});
    ASSERT_TRUE(join(0, room).contains("match"));
    Json p{{"room_id", room}, {"enabled", true},         {"url", "http://127.0.0.1:9/v.m3u8"},
           {"playing", true}, {"pos", {0.5, 1.4, -2.0}}, {"yaw", 0.3},
           {"mode", 1}};
    ASSERT_TRUE(json_bool(engine->call(uid[0], "set_video", p, now).body, "ok"));
    // Kept to show later that a restart does not rewrite the time of the last change.
    const int64_t set_at = clock_ms;

    clock_ms += 2500;
    sink.sent.clear();
    ASSERT_TRUE(join(1, room).contains("match"));
    Json v = last(sink.to(uid[1], "join_approved"))["config"]["video"];
    EXPECT_EQ(json_number(v, "server_time_ms"), double(clock_ms));
    // The position is worked out by the reader: playing since 0 with 2500 ms between updated_ms
    // and server_time_ms gives 2500. Both times come from the server, so the reader's own clock
    // plays no part.
    EXPECT_EQ(control_wire::video_position_at(v, json_number(v, "server_time_ms")), 2500.0);
    EXPECT_EQ(v["pos"], Json::array({0.5, 1.4, -2.0}));
    EXPECT_EQ(json_int(v, "mode"), 1);

    engine->shutdown(now);
    clock_ms += 60'000;
    engine = std::make_unique<RoomEngine>(*store, sink, options, store.get());
    // now has not moved, so the 60 s grace is untouched; only the video clock went on by a minute.
    ASSERT_EQ(engine->restore(now), 1u);
    engine->socket_opened(1, uid[0], "u", "s");
    sink.sent.clear();
    ASSERT_TRUE(join(0, room).contains("match"));
    v = last(sink.to(uid[0], "join_approved"))["config"]["video"];
    EXPECT_EQ(json_number(v, "updated_ms"), double(set_at));
    // 2500 ms before the shutdown plus 60,000 ms during it: a playing video runs on while the
    // server is down, because only its start facts are stored.
    EXPECT_EQ(control_wire::video_position_at(v, json_number(v, "server_time_ms")), 62'500.0);
    EXPECT_EQ(json_string(v, "url"), "http://127.0.0.1:9/v.m3u8");
}
