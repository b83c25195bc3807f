// Importing a VRM at the size limit: the worker's import (target: at most 300 ms) and the GPU
// warm-up on the main thread, sliced into 60 Hz frames: the worst main-thread time of any one step
// over the whole upload (target: at most 2 ms) and the frames it took. The file
// is built here: a skinned mesh of a few hundred thousand vertices and a 2048 x 2048 texture,
// grown to just under 20 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/render/display.h"
#include "platform/vrm/vrm_importer.h"
#include "platform/vrm/vrm_uploader.h"
#include "tests/platform/vrm/vrm_fixture.h"

namespace vq {
namespace {

const std::string& big_vrm() {
    static const std::string bytes = [] {
        test::VrmSpec spec;
        spec.texture_size = 2048;
        std::string probe = test::make_vrm(spec);
        // Each added vertex costs about 74 bytes of buffer (attributes, morph delta, indices).
        size_t room = size_t(20 * 1024 * 1024) - probe.size() - 4096;
        spec.extra_vertices = int(room / 74) / 4 * 4;
        std::string s = test::make_vrm(spec);
        while (s.size() > size_t(20 * 1024 * 1024)) {
            spec.extra_vertices -= 4000;
            s = test::make_vrm(spec);
        }
        return s;
    }();
    return bytes;
}

Display* display() {
    static std::unique_ptr<Display> d = Display::open_offscreen();
    return d.get();
}

void BM_ImportOnWorker(benchmark::State& state) {
    const std::string& bytes = big_vrm();
    size_t vertices = 0;
    for (auto _ : state) {
        auto r = import_vrm(bytes);
        if (!r.ok()) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        vertices = 0;
        for (const auto& m : r.model->meshes) vertices += m->vertex_count();
        benchmark::DoNotOptimize(r.model.get());
    }
    state.counters["file_MiB"] = double(bytes.size()) / (1024.0 * 1024.0);
    state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_ImportOnWorker)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UploadSlicedOnMainThread(benchmark::State& state) {
    if (!display()) {
        state.SkipWithError("no headless GL context");
        return;
    }
    Renderer& renderer = display()->renderer();
    double worst_ms = 0.0, total_ms = 0.0;
    VrmUploader::Stats items;
    int frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto r = import_vrm(big_vrm());
        state.ResumeTiming();
        VrmUploader up(renderer);
        up.add(*r.model);
        bool done = false;
        // Frames come at 60 Hz: the rest of each frame is the time the storage worker gets.
        auto next_frame = std::chrono::steady_clock::now();
        while (!done) {
            std::this_thread::sleep_until(next_frame);
            next_frame += std::chrono::microseconds(16667);
            auto t0 = std::chrono::steady_clock::now();
            done = up.step();
            renderer.finish();  // the frame's GPU work counts against the frame
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            worst_ms = std::max(worst_ms, ms);
            total_ms += ms;
            ++frames;
        }
        items.worst_texture_ms = std::max(items.worst_texture_ms, up.stats().worst_texture_ms);
        items.worst_mesh_ms = std::max(items.worst_mesh_ms, up.stats().worst_mesh_ms);
        items.worst_program_ms = std::max(items.worst_program_ms, up.stats().worst_program_ms);
        items.items = up.stats().items;
        state.PauseTiming();
        r.model.reset();
        state.ResumeTiming();
    }
    state.counters["worst_frame_ms"] = worst_ms;
    state.counters["frames"] = double(frames) / double(state.iterations());
    state.counters["main_thread_ms"] = total_ms / double(state.iterations());
    state.counters["items"] = items.items;
    state.counters["worst_texture_ms"] = items.worst_texture_ms;
    state.counters["worst_mesh_ms"] = items.worst_mesh_ms;
    state.counters["worst_program_ms"] = items.worst_program_ms;
}
BENCHMARK(BM_UploadSlicedOnMainThread)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
