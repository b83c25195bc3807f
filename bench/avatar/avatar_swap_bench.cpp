// From the click to the new rig drawn (target: at most 500 ms for a cached 20 MB avatar): the
// avatar is selected with its file already in the disk cache, and frames run at 60 a second,
// rendered headless at 1280 x 720, until the first frame that draws the swapped-in own rig. Each
// iteration starts with a fresh repository and selection (nothing imported or warmed yet). The
// same person without textures (about 1.5 MB) runs beside it as the baseline. Counters: the time
// to the import's end (ready), to the swap, the frames it took and the longest frame (its GPU work
// included: on a software GL the draw itself sets a floor of ~16 ms at 4 cores), overall and after
// the import's end (while the import's threads decode, they slow a software GL's draw).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/avatar_models.h"
#include "app/avatar_selection.h"
#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/self_avatar.h"
#include "app/status_line.h"
#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/net/http_client.h"
#include "platform/render/display.h"
#include "platform/render/render_target.h"
#include "platform/scene/camera_3d.h"
#include "platform/vrm/vrm_importer.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double FRAME_S = 1.0 / 60.0;

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
const std::string URL_BIG = "http://avatars.invalid/big/03_Cobalt.vrm";
const std::string URL_PLAIN = "http://avatars.invalid/plain/03_Cobalt.vrm";

std::string bin_dir() {
    const char* bin = std::getenv("VARQUEL_BIN_DIR");
    return bin ? bin : "build/bin";
}

struct Files {
    std::string dir = (fs::temp_directory_path() / ("vq-swap-bench-" + std::to_string(getpid()))).string();
    std::string big, plain;
    Files() {
        fs::create_directories(dir + "/big");
        fs::create_directories(dir + "/plain");
        const std::string gen = bin_dir() + "/varquel-avatar-gen --no-thumbnail --variant 3 ";
        if (std::system((gen + "--texture-px 720 " + dir + "/big >/dev/null").c_str()) != 0 ||
            std::system((gen + dir + "/plain >/dev/null").c_str()) != 0) {
            std::fprintf(stderr, "set VARQUEL_BIN_DIR to the build's bin folder (varquel-avatar-gen)\n");
            std::exit(1);
        }
        big = dir + "/big/03_Cobalt.vrm";
        plain = dir + "/plain/03_Cobalt.vrm";
        std::fprintf(stderr, "avatar files: %.1f MB and %.1f MB\n", fs::file_size(big) / 1e6,
                     fs::file_size(plain) / 1e6);
    }
    ~Files() { fs::remove_all(dir); }
};

Files& files() {
    static Files f;
    return f;
}

Display& display() {
    static std::unique_ptr<Display> d = Display::open_offscreen(1280, 720);
    if (!d) {
        std::fprintf(stderr, "no headless GL context\n");
        std::exit(1);
    }
    return *d;
}

