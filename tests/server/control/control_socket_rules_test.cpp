// The control plane's real-time socket against the WebSocket rules both servers keep.
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "tests/server/control/control_kit.h"
#include "tests/support/websocket_rules.h"

using namespace vq;
using namespace vq::test;

TEST_F(ControlFixture, SocketKeepsTheWebSocketRules) {
    Answer a = device_auth("socket-rules-device-01");
    ASSERT_EQ(a.status, 200) << a.body;
    std::string token = json_string(a.json, "token");
    // Beast, under the socket, fails a 64-bit length with its top bit set as a message too big
    // (1009) and a close reason that is not UTF-8 as a protocol error (1002).
    vq::testing::check_websocket_rules(server->port(), "/ws?token=" + url_encode(token),
                                       {"64-bit length with top bit", "close reason not UTF-8"});
}
