/*
 * Tests the server-list parser and NatsBus against a real NATS cluster. Work the bus hands to its
 * owner goes through the function made by Loop::post into a queue, and runs only when the test's
 * thread drains it, so handlers can touch the test's locals without a lock. Each wait therefore
 * goes through run_until, which drains before it checks its condition. The cluster test is skipped
 * when the NATS servers cannot be started.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/core/text.h"
#include "server/cluster/nats_bus.h"
#include "tests/support/nats_cluster.h"

using namespace vq;
using namespace vq::server;
using vq::testing::NatsCluster;

namespace {

// The owner's event loop, as far as the bus can tell: a queue drained by the test's thread.
struct Loop {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    NatsBus::Post post() {
        // The returned function holds a bare pointer to this Loop, so the Loop must outlive every
        // bus given it; the test declares it before the buses for that reason.
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(std::move(fn));
        };
    }
    void drain() {
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard<std::mutex> g(lock);
            // Swapping the queue out lets the callbacks run with the lock released: one that posts
            // again does not deadlock, and its new work waits for the next drain.
            ready.swap(queue);
        }
        for (auto& fn : ready) fn();
    }
    // Drains until `done` or `seconds` pass, calling `tick` every 50 ms.
    bool run_until(const std::function<bool()>& done, double seconds,
                   const std::function<void()>& tick = {}) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto next_tick = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            drain();
            if (done()) return true;
            if (tick && std::chrono::steady_clock::now() >= next_tick) {
                tick();
                // Steps from the planned time, not from now, so ticks missed during a slow pass
                // are made up on the following passes.
                next_tick += std::chrono::milliseconds(50);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

}  // namespace

TEST(NatsServers, TheOptionIsAListOfNatsUrls) {
    std::vector<std::string> out;
    std::string error;
    EXPECT_TRUE(parse_nats_servers("nats://10.0.0.1:4222,nats://n2.example:4223", out, error));
    EXPECT_EQ(out, (std::vector<std::string>{"nats://10.0.0.1:4222", "nats://n2.example:4223"}));
    // In order: an empty list, no scheme, no port, port 0, a port above 65535, an empty entry
    // after a comma, credentials in the URL, and a foreign scheme.
    for (const char* bad : {"", "10.0.0.1:4222", "nats://host", "nats://host:0", "nats://host:99999",
                            "nats://host:4222,", "nats://user:pw@host:4222", "http://host:4222"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_nats_servers(bad, out, error));
        EXPECT_NE(error.find("--nats"), std::string::npos);
    }
}

// Two nodes on different servers of a cluster: messages cross, and when one node's server dies
// its link moves to another server, tells its owner to resync, and messages cross again.
TEST(NatsBus, MessagesCrossTheClusterAndSurviveAServerDying) {
    NatsCluster cluster;
    std::string why_not;
    if (!cluster.start(why_not)) GTEST_SKIP() << why_not;
    Loop loop;
    std::string error;
    std::unique_ptr<NatsBus> a, b;
    // The servers take a moment to listen and to form their routes.
    ASSERT_TRUE(loop.run_until(
        [&] {
            // Retried on each pass until it yields a bus; one already connected is kept while the
            // other is still trying.
            if (!a) a = NatsBus::connect({cluster.url(0)}, "node-a", loop.post(), error);
            if (!b) b = NatsBus::connect({cluster.url(1), cluster.url(2)}, "node-b", loop.post(), error);
            return a && b;
        },
        10))
        << error;
    std::vector<Json> got;
    int resyncs = 0;
    ASSERT_EQ(b->subscribe("room.*.events",
                           [&](const std::string& subject, const Json& body) {
                               EXPECT_EQ(subject, "room.r1.events");
                               got.push_back(body);
                           }),
              Error::OK);
    b->on_reconnected([&] { ++resyncs; });
    int sent = 0;
    auto send = [&] { a->publish("room.r1.events", Json{{"n", ++sent}}); };
    // Sends repeatedly because NATS keeps no copy for later: a message published before the routes
    // form is simply lost.
    ASSERT_TRUE(loop.run_until([&] { return !got.empty(); }, 10, send)) << "the routes never formed";
    EXPECT_TRUE(got.back().contains("n"));

    // Node-b may have landed on either of its two servers, so the one it reports is killed;
    // node-a's server 0 stays up.
    int on = b->server() == cluster.url(2) ? 2 : 1;
    ASSERT_EQ(b->server(), cluster.url(on));
    cluster.nodes[on]->kill_now();
    // Forgets the earlier messages, so the wait below needs a fresh one as well as the resync.
    got.clear();
    ASSERT_TRUE(loop.run_until([&] { return resyncs > 0 && !got.empty(); }, 10, send))
        << "node-b never came back through the third server";
    EXPECT_TRUE(b->connected());
    EXPECT_EQ(resyncs, 1);
}
