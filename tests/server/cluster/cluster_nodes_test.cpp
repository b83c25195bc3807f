// Real varquel-server nodes on one PostgreSQL database, coordinated through a real 3-server NATS
// cluster: users whose sockets are on different nodes meet in one room, and the room survives its
// node dying and a NATS server dying.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "tests/server/control/control_kit.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/postgres_server.h"
#include "tests/support/server_process.h"

using namespace vq;
using vq::test::Event;
using vq::test::Peer;
using vq::testing::NatsCluster;
using vq::testing::ServerProcess;

namespace {

const char* const KEY = "cluster-key";
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;
    Json json;
};

Reply http_post(int port, const std::string& path, const Json& body, const std::string& authorization) {
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d%s", port, path.c_str());
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
    req.body = body.dump();
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.json = parse_json(r->body).value_or(Json());
    return out;
}

Reply http_get(int port, const std::string& path) {
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.url = strf("http://127.0.0.1:%d%s", port, path.c_str());
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    Reply out;
    if (r) out.status = r->status;
    return out;
}

// A user with a socket on one node; `reconnect` moves the socket to another, as a client does
// once its socket drops.
struct Member {
    std::string name, uid, token;
    int port = 0;
    std::unique_ptr<Peer> peer;

    Reply rpc(const std::string& id, const Json& payload = Json::object()) const {
        return http_post(port, "/v2/rpc/" + id + "?unwrap=true", payload, "Bearer " + token);
    }
    bool reconnect(int to_port) {
        port = to_port;
        peer = std::make_unique<Peer>();
        return peer->open(strf("ws://127.0.0.1:%d", port), token);
    }
    Json join(const std::string& room, double timeout_s = 5) {
        auto a = peer->request(
            Json{{"match_join",
                  {{"match_id", room},
                   {"metadata", {{"display_name", name}, {"avatar_url", ""}, {"height_m", "1.6"}}}}}},
            timeout_s);
        return a ? *a : Json();
    }
    // The ids of the roster_add events queued now.
    std::set<std::string> roster(double seconds = 0.5) {
        std::set<std::string> ids;
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end)
            if (auto e = peer->wait_event("roster_add", 0.05)) ids.insert(json_string(e->body, "user_id"));
        return ids;
    }
};

