// A client whose UDP to the relay a firewall drops: lossy frames stay on the WebSocket, and UDP is
// tried again once the firewall opens. Runs in a network namespace of its own (root), so its
// firewall rules touch nothing else.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/core/jwt.h"
#include "platform/livekit/livekit.h"
#include "server/media/media_relay.h"

using namespace vq;

namespace {

const char* KEY = "devkey";
const char* SECRET = "netns-test-secret";

std::string token_for(const std::string& identity) {
    int64_t now = unix_now();
    return jwt_sign_hs256({{"iss", KEY},
                           {"sub", identity},
                           {"exp", now + 3600},
                           {"video", {{"room", "lobby"}, {"roomJoin", true}}}},
                          SECRET);
}

struct Client {
    std::shared_ptr<LiveKitRoom> room = LiveKitRoom::create();
    int connected = 0;
    size_t lossy = 0;
    std::vector<Connection> conns;
    Client() {
        conns.push_back(room->connected.connect([this] { ++connected; }));
        conns.push_back(room->data_received.connect(
            [this](const std::string&, const LiveKitRoom::RemotePtr&, int kind, const std::string&) {
                lossy += kind == LiveKitRoom::DATA_LOSSY;
            }));
    }
};

bool pump(std::vector<Client*> clients, const std::function<bool()>& done, double seconds = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
        for (auto* c : clients) c->room->poll();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

}  // namespace

// Runs `body` on a thread of its own in a fresh network namespace (loopback up), where the test
// can add firewall rules; the reason it cannot, or "".
std::string in_private_network(const std::function<void()>& body) {
    if (::geteuid() != 0) return "making a network namespace needs root";
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
        return "nft or ip is not installed (scripts/setup.sh)";
    std::string why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        if (std::system("ip link set lo up") != 0) {
            why = "cannot bring up loopback in the namespace";
            return;
        }
        body();
    });
    t.join();
    return why;
}

TEST(LiveKitUdpFirewall, BlockedUdpFallsBackToTheWebSocketAndIsTriedAgainLater) {
    std::string skipped = in_private_network([] {
        ASSERT_EQ(
            std::system("nft 'add table inet vqtest; add chain inet vqtest out { type filter hook output "
                        "priority 0; policy accept; }; add rule inet vqtest out meta l4proto udp drop'"),
            0);
        server::MediaRelay relay;
        server::MediaRelayOptions o;
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        ASSERT_EQ(relay.start(o), Error::OK);
        std::string url = "ws://127.0.0.1:" + std::to_string(relay.port());
        Client a, b;
        for (auto [c, id] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
            ASSERT_TRUE(c->room->connect_to_room(url, token_for(id)));
            ASSERT_TRUE(pump({c}, [&] { return c->connected == 1; }));
        }
        // Lossy frames flow over the WebSocket while UDP is still being tried, and after it gave up.
        auto start = std::chrono::steady_clock::now();
        auto since_start = [&] { return std::chrono::steady_clock::now() - start; };
        int sent = 0;
        auto send = [&] {
            a.room->get_local_participant()->publish_data(std::string("\x00p", 2), false);
            ++sent;
        };
        send();
        ASSERT_TRUE(pump({&a, &b}, [&] { return b.lossy == 1; }));
        ASSERT_TRUE(pump(
            {&a, &b}, [&] { return since_start() > std::chrono::milliseconds(2300); }, 3.0));
        EXPECT_FALSE(a.room->is_media_over_udp());
        send();
        ASSERT_TRUE(pump({&a, &b}, [&] { return b.lossy == 2; }));
        EXPECT_EQ(relay.stats().datagrams_in, 0u);

        // The firewall opens: the next try finds the path.
        ASSERT_EQ(std::system("nft delete table inet vqtest"), 0);
        ASSERT_TRUE(pump(
            {&a, &b}, [&] { return a.room->is_media_over_udp() && b.room->is_media_over_udp(); }, 15.0));
        send();
        ASSERT_TRUE(pump({&a, &b}, [&] { return b.lossy == 3; }));
        EXPECT_GT(relay.stats().datagrams_in, 0u);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
