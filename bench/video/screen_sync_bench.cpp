// Drift between two screens on one machine after 60 s of playback. Both follow one facts record
// extrapolated by the same clock, as two clients of a room do; the second starts 3 s later, as a
// late joiner. Each screen has its own player and stream from a loopback HTTP server. Reported:
// the drift between the two, and the worse of each against the room's position, after 60 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/render/display.h"
#include "platform/video/video_player.h"
#include "tests/platform/video/video_media.h"
#include "video/video_screen.h"

using namespace vq;

namespace {

double wall_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct Drift {
    double between = 0, worst_to_room = 0;
};

Drift run(const std::string& url, double seconds) {
    Json facts{
        {"enabled", true}, {"url", url}, {"playing", true}, {"position_ms", 0.0}, {"updated_ms", wall_ms()}};
    auto room_ms = [&] {
        return json_number(facts, "position_ms") + wall_ms() - json_number(facts, "updated_ms");
    };
    VideoScreen::Options o;
    Node3D root("Root");
    VideoScreen* a = root.add_child(std::make_unique<VideoScreen>(o));
    VideoScreen* b = root.add_child(std::make_unique<VideoScreen>(o));
    for (VideoScreen* s : {a, b}) {
        s->can_drive = true;
        s->set_position_provider(room_ms);
    }
    a->apply_facts(facts);
    const double start = wall_ms();
    double last = start;
    bool b_started = false;
    while (wall_ms() - start < seconds * 1000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        const double now = wall_ms();
        const double dt = (now - last) / 1000.0;
        last = now;
        if (!b_started && now - start > 3000.0) {
            b->apply_facts(facts);
            b_started = true;
        }
        a->update(dt);
        b->update(dt);
    }
    Drift d;
    if (!a->prepared() || !b->prepared()) return Drift{-1, -1};
    const double pa = double(a->player()->position_ms()), pb = double(b->player()->position_ms());
    const double room = room_ms();
    d.between = std::fabs(pa - pb);
    d.worst_to_room = std::max(std::fabs(pa - room), std::fabs(pb - room));
    return d;
}

void BM_ScreenDriftAfter60s(benchmark::State& state) {
    static auto display = Display::open_offscreen(64, 64);
    if (!display || !VideoPlayer::available()) {
        state.SkipWithError("no GL context or no video player");
        return;
    }
    static test::VideoMedia media(320, 240, 75.0);
    static test::VideoServer http(media.dir);
    static bool started = media.ok && http.start();
    if (!started) {
        state.SkipWithError("could not make or serve the clip");
        return;
    }
    Drift d;
    for (auto _ : state) d = run(http.url("/hls/index.m3u8"), 63.0);
    state.counters["drift_between_ms"] = d.between;
    state.counters["worst_to_room_ms"] = d.worst_to_room;
}

}  // namespace

BENCHMARK(BM_ScreenDriftAfter60s)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
