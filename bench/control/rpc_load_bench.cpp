// The control plane under many concurrent clients, beside a raw keep-alive echo served by the same
// HTTP server code in the same run: 64 closed-loop clients (throughput of the one event loop) and
// 1,000 sockets at one call per second each (latency at a realistic spread), then those 1,000
// sockets again during a storm of 100 e-mail sign-ins per second. Figures: calls per second,
// server CPU per call (event loop plus workers) and calls per CPU-second, p50 / p99 latency.
// Targets: >= 20,000 calls per second on one core, p99 <= 5 ms, <= 25 us of CPU per call, and
// the storm must not lift the other calls' p99 above 5 ms.
#include <benchmark/benchmark.h>

#include "bench/control/load_kit.h"
#include "platform/net/http_server.h"

using namespace vq;
using namespace vq::bench;

namespace {

constexpr double SECONDS = 5;
const char* const PROCS[] = {"presence_ping", "list_public_rooms", "list_online", "auth_status"};

// The same request shape as a procedure call, answered with its own body.
struct EchoServer {
    HttpServer http;
    EchoServer() {
        http.set_http_handler([](const ServerRequest& r) {
            ServerResponse s;
            s.body = r.body;
            return s;
        });
        HttpServer::Options o;
        http.start(o);
    }
};

struct Populated {
    BenchServer srv;
    std::vector<std::string> tokens;
    int port = 0;

    explicit Populated(size_t workers = 0) : srv(workers) {
        if (!srv.server) return;
        port = srv.server->port();
        BenchClient client(srv.base);
        for (int i = 0; i < 100; ++i)
            tokens.push_back(client.device_token(strf("bench-load-device-%03d", i)));
        for (int i = 0; i < 50; ++i)
            client.rpc(tokens[0], "create_room", Json{{"listed", true}, {"name", strf("room %d", i)}});
        for (auto& t : tokens)
            client.rpc(t, "presence_ping", Json{{"display_name", "bench"}, {"visible", true}});
    }

    // Connection c calls the procedures in turn with token c modulo the tokens.
    std::vector<std::string> rpc_requests(int connections) const {
        std::vector<std::string> out;
        std::string body = Json{{"display_name", "bench"}, {"visible", true}}.dump();
        for (int j = 0; j < 4; ++j)
            for (int c = 0; c < connections; ++c)
                out.push_back(http_post(port, strf("/v2/rpc/%s?unwrap=true", PROCS[j]),
                                        "Bearer " + tokens[static_cast<size_t>(c) % tokens.size()], body));
        return out;
    }
};

std::vector<std::string> echo_requests(int port) {
    // A token-sized Authorization header, so that both servers parse the same bytes.
    std::string auth = "Bearer " + std::string(260, 'x');
    std::string body = Json{{"display_name", "bench"}, {"visible", true}}.dump();
    return {http_post(port, "/v2/rpc/echo?unwrap=true", auth, body)};
}

struct CpuClock {
    std::function<double()> loop, workers;
    double loop0 = 0, workers0 = 0, wall0 = 0;
    void begin() {
        loop0 = loop();
        workers0 = workers ? workers() : 0;
        wall0 = now_s();
    }
};

void report(benchmark::State& state, const GroupResult& r, const CpuClock& clock, const char* prefix = "") {
    double wall = now_s() - clock.wall0;
    double loop = clock.loop() - clock.loop0;
    double workers = clock.workers ? clock.workers() - clock.workers0 : 0;
    double calls = static_cast<double>(std::max<uint64_t>(r.calls, 1));
    auto put = [&](const std::string& name, double v) { state.counters[prefix + name] = v; };
    put("calls_per_s", static_cast<double>(r.calls) / wall);
    put("cpu_us_per_call", (loop + workers) / calls * 1e6);
    put("loop_us_per_call", loop / calls * 1e6);
    put("calls_per_core_s", calls / std::max(loop + workers, 1e-9));
    put("loop_busy", loop / wall);
    put("p50_ms", percentile(r.ms, 0.50));
    put("p99_ms", percentile(r.ms, 0.99));
    put("failures", static_cast<double>(r.failures));
}

void run_echo(benchmark::State& state, int connections, double rate) {
    EchoServer echo;
    LoadRun load(echo.http.port(), {LoadGroup{connections, rate, echo_requests(echo.http.port())}});
    if (!load.connected()) return state.SkipWithError("cannot connect");
    CpuClock clock{[&] { return echo.http.thread_cpu_seconds(); }, nullptr};
    for (auto _ : state) {
        clock.begin();
        auto r = load.run(SECONDS);
        report(state, r[0], clock);
    }
}

void run_rpc(benchmark::State& state, int connections, double rate) {
    Populated p;
    if (!p.srv.server) return state.SkipWithError("control server did not start");
    LoadRun load(p.port, {LoadGroup{connections, rate, p.rpc_requests(connections)}});
    if (!load.connected()) return state.SkipWithError("cannot connect");
    CpuClock clock{[&] { return p.srv.server->loop_cpu_seconds(); },
                   [&] { return p.srv.server->worker_cpu_seconds(); }};
    for (auto _ : state) {
        clock.begin();
        auto r = load.run(SECONDS);
        report(state, r[0], clock);
    }
}

}  // namespace

