// CPU of headless clients in a room, as the main job runs them: a real varquel-server, a flat
// client without a display and a bot on the simulated headset, each its own process. Reports each
// client's CPU (user + system, from /proc) as a share of one core over a steady window, after
// both are in the room and exchanging poses and voice.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/app/process_cpu.h"
#include "platform/core/files.h"
#include "tests/support/server_process.h"

using namespace vq::testing;

namespace {

using vq::bench::process_cpu_seconds;

void BM_HeadlessClientsInARoom(benchmark::State& state) {
    ServerProcess server;
    if (!server.start()) {
        state.SkipWithError("varquel-server did not start");
        return;
    }
    TempFolder dir("bench-headless");
    std::string bin = bin_dir() + "/varquel";
    std::vector<std::string> common = {"--server=" + server.control_url(), "--nakama", "--room=bench-room"};
    std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "DISPLAY=", "WAYLAND_DISPLAY=",
                                    "VARQUEL_RESOURCE_DIR=" + bin_dir() + "/resources"};
    ChildProcess flat, bot;
    auto flat_args = common;
    flat_args.push_back("--identity=flat");
    auto bot_args = common;
    bot_args.push_back("--identity=bot");
    bot_args.push_back("--bot");
    auto with_data = [&](const std::string& who) {
        auto e = env;
        e.push_back("VARQUEL_DATA_DIR=" + dir.path + "/" + who);
        return e;
    };
    flat.start(bin, flat_args, with_data("flat"), dir.path + "/flat.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the flat client makes the room
    bot.start(bin, bot_args, with_data("bot"), dir.path + "/bot.log");
    // Warm up until both are in the room and poses flow.
    for (int i = 0; i < 200 && bot.log().find("first pose from") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double window_s = 10.0;
    for (auto _ : state) {
        double flat0 = process_cpu_seconds(flat.pid()), bot0 = process_cpu_seconds(bot.pid());
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["flat_core_pct"] = 100.0 * (process_cpu_seconds(flat.pid()) - flat0) / wall;
        state.counters["bot_core_pct"] = 100.0 * (process_cpu_seconds(bot.pid()) - bot0) / wall;
    }
    state.counters["bot_saw_poses"] = bot.log().find("first pose from") != std::string::npos ? 1 : 0;
    bot.stop();
    flat.stop();
}
BENCHMARK(BM_HeadlessClientsInARoom)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
