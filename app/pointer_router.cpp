/*
 * Builds pointer rays from controllers, tracked hands or the mouse, and hands each ray to the
 * first surface that accepts it. xr_rays picks the input mode anew on each call, steps the summon
 * gesture and returns the rays; route then delivers them and reports who took each. Click and
 * pinch state is kept per side between frames, with index 0 for the left hand and 1 for the right.
 * The caller reports through set_left_ray_on_panel whether a panel took the left ray, which the
 * next xr_rays call uses.
 */
#include "app/pointer_router.h"

#include <algorithm>
#include <cmath>

#include "platform/scene/camera_3d.h"
#include "platform/xr/xr_interface.h"
#include "world_ui/pointer_surface.h"

namespace vq {

namespace {
XRHand hand_of(int side) {
    return side == 0 ? XRHand::LEFT : XRHand::RIGHT;
}
}  // namespace

bool PointerRouter::_filter_click(int side, bool raw, double t) {
    if (raw && !_click_state[size_t(side)] && t - _click_press_t[size_t(side)] >= PINCH_REFRACTORY_S) {
        _click_state[size_t(side)] = true;
        _click_press_t[size_t(side)] = t;
    }
    if (!raw) _click_state[size_t(side)] = false;
    return _click_state[size_t(side)];
}

std::optional<PointerRay> PointerRouter::_hand_ray(const XRInterface& xr, int side) {
    const XRHandJoints& joints = xr.hand_joints(hand_of(side));
    if (!xr.has_hand_tracker(hand_of(side)) || !joints.tracked) {
        // Forgetting the pinch when tracking is lost means a hand that returns must close below
        // the tighter distance again.
        _pinch_hyst[size_t(side)] = false;
        return std::nullopt;
    }
    // Joint poses are relative to the reference frame, so they are brought into world space before
    // any ray is built.
    const Transform& ref = xr.reference_frame();
    const Transform palm = ref * joints[HandJoint::PALM].pose;
    const Vec3 thumb = ref.xform(joints[HandJoint::THUMB_TIP].pose.origin);
    const Vec3 index = ref.xform(joints[HandJoint::INDEX_TIP].pose.origin);
    const float d = glm::length(thumb - index);
    bool& pinch = _pinch_hyst[size_t(side)];
    // Two thresholds keep the click from flickering: fingers 10 mm apart do not start a pinch,
    // which needs less than 5 mm, but they keep a running one, which ends at 15 mm.
    pinch = pinch ? d < PINCH_RELEASE_M : d < PINCH_DIST_M;
    PointerRay r;
    r.key = side == 0 ? "l" : "r";
    r.origin = palm.origin;
    r.dir = glm::normalize(palm.basis.y());
    r.clicked = pinch;
    return r;
}

bool PointerRouter::_palm_faces_view(const XRInterface& xr, int side, const Vec3& head) const {
    const XRHandJoints& joints = xr.hand_joints(hand_of(side));
    if (!xr.has_hand_tracker(hand_of(side)) || !joints.tracked) return false;
    const Transform palm = xr.reference_frame() * joints[HandJoint::PALM].pose;
    const Vec3 to_head = head - palm.origin;
    // With the head almost on the palm, the direction between them means nothing and normalizing
    // it could divide by zero.
    if (glm::length(to_head) < 0.01f) return false;
    // The dot product of two unit vectors is the cosine of their angle, so being within 30 degrees
    // means a value above about 0.866.
    return glm::dot(glm::normalize(palm.basis.z()), glm::normalize(to_head)) >
           std::cos(deg_to_rad(PINCH_FACING_DEG));
}

// Emits on the rising edge only, so a held button or pinch toggles the menu once. With use_hold
// the level comes from the collected pinch time: 0.4 s of pinch, a 0.1 s dropout and 0.35 s more
// reach the 0.75 s needed, while a gap above 0.25 s starts over.
void PointerRouter::_step_summon(bool button_level, bool raw_pinch, bool may_start, bool use_hold,
                                 double delta) {
    bool level = button_level;
    if (use_hold) {
        if (raw_pinch) {
            // may_start matters only until the count begins; after that the palm may turn away
            // without breaking the hold.
            if (_pinch_hold_s > 0.0 || may_start) _pinch_hold_s += delta;
            _pinch_gap_s = 0.0;
        } else {
            _pinch_gap_s += delta;
            if (_pinch_gap_s > MENU_SUMMON_GRACE_S) _pinch_hold_s = 0.0;
        }
        level = _pinch_hold_s >= MENU_SUMMON_HOLD_S;
    }
    if (level && !_toggle_prev) summon_toggled.emit();
    _toggle_prev = level;
}

std::vector<PointerRay> PointerRouter::xr_rays(const XRInterface& xr, const Vec3& head, double t,
                                               double delta) {
    const XRControllerState c[2] = {xr.controller(XRHand::LEFT), xr.controller(XRHand::RIGHT)};
    const char* hand_profile = XRInterface::HAND_INTERACTION_PROFILE;
    bool controllers = false, action_hands = false;
    // One real controller on either side selects controller mode for both. An empty profile counts
    // for neither kind.
    for (const auto& s : c) {
        if (!s.profile.empty() && s.profile != hand_profile) controllers = true;
        if (s.profile == hand_profile) action_hands = true;
    }
    _mode = controllers ? Mode::CONTROLLERS : action_hands ? Mode::ACTION_HANDS : Mode::JOINT_HANDS;

    std::vector<PointerRay> rays;
    std::array<std::optional<PointerRay>, 2> hand_rays;
    if (_mode == Mode::JOINT_HANDS)
        for (int side = 0; side < 2; ++side) hand_rays[size_t(side)] = _hand_ray(xr, side);

    // Menu summon: the left menu button on controllers, else a long left pinch.
    if (_mode == Mode::CONTROLLERS) {
        _step_summon(c[0].menu_button || c[0].by_button, false, false, false, delta);
    } else {
        // The unfiltered pinch is used, because the hold has its own grace time for dropouts. A
        // left hand without tracking counts as not pinching.
        bool raw = _mode == Mode::JOINT_HANDS ? hand_rays[0] && hand_rays[0]->clicked : c[0].trigger_click;
        bool may_start = !_left_on_panel && _palm_faces_view(xr, 0, head);
        _step_summon(false, raw, may_start, true, delta);
    }

    for (int side = 0; side < 2; ++side) {
        PointerRay r;
        r.key = side == 0 ? "l" : "r";
        if (_mode == Mode::JOINT_HANDS) {
            if (!hand_rays[size_t(side)]) continue;
            r = *hand_rays[size_t(side)];
            r.clicked = _filter_click(side, r.clicked, t);
        } else {
            const XRControllerState& s = c[side];
            // No ray is made for an untracked side, and route then withdraws that key from the
            // surfaces.
            if (!s.tracked) continue;
            r.origin = s.pose.origin;
            r.dir = glm::normalize(-s.pose.basis.z());
            r.clicked =
                _mode == Mode::CONTROLLERS ? s.trigger_click : _filter_click(side, s.trigger_click, t);
            Vec2 stick = s.get_vector2("primary");
            // The second name is tried only when the first reads exactly zero on both axes.
            if (stick == Vec2(0.0f)) stick = s.get_vector2("thumbstick");
            r.scroll = stick.y;
        }
        rays.push_back(std::move(r));
    }
    return rays;
}

PointerRay PointerRouter::mouse_ray(const Camera3D& camera, Vec2 pixel, Vec2 viewport, bool left_held) {
    auto ray = camera.project_ray(pixel, viewport);
    PointerRay r;
    r.key = "m";
    r.origin = ray.origin;
    r.dir = ray.direction;
    r.clicked = left_held;
    return r;
}

std::vector<PointerSurface*> PointerRouter::route(const std::vector<PointerRay>& rays,
                                                  const std::vector<PointerSurface*>& fixed,
                                                  const std::vector<PointerSurface*>& everyone, float delta,
                                                  const std::vector<PlacedSurface>& nearest_first) {
    // `everyone` must include surfaces no longer offered this frame, or a press on one of them
    // would stay held after its ray is gone.
    for (const char* key : KEYS) {
        bool live = false;
        for (const auto& r : rays) live = live || r.key == key;
        if (!live)
            for (PointerSurface* s : everyone) s->clear_pointer(key);
    }
    std::vector<PointerSurface*> taken;
    std::vector<PlacedSurface> placed = nearest_first;
    std::vector<PointerSurface*> surfaces;
    for (const PointerRay& r : rays) {
        auto dist_sq = [&](const PlacedSurface& p) {
            return glm::dot(p.position - r.origin, p.position - r.origin);
        };
        // Sorted again for each ray, since each hand may be nearest to a different surface.
        // Squared distances give the same order without a square root.
        std::stable_sort(placed.begin(), placed.end(), [&](const PlacedSurface& a, const PlacedSurface& b) {
            return dist_sq(a) < dist_sq(b);
        });
        surfaces = fixed;
        for (const PlacedSurface& p : placed) surfaces.push_back(p.surface);
        PointerSurface* by = nullptr;
        for (PointerSurface* s : surfaces) {
            if (by) {
                // Behind the one that took the ray: withdrawn, so a press begun there ends
                // instead of staying held while the pointer is elsewhere.
                s->clear_pointer(r.key);
                continue;
            }
            if (s->process_pointer(r.key, r.origin, r.dir, r.clicked, delta)) by = s;
        }
        // Null is pushed too, so that taken[i] always belongs to rays[i].
        taken.push_back(by);
    }
    return taken;
}

}  // namespace vq
