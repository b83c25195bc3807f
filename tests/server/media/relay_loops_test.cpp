// The relay with several event loops and a flush window: rooms land on different loops, joiners
// move to their room's loop with what they sent after the join, and coalesced writes keep order.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/core/task.h"
#include "platform/net/http_client.h"
#include "server/media/media_relay.h"
#include "tests/server/media/relay_peer.h"
#include "tests/support/server_process.h"

using namespace vq;
using namespace vq::test;
using vq::server::MediaRelay;
using vq::server::MediaRelayOptions;

namespace {

MediaRelayOptions options(int threads, double window_ms) {
    MediaRelayOptions o;
    o.port = 0;
    o.api_key = KEY;
    o.api_secret = SECRET;
    o.threads = threads;
    o.flush_window_ms = window_ms;
    return o;
}

}  // namespace

TEST(RelayLoops, RoomsOnSeveralLoopsForwardOnlyWithinThemselves) {
    MediaRelay relay;
    ASSERT_EQ(relay.start(options(3, 2.0)), Error::OK);
    ASSERT_EQ(relay.threads(), 3);
    const int ROOMS = 5, PER_ROOM = 3;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Peer*> all;
    // Nobody waits for `joined`: the publish and the packet right behind the join are read on the
    // room's loop, after the socket has moved there.
    for (int r = 0; r < ROOMS; ++r)
        for (int i = 0; i < PER_ROOM; ++i) {
            peers.push_back(std::make_unique<Peer>());
            Peer& p = *peers.back();
            std::string room = "room" + std::to_string(r), me = room + "-" + std::to_string(i);
            p.join(relay.port(), make_token(me, room));
            p.ws.send_text(R"({"type":"publish","track":0})");
            p.send_data(me, true);
            all.push_back(&p);
        }
    // Each peer's packet reaches those who had joined when it was read: count only what arrives
    // once everyone is in, and check nothing crosses rooms.
    ASSERT_TRUE(pump(all, [&] {
        return std::all_of(all.begin(), all.end(), [](Peer* p) { return p->find("published"); });
    }));
    EXPECT_EQ(relay.stats().rooms, ROOMS);
    EXPECT_EQ(relay.stats().participants, ROOMS * PER_ROOM);
    for (auto* p : all) p->send_data("second", true);
    ASSERT_TRUE(pump(all, [&] {
        return std::all_of(all.begin(), all.end(), [](Peer* p) {
            size_t n = 0;
            for (const auto& d : p->data()) n += d.payload == "second";
            return n == PER_ROOM - 1;
        });
    }));
    for (size_t k = 0; k < peers.size(); ++k) {
        std::string room_prefix = "room" + std::to_string(k / PER_ROOM) + "-";
        for (const auto& d : peers[k]->data())
            EXPECT_EQ(std::string(d.sender).rfind(room_prefix, 0), 0u) << std::string(d.sender);
    }
    // Leaving is seen on the room's loop and counted.
    peers[0]->ws.close();
    ASSERT_TRUE(pump(all, [&] { return peers[1]->find("participant_left") != nullptr; }));
    EXPECT_EQ(relay.stats().participants, ROOMS * PER_ROOM - 1);
}

TEST(RelayLoops, CoalescedFramesKeepTheirOrderWithAnyWindow) {
    for (double window : {0.0, 2.0}) {
        MediaRelay relay;
        ASSERT_EQ(relay.start(options(2, window)), Error::OK);
        Peer a, b;
        a.join(relay.port(), make_token("alice", "lobby"));
        b.join(relay.port(), make_token("bob", "lobby"));
        // The two joins may reach the relay's two loops in either order: whoever came first is
        // told of the other, and then both are in the room.
        ASSERT_TRUE(
            pump({&a, &b}, [&] { return a.find("participant_joined") || b.find("participant_joined"); }));
        const int N = 200;
        // Reliable only: a lossy frame may rightly be dropped for a busy receiver, and the order of
        // what arrives is the point here.
        for (int i = 0; i < N; ++i) a.send_data(std::to_string(i), true);
        ASSERT_TRUE(pump({&a, &b}, [&] { return b.bins.size() == N; })) << window << " " << b.bins.size();
        auto got = b.data();
        for (int i = 0; i < N; ++i)
            EXPECT_EQ(got[static_cast<size_t>(i)].payload, std::to_string(i)) << window;
        // With a window, a burst is written in batches, not one message per frame (without one,
        // batching depends on how the burst happened to be read).
        if (window > 0) {
            EXPECT_GT(b.batches, 0);
        }
    }
}