class ClusterNodes : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        if (!nats.start(why_not)) GTEST_SKIP() << why_not;
        pg = test::PostgresServer::start(why_not);
        if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << why_not;
        std::string error;
        db = pg->new_database(error);
        ASSERT_FALSE(db.empty()) << error;
    }

    // Node i sits on NATS server i % 3 first, the others behind it.
    ServerProcess& start_node(int i) {
        std::string servers;
        for (int k = 0; k < 3; ++k) servers += (k ? "," : "") + nats.url((i + k) % 3);
        auto node = std::make_unique<ServerProcess>();
        // The nodes sign sessions with one key, so that a token from one is good on every other.
        if (!token_key.empty()) {
            std::filesystem::create_directories(node->data_dir());
            write_file_atomic(node->data_dir() + "/token_key", token_key, 0600);
        }
        EXPECT_TRUE(node->start(/*media=*/false, /*control=*/true,
                                {"--store=" + db, "--nats=" + servers, strf("--node-id=n%d", i),
                                 std::string("--server-key=") + KEY}))
            << node->log();
        if (token_key.empty()) token_key = read_file(node->data_dir() + "/token_key").value_or("");
        if (nodes.size() <= static_cast<size_t>(i)) nodes.resize(i + 1);
        nodes[i] = std::move(node);
        return *nodes[i];
    }

    // Until every running node has heard every other (the NATS routes take a moment to form).
    bool nodes_meet(double seconds = 15) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            bool all = true;
            for (size_t i = 0; i < nodes.size(); ++i)
                for (size_t j = 0; j < nodes.size(); ++j)
                    if (i != j && nodes[i] && nodes[j] &&
                        nodes[i]->log().find(strf("node n%zu is up", j)) == std::string::npos)
                        all = false;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    Member user(int node, const std::string& name) {
        Member m;
        m.name = name;
        m.port = nodes[node]->control_port();
        Reply a = http_post(m.port, "/v2/account/authenticate/device?create=true",
                            Json{{"id", "device-" + name + "-" + hex_encode(random_bytes(4))}},
                            "Basic " + base64_encode(std::string(KEY) + ":"));
        EXPECT_EQ(a.status, 200);
        m.token = json_string(a.json, "token");
        auto claims = jwt_peek_claims(m.token);
        m.uid = claims ? json_string(*claims, "uid") : "";
        EXPECT_TRUE(m.reconnect(m.port));
        EXPECT_EQ(m.rpc("presence_ping", Json{{"display_name", name}, {"visible", true}}).status, 200);
        return m;
    }

    std::string create_room(Member& host, Json payload = Json::object()) {
        payload["join_policy"] = payload.value("join_policy", "open");
        payload["allow_anonymous"] = true;
        payload["listed"] = true;
        payload["name"] = "Commons";
        Reply r = host.rpc("create_room", payload);
        EXPECT_EQ(r.status, 200) << r.json.dump();
        std::string room = json_string(r.json, "room_id");
        EXPECT_TRUE(host.join(room).contains("match"));
        EXPECT_TRUE(host.peer->wait_event("join_approved"));
        return room;
    }

    // Registers and verifies an e-mail address through the node's mailed link.
    void verify(int node, Member& m, const std::string& email) {
        ASSERT_EQ(m.rpc("auth_register", Json{{"email", email}, {"password", "correct horse 1"}}).status,
                  200);
        std::string token;
        for (auto& f : std::filesystem::directory_iterator(nodes[node]->data_dir() + "/outbox")) {
            std::string text = read_file(f.path().string()).value_or("");
            if (text.find(email) != std::string::npos) token = test::ControlFixture::link_token(text);
        }
        ASSERT_FALSE(token.empty());
        ASSERT_EQ(http_get(m.port, "/account/verify?token=" + token).status, 200);
    }

    NatsCluster nats;
    std::unique_ptr<test::PostgresServer> pg;
    std::string db, token_key;
    std::vector<std::unique_ptr<ServerProcess>> nodes;
};

Json signal_to(const std::string& room, const std::string& to, const std::string& sdp) {
    Json data = {{"to", to}, {"payload", {{"kind", "sdp"}, {"type", "offer"}, {"sdp", sdp}}}};
    return Json{
        {"match_data_send", {{"match_id", room}, {"op_code", "2"}, {"data", base64_encode(data.dump())}}}};
}

}  // namespace

