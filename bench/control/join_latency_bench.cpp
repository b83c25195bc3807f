// The join round trip as the client makes it: the join_request procedure, then the match join on
// the socket, until join_approved arrives; then a leave. Reports p50/p99 (target: p99 <= 10 ms).
#include <benchmark/benchmark.h>

#include "bench/control/bench_kit.h"
#include "platform/core/signal.h"
#include "platform/net/websocket_client.h"

using namespace vq;
using namespace vq::bench;

// Runs one host and one guest against a single server, both from the benchmark's own thread. The
// host creates a room and joins it; the guest then joins and leaves that room once per iteration.
// Signal handlers set flags, and a polling loop waits on them: approved ends the timed join,
// answered ends the untimed leave.
static void BM_JoinRequestToJoinApproved(benchmark::State& state) {
    BenchServer srv;
    BenchClient client(srv.base);
    std::string host = client.device_token("bench-join-host-1");
    std::string guest = client.device_token("bench-join-guest-1");
    WebSocketClient host_ws, ws;
    bool approved = false, answered = false;
    // A match payload is JSON in base64 inside the outer JSON, so it is parsed twice, and inner is
    // tested before its op is read.
    auto c1 = ws.message_received.connect([&](const std::string& text, bool) {
        auto j = parse_json(text);
        if (!j) return;
        if (j->contains("cid")) answered = true;
        if (j->contains("match_data")) {
            auto inner = parse_json(base64_decode(json_string((*j)["match_data"], "data")).value_or(""));
            if (inner && json_string(*inner, "op") == "join_approved") approved = true;
        }
    });
    // Gives up after 5 seconds and leaves the flag false, so a caller that needs the outcome must
    // test the flag afterwards.
    auto wait = [&](WebSocketClient& w, bool& flag) {
        double end = now_s() + 5;
        while (!flag && now_s() < end) w.poll();
    };
    bool open = false, host_open = false;
    auto c2 = ws.connected.connect([&] { open = true; });
    auto c3 = host_ws.connected.connect([&] { host_open = true; });
    host_ws.connect(strf("ws%s/ws?format=json&token=%s", srv.base.substr(4).c_str(), host.c_str()));
    ws.connect(strf("ws%s/ws?format=json&token=%s", srv.base.substr(4).c_str(), guest.c_str()));
    wait(host_ws, host_open);
    wait(ws, open);
    auto made =
        parse_json(client.rpc(host, "create_room", Json{{"listed", true}, {"allow_anonymous", true}}).body);
    std::string room = json_string(*made, "room_id");
    host_ws.send_text(Json{{"cid", "1"}, {"match_join", {{"match_id", room}}}}.dump());
    for (int i = 0; i < 50; ++i) host_ws.poll();

    std::vector<double> ms;
    int cid = 0, failures = 0;
    Json meta = {{"display_name", "guest"}, {"avatar_url", ""}, {"height_m", "1.6"}};
    for (auto _ : state) {
        // Cleared before anything is sent; a true left from the last round would end the wait at
        // once.
        approved = false;
        double t0 = now_s();
        HttpResponse r = client.rpc(guest, "join_request", Json{{"room_id", room}});
        ws.send_text(
            Json{{"cid", std::to_string(++cid)}, {"match_join", {{"match_id", room}, {"metadata", meta}}}}
                .dump());
        wait(ws, approved);
        double dt = now_s() - t0;
        // A failed round keeps its time in ms, so a timeout shows up as about 5000 ms in the
        // percentiles.
        if (!r.ok() || !approved) ++failures;
        ms.push_back(dt * 1000);
        state.SetIterationTime(dt);
        // The join carries a cid too, and its answer may already have set this flag.
        answered = false;
        ws.send_text(Json{{"cid", std::to_string(++cid)}, {"match_leave", {{"match_id", room}}}}.dump());
        wait(ws, answered);
        host_ws.poll();  // keep the host's socket drained of roster events
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_JoinRequestToJoinApproved)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
