// Rooms over a restart of the real varquel-server on the same data folder: members who rejoin
// take their seats back, the host stays host, listed rooms are listed and kicks still hold.
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"
#include "tests/support/postgres_server.h"
#include "tests/support/server_process.h"

using namespace vq;
using namespace vq::test;
using vq::testing::ServerProcess;

namespace {

Json meta(const std::string& name) {
    return Json{{"display_name", name}, {"avatar_url", ""}, {"height_m", "1.7"}};
}

class ControlRestart : public ControlFixture {
public:
    void SetUp() override { start_process(); }
    void TearDown() override { process.stop(); }

    // Starts (or restarts) the server; a restart keeps the port, as the clients' address does.
    void start_process() {
        std::vector<std::string> flags = {std::string("--server-key=") + SERVER_KEY};
        flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
        if (process.control_port() > 0) flags.push_back(strf("--control-port=%d", process.control_port()));
        ASSERT_TRUE(process.start(/*media=*/false, /*control=*/true, flags)) << process.log();
        base = process.control_url();
        ws_base = strf("ws://127.0.0.1:%d", process.control_port());
    }

    // A fresh socket for the user on the current server, as the client opens after a restart.
    void reconnect(User& u) {
        u.peer = std::make_unique<Peer>();
        ASSERT_TRUE(u.peer->open(ws_base, u.token)) << process.log();
    }

    // Restarts the server with `flags` added to every later start.
    void restart_with(std::vector<std::string> flags) {
        ASSERT_EQ(process.stop(), 0) << process.log();
        extra_flags = std::move(flags);
        start_process();
    }

    // The transport type the host is handed on joining the room.
    std::string transport_on_join(User& host, const std::string& room) {
        Json answer = host.peer->join(room, meta("host"));
        EXPECT_TRUE(answer.contains("match")) << answer.dump() << process.log();
        auto approved = host.peer->wait_event("join_approved");
        return approved ? json_string(approved->body["config"], "type") : "";
    }

    ServerProcess process;
    std::vector<std::string> extra_flags;
};

std::set<std::string> roster(Peer& p) {
    std::set<std::string> seen;
    while (auto e = p.wait_event("roster_add", 1.0)) seen.insert(json_string(e->body, "user_id"));
    return seen;
}

}  // namespace

TEST_F(ControlRestart, MembersTakeTheirSeatsBackAndTheHostStaysHost) {
    User alice = guest("alice"), bob = guest("bob"), carol = guest("carol");
    std::string room = create_room(alice, Json{{"listed", true}, {"name", "Kept room"}, {"capacity", 5}});
    for (User* u : {&bob, &carol}) {
        ASSERT_EQ(rpc(*u, "join_request", Json{{"room_id", room}}).status, 200);
        ASSERT_TRUE(u->peer->join(room, meta(u == &bob ? "Bob" : "Carol")).contains("match"));
    }
    ASSERT_EQ(rpc(alice, "kick", Json{{"room_id", room}, {"user_id", carol.uid}}).status, 200);
    ASSERT_TRUE(carol.peer->wait_event("ejected"));

    ASSERT_EQ(process.stop(), 0) << process.log();
    alice.peer.reset();
    bob.peer.reset();
    carol.peer.reset();
    start_process();

    // Bob is back first: his seat, the same host, and Alice still counted while she is away.
    reconnect(bob);
    Json answer = bob.peer->join(room, meta("Bob"));
    ASSERT_TRUE(answer.contains("match")) << answer.dump() << process.log();
    EXPECT_EQ(json_string(answer["match"], "match_id"), room);
    EXPECT_EQ(json_int(answer["match"], "size"), 2);
    auto approved = bob.peer->wait_event("join_approved");
    ASSERT_TRUE(approved);
    EXPECT_EQ(json_string(approved->body["config"], "host_id"), alice.uid);
    EXPECT_EQ(json_string(approved->body["config"], "name"), "Kept room");
    EXPECT_EQ(roster(*bob.peer), (std::set<std::string>{alice.uid, bob.uid}));

    reconnect(alice);
    answer = alice.peer->join(room, meta("host"));
    ASSERT_TRUE(answer.contains("match")) << answer.dump();
    ASSERT_EQ(answer["match"]["presences"].size(), 1u);
    EXPECT_EQ(json_string(answer["match"]["presences"][0], "user_id"), bob.uid);
    approved = alice.peer->wait_event("join_approved");
    ASSERT_TRUE(approved);
    EXPECT_EQ(json_string(approved->body["config"], "host_id"), alice.uid);
    EXPECT_TRUE(bob.peer->wait_event("member_reconnected"));

    // The host's powers came back with the seat.
    EXPECT_EQ(rpc(alice, "set_listing", Json{{"room_id", room}, {"name", "Still here"}}).status, 200);
    EXPECT_EQ(rpc(bob, "set_listing", Json{{"room_id", room}, {"name", "Mine now"}}).status, 403);

    Answer list = rpc(bob, "list_public_rooms");
    ASSERT_EQ(list.json["rooms"].size(), 1u) << list.body;
    EXPECT_EQ(json_string(list.json["rooms"][0], "room_id"), room);
    EXPECT_EQ(json_string(list.json["rooms"][0], "name"), "Still here");
    EXPECT_EQ(json_int(list.json["rooms"][0], "size"), 2);
    EXPECT_EQ(json_int(list.json["rooms"][0], "capacity"), 5);

    reconnect(carol);
    answer = carol.peer->join(room, meta("Carol"));
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(json_string(answer["error"], "message"), "you were removed from this room");
}