// Two users with sockets on different nodes: one room, each other's presence, room events, mesh
// signals, the online list and the room list, an invitation and a join approval across nodes.
TEST_F(ClusterNodes, UsersOnDifferentNodesShareARoom) {
    start_node(0);
    start_node(1);
    start_node(2);
    ASSERT_TRUE(nodes_meet()) << nodes[0]->log() << nodes[1]->log();
    Member host = user(0, "Hana"), guest = user(1, "Gus");
    std::string room = create_room(host);

    EXPECT_EQ(guest.rpc("join_request", Json{{"room_id", room}}).status, 200);
    Json joined = guest.join(room);
    ASSERT_TRUE(joined.contains("match")) << joined.dump();
    EXPECT_EQ(joined["match"]["presences"].size(), 1u);
    auto approved = guest.peer->wait_event("join_approved");
    ASSERT_TRUE(approved);
    EXPECT_EQ(json_string(approved->body["config"], "host_id"), host.uid);
    EXPECT_EQ(guest.roster(), (std::set<std::string>{host.uid, guest.uid}));
    EXPECT_EQ(host.roster(), (std::set<std::string>{host.uid, guest.uid}));

    // Room events both ways: the host's change reaches the guest, the guest's (run on the host's
    // node) reaches the host.
    EXPECT_EQ(host.rpc("set_video", Json{{"room_id", room}, {"url", "https://media.example/a.m3u8"}}).json,
              Json({{"ok", true}}));
    auto video = guest.peer->wait_event("video_changed");
    ASSERT_TRUE(video);
    EXPECT_EQ(json_string(video->body["video"], "url"), "https://media.example/a.m3u8");
    EXPECT_EQ(guest.rpc("set_height", Json{{"room_id", room}, {"height_m", 1.8}}).status, 200);
    auto profile = host.peer->wait_event("profile_updated");
    ASSERT_TRUE(profile);
    EXPECT_EQ(json_number(profile->body["profile"], "height_m"), 1.8);

    // A new account name, set on the guest's node, reaches the room on the host's.
    EXPECT_EQ(guest.rpc("set_profile", Json{{"display_name", "Gustav"}}).status, 200);
    auto renamed = host.peer->wait_event("profile_updated");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(json_string(renamed->body["profile"], "display_name"), "Gustav");

    // Match data: mesh signals cross in both directions.
    guest.peer->send(signal_to(room, host.uid, "from-gus"));
    auto s1 = host.peer->wait_event("signal");
    ASSERT_TRUE(s1);
    EXPECT_EQ(json_string(s1->body, "from"), guest.uid);
    EXPECT_EQ(json_string(s1->body["payload"], "sdp"), "from-gus");
    host.peer->send(signal_to(room, guest.uid, "from-hana"));
    auto s2 = guest.peer->wait_event("signal");
    ASSERT_TRUE(s2);
    EXPECT_EQ(json_string(s2->body["payload"], "sdp"), "from-hana");

    // Presence and the room list are the cluster's, asked on any node.
    Member third = user(2, "Tia");
    std::set<std::string> online;
    for (int tries = 0; tries < 40 && online.size() < 3; ++tries) {
        online.clear();
        for (auto& u : third.rpc("list_online").json.value("users", Json::array()))
            online.insert(json_string(u, "user_id"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(online, (std::set<std::string>{host.uid, guest.uid, third.uid}));
    Json rooms = third.rpc("list_public_rooms").json.value("rooms", Json::array());
    ASSERT_EQ(rooms.size(), 1u) << rooms.dump();
    EXPECT_EQ(json_string(rooms[0], "room_id"), room);
    EXPECT_EQ(json_int(rooms[0], "size"), 2);

    // An invitation from the host's node reaches the third user on hers; her answer, given on her
    // node, reaches the room's.
    verify(0, host, "hana@example.test");
    EXPECT_EQ(host.rpc("invite", Json{{"room_id", room}, {"user_id", third.uid}}).status, 200);
    auto invite = third.peer->wait_event("invite_received");
    ASSERT_TRUE(invite);
    EXPECT_TRUE(invite->notification);
    EXPECT_EQ(json_string(invite->body["from_profile"], "user_id"), host.uid);
    EXPECT_EQ(third
                  .rpc("respond_invite",
                       Json{{"invite_id", json_string(invite->body, "invite_id")}, {"response", "accept"}})
                  .status,
              200);
    auto granted = third.peer->wait_event("join_granted");
    ASSERT_TRUE(granted);
    EXPECT_EQ(json_string(granted->body, "room_id"), room);

    // A confirm room: the request reaches the host across nodes, the approval comes back.
    ASSERT_EQ(host.rpc("set_listing", Json{{"room_id", room}, {"join_policy", "confirm"}}).status, 200);
    EXPECT_TRUE(guest.peer->wait_event("listing_changed"));
    Member late = user(1, "Lou");
    Json pending = late.join(room);
    EXPECT_EQ(json_string(pending["error"], "message"), "pending") << pending.dump();
    auto asks = host.peer->wait_event("join_request_pending");
    ASSERT_TRUE(asks);
    EXPECT_EQ(json_string(asks->body, "user_id"), late.uid);
    EXPECT_EQ(
        host.rpc("respond_join", Json{{"room_id", room}, {"user_id", late.uid}, {"approve", true}}).status,
        200);
    auto let_in = late.peer->wait_event("join_granted");
    ASSERT_TRUE(let_in);
    EXPECT_TRUE(let_in->notification);
    EXPECT_TRUE(late.join(room).contains("match"));
    // Joining a room on another node leaves this one.
    Reply own = late.rpc("create_room", Json{{"join_policy", "open"}, {"allow_anonymous", true}});
    ASSERT_TRUE(late.join(json_string(own.json, "room_id")).contains("match"));
    auto gone = host.peer->wait_event("roster_remove");
    ASSERT_TRUE(gone);
    EXPECT_EQ(json_string(gone->body, "user_id"), late.uid);

    // A member whose socket closes is away for the others, wherever they are.
    guest.peer->kill();
    auto away = host.peer->wait_event("member_reconnecting");
    ASSERT_TRUE(away);
    EXPECT_EQ(json_string(away->body, "user_id"), guest.uid);
}

// The node that runs a room is killed: the room moves to a surviving node with its host and
// members, who come back through their reconnect, and events flow again.
TEST_F(ClusterNodes, ARoomMovesWhenItsNodeDies) {
    start_node(0);
    start_node(1);
    start_node(2);
    ASSERT_TRUE(nodes_meet()) << nodes[0]->log();
    Member host = user(0, "Hana"), b = user(1, "Bo"), c = user(2, "Cy");
    std::string room = create_room(host);
    ASSERT_TRUE(b.join(room).contains("match"));
    ASSERT_TRUE(c.join(room).contains("match"));
    ASSERT_TRUE(b.peer->wait_event("join_approved"));
    ASSERT_TRUE(c.peer->wait_event("join_approved"));

    nodes[0]->kill_now();
    // The surviving nodes close the sockets of the dead node's rooms once they miss its beat.
    auto end = Clock::now() + std::chrono::seconds(10);
    while ((!b.peer->closed() || !c.peer->closed()) && Clock::now() < end) {
        b.peer->pump(0.05);
        c.peer->pump(0.05);
    }
    ASSERT_TRUE(b.peer->closed() && c.peer->closed());

    ASSERT_TRUE(host.reconnect(nodes[1]->control_port()));
    ASSERT_TRUE(b.reconnect(nodes[1]->control_port()));
    ASSERT_TRUE(c.reconnect(nodes[2]->control_port()));
    for (Member* m : {&host, &b, &c}) {
        SCOPED_TRACE(m->name);
        // Held until the dead node's lease runs out; then the room comes from the database.
        Json again = m->join(room, 15);
        ASSERT_TRUE(again.contains("match")) << again.dump() << nodes[1]->log();
        auto config = m->peer->wait_event("join_approved");
        ASSERT_TRUE(config);
        EXPECT_EQ(json_string(config->body["config"], "host_id"), host.uid);
    }
    EXPECT_EQ(c.roster(), (std::set<std::string>{host.uid, b.uid, c.uid}));
    ASSERT_EQ(host.rpc("set_listing", Json{{"room_id", room}, {"name", "Moved"}}).status, 200);
    for (Member* m : {&b, &c}) {
        auto l = m->peer->wait_event("listing_changed");
        ASSERT_TRUE(l) << m->name;
        EXPECT_EQ(json_string(l->body, "name"), "Moved");
    }
}

// A NATS server dies under a node: its link moves to another server, and the members whose room
// runs on another node are sent to join again, reading the room as it stands.
TEST_F(ClusterNodes, ANatsReconnectResyncs) {
    start_node(0);
    start_node(1);
    ASSERT_TRUE(nodes_meet()) << nodes[0]->log();
    Member host = user(0, "Hana"), guest = user(1, "Gus");
    std::string room = create_room(host);
    ASSERT_TRUE(guest.join(room).contains("match"));
    ASSERT_TRUE(guest.peer->wait_event("join_approved"));

    nats.nodes[1]->kill_now();  // node n1's server
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!guest.peer->closed() && Clock::now() < end) guest.peer->pump(0.05);
    ASSERT_TRUE(guest.peer->closed()) << nodes[1]->log();
    EXPECT_NE(nodes[1]->log().find("the NATS link is back"), std::string::npos);

    // A change made while the guest was away is there when it joins again.
    ASSERT_EQ(host.rpc("set_listing", Json{{"room_id", room}, {"name", "Meanwhile"}}).status, 200);
    ASSERT_TRUE(guest.reconnect(nodes[1]->control_port()));
    auto again = guest.join(room, 10);
    ASSERT_TRUE(again.contains("match")) << again.dump();
    auto config = guest.peer->wait_event("join_approved");
    ASSERT_TRUE(config);
    EXPECT_EQ(json_string(config->body["config"], "name"), "Meanwhile");
    EXPECT_EQ(guest.roster(), (std::set<std::string>{host.uid, guest.uid}));
    ASSERT_EQ(host.rpc("set_video", Json{{"room_id", room}, {"url", "https://media.example/b.m3u8"}}).status,
              200);
    EXPECT_TRUE(guest.peer->wait_event("video_changed"));
}

// A bus that asks for a token admits the nodes that hold it (from the environment, never echoed)
// and turns away a node without it.
TEST(ClusterBus, OnlyNodesWithTheTokenSpeakOnAProtectedBus) {
    NatsCluster nats;
    nats.token = "bus-token-" + hex_encode(random_bytes(8));
    std::string why_not;
    if (!nats.start(why_not)) GTEST_SKIP() << why_not;
    auto pg = test::PostgresServer::start(why_not);
    if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << why_not;
    std::string error, db = pg->new_database(error);
    ASSERT_FALSE(db.empty()) << error;
    const std::vector<std::string> flags = {"--store=" + db, "--nats=" + nats.url(0) + "," + nats.url(1)};

    ::setenv("VARQUEL_NATS_TOKEN", nats.token.c_str(), 1);
    ServerProcess node;
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i)
        up = node.start(/*media=*/false, /*control=*/true, flags);  // servers starting
    ::unsetenv("VARQUEL_NATS_TOKEN");
    ASSERT_TRUE(up) << node.log();
    EXPECT_EQ(node.log().find(nats.token), std::string::npos);

    ServerProcess stranger;
    EXPECT_FALSE(stranger.start(/*media=*/false, /*control=*/true, flags));
    EXPECT_NE(stranger.log().find("cannot reach the NATS servers"), std::string::npos) << stranger.log();
}

// The room's node hangs past its lease: another node takes the room, and when the hung node wakes
// it drops the room without writing it and sends its members on, so nothing said meanwhile is lost.
TEST_F(ClusterNodes, AHungNodeWakesToFindItsRoomTakenAndKeepsOutOfIt) {
    start_node(0);
    start_node(1);
    ASSERT_TRUE(nodes_meet()) << nodes[0]->log();
    Member host = user(0, "Hana"), guest = user(1, "Gus");
    std::string room = create_room(host);
    ASSERT_TRUE(guest.join(room).contains("match"));
    ASSERT_TRUE(guest.peer->wait_event("join_approved"));

    ASSERT_TRUE(nodes[0]->pause());
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!guest.peer->closed() && Clock::now() < end) guest.peer->pump(0.05);
    ASSERT_TRUE(guest.peer->closed());
    ASSERT_TRUE(guest.reconnect(nodes[1]->control_port()));
    ASSERT_TRUE(guest.join(room, 15).contains("match")) << nodes[1]->log();
    ASSERT_EQ(guest.rpc("set_height", Json{{"room_id", room}, {"height_m", 1.9}}).status, 200);

    nodes[0]->resume();
    end = Clock::now() + std::chrono::seconds(10);
    while (!host.peer->closed() && Clock::now() < end) host.peer->pump(0.05);
    ASSERT_TRUE(host.peer->closed()) << "the woken node kept the host in a room it no longer runs";
    EXPECT_NE(nodes[0]->log().find("was taken by node n1"), std::string::npos) << nodes[0]->log();
    ASSERT_TRUE(host.reconnect(nodes[0]->control_port()));
    ASSERT_TRUE(host.join(room, 15).contains("match"));
    auto config = host.peer->wait_event("join_approved");
    ASSERT_TRUE(config);
    EXPECT_EQ(json_string(config->body["config"], "host_id"), host.uid);
    double height = 0;
    while (auto e = host.peer->wait_event("roster_add", 1))
        if (json_string(e->body, "user_id") == guest.uid)
            height = json_number(e->body["profile"], "height_m");
    EXPECT_EQ(height, 1.9) << "the change made on the room's new node was lost";
}