void run_swap(benchmark::State& state, const std::string& url, const std::string& file, bool sliced = true) {
    set_log_sink([](LogLevel, std::string_view line) {
        if (line.find("warmed") != std::string_view::npos)
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    });
    double ready_ms = 0, swap_ms = 0, frames = 0, worst_frame_ms = 0, worst_after_ready_ms = 0;
    for (auto _ : state) {
        Scheduler scheduler;
        const auto epoch = Clock::now();
        scheduler.set_clock([epoch] { return std::chrono::duration<double>(Clock::now() - epoch).count(); });
        const fs::path data = fs::path(files().dir) / "data";
        fs::remove_all(data);
        HttpClient http;
        AvatarRepo repo(scheduler, http,
                        AvatarRepo::Options{"", (data / "avatars").string(), (data / "thumbs").string()});
        fs::create_directories(data / "avatars");
        fs::copy_file(file, repo.cache_path(url));  // cached: no download
        AvatarModels models(bin_dir() + "/resources");
        models.set_repo(&repo);
        Node3D root("Main");
        auto* home = root.make_child<HomeSpace>();
        auto* camera = root.make_child<Camera3D>("FlatCamera");
        camera->current = true;
        camera->set_position(Vec3(0, 1.6f, 0.8f));
        AppSettings settings = AppSettings::load_or_create_at((data / "varquel.cfg").string());
        StatusLine status;
        MenuPort menu;
        RemoteAvatars avatars(RemoteAvatars::Context{});
        SelfAvatar self(SelfAvatar::Context{root, *home, settings});
        scheduler.spawn(self.build(models));
        while (!self.rig()) {
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        AvatarSelection::Context c{scheduler, repo, models, avatars, settings, status, menu};
        c.self = [&] { return &self; };
        c.camera = [&] { return camera; };
        if (sliced) c.renderer = [&] { return &display().renderer(); };
        AvatarSelection selection(std::move(c));
        PoseRecord pose;
        pose.head = Transform(Basis::from_axis_angle(Vec3(0, 1, 0), 3.14159f), Vec3(0, 1.6f, -0.8f));
        // The default rig drawn once (its programs compiled), as it is before any choice.
        self.update(pose, 10.0, FRAME_S, true);
        display().render_frame(root, camera);
        Clock::time_point ready;
        bool is_ready = false;
        Connection on_ready = repo.avatar_ready.connect([&](const std::string&) {
            ready = Clock::now();
            is_ready = true;
        });

        AvatarRig* before = self.rig();
        const auto click = Clock::now();
        selection.select(url);
        int n = 0;
        Clock::time_point swapped;
        for (;; ++n) {
            const auto frame_start = Clock::now();
            scheduler.tick();
            http.poll();
            self.update(pose, 10.0 + n * FRAME_S, FRAME_S, true);
            const bool drawn_new = self.rig() != before;
            if (drawn_new && swapped == Clock::time_point()) swapped = Clock::now();
            display().render_frame(root, camera);
            if (drawn_new)
                display().view_target().read_pixels();  // the frame is on screen
            else
                display().renderer().finish();  // the frame's GPU work counts against the frame
            worst_frame_ms = std::max(worst_frame_ms, ms_since(frame_start));
            if (is_ready && ready < frame_start)
                worst_after_ready_ms = std::max(worst_after_ready_ms, ms_since(frame_start));
            if (drawn_new) break;
            if (n > 6000) {
                state.SkipWithError("the rig never swapped");
                break;
            }
            const auto next = frame_start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(FRAME_S));
            std::this_thread::sleep_until(next);
        }
        const auto done = Clock::now();
        // Nothing may still run on a worker when the scheduler goes.
        while (repo.is_busy() || selection.warming() > 0 || models.building() > 0) {
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(std::chrono::duration<double>(done - click).count());
        if (is_ready) ready_ms += std::chrono::duration<double, std::milli>(ready - click).count();
        swap_ms += std::chrono::duration<double, std::milli>(swapped - click).count();
        frames += n + 1;
    }
    const double it = double(state.iterations());
    state.counters["ready_ms"] = ready_ms / it;
    state.counters["swap_ms"] = swap_ms / it;
    state.counters["frames"] = frames / it;
    state.counters["worst_frame_ms"] = worst_frame_ms;
    state.counters["worst_after_ready_ms"] = worst_after_ready_ms;
}

void BM_ClickToDrawn_20MB(benchmark::State& state) {
    run_swap(state, URL_BIG, files().big);
}
// The baseline: the same swap with the GPU state made on the warm-up's first draw, in one frame.
void BM_ClickToDrawn_20MB_UploadedOnDraw(benchmark::State& state) {
    run_swap(state, URL_BIG, files().big, false);
}
void BM_ClickToDrawn_Plain(benchmark::State& state) {
    run_swap(state, URL_PLAIN, files().plain);
}
// The import alone (on the worker in the application), for the breakdown.
void BM_Import_20MB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(import_vrm_file(files().big));
}
void BM_Import_Plain(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(import_vrm_file(files().plain));
}
BENCHMARK(BM_Import_20MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Import_Plain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClickToDrawn_20MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClickToDrawn_20MB_UploadedOnDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClickToDrawn_Plain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
