// A room event from one control-plane node to another through a three-server NATS cluster on
// loopback: published on node A's link (server 0), handed to node B's loop (on server 1). Paced at
// 1000 events per second; reports p50 / p99 / max of publish-to-handler time (target p99 <= 10 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "server/cluster/nats_bus.h"
#include "tests/support/nats_cluster.h"

using namespace vq;
using namespace vq::server;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Carries handlers from the link's reader thread to the benchmark's thread: post() only queues
// them under the lock, and nothing runs until drain() is called. The closure holds this, so a Loop
// must outlive the bus it was given to, which is why the loops are declared before the buses
// below.
struct Loop {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    NatsBus::Post post() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(lock);
            queue.push_back(std::move(fn));
        };
    }
    void drain() {
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard<std::mutex> g(lock);
            // Taking the whole queue lets the handlers run without the lock, so one that posts
            // again does not deadlock; its work waits for the next drain.
            ready.swap(queue);
        }
        for (auto& fn : ready) fn();
    }
};

}  // namespace

static void BM_CrossNodeEvent(benchmark::State& state) {
    testing::NatsCluster cluster;
    std::string error;
    if (!cluster.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Loop loop_a, loop_b;
    std::unique_ptr<NatsBus> a, b;
    for (int i = 0; i < 200 && !(a && b); ++i) {
        if (!a) a = NatsBus::connect({cluster.url(0)}, "bench-a", loop_a.post(), error);
        if (!b) b = NatsBus::connect({cluster.url(1)}, "bench-b", loop_b.post(), error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!a || !b) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<double> ms;
    double last = 0;
    b->subscribe("room.bench.events", [&](const std::string&, const Json& body) {
        // Both ends live in one process and read the same steady clock, so the two times can be
        // subtracted. This runs inside loop_b.drain(), on the thread that reads last, so last
        // needs no lock.
        last = (now_s() - body.value("t", 0.0)) * 1000;
    });
    // Until the routes carry messages.
    for (int i = 0; i < 400 && last == 0; ++i) {
        a->publish("room.bench.events", Json{{"t", now_s()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        loop_b.drain();
    }
    double next = now_s();
    int lost = 0;
    for (auto _ : state) {
        while (now_s() < next) {
            loop_b.drain();
            std::this_thread::yield();  // the link's reader thread may share this core
        }
        // The schedule moves by a fixed 1 ms, not from the present time, so after a slow event the
        // next ones go out at once until the pace is regained.
        next += 0.001;
        last = -1;
        a->publish("room.bench.events", Json{{"t", now_s()}, {"seat", 7}, {"kind", "join"}});
        double give_up = now_s() + 0.5;
        while (last < 0 && now_s() < give_up) {
            loop_b.drain();
            std::this_thread::yield();
        }
        if (last < 0) {
            ++lost;
            continue;
        }
        ms.push_back(last);
        state.SetIterationTime(last / 1000);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["p50_ms"] = ms[ms.size() / 2];
        // With all 10000 samples this is index 9900 of the sorted times; integer division keeps it
        // below the size.
        state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
        state.counters["max_ms"] = ms.back();
    }
    state.counters["lost"] = lost;
}

BENCHMARK(BM_CrossNodeEvent)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
