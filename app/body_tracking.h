// BodyTracking: the shell's side of body tracking. It holds the body assembly, carries out the
// menu's body switches (headset body tracker, SlimeVR trackers and their connection settings,
// re-anchoring the feet) with their settings and status lines, turns the stored switches on at
// start-up, and gives the frame loop this frame's body. A headset's focus and recentring make it
// re-measure the floor. Owned by the main scene; main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "pose/body_assembly.h"

namespace vq {

class AppSettings;
class HomeSpace;
class StatusLine;
class XRInterface;

class BodyTracking {
public:
    struct Context {
        AppSettings& settings;
        StatusLine& status;
        HomeSpace& home;
        XRInterface* xr = nullptr;  // the active headset, or null for the flat view
    };

    explicit BodyTracking(Context context);

    // The stored switches, once at start-up.
    void start_from_settings();
    // This frame's body (world space, like the head).
    PoseBody body_data(double dt, const Transform& head);

    void on_body_tracking_toggled(bool on);
    void on_slimevr_toggled(bool on);
    void on_slimevr_config_changed(const std::string& ip, int port_in, int port_out);
    void on_foot_reanchor_requested();

    BodyAssembly& assembly() { return _assembly; }

private:
    // Starts the SlimeVR source as the settings say; the status line tells a failure.
    bool _start_slimevr();

    Context _c;
    BodyAssembly _assembly;
    std::vector<Connection> _xr_connections;
};

}  // namespace vq
