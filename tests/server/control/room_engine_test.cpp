// RoomEngine with a recording sink and a hand-driven clock: the timed rules (reconnect grace,
// hand-over of a lapsed host, rooms nobody entered) without any network or waiting.
#include <gtest/gtest.h>

#include "server/control/room_engine.h"
#include "server/store/sqlite_store.h"

using namespace vq;
using namespace vq::server;

namespace {

struct Sent {
    std::string user, op;
    Json body;
};

struct RecordingSink : EventSink {
    std::vector<Sent> sent;
    void send_event(const std::string& user, const std::string&, const std::string& op, const Json& body,
                    Delivery) override {
        sent.push_back({user, op, body});
    }
    // Events of one op to one user since the last clear().
    std::vector<Json> to(const std::string& user, const std::string& op) const {
        std::vector<Json> out;
        for (auto& s : sent)
            if (s.user == user && s.op == op) out.push_back(s.body);
        return out;
    }
};

class RoomEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = SqliteStore::open(":memory:", error);
        ASSERT_TRUE(store) << error;
        RoomEngineOptions o;
        o.livekit_key = "k";
        o.livekit_secret = "s";
        o.empty_room_ttl_s = 60;
        engine = std::make_unique<RoomEngine>(*store, sink, o);
        for (int i = 0; i < 3; ++i) {
            bool created;
            uid[i] = store->device_account("device-" + std::to_string(i), true, created)->user_id;
            engine->socket_opened(i + 1, uid[i], "user" + std::to_string(i), "s" + std::to_string(i));
        }
    }

    std::string create(int who, const Json& extra) {
        Json p = extra;
        p["allow_anonymous"] = true;
        RpcReply r = engine->call(uid[who], "create_room", p, now);
        EXPECT_TRUE(r.ok()) << r.message;
        return json_string(r.body, "room_id");
    }
    Json join(int who, const std::string& room) {
        Json answer;
        engine->match_join(who + 1, room, Json{{"display_name", "u" + std::to_string(who)}}, now,
                           [&](const Json& a) { answer = a; });
        return answer;
    }

    std::unique_ptr<SqliteStore> store;
    RecordingSink sink;
    std::unique_ptr<RoomEngine> engine;
    std::string uid[3];
    double now = 1000;
};

}  // namespace

TEST_F(RoomEngineTest, LapsedHostIsRemovedAfterTheGraceAndTheHostMovesOn) {
    std::string room = create(0, Json{{"reconnect_grace_s", 30}});
    ASSERT_TRUE(join(0, room).contains("match"));
    ASSERT_TRUE(join(1, room).contains("match"));
    ASSERT_TRUE(join(2, room).contains("match"));
    sink.sent.clear();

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
    engine->socket_closed(1, now);  // the host's socket
    // The room emptied: it is gone, and the one still waiting for approval hears so.
    auto denied = sink.to(uid[1], "join_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(json_string(denied[0], "reason"), "room closed");
    EXPECT_EQ(engine->room_count(), 0u);
    EXPECT_EQ(json_int(join(2, room)["error"], "code"), 4);
}

TEST_F(RoomEngineTest, RoomsNobodyEntersExpire) {
    create(0, Json::object());
    std::string used = create(1, Json::object());
    ASSERT_TRUE(join(1, used).contains("match"));
    now += 61;
    engine->tick(now);
    EXPECT_EQ(engine->room_count(), 1u);
}
