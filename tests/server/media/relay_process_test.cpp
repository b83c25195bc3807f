// The real varquel-server program with only the relay switched on.
#include <gtest/gtest.h>

#include "tests/server/media/relay_peer.h"
#include "tests/support/server_process.h"

using namespace vq;
using namespace vq::test;

// Control is switched off, so the relay is the one service this child process runs, and both
// tokens are signed with ServerProcess's own key pair rather than the defaults of make_token.
TEST(RelayProcess, VarquelServerRelaysBetweenTwoClients) {
    vq::testing::ServerProcess server;
    ASSERT_TRUE(server.start(/*media=*/true, /*control=*/false)) << server.log();
    ASSERT_GT(server.media_port(), 0);
    uint16_t port = static_cast<uint16_t>(server.media_port());
    const std::string key = vq::testing::ServerProcess::API_KEY,
                      secret = vq::testing::ServerProcess::API_SECRET;
    Peer a, b;
    a.join(port, make_token("alice", "lobby", Json::object(), 3600, secret, key));
    b.join(port, make_token("bob", "lobby", Json::object(), 3600, secret, key));
    // Bob sends only after both have joined, because the relay passes data to those in the room at
    // that moment.
    EXPECT_TRUE(pump({&a, &b}, [&] { return a.find("joined") && b.find("joined"); }));
    b.send_data("over the wire", true);
    EXPECT_TRUE(pump({&a, &b}, [&] { return !a.bins.empty(); }));
    // Guards the index below, as EXPECT_TRUE above lets the test run on.
    ASSERT_FALSE(a.bins.empty());
    EXPECT_EQ(a.data()[0].payload, "over the wire");
    EXPECT_EQ(server.stop(), 0) << "a clean exit on SIGTERM";
}
