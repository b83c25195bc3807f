// XRUpkeep: the headset session's housekeeping. During the first 10 s it tries to see the room
// through the headset (alpha-blend passthrough, else the runtime's own passthrough) and logs the
// outcome; every second the hands watchdog logs when a hand's tracking comes or goes. Owned by
// the main scene while XR is active; main thread.
#pragma once

#include <array>

namespace vq {

class XRInterface;

class XRUpkeep {
public:
    static constexpr double PASSTHROUGH_WINDOW_S = 10.0;
    static constexpr double WATCHDOG_EVERY_S = 1.0;

    explicit XRUpkeep(XRInterface& xr) : _xr(xr) {}

    // One frame at shell time `t`.
    void update(double t);
    bool passthrough() const { return _passthrough; }

private:
    void _try_passthrough(double t);
    void _hands_watchdog();

    XRInterface& _xr;
    bool _passthrough = false, _passthrough_reported = false;
    double _next_watchdog = WATCHDOG_EVERY_S;
    std::array<bool, 2> _hands_alive{};
};

}  // namespace vq
