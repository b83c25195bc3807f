/*
 * Carries the menu's switches into the settings and the body assembly, and asks the assembly for
 * the body of a frame. The stored settings are the source of the SlimeVR address and ports, so
 * handlers write them before a source is started. The assembly holds the SlimeVR switch apart from
 * the running source, which is why a port that can't be opened leaves the switch as the user set
 * it.
 */
#include "app/body_tracking.h"

#include "app/status_line.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/text.h"
#include "platform/xr/xr_interface.h"
#include "pose/slimevr_source.h"

namespace vq {

BodyTracking::BodyTracking(Context context) : _c(context) {
    if (!_c.xr) return;
    _xr_connections.push_back(_c.xr->session_focussed.connect([this] { _assembly.reset_ground(); }));
    _xr_connections.push_back(_c.xr->pose_recentered.connect([this] { _assembly.reset_ground(); }));
}

void BodyTracking::start_from_settings() {
    // No platform here asks for a body-tracking permission: the runtime's extension is enough.
    if (_c.settings.body_tracking) _assembly.set_body_tracking(true);
    if (_c.settings.slimevr) {
        _assembly.set_slimevr(true);
        _start_slimevr();
    }
}

// Reads the address and both ports from the settings at the time of the call, so new values must
// be stored first. On failure it replaces nothing in the settings and reports the listening port.
bool BodyTracking::_start_slimevr() {
    const AppSettings& s = _c.settings;
    Error e = _assembly.set_slimevr_active(true, s.slimevr_port, s.slimevr_hmd_port, s.slimevr_ip);
    if (e == Error::OK) return true;
    _c.status.set(strf("SlimeVR: can't listen on UDP %d — port in use?", s.slimevr_port));
    return false;
}

PoseBody BodyTracking::body_data(double dt, const Transform& head) {
    BodyAssembly::Frame f;
    f.xr = _c.xr;
    // Height and foot spacing are read anew on each call, so a moved home or a changed setting
    // counts from the next frame.
    f.home_y = _c.home.global_transform().origin.y;
    f.foot_spacing = static_cast<float>(_c.settings.fbt_foot_spacing);
    return _assembly.body_data(dt, head, f);
}

void BodyTracking::on_body_tracking_toggled(bool on) {
    _assembly.set_body_tracking(on);
    _c.settings.body_tracking = on;
    _c.settings.save();
    _c.status.set(std::string("body tracking ") + (on ? "on" : "off"));
}

void BodyTracking::on_slimevr_toggled(bool on) {
    _c.settings.slimevr = on;
    _c.settings.save();
    // Set before the start below, so that a failed start has the last word on the status line.
    _c.status.set(std::string("SlimeVR trackers ") + (on ? "on" : "off"));
    // A failed start keeps the switch on without a source, until it is switched again.
    _assembly.set_slimevr(on);
    if (on)
        _start_slimevr();
    else
        _assembly.set_slimevr_active(false, 0, 0, "");
}

void BodyTracking::on_slimevr_config_changed(const std::string& ip, int port_in, int port_out) {
    AppSettings& s = _c.settings;
    s.slimevr_ip = ip;
    s.slimevr_port = port_in;
    s.slimevr_hmd_port = port_out;
    s.save();
    _c.status.set(strf("SlimeVR: %s, in :%d, out :%d", ip.c_str(), port_in, port_out));
    // A running source is replaced; a switched-on one that could not listen gets another try.
    if (!_assembly.slimevr_source() && !_assembly.slimevr()) return;
    // Stopped before the new start: if just the address changed, the old source would otherwise
    // still hold the same port.
    _assembly.set_slimevr_active(false, 0, 0, "");
    _start_slimevr();
}

void BodyTracking::on_foot_reanchor_requested() {
    _assembly.reset_ground();
    _c.status.set("foot anchoring reset — re-measuring floor");
}

}  // namespace vq
