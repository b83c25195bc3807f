/*
 * Keeps a focus flag from the session's signals and runs timed checks from a per-frame update.
 * Until passthrough starts or its window ends, each frame tries again to enable it. Reclaim times
 * are queued when a dialog closes and consumed by update, which acts on them only while the flag
 * is down.
 */
#include "app/xr_upkeep.h"

#include <algorithm>
#include <string>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/xr/xr_interface.h"

namespace vq {

XRUpkeep::XRUpkeep(XRInterface& xr) : _xr(xr) {
    _connections.push_back(_xr.session_focussed.connect([this] { _focussed = true; }));
    _connections.push_back(_xr.session_visible.connect([this] { _focussed = false; }));
    _connections.push_back(_xr.session_stopping.connect([this] { _focussed = false; }));
}

void XRUpkeep::update(double t) {
    if (!_passthrough && t < PASSTHROUGH_WINDOW_S) _try_passthrough(t);
    if (t >= _next_watchdog) {
        _next_watchdog = t + WATCHDOG_EVERY_S;
        _hands_watchdog();
    }
    // Due checks are removed whether or not focus is missing, and two falling due in one frame
    // cause a single reclaim.
    if (std::erase_if(_reclaim_checks, [t](double at) { return at <= t; }) > 0 && !_focussed)
        _reclaim_focus();
}

// A dialog closed at t = 20 is checked at 21 and again at 24.
void XRUpkeep::schedule_focus_reclaim(double t) {
    _reclaim_checks.push_back(t + RECLAIM_FIRST_S);
    _reclaim_checks.push_back(t + RECLAIM_LAST_S);
}

void XRUpkeep::_reclaim_focus() {
    // The hook is tested first because calling an empty std::function throws.
    if (refront_own_task && refront_own_task()) log_info("[varquel] xr focus reclaim: re-fronted own task");
}

void XRUpkeep::_try_passthrough(double t) {
    auto modes = _xr.supported_blend_modes();
    bool ok = false;
    if (std::find(modes.begin(), modes.end(), XRBlendMode::ALPHA_BLEND) != modes.end())
        ok = _xr.set_blend_mode(XRBlendMode::ALPHA_BLEND);
    else if (_xr.is_passthrough_supported())
        ok = _xr.start_passthrough();
    if (ok) {
        _passthrough = true;
        log_info(strf("[varquel] passthrough enabled (t=%.2fs)", t));
        return;
    }
    if (t >= PASSTHROUGH_WINDOW_S - 0.1 && !_passthrough_reported) {
        _passthrough_reported = true;
        std::string list;
        for (XRBlendMode m : modes) list += (list.empty() ? "" : ", ") + std::string(xr_blend_mode_name(m));
        log_info("[varquel] passthrough NOT available; blend modes: " + list);
    }
}

void XRUpkeep::_hands_watchdog() {
    for (int side = 0; side < 2; ++side) {
        XRHand hand = side == 0 ? XRHand::LEFT : XRHand::RIGHT;
        bool alive = _xr.has_hand_tracker(hand) && _xr.hand_joints(hand).tracked;
        // Only changes are logged; both hands start as not alive, so one that is never tracked
        // logs nothing.
        if (alive == _hands_alive[size_t(side)]) continue;
        _hands_alive[size_t(side)] = alive;
        log_info(strf("[varquel] hand tracking %s: %s", xr_hand_name(hand), alive ? "LIVE" : "LOST"));
    }
}

}  // namespace vq
