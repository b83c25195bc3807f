/*
 * Holds the part of a headset that does not depend on the backend: lookups of inputs and keys by
 * name, the key state with its event queue, and recentring. A backend's process() leaves raw
 * samples in the shared fields, and the reference frame is applied only when a head or controller
 * pose is read, so a recentre already shows on the frame that was sampled before it.
 */
#include "platform/xr/xr_interface.h"

#include <algorithm>
#include <cmath>

#include "platform/core/text.h"

namespace vq {

float XRControllerState::get_float(std::string_view name) const {
    if (name == "trigger") return trigger;
    if (name == "grip") return grip;
    if (name == "pinch") return pinch;
    return 0.0f;
}

bool XRControllerState::is_pressed(std::string_view name) const {
    if (name == "trigger_click") return trigger_click;
    if (name == "grip_click") return grip_click;
    if (name == "ax_button") return ax_button;
    if (name == "by_button") return by_button;
    if (name == "menu_button") return menu_button;
    if (name == "primary_click") return thumbstick_click;
    if (name == "ax_touch") return ax_touch;
    if (name == "by_touch") return by_touch;
    if (name == "primary_touch") return primary_touch;
    if (name == "trigger_touch") return trigger_touch;
    return false;
}

Vec2 XRControllerState::get_vector2(std::string_view name) const {
    if (name == "primary" || name == "thumbstick") return thumbstick;
    return Vec2(0.0f);
}

std::string xr_key_name(std::string_view name) {
    static const char* const NAMED[] = {"Escape", "Enter",    "Space", "Tab",   "Backspace", "Delete",
                                        "Up",     "Down",     "Left",  "Right", "Home",      "End",
                                        "PageUp", "PageDown", "Shift", "Ctrl",  "Alt"};
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
        return "";
    }
    std::string lower = to_lower(name);
    for (const char* n : NAMED)
        if (lower == to_lower(n)) return n;
    // The test for a leading 0 keeps "f01" from passing as a second spelling of F1; "f13" fails on
    // the range.
    if (lower.size() >= 2 && lower[0] == 'f') {
        int64_t k = 0;
        if (parse_int(lower.substr(1), k) && k >= 1 && k <= 12 && lower[1] != '0')
            return "F" + lower.substr(1);
    }
    return "";
}

const char* xr_blend_mode_name(XRBlendMode m) {
    switch (m) {
        case XRBlendMode::OPAQUE:
            return "opaque";
        case XRBlendMode::ADDITIVE:
            return "additive";
        case XRBlendMode::ALPHA_BLEND:
            return "alpha_blend";
    }
    return "opaque";
}

bool XRInterface::set_blend_mode(XRBlendMode mode) {
    auto modes = supported_blend_modes();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) return false;
    _blend_mode = mode;
    return true;
}

XRControllerState XRInterface::controller(XRHand hand) const {
    XRControllerState c = _raw_controllers[index(hand)];
    c.pose = _reference * c.pose;
    c.grip_pose = _reference * c.grip_pose;
    return c;
}

// A head at (1, 1.6, 2) looking along -x has fwd (-1, 0, 0), so yaw is 90 degrees, and the inverse
// takes that head to (0, 1.6, 0) looking along -z. The height stays because flat has y = 0.
Transform XRInterface::recentre_transform(const Transform& raw_head) {
    // Only the heading counts: the yaw of the view direction projected onto the floor.
    Vec3 fwd = -raw_head.basis.z();
    fwd.y = 0.0f;
    float yaw = 0.0f;
    // A head looking straight up or down has no heading on the floor; it keeps yaw 0 rather than
    // an angle made from rounding noise.
    if (glm::dot(fwd, fwd) > 1e-8f) yaw = std::atan2(-fwd.x, -fwd.z);
    Transform flat(Basis::from_axis_angle(Vec3(0, 1, 0), yaw),
                   Vec3(raw_head.origin.x, 0.0f, raw_head.origin.z));
    return flat.inverse();
}

std::vector<XRKeyEvent> XRInterface::drain_key_events() {
    std::vector<XRKeyEvent> out;
    out.swap(_key_events);
    return out;
}

// The set's own answer tells whether the state changed, so pressing a held key again queues
// nothing. A full queue loses its oldest event, but _keys_down still gets the change.
void XRInterface::_set_key(const std::string& key, bool down) {
    bool changed = down ? _keys_down.insert(key).second : _keys_down.erase(key) > 0;
    if (!changed) return;
    if (_key_events.size() >= MAX_KEY_EVENTS) _key_events.erase(_key_events.begin());
    _key_events.push_back({key, down});
}

void XRInterface::request_recentre() {
    // Starts from the raw head, not head_pose(), so repeated recentring does not pile up on the
    // previous reference.
    _reference = recentre_transform(_raw_head);
}

Basis XRInterface::body_reference_basis(BodyJoint joint) {
    if (joint == BodyJoint::LEFT_FOOT || joint == BodyJoint::RIGHT_FOOT)
        return Basis(Vec3(-1, 0, 0), Vec3(0, 0, 1), Vec3(0, 1, 0));
    return Basis();
}

}  // namespace vq