static void BM_EchoClosedLoop64(benchmark::State& state) {
    run_echo(state, 64, 0);
}
static void BM_RpcClosedLoop64(benchmark::State& state) {
    run_rpc(state, 64, 0);
}
static void BM_EchoPaced1000Sockets(benchmark::State& state) {
    run_echo(state, 1000, 1);
}
static void BM_RpcPaced1000Sockets(benchmark::State& state) {
    run_rpc(state, 1000, 1);
}

// 100 e-mail sign-ins per second to existing accounts (each an argon2 check of ~70 ms: seven cores
// of work) beside the 1,000 paced sockets; the sign-ins' own figures carry the signin_ prefix.
static void BM_RpcPaced1000SocketsDuringSignInStorm(benchmark::State& state) {
    Populated p(8);
    if (!p.srv.server) return state.SkipWithError("control server did not start");
    const int storm_connections = 32;
    std::vector<std::string> sign_ins;
    for (int i = 0; i < storm_connections * 10; ++i)
        sign_ins.push_back(http_post(
            p.port, "/v2/account/authenticate/email?create=true", "Basic " + base64_encode("bench-key:"),
            Json{{"email", strf("storm-%03d@bench.test", i)}, {"password", strf("storm password %d", i)}}
                .dump()));
    {
        // The accounts exist before the storm, so that it is sign-ins (one argon2 check each).
        LoadRun make(p.port,
                     {LoadGroup{storm_connections, 0, sign_ins, sign_ins.size() / storm_connections}});
        auto made = make.run(60);
        state.counters["accounts_made"] = static_cast<double>(made[0].calls - made[0].failures);
    }
    LoadRun load(p.port, {LoadGroup{1000, 1, p.rpc_requests(1000)},
                          LoadGroup{storm_connections, 100.0 / storm_connections, sign_ins}});
    if (!load.connected()) return state.SkipWithError("cannot connect");
    CpuClock clock{[&] { return p.srv.server->loop_cpu_seconds(); },
                   [&] { return p.srv.server->worker_cpu_seconds(); }};
    for (auto _ : state) {
        clock.begin();
        auto r = load.run(SECONDS);
        double wall = now_s() - clock.wall0;
        double loop = p.srv.server->loop_cpu_seconds() - clock.loop0;
        double calls = static_cast<double>(r[0].calls + r[1].calls);
        state.counters["calls_per_s"] = static_cast<double>(r[0].calls) / wall;
        state.counters["p50_ms"] = percentile(r[0].ms, 0.50);
        state.counters["p99_ms"] = percentile(r[0].ms, 0.99);
        state.counters["failures"] = static_cast<double>(r[0].failures);
        state.counters["loop_us_per_call"] = loop / std::max(calls, 1.0) * 1e6;
        state.counters["worker_cores"] = (p.srv.server->worker_cpu_seconds() - clock.workers0) / wall;
        state.counters["signin_per_s"] = static_cast<double>(r[1].calls) / wall;
        state.counters["signin_p50_ms"] = percentile(r[1].ms, 0.50);
        state.counters["signin_p99_ms"] = percentile(r[1].ms, 0.99);
        state.counters["signin_failures"] = static_cast<double>(r[1].failures);
    }
}

BENCHMARK(BM_EchoClosedLoop64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcClosedLoop64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoPaced1000Sockets)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcPaced1000Sockets)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcPaced1000SocketsDuringSignInStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
