// RelayDirectory on a hand-driven clock, and the room engine placing rooms through it: which
// relay a new room gets, when a relay counts as gone, and the members of a gone relay's rooms
// sent to another with a fresh configuration. No network.
#include <gtest/gtest.h>

#include "platform/core/jwt.h"
#include "server/cluster/relay_directory.h"
#include "server/control/room_engine.h"
#include "server/store/sqlite_store.h"
#include "tests/support/recording_sink.h"

using namespace vq;
using namespace vq::server;

namespace {

RelayBeat beat(const std::string& url, int64_t capacity, int64_t participants, int64_t rooms = 0,
               bool leaving = false) {
    return RelayBeat{url, capacity, rooms, participants, leaving};
}

}  // namespace

TEST(RelayBeat, RoundTripsAndRefusesWhatIsNoBeat) {
    RelayBeat in = beat("ws://10.0.0.2:7880", 500, 12, 3, true), out;
    ASSERT_TRUE(parse_relay_beat(build_relay_beat(in), out));
    EXPECT_EQ(out.url, in.url);
    EXPECT_EQ(out.capacity, 500);
    EXPECT_EQ(out.participants, 12);
    EXPECT_EQ(out.rooms, 3);
    EXPECT_TRUE(out.leaving);
    for (const char* bad : {R"({"capacity":1,"rooms":0,"participants":0})",
                            R"({"url":"ws://a","capacity":-1,"rooms":0,"participants":0})",
                            R"({"url":"ws://a","capacity":1.5,"rooms":0,"participants":0})",
                            R"({"url":"ws://a","capacity":1,"rooms":"2","participants":0})", R"([])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_relay_beat(*parse_json(bad), out));
    }
}

// Which relay a new room gets, from what each relay said last and when.
TEST(RelayDirectory, PicksTheLeastLoadedLiveRelayWithRoomLeft) {
    struct Case {
        const char* name;
        std::vector<RelayBeat> beats;  // heard at t = 0
        double ask_at;
        const char* want;
    } cases[] = {
        {"share of capacity, not head count",
         {beat("ws://a", 100, 10), beat("ws://b", 1000, 50)},
         0.5,
         "ws://b"},
        {"a full relay takes no room", {beat("ws://a", 10, 10), beat("ws://b", 10, 9)}, 0.5, "ws://b"},
        {"capacity 0 takes no room", {beat("ws://a", 0, 0), beat("ws://b", 10, 9)}, 0.5, "ws://b"},
        {"a leaving relay takes no room",
         {beat("ws://a", 10, 0, 0, true), beat("ws://b", 10, 5)},
         0.5,
         "ws://b"},
        {"fewer rooms on a tie", {beat("ws://a", 10, 0, 2), beat("ws://b", 10, 0, 1)}, 0.5, "ws://b"},
        {"beats missed: gone", {beat("ws://a", 10, 0)}, RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S, ""},
        {"every relay full", {beat("ws://a", 1, 1), beat("ws://b", 0, 0)}, 0.5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDirectory d(0);
        for (const RelayBeat& b : c.beats) d.heard(b, 0);
        EXPECT_EQ(d.pick(c.ask_at), c.want);
    }
}

// Rooms handed out between two beats count against the relay, so a burst of new rooms spreads.
TEST(RelayDirectory, RoomsGivenBetweenBeatsSpreadAndTheNextBeatTellsTheTruth) {
    RelayDirectory d(0);
    d.heard(beat("ws://a", 4, 0), 0);
    d.heard(beat("ws://b", 4, 0), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(d.pick(0.1));
    EXPECT_EQ(got, (std::vector<std::string>{"ws://a", "ws://b", "ws://a", "ws://b"}));
    d.heard(beat("ws://a", 4, 4), 1);  // a is full now; b's rooms are still empty
    EXPECT_EQ(d.pick(1.1), "ws://b");
    EXPECT_EQ(d.pick(1.1), "ws://b");
    EXPECT_EQ(d.pick(1.1), "");  // b has had its 4 since its last beat
}

TEST(RelayDirectory, ARelayIsLostWhenItMissesItsBeatsOrLeavesAndBackWhenItBeatsAgain) {
    const double lost_after = RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S;
    RelayDirectory d(100);
    // Never heard of: not taken for gone while the directory may simply not have heard it yet.
    EXPECT_FALSE(d.lost("ws://stored", 100 + lost_after - 0.1));
    EXPECT_TRUE(d.lost("ws://stored", 100 + lost_after));
    d.heard(beat("ws://a", 10, 0), 101);
    EXPECT_FALSE(d.lost("ws://a", 101 + lost_after - 0.1));
    EXPECT_TRUE(d.lost("ws://a", 101 + lost_after));
    d.heard(beat("ws://a", 10, 0), 110);
    EXPECT_FALSE(d.lost("ws://a", 110.5));
    EXPECT_EQ(d.alive_count(110.5), 1u);
    d.heard(beat("ws://a", 10, 0, 0, true), 111);
    EXPECT_TRUE(d.lost("ws://a", 111));
    EXPECT_EQ(d.alive_count(111), 0u);
}

// A link to the bus that was down a while: the relays were not heard, but are not taken for gone
// until they have had their time to beat again; one that left stays gone.
TEST(RelayDirectory, AfterTheLinkIsBackEveryRelayHasItsTimeToBeatAgain) {
    const double lost_after = RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S;
    RelayDirectory d(0);
    d.heard(beat("ws://a", 10, 0), 0);
    d.heard(beat("ws://b", 10, 0), 0);
    d.heard(beat("ws://c", 10, 0, 0, true), 0);
    d.link_restored(20);
    d.heard(beat("ws://a", 10, 0), 20.1);
    EXPECT_FALSE(d.lost("ws://b", 20.2));
    EXPECT_FALSE(d.lost("ws://stored", 20.2));
    EXPECT_TRUE(d.lost("ws://c", 20.2));
    EXPECT_TRUE(d.lost("ws://b", 20 + lost_after));
}

namespace {

class RelayRoomsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = SqliteStore::open(":memory:", error);
        ASSERT_TRUE(store) << error;
        for (int i = 0; i < 3; ++i) {
            bool created;
            uid[i] = store->device_account("device-" + std::to_string(i), true, created)->user_id;
        }
        start_engine();
    }
    void start_engine() {
        RoomEngineOptions o;
        o.livekit_key = "k";
        o.livekit_secret = "s";
        o.media_url = own_relay;
        o.pick_relay = [this](double t) { return relays.pick(t); };
        o.relay_lost = [this](const std::string& url, double t) { return relays.lost(url, t); };
        engine.reset();
        engine = std::make_unique<RoomEngine>(*store, sink, o, store.get());
        engine->restore(now);
        for (int i = 0; i < 3; ++i)
            engine->socket_opened(i + 1, uid[i], "user" + std::to_string(i), "s" + std::to_string(i));
    }
    std::string create(int who) {
        RpcReply r = engine->call(uid[who], "create_room", Json{{"allow_anonymous", true}}, now);
        EXPECT_TRUE(r.ok()) << r.message;
        return json_string(r.body, "room_id");
    }
    Json join_config(int who, const std::string& room) {
        engine->match_join(who + 1, room, Json{{"display_name", "u" + std::to_string(who)}}, now,
                           [](const Json&) {});
        auto approved = sink.to(uid[who], "join_approved");
        return approved.empty() ? Json() : approved.back()["config"];
    }
    // Both relays beat, `a_alive` saying whether ws://a does too, until `until`.
    void beats_until(double until, bool a_alive) {
        for (; now < until; now += 1) {
            if (a_alive) relays.heard(beat("ws://a", 100, 0), now);
            relays.heard(beat("ws://b", 100, 0), now);
            engine->tick(now);
        }
    }

    double now = 1000;
    std::string own_relay;  // the server's own relay, if any
    RelayDirectory relays{1000};
    std::unique_ptr<SqliteStore> store;
    RecordingSink sink;
    std::unique_ptr<RoomEngine> engine;
    std::string uid[3];
};

}  // namespace

// Two rooms spread over two relays; the first relay dies: its room's members (only those still
// connected) are sent `migrate` to the other with a token for the same room, the room keeps its
// members, and the move is kept in the store for a server that takes the room over.
TEST_F(RelayRoomsTest, RoomsSpreadAndADeadRelaysRoomMovesItsMembers) {
    beats_until(now + 1, true);
    std::string r1 = create(0), r2 = create(2);
    EXPECT_EQ(json_string(join_config(0, r1), "url"), "ws://a");
    EXPECT_EQ(json_string(join_config(1, r1), "url"), "ws://a");
    Json c2 = join_config(2, r2);
    EXPECT_EQ(json_string(c2, "url"), "ws://b");
    EXPECT_EQ(json_string(c2, "type"), "livekit");
    engine->socket_closed(2, now);  // user 1 is away, holding its seat
    sink.sent.clear();

    beats_until(now + RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S + 1, false);
    auto moves = sink.to(uid[0], "migrate");
    ASSERT_EQ(moves.size(), 1u);
    const Json& c = moves[0]["config"];
    EXPECT_EQ(json_string(c, "url"), "ws://b");
    EXPECT_EQ(json_string(c, "session_id"), r1);
    EXPECT_EQ(json_string(c, "self_id"), uid[0]);
    EXPECT_EQ(json_string(c, "host_id"), uid[0]);
    JwtResult token = jwt_verify_hs256(json_string(c, "token"), "s", unix_now());
    ASSERT_EQ(token.check, JwtCheck::OK);
    EXPECT_EQ(json_string(token.claims["video"], "room"), r1);
    EXPECT_TRUE(sink.to(uid[1], "migrate").empty());  // away: it learns the new relay when it rejoins
    EXPECT_TRUE(sink.to(uid[2], "migrate").empty());  // its relay is alive

    RpcReply done = engine->call(uid[0], "migration_complete", Json{{"room_id", r1}}, now);
    EXPECT_TRUE(done.ok()) << done.message;
    EXPECT_TRUE(sink.to(uid[0], "roster_remove").empty());
    // The away member comes back, its client perhaps still on the old relay: it is sent over.
    engine->socket_opened(2, uid[1], "user1", "s1");
    EXPECT_EQ(json_string(join_config(1, r1), "url"), "ws://b");
    auto late = sink.to(uid[1], "migrate");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(json_string(late[0]["config"], "url"), "ws://b");

    // Another server taking the rooms from the store keeps each on its relay.
    engine->shutdown(now);
    start_engine();
    sink.sent.clear();
    EXPECT_EQ(json_string(join_config(0, r1), "url"), "ws://b");
    EXPECT_EQ(json_string(join_config(2, r2), "url"), "ws://b");
    EXPECT_TRUE(sink.to(uid[0], "migrate").empty());  // rejoining where they already are
    EXPECT_TRUE(sink.to(uid[2], "migrate").empty());
}

// The room's server and its relay die together: the server that takes the room from the store
// finds the relay gone while every member is still away, and sends each one to the new relay as
// it rejoins (its client kept the old transport over the lost socket).
TEST_F(RelayRoomsTest, ARoomTakenOverAfterItsRelayDiedSendsEachMemberOnAsItRejoins) {
    beats_until(now + 1, true);
    std::string room = create(0);
    EXPECT_EQ(json_string(join_config(0, room), "url"), "ws://a");
    EXPECT_EQ(json_string(join_config(1, room), "url"), "ws://a");
    engine->shutdown(now);
    start_engine();
    sink.sent.clear();
    beats_until(now + RELAY_MISSED_BEATS * RELAY_BEAT_INTERVAL_S + 1, false);
    for (int who : {0, 1}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(json_string(join_config(who, room), "url"), "ws://b");
        auto moves = sink.to(uid[who], "migrate");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(json_string(moves[0]["config"], "url"), "ws://b");
        EXPECT_EQ(json_string(moves[0]["config"], "session_id"), room);
    }
}

// With no relay free a room falls back to what a server without relays does: peer to peer.
TEST_F(RelayRoomsTest, NoRelayHeardMeansAMeshRoom) {
    std::string room = create(0);
    Json c = join_config(0, room);
    EXPECT_EQ(json_string(c, "type"), "mesh");
    EXPECT_FALSE(c.contains("url"));
}

// A server with a relay of its own keeps a room there when no other relay was free at its
// creation; members who join once relays are heard meet the others on it.
TEST_F(RelayRoomsTest, ARoomStartedOnTheServersOwnRelayStaysThereForEveryMember) {
    own_relay = "ws://own";
    start_engine();
    std::string room = create(0);
    EXPECT_EQ(json_string(join_config(0, room), "url"), "ws://own");
    beats_until(now + 1, true);
    EXPECT_EQ(json_string(join_config(1, room), "url"), "ws://own");
}
