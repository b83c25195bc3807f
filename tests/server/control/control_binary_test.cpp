// The control plane inside the real varquel-server program: flags, ports file, stopping.
#include <chrono>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"
#include "tests/support/server_process.h"

using namespace vq;
using namespace vq::test;

// Runs one client through the whole path: device login over HTTP, a look at the token's claims,
// then a socket opened with that token on the same port. Each step needs the result of the one
// before, so the early checks are fatal.
TEST(ControlBinary, ServesDeviceAuthAndTheSocketAndStopsOnSigterm) {
    vq::testing::ServerProcess server;
    ASSERT_TRUE(
        server.start(/*media=*/false, /*control=*/true, {"--server-key=binary-key", "--session-ttl=60"}))
        << server.log();
    int port = server.control_port();
    ASSERT_GT(port, 0);
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d/v2/account/authenticate/device?create=true", port);
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Basic YmluYXJ5LWtleTo="}};  // "binary-key:"
    req.body = R"({"id":"binary-device-01"})";
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = parse_json(r->body);
    std::string token = json_string(*j, "token");
    auto claims = jwt_peek_claims(token);
    ASSERT_TRUE(claims);
    // If the token is issued at second T, it expires at T + 60. The clock is read here at T or
    // later, so the bound is at least T + 61, and a longer lifetime fails.
    EXPECT_LE(json_int(*claims, "exp"), unix_now() + 61);  // --session-ttl reached the server
    Peer p;
    EXPECT_TRUE(p.open(strf("ws://127.0.0.1:%d", port), token));
    // The peer is still in scope here, so the stop happens before its destructor runs.
    EXPECT_EQ(server.stop(), 0) << "a clean exit on SIGTERM";
}
