// CPU of the windowed flat client in a room with three bots, as a user runs it: a real
// varquel-server, three bots (headless, simulated headset, speaking) and one client in a window
// on an X server of its own (Xvfb, software GL), each its own process. Reports the windowed
// client's CPU (user + system of every thread, from /proc) as a share of one core over a steady
// window, once it sees all three bots move, and its main thread's share alone. VARQUEL_CLIENT_BIN names
// another client program to measure (an earlier build, for a figure before a change); VARQUEL_CLIENT_ARGS
// adds options to it (blank-separated). Pin it to cores with taskset: every process started inherits them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/app/process_cpu.h"
#include "platform/core/text.h"
#include "tests/support/server_process.h"
#include "tests/support/virtual_display.h"

using namespace vq::testing;

namespace {

constexpr int BOTS = 3;
constexpr double WINDOW_S = 10.0;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void BM_WindowedClientWithThreeBots(benchmark::State& state) {
    if (std::string why = VirtualDisplay::missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    ServerProcess server;
    VirtualDisplay x;
    if (!server.start() || !x.start()) {
        state.SkipWithError("varquel-server or Xvfb did not start");
        return;
    }
    TempFolder dir("bench-windowed");
    const char* client_bin = std::getenv("VARQUEL_CLIENT_BIN");
    const std::string client = client_bin && *client_bin ? client_bin : bin_dir() + "/varquel";
    const std::vector<std::string> common = {"--server=" + server.control_url(), "--nakama",
                                             "--room=bench-room"};
    auto env = [&](const std::string& who, const std::string& display) {
        return std::vector<std::string>{"SDL_AUDIODRIVER=dummy", "DISPLAY=" + display, "WAYLAND_DISPLAY=",
                                        "VARQUEL_RESOURCE_DIR=" + bin_dir() + "/resources",
                                        "VARQUEL_DATA_DIR=" + dir.path + "/" + who};
    };
    ChildProcess windowed;
    std::vector<std::string> args = common;
    args.push_back("--identity=windowed");
    args.push_back("--flat");
    if (const char* extra = std::getenv("VARQUEL_CLIENT_ARGS"))
        for (const std::string& a : vq::split(extra, ' '))
            if (!a.empty()) args.push_back(a);
    const auto started = std::chrono::steady_clock::now();
    windowed.start(client, args, env("windowed", x.display()), dir.path + "/windowed.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the windowed client makes the room
    ChildProcess bots[BOTS];
    for (int i = 0; i < BOTS; ++i) {
        std::vector<std::string> bot_args = common;
        bot_args.push_back("--identity=bot" + std::to_string(i));
        bot_args.push_back("--bot");
        const std::string who = "bot" + std::to_string(i);
        bots[i].start(bin_dir() + "/varquel", bot_args, env(who, ""), dir.path + "/" + who + ".log");
    }
    // Warm up until the windowed client sees every bot move.
    for (int i = 0; i < 600 && count_of(windowed.log(), "first pose from") < BOTS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t seen = count_of(windowed.log(), "first pose from");
    for (auto _ : state) {
        const pid_t pid = windowed.pid();
        const double cpu0 = vq::bench::process_cpu_seconds(pid),
                     main0 = vq::bench::process_cpu_seconds(pid, pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(WINDOW_S));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["client_core_pct"] = 100.0 * (vq::bench::process_cpu_seconds(pid) - cpu0) / wall;
        state.counters["main_thread_pct"] = 100.0 * (vq::bench::process_cpu_seconds(pid, pid) - main0) / wall;
    }
    state.counters["bots_seen"] = double(seen);
    for (ChildProcess& b : bots) b.stop();
    windowed.stop();
    // Its frames over its whole run (start-up included), from the line it leaves with.
    const double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string log = windowed.log();
    const size_t at = log.rfind("leaving after ");
    if (at != std::string::npos) state.counters["client_fps"] = std::stod(log.substr(at + 14)) / lived;
}
BENCHMARK(BM_WindowedClientWithThreeBots)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
