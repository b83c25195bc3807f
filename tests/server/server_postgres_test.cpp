#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "tests/support/postgres_server.h"
#include "tests/support/server_process.h"

using namespace vq;
using vq::testing::ServerProcess;

namespace {

// Signs a device in on a node; the user id it was given ("" on failure) and whether it was new.
std::string sign_in(int control_port, const std::string& device, bool create, bool& created) {
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d/v2/account/authenticate/device?create=%s", control_port,
                   create ? "true" : "false");
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Basic " + base64_encode("node-key:")}};
    req.body = Json{{"id", device}}.dump();
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    if (!r || r->status != 200) return "";
    auto j = parse_json(r->body);
    if (!j) return "";
    created = json_bool(*j, "created");
    auto claims = jwt_peek_claims(json_string(*j, "token"));
    return claims ? json_string(*claims, "uid") : "";
}

}  // namespace

// Two control-plane nodes on one database: an account made through one is the same account
// through the other, and outlives both nodes.
TEST(ServerOnPostgres, NodesShareTheirAccounts) {
    std::string why_not;
    auto pg = test::PostgresServer::start(why_not);
    if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << why_not;
    std::string error;
    std::string url = pg->new_database(error);
    ASSERT_FALSE(url.empty()) << error;
    const std::vector<std::string> flags = {"--store=" + url, "--server-key=node-key"};
    ServerProcess a, b;
    ASSERT_TRUE(a.start(/*media=*/false, /*control=*/true, flags)) << a.log();
    ASSERT_TRUE(b.start(/*media=*/false, /*control=*/true, flags)) << b.log();
    EXPECT_EQ(a.log().find("control.db"), std::string::npos) << a.log();

    bool created = false;
    std::string uid = sign_in(a.control_port(), "device-on-a", true, created);
    ASSERT_FALSE(uid.empty()) << a.log();
    EXPECT_TRUE(created);
    EXPECT_EQ(sign_in(b.control_port(), "device-on-a", false, created), uid) << b.log();
    EXPECT_FALSE(created);

    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    ASSERT_TRUE(b.start(/*media=*/false, /*control=*/true, flags)) << b.log();
    EXPECT_EQ(sign_in(b.control_port(), "device-on-a", false, created), uid) << b.log();
}

// A database that cannot be reached stops the node with the reason, never with the password.
TEST(ServerOnPostgres, AnUnreachableDatabaseStopsTheNode) {
    ServerProcess node;
    EXPECT_FALSE(
        node.start(/*media=*/false, /*control=*/true,
                   {"--store=postgresql://varquel:s3cret-word@127.0.0.1:1/varquel?connect_timeout=2"}));
    std::string log = node.log();
    EXPECT_NE(log.find("cannot reach the PostgreSQL store"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret-word"), std::string::npos) << log;
}
