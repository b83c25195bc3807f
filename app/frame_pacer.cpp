/*
 * Turns rate settings into a frame period and sleeps until each frame's due time.
 */
#include "app/frame_pacer.h"

#include <thread>

namespace vq {

double FramePacer::window_period_s(int max_fps, int refresh_hz, bool vsync) {
    const double cap = max_fps > 0 ? 1.0 / max_fps : 0.0;
    // With a 90 Hz refresh, a cap of 120 gives 0 and a cap of 60 gives 1/60 s.
    if (vsync) return refresh_hz > 0 && max_fps >= refresh_hz ? 0.0 : cap;
    const double refresh = refresh_hz > 0 ? 1.0 / refresh_hz : 0.0;
    return std::max(cap, refresh);
}

double FramePacer::headless_period_s(int asked_max_fps, double pose_hz) {
    if (asked_max_fps >= 0) return asked_max_fps > 0 ? 1.0 / asked_max_fps : 0.0;
    return 1.0 / pose_hz;
}

FramePacer::Clock::time_point FramePacer::next_due(Clock::time_point start) {
    const auto period = std::chrono::duration_cast<Clock::duration>(_period);
    // With a 10 ms period and a due time of 20, a start at 28 keeps the beat and a start at 35
    // resets it, giving 45.
    if (!_started || start > _due + period) _due = start;
    _started = true;
    _due += period;
    return _due;
}

void FramePacer::wait(Clock::time_point start) {
    if (_period.count() <= 0.0) return;
    std::this_thread::sleep_until(next_due(start));
}

}  // namespace vq
