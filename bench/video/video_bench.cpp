// Video player speed on the frame loop: main-thread CPU time of update() per loop frame and per
// video frame drawn, for a playing 1280 x 720 clip at 30 fps with the loop at 60 Hz, beside the
// baseline of uploading one 1280 x 720 RGBA frame into a streaming texture. Also the sound's lag
// behind the picture through the mixer: the picture's position when a tone that starts at 1 s in
// the clip first comes out of the mixer, minus 1 s.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/audio/audio_mixer.h"
#include "platform/render/display.h"
#include "platform/scene/texture.h"
#include "platform/video/video_player.h"
#include "tests/platform/video/video_media.h"

namespace vq {
namespace {

Display& display() {
    // llvmpipe sizes its thread pool by the cores it may use: pinned to one core it would run the
    // GPU's own work (the shaders) inline on the main thread, which no real GPU does.
    setenv("LP_NUM_THREADS", "4", 0);
    static std::unique_ptr<Display> d = Display::open_offscreen(64, 64);
    return *d;
}

double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

const test::VideoMedia& hd_media() {
    static test::VideoMedia m(1280, 720, 12.0, 0.0);
    return m;
}
const test::VideoMedia& tone_media() {
    static test::VideoMedia m(320, 240, 3.0, 1.0);
    return m;
}

void BM_UploadBaseline(benchmark::State& state) {
    display();
    auto tex = Texture::streaming(1280, 720, Color(0.2f, 0.3f, 0.4f, 1.0f));
    display().renderer().texture_name(tex.get());
    uint8_t v = 0;
    for (auto _ : state) {
        auto& px = const_cast<Image&>(tex->image()).pixels;
        px[0] = ++v;  // a changed frame
        tex->mark_changed();
        double c0 = thread_cpu_s();
        display().renderer().texture_name(tex.get());
        state.SetIterationTime(thread_cpu_s() - c0);
    }
}
BENCHMARK(BM_UploadBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_PlayingUpdate(benchmark::State& state) {
    display();
    if (!hd_media().ok) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    AudioMixer mixer(48000);
    VideoPlayerOptions o;
    o.mixer = &mixer;
    auto player = VideoPlayer::create(o);
    bool ready = false;
    auto c = player->prepared.connect([&](const VideoPrepareResult& r) { ready = r.ok; });
    player->prepare(hd_media().path("clip.mp4"));
    for (int i = 0; i < 1000 && !ready; ++i) {
        player->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready) {
        state.SkipWithError("the clip did not prepare");
        return;
    }
    player->start();
    std::vector<float> mix(2 * 800);
    double total = 0;
    uint64_t frames0 = player->frames_drawn();
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
        double c0 = thread_cpu_s();
        player->update();
        double dt = thread_cpu_s() - c0;
        total += dt;
        state.SetIterationTime(dt);
        mixer.mix(mix.data(), 800);  // what the device thread would pull in a frame
        if (player->state() != VideoPlayer::State::PLAYING) {
            player->seek(0, false);
            player->start();
        }
    }
    uint64_t drawn = player->frames_drawn() - frames0;
    state.counters["video_frames"] = double(drawn);
    state.counters["ms_per_video_frame"] = drawn ? total * 1e3 / double(drawn) : 0.0;
}
BENCHMARK(BM_PlayingUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(480);

// What making a player and letting it go cost the frame loop (the core's own teardown runs on
// another thread).
void BM_CreateAndDestroy(benchmark::State& state) {
    display();
    AudioMixer mixer(48000);
    VideoPlayerOptions o;
    o.mixer = &mixer;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto player = VideoPlayer::create(o);
        player->update();
        player.reset();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}
BENCHMARK(BM_CreateAndDestroy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SoundLag(benchmark::State& state) {
    display();
    if (!tone_media().ok) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    for (auto _ : state) {
        AudioMixer mixer(48000);
        VideoPlayerOptions o;
        o.mixer = &mixer;
        auto player = VideoPlayer::create(o);
        bool ready = false;
        auto c = player->prepared.connect([&](const VideoPrepareResult& r) { ready = r.ok; });
        player->prepare(tone_media().path("clip.mp4"));
        while (!ready) {
            player->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        player->start();
        std::vector<float> buf(2 * 96);
        auto mixed = std::chrono::steady_clock::now();
        double lag_ms = -1;
        for (int i = 0; i < 3000 && lag_ms < 0; ++i) {
            player->update();
            // 2 ms blocks as a device would pull them, each paced to the clock.
            mixed += std::chrono::microseconds(2000);
            std::this_thread::sleep_until(mixed);
            mixer.mix(buf.data(), 96);
            for (float s : buf)
                if (std::abs(s) > 0.05f) {
                    lag_ms = double(player->position_ms()) - 1000.0;
                    break;
                }
        }
        state.SetIterationTime(lag_ms / 1e3);
        state.counters["lag_ms"] = lag_ms;
    }
}
BENCHMARK(BM_SoundLag)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
