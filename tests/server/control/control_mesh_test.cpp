// Mesh rooms over the real socket: which rooms are mesh rooms, their transport configuration, and
// the signals the server relays between members (and the ones it refuses).
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "tests/server/control/control_kit.h"

using namespace vq;
using namespace vq::test;

namespace {

class ControlMesh : public ControlFixture {
public:
    // Without a relay: no media URL and no access-token keys.
    void without_relay() {
        stop_server();
        server::ControlServerOptions o = options();
        o.media_url = "";
        o.livekit_key = "";
        o.livekit_secret = "";
        o.ice_servers = Json::array({Json{{"urls", Json::array({"stun:stun.example:3478"})}}});
        start_server(o);
    }
    Json join_config(User& u, const std::string& room, const std::string& name) {
        Answer a = rpc(u, "join_request", Json{{"room_id", room}});
        EXPECT_EQ(json_string(a.json, "room_id"), room) << a.body;
        u.peer->join(room, Json{{"display_name", name}});
        auto approved = u.peer->wait_event("join_approved");
        return approved ? approved->body["config"] : Json();
    }
    // Creates the room and joins it as its host; the host's configuration.
    Json create_config(User& host, Json payload, std::string& room) {
        payload["allow_anonymous"] = true;
        Answer a = rpc(host, "create_room", payload);
        room = json_string(a.json, "room_id");
        EXPECT_FALSE(room.empty()) << a.body;
        host.peer->join(room, Json{{"display_name", "host"}});
        auto approved = host.peer->wait_event("join_approved");
        return approved ? approved->body["config"] : Json();
    }
    static Json signal(const std::string& room, const std::string& to, const Json& payload) {
        return control_wire::build_signal_send({room, to, payload});
    }
};

const Json OFFER = Json{{"kind", "sdp"}, {"type", "offer"}, {"sdp", "v=0..."}};

TEST_F(ControlMesh, AServerWithoutARelayHandsOutMeshRoomsAndRelaysSignalsBetweenMembers) {
    without_relay();
    User a = guest("alice"), b = guest("bob"), c = guest("carol");
    std::string room;
    Json ca = create_config(a, Json{{"listed", true}, {"name", "den"}}, room);
    EXPECT_EQ(json_string(ca, "type"), "mesh");
    EXPECT_EQ(ca["peers"], Json::array());
    EXPECT_EQ(ca["ice_servers"][0]["urls"][0], "stun:stun.example:3478");
    EXPECT_FALSE(ca.contains("token"));
    EXPECT_EQ(json_string(ca, "self_id"), a.uid);

    Json cb = join_config(b, room, "Bob");
    EXPECT_EQ(json_string(cb, "type"), "mesh");
    EXPECT_EQ(cb["peers"], Json::array({Json{{"id", a.uid}}}));

    // A member's signal reaches the member it names, with the sender and the room.
    a.peer->send(signal(room, b.uid, OFFER));
    auto got = b.peer->wait_event("signal");
    ASSERT_TRUE(got);
    EXPECT_EQ(json_string(got->body, "from"), a.uid);
    EXPECT_EQ(json_string(got->body, "room_id"), room);
    EXPECT_EQ(got->body["payload"], OFFER);

    // Refused, each cause told once however often it comes: a peer not in the room, a sender not
    // in it, a room that is none.
    LogCapture log;
    for (int i = 0; i < 20; ++i) a.peer->send(signal(room, c.uid, OFFER));
    for (int i = 0; i < 20; ++i) c.peer->send(signal(room, a.uid, OFFER));
    c.peer->send(signal("no-such-room", a.uid, OFFER));
    EXPECT_TRUE(a.peer->quiet("signal") && c.peer->quiet("signal"));
    const std::string text = log.text();
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("is not in room"), 1u) << text;
    EXPECT_EQ(count("refused: not in room"), 1u) << text;
    EXPECT_EQ(count("no mesh room"), 1u) << text;

    // A malformed signal is answered with an error and changes nothing.
    for (const Json& bad :
         {Json{{"match_data_send", {{"match_id", room}, {"op_code", "2"}, {"data", "%%%"}}}},
          Json{{"match_data_send", {{"match_id", room}, {"op_code", "2"}, {"data", base64_encode("[1]")}}}},
          Json{
              {"match_data_send",
               {{"match_id", room}, {"op_code", "2"}, {"data", base64_encode(R"({"to":"x","payload":3})")}}}},
          Json{{"match_data_send", {{"match_id", room}, {"op_code", "9"}, {"data", ""}}}}}) {
        auto answer = b.peer->request(bad);
        ASSERT_TRUE(answer) << bad.dump();
        EXPECT_TRUE(answer->contains("error")) << answer->dump();
    }
    // The room goes on: signals still pass.
    b.peer->send(
        signal(room, a.uid, Json{{"kind", "ice"}, {"media", "0"}, {"index", 0}, {"name", "candidate:1"}}));
    EXPECT_TRUE(a.peer->wait_event("signal"));
}

TEST_F(ControlMesh, TheHostChoosesAMeshRoomBesideTheRelay) {
    User a = guest("alice"), b = guest("bob");
    std::string mesh, relayed;
    EXPECT_EQ(json_string(create_config(a, Json{{"transport", "mesh"}}, mesh), "type"), "mesh");

    Answer bad = rpc(b, "create_room", Json{{"transport", "carrier pigeon"}});
    EXPECT_EQ(bad.status, 400) << bad.body;

    // In a relay room there is nothing to signal.
    EXPECT_EQ(json_string(create_config(b, Json::object(), relayed), "type"), "livekit");
    Json ca = join_config(a, relayed, "Alice");
    EXPECT_EQ(json_string(ca, "type"), "livekit");
    a.peer->send(signal(relayed, b.uid, OFFER));
    EXPECT_TRUE(b.peer->quiet("signal"));
}

}  // namespace
