// XRUpkeep: the headset session's housekeeping. During the first 10 s it tries to see the room
// through the headset (alpha-blend passthrough, else the runtime's own passthrough) and logs the
// outcome; every second the hands watchdog logs when a hand's tracking comes or goes. After a
// system dialog it checks twice whether the session got its input focus back, and brings the
// application's own task to the front when it did not. Owned by the main scene while XR is
// active; main thread.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "platform/core/signal.h"

namespace vq {

class XRInterface;

class XRUpkeep {
public:
    static constexpr double PASSTHROUGH_WINDOW_S = 10.0;
    static constexpr double WATCHDOG_EVERY_S = 1.0;

    static constexpr double RECLAIM_FIRST_S = 1.0, RECLAIM_LAST_S = 4.0;

    explicit XRUpkeep(XRInterface& xr);

    // One frame at shell time `t`.
    void update(double t);
    bool passthrough() const { return _passthrough; }
    // Whether the session has the input focus (as its last focus event said).
    bool focussed() const { return _focussed; }

    // A system dialog just closed at shell time `t`: it may have left the session without focus.
    void schedule_focus_reclaim(double t);
    // Brings the application's own task back to the front; true when it did. Set only where the
    // platform offers that (a headset's task launcher); unset, an unfocussed session stays so.
    std::function<bool()> refront_own_task;

private:
    void _try_passthrough(double t);
    void _hands_watchdog();
    void _reclaim_focus();

    XRInterface& _xr;
    std::vector<Connection> _connections;
    bool _focussed = true;
    std::vector<double> _reclaim_checks;
    bool _passthrough = false, _passthrough_reported = false;
    double _next_watchdog = WATCHDOG_EVERY_S;
    std::array<bool, 2> _hands_alive{};
};

}  // namespace vq