TEST(RelayLoops, ThreadsAndWindowAreChecked) {
    struct Case {
        int threads;
        double window;
        Error expected;
    } cases[] = {{0, 0.0, Error::OK},
                 {1, 2.0, Error::OK},
                 {-1, 2.0, Error::INVALID_PARAMETER},
                 {2, 2.5, Error::INVALID_PARAMETER},
                 {2, -0.1, Error::INVALID_PARAMETER}};
    for (const auto& c : cases) {
        MediaRelay relay;
        EXPECT_EQ(relay.start(options(c.threads, c.window)), c.expected) << c.threads << " " << c.window;
    }
}

// Pinned to one core, the relay starts one loop, not one per core of the machine.
TEST(RelayLoops, DefaultLoopsFollowTheCpusTheRelayMayRunOn) {
    std::thread([] {
        cpu_set_t all, one;
        CPU_ZERO(&all);
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(server::relay_default_threads(), 1);
        MediaRelay relay;
        ASSERT_EQ(relay.start(options(0, 2.0)), Error::OK);
        EXPECT_EQ(relay.threads(), 1);
    }).join();
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(server::relay_default_threads(), CPU_COUNT(&mine));
}

TEST(RelayLoops, PlainHttpIsAnsweredAndUnknownSocketPathsRefused) {
    MediaRelay relay;
    ASSERT_EQ(relay.start(options(2, 2.0)), Error::OK);
    std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
    Scheduler sched;
    HttpClient http;
    auto run = [&](const std::string& path) {
        HttpRequest req;
        req.url = base + path;
        req.timeout_s = 5;
        auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
            http.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        return r ? *r : HttpResponse{};
    };
    HttpResponse root = run("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, R"({"service":"varquel media relay"})");
    EXPECT_EQ(run("/elsewhere").status, 404);

    Peer lost;
    lost.ws.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/not-rtc");
    ASSERT_TRUE(pump({&lost}, [&] { return lost.closed > 0; }));
    EXPECT_FALSE(lost.open);
}

TEST(RelayLoops, ServerFlagsSetThreadsAndWindow) {
    {
        vq::testing::ServerProcess server;
        ASSERT_TRUE(
            server.start(/*media=*/true, /*control=*/false, {"--media-threads=2", "--media-flush-ms=0.5"}))
            << server.log();
        uint16_t port = static_cast<uint16_t>(server.media_port());
        const std::string key = vq::testing::ServerProcess::API_KEY,
                          secret = vq::testing::ServerProcess::API_SECRET;
        Peer a, b;
        a.join(port, make_token("alice", "lobby", Json::object(), 3600, secret, key));
        b.join(port, make_token("bob", "lobby", Json::object(), 3600, secret, key));
        ASSERT_TRUE(pump({&a, &b}, [&] { return a.find("joined") && b.find("joined"); }));
        b.send_data("two loops", true);
        EXPECT_TRUE(pump({&a, &b}, [&] { return !a.bins.empty(); }));
        EXPECT_EQ(server.stop(), 0);
    }
    for (const char* bad : {"--media-flush-ms=3", "--media-threads=1.5", "--media-threads=many"}) {
        vq::testing::ServerProcess server;
        EXPECT_FALSE(server.start(/*media=*/true, /*control=*/false, {bad})) << bad;
        EXPECT_NE(server.log().find("bad value for"), std::string::npos) << bad << ": " << server.log();
    }
}