TEST_F(ControlRestart, ARoomThatClosedBeforeTheRestartStaysClosed) {
    User alice = guest("alice"), bob = guest("bob");
    std::string kept = create_room(alice, Json{{"listed", true}, {"name", "Kept"}});
    std::string closed = create_room(bob, Json{{"listed", true}, {"name", "Closed"}});
    ASSERT_EQ(rpc(bob, "leave", Json{{"room_id", closed}}).status, 200);

    ASSERT_EQ(process.stop(), 0) << process.log();
    start_process();
    reconnect(bob);
    Json answer = bob.peer->join(closed, meta("Bob"));
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(json_string(answer["error"], "message"), "room not found");
    Answer list = rpc(bob, "list_public_rooms");
    ASSERT_EQ(list.json["rooms"].size(), 1u) << list.body;
    EXPECT_EQ(json_string(list.json["rooms"][0], "room_id"), kept);
}

// A mesh room chosen beside the relay stays a mesh room after a restart, and a relay room stays on
// the relay, in either store.
TEST_F(ControlRestart, EachRoomKeepsItsTransport) {
    std::string why_not;
    std::unique_ptr<PostgresServer> pg = PostgresServer::start(why_not);
    std::vector<std::vector<std::string>> stores = {{}};
    if (pg) {
        std::string url = pg->new_database(why_not);
        ASSERT_FALSE(url.empty()) << why_not;
        stores.push_back({"--store=" + url});
    } else {
        std::fprintf(stderr, "no PostgreSQL server (%s): SQLite only\n", why_not.c_str());
    }
    for (const auto& store : stores) {
        SCOPED_TRACE(store.empty() ? "sqlite" : "postgresql");
        std::vector<std::string> flags = store;
        flags.push_back("--media-url=ws://127.0.0.1:9");  // a relay, so that a mesh room is a choice
        restart_with(flags);
        User alice = guest("alice"), bob = guest("bob");
        std::string mesh = create_room(alice, Json{{"transport", "mesh"}});
        std::string relayed = create_room(bob);

        ASSERT_EQ(process.stop(), 0) << process.log();
        alice.peer.reset();
        bob.peer.reset();
        start_process();
        reconnect(alice);
        reconnect(bob);
        EXPECT_EQ(transport_on_join(alice, mesh), "mesh");
        EXPECT_EQ(transport_on_join(bob, relayed), "livekit");
    }
}
