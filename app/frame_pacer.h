// FramePacer: keeps the frame loop to its pace. In a window that is the display's refresh (when
// the driver's swap waits for it, the swap itself paces) under a cap of frames a second; without
// a window, where nothing is drawn, the pose rate unless a cap was asked for. Owned by main(); main
// thread.
#pragma once

#include <chrono>

namespace vq {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    // The shortest time between two frame starts, seconds (0: as fast as the loop runs). A cap
    // of 0 is no cap. A swap that waits for the refresh needs no wait of ours while the cap is at
    // or above the refresh rate; one that does not is held to the refresh rate when it is known.
    static double window_period_s(int max_fps, int refresh_hz, bool vsync);
    // Without a window: 1 / max_fps when one was asked for (0: no cap), else 1 / pose_hz.
    static double headless_period_s(int asked_max_fps, double pose_hz);

    explicit FramePacer(double period_s) : _period(std::chrono::duration<double>(period_s)) {}
    double period_s() const { return _period.count(); }

    // When the frame after the one that began at `start` is due. Frames are due on a steady
    // beat, so the rate holds on average; a loop that fell behind by more than a frame starts a
    // new beat rather than racing to catch up.
    Clock::time_point next_due(Clock::time_point start);
    // Sleeps until the next frame is due.
    void wait(Clock::time_point start);

private:
    std::chrono::duration<double> _period;
    Clock::time_point _due{};
    bool _started = false;
};

}  // namespace vq
