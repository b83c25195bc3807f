// Procedure calls on loopback at a paced 1000 calls per second against the control plane's one
// event-loop thread; reports p50/p99 of the round trip (target: p99 <= 5 ms).
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/control/bench_kit.h"

using namespace vq;
using namespace vq::bench;

static void BM_RpcPaced1000PerSecond(benchmark::State& state) {
    BenchServer srv;
    BenchClient client(srv.base);
    std::string token = client.device_token("bench-rpc-device-1");
    // A populated server: rooms to list and users online.
    for (int i = 0; i < 50; ++i)
        client.rpc(token, "create_room", Json{{"listed", true}, {"name", strf("room %d", i)}});
    client.rpc(token, "presence_ping", Json{{"display_name", "bench"}, {"visible", true}});
    const char* procs[] = {"presence_ping", "list_public_rooms", "list_online", "auth_status"};
    std::vector<double> ms;
    double next = now_s();
    int i = 0, failures = 0;
    for (auto _ : state) {
        while (now_s() < next) {
        }
        next += 0.001;  // 1000 calls per second, measured from the schedule, not the answer
        double t0 = now_s();
        HttpResponse r =
            client.rpc(token, procs[i++ % 4], Json{{"display_name", "bench"}, {"visible", true}});
        double dt = now_s() - t0;
        if (!r.ok()) ++failures;
        ms.push_back(dt * 1000);
        state.SetIterationTime(dt);
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RpcPaced1000PerSecond)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
