/*
 * Connects menu events, pointer rays and room state to the home space, the avatars and the height
 * settings. Placing runs as a small state machine in _home_placing: 0 is idle, 1 waits for the
 * spot and 2 waits for the heading, advanced by pointer(). Height changes flow through
 * update_scale_mode(), which derives the scale factor and refits the user's rig and the peers.
 * update() polls the room each frame so that the factor follows its scaling rule, and sends
 * delayed height announcements.
 */
#include "app/home_placement.h"

#include <algorithm>
#include <cmath>

#include "app/remote_avatars.h"
#include "app/self_avatar.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "menu/varquel_menu.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/xr/xr_interface.h"

namespace vq {

const Color HomePlacement::HOME_COLOR_SELF(0.25f, 0.85f, 1.0f, 1.0f);

HomePlacement::HomePlacement(Context context) : _c(std::move(context)) {
    _connections.push_back(_c.home.adjusted.connect(
        [this](const Transform& before, const Transform& after) { on_home_adjusted(before, after); }));
    // The avatar is looked up once here, so one that appears later is not subscribed to; its
    // heights are still read at each update_scale_mode() call.
    if (SelfAvatar* self = _c.self ? _c.self() : nullptr)
        _connections.push_back(self->heights_changed.connect([this] { update_scale_mode(); }));
    update_scale_mode();
}

HomePlacement::~HomePlacement() {
    // The scene root owns the ray, which exists only after the first _draw_ray() call.
    if (_place_ray && _place_ray->parent()) _place_ray->parent()->delete_child(_place_ray);
}

void HomePlacement::attach_menu(VarquelMenu& menu) {
    _menu = &menu;
    MenuEvents& e = menu.events;
    auto on = [this](auto& signal, auto handler) {
        _connections.push_back(signal.connect(std::move(handler)));
    };
    on(e.height_changed, [this](float h) { on_height_changed(h); });
    on(e.height_reset_requested, [this] { on_height_reset(); });
    on(e.anchor_feet_toggled, [this](bool v) { on_anchor_feet_toggled(v); });
    on(e.room_scaling_toggled, [this](bool v) { on_room_scaling_toggled(v); });
    on(e.home_adjust_toggled, [this](bool v) { on_home_adjust_toggled(v); });
    on(e.home_place_toggled, [this](bool v) { on_home_place_toggled(v); });
    on(e.anchor_placement_toggled, [this](bool v) { on_anchor_placement_toggled(v); });
    on(e.peer_bring_requested, [this](const std::string& id) { bring_peer_to_me(id); });
    menu.set_home_enabled(true);
}

bool HomePlacement::_in_room() const {
    SessionController* s = _c.session ? _c.session() : nullptr;
    return s && s->state == SessionController::IN_SESSION;
}

void HomePlacement::update(double dt) {
    _c.home.process(dt);
    if (_home_adjusting && _menu) {
        VarquelMenu::Nudge n = _menu->home_nudge();
        if (n.move != Vec2(0.0f) || n.turn != 0.0f) _c.home.nudge(n.move, n.turn, dt);
    }
    const bool in_room = _in_room();
    const bool allowed = !in_room || _c.session()->room_allow_scaling;
    // The initial values, no room and scaling allowed, match what the constructor computes outside
    // a room, so the factor is recomputed only when one of them changes.
    if (in_room != _seen_in_room || allowed != _seen_allowed) {
        _seen_in_room = in_room;
        _seen_allowed = allowed;
        update_scale_mode();
    }
    // The height is read when the delay ends, not when it began. Changes at 10.0 s and 10.3 s
    // therefore produce one message at 10.6 s, carrying the later height.
    if (_height_announce_pending && _c.clock.t >= _announce_at) {
        _height_announce_pending = false;
        if (SessionController* s = _c.session ? _c.session() : nullptr)
            s->set_height(_c.settings.avatar_height_m);
    }
}

// The eye height is the head's height above the home's origin. The 1.6 m default stands in when
// there is no headset, the view is not recentred, tracking is lost or the head reads 0.5 m or
// lower.
float HomePlacement::measure_real_height() const {
    const bool recentred = !_c.recentred || _c.recentred();
    if (_c.xr && recentred && _c.xr->head_tracked() && _c.xr->head_pose().origin.y > 0.5f)
        return _c.xr->head_pose().origin.y - _c.home.global_position().y;
    return 1.6f;
}

void HomePlacement::on_height_changed(float h) {
    // The finite test is needed because NaN fails both range comparisons and would otherwise be
    // saved.
    if (!std::isfinite(h) || h < HEIGHT_MIN_M || h > HEIGHT_MAX_M) {
        log_warning("HomePlacement", strf("height %g m ignored: not a plausible eye height", double(h)));
        return;
    }
    _c.settings.avatar_height_m = h;
    _c.settings.save();
    if (ControlPlaneClient* control = _c.control ? _c.control() : nullptr) control->height_m = h;
    // Fits to the chosen height first; update_scale_mode() then refits to the real height if
    // scaling is engaged.
    _self_fit_y = h;
    if (SelfAvatar* self = _c.self ? _c.self() : nullptr) self->fit(h);
    update_scale_mode();
    // A pending announcement is not restarted, so dragging a slider continuously cannot postpone
    // it forever.
    if (_c.session && _c.session() && !_height_announce_pending) {
        _height_announce_pending = true;
        _announce_at = _c.clock.t + ANNOUNCE_DELAY_S;
    }
}

void HomePlacement::on_height_reset() {
    const float h = measure_real_height();
    // Set before on_height_changed(), which saves the settings and derives the factor from both
    // heights. With the two equal the factor is 1.
    _c.settings.real_height_m = h;
    if (_menu) _menu->set_height(h);
    on_height_changed(h);
}

void HomePlacement::on_anchor_feet_toggled(bool on) {
    _c.settings.anchor_feet = on;
    if (on) _c.settings.real_height_m = measure_real_height();
    _c.settings.save();
    update_scale_mode();
    if (!on) return;
    if (_in_room() && !_c.session()->room_allow_scaling)
        _c.status.set("scale height: this room enforces actual height");
    else if (_scale_s == 1.0f)
        _c.status.set(std::string("scale height: set the Height slider to scale ") +
                      "(Auto = your real height)");
}

void HomePlacement::on_room_scaling_toggled(bool allow) {
    if (!_in_room()) return;
    SessionController& s = *_c.session();
    // set_listing() takes the whole listing, so the other fields are passed back as they are and
    // only the scaling permission changes.
    s.set_listing(s.room_listed, s.room_name, s.room_join_policy, s.room_allow_anon, allow);
}

// The factor is avatar height over real height: an avatar of 0.8 m and a user of 1.6 m give 0.5.
// While it is engaged the rig is fitted to the real height, since the factor carries the
// difference; otherwise the rig takes the avatar height. Requiring more than 0.5 m of real height
// also keeps the division away from zero.
void HomePlacement::update_scale_mode() {
    const bool in_room = _in_room();
    const bool allowed = !in_room || _c.session()->room_allow_scaling;
    const float old = _scale_s;
    const float avatar = float(_c.settings.avatar_height_m), real = float(_c.settings.real_height_m);
    const bool engaged = _c.settings.anchor_feet && allowed && avatar > 0.0f && real > 0.5f;
    _scale_s = engaged ? std::clamp(avatar / real, SCALE_MIN, SCALE_MAX) : 1.0f;
    const float fit = engaged ? real : avatar;
    SelfAvatar* self = _c.self ? _c.self() : nullptr;
    // Before the own rig's first fit (which measures the real height) there is nothing to refit.
    if (self && !self->fitted()) {
    } else if (fit > 0.05f && std::abs(fit - (self ? self->fit_y() : _self_fit_y)) > 0.005f) {
        // Reached only when the fit differs by more than 5 mm, which spares the rig a refit for
        // tiny changes. Without a rig the value is still remembered for mirror_fit_y().
        _self_fit_y = fit;
        if (self) self->fit(fit);
    }
    if (_scale_s != old) {
        log_info(strf("[varquel] scale height: factor %.3f", _scale_s));
        // Peers are refitted only when the factor itself moved, while heights_updated goes out on
        // each call, because the heights can change with the factor unchanged.
        _c.avatars.refit_peers(_scale_s);
    }
    heights_updated.emit();
}

// Falls through in order: the avatar height when a factor applies, the fitted rig, the last
// remembered fit, then the avatar height from the settings, with negatives raised to 0.
float HomePlacement::mirror_fit_y() const {
    const float avatar = float(_c.settings.avatar_height_m);
    if (_scale_s != 1.0f && avatar > 0.0f) return avatar;
    SelfAvatar* self = _c.self ? _c.self() : nullptr;
    if (self && self->fitted()) return self->fit_y();
    return _self_fit_y > 0.05f ? _self_fit_y : std::max(avatar, 0.0f);
}

void HomePlacement::on_home_adjust_toggled(bool active) {
    _home_adjusting = active;
    if (active)
        _c.home.begin_adjust();
    else
        _c.home.end_adjust();
    update_home_marker_visibility();
    _c.status.set(strf("home adjust: %s", active ? "D-pads walk/turn your anchor" : "locked in"));
}

void HomePlacement::on_home_place_toggled(bool active) {
    // Switches the menu's toggle back off, since placing never starts without a headset.
    if (active && !_c.xr) {
        if (_menu) _menu->end_home_place();
        _c.status.set("home place: needs the headset (no floor ray on desktop)");
        return;
    }
    if (active) {
        _home_placing = 1;
        // The hand that pressed the toggle becomes the placing hand; for other pointers the
        // previous hand is kept.
        if (_pointer_processing_key == "l" || _pointer_processing_key == "r")
            _place_hand = _pointer_processing_key;
        // The press that switched placing on must be released before a tap counts.
        _place_click_prev["l"] = true;
        _place_click_prev["r"] = true;
        update_home_marker_visibility();
        _c.status.set(strf("home place: tap the floor where your home goes (%s hand)",
                           _place_hand == "l" ? "left" : "right"));
        return;
    }
    // Switching off while idle does nothing, so no cancel message follows a placement that has
    // already finished.
    if (_home_placing) _finish_home_place("home place: cancelled");
}

Node3D* HomePlacement::_self_marker() const {
    return _c.home.find_child("HomeMarker", false);
}

void HomePlacement::_finish_home_place(const std::string& msg) {
    _home_placing = 0;
    if (_menu) _menu->end_home_place();
    if (Node3D* marker = _self_marker()) {
        // The marker is a child of the home, so an identity transform puts it back on the home's
        // origin after the preview moved it in world space.
        marker->set_transform(Transform());
        HomeSpace::set_marker_arrow_length(*marker, 2.0f);
    }
    if (_place_ray) _place_ray->hide();
    update_home_marker_visibility();
    _c.status.set(msg);
}

void HomePlacement::_draw_ray(const Vec3& origin, const Vec3& dir, float length) {
    if (!_place_ray) {
        auto* ray = _c.scene_root.make_child<MeshInstance>("PlaceRay");
        ray->set_mesh(make_box_mesh(Vec3(0.004f, 0.004f, 1.0f)));
        ray->set_material(Material::unshaded(HOME_COLOR_SELF));
        _place_ray = ray;
    }
    const Vec3 d = glm::normalize(dir);
    // A ray within about 8 degrees of vertical is nearly parallel to the Y axis, which would leave
    // the look-at basis undefined, so another up vector is used.
    const Vec3 up = std::abs(d.y) < 0.99f ? Vec3(0, 1, 0) : Vec3(0, 0, -1);
    // The mesh is a box 1 m long in Z and centred on its origin: scaling Z by length stretches it,
    // and placing it half that length along the ray makes it start at the pointer.
    const Basis look = Basis::looking_at(d, up) * Basis::from_scale(Vec3(1, 1, length));
    _place_ray->set_global_transform(Transform(look, origin + d * (length * 0.5f)));
    _place_ray->show();
}

void HomePlacement::pointer(const std::string& key, const Vec3& origin, const Vec3& dir, bool clicked,
                            bool on_panel) {
    const bool fresh = clicked && !_place_click_prev[key];
    // Recorded before any early return, for each key, so a button held while over a panel or while
    // idle does not count as a new tap later.
    _place_click_prev[key] = clicked;
    if (!_home_placing || key != _place_hand) return;
    if (on_panel) {
        if (_place_ray) _place_ray->hide();
        return;
    }
    if (glm::length(dir) < 1e-6f) return;
    float t = -1.0f;
    // Intersects the ray with the floor plane y = 0. From a height of 1.5 m, a dir.y of -0.5 gives
    // t = 3. An upward ray gives a negative t and a nearly level one keeps -1, so both are
    // rejected below.
    if (std::abs(dir.y) > 0.001f) t = -origin.y / dir.y;
    // With no usable floor hit a short ray is still drawn for aiming, and a click is ignored. A
    // dir.y of -0.1 from 1.5 m gives t = 15, beyond the reach of 8.
    if (t <= 0.0f || t > PLACE_MAX_REACH_M) {
        _draw_ray(origin, dir, RAY_IDLE_LENGTH_M);
        return;
    }
    const Vec3 hit = origin + dir * t;
    _draw_ray(origin, dir, glm::length(dir * t));
    Node3D* marker = _self_marker();
    // Flattened to the floor so that the heading has no tilt. It has meaning only in stage 2, once
    // _place_spot holds the first tap.
    Vec3 heading = hit - _place_spot;
    heading.y = 0.0f;
    const float baseline = glm::length(heading);
    // In stage 1 the marker follows the ray with the home's present orientation; in stage 2 it
    // stays on the chosen spot and turns toward the ray, its arrow as long as the baseline. Below
    // the minimum baseline it keeps its last pose, which also avoids dividing by zero.
    if (marker && _home_placing == 1) {
        marker->set_global_transform(Transform(_c.home.global_transform().basis, hit));
    } else if (marker && baseline >= PLACE_MIN_BASELINE_M) {
        marker->set_global_transform(Transform(Basis::looking_at(heading / baseline), _place_spot));
        HomeSpace::set_marker_arrow_length(*marker, baseline);
    }
    if (!fresh) return;
    if (_home_placing == 1) {
        _place_spot = hit;
        _home_placing = 2;
        _c.status.set(std::string("home place: tap again toward where home should FACE — ") +
                      "farther = truer");
        return;
    }
    // A second tap too near the spot leaves stage 2 active, so the user can tap again without
    // choosing the spot anew.
    if (baseline < PLACE_MIN_BASELINE_M) {
        _c.status.set("home place: too close — tap farther out for a true heading");
        return;
    }
    // The home moves first, so when _finish_home_place() resets the marker it comes to rest at the
    // new home.
    _c.home.place_at(_place_spot, hit);
    _finish_home_place(strf("home placed — baseline %.1f m", baseline));
}

// Adjusting and placing share the markers, so ending one keeps them visible while the other is
// still active.
void HomePlacement::update_home_marker_visibility() {
    const bool shown = _home_adjusting || _home_placing != 0;
    if (Node3D* marker = _self_marker()) marker->set_visible(shown);
    _c.avatars.show_markers(shown);
}

void HomePlacement::on_anchor_placement_toggled(bool anchored) {
    _c.settings.anchor_placement = anchored;
    _c.settings.save();
    // Peers with their own stored mode keep it; those that inherit are switched at once to match
    // the new default.
    for (const std::string& id : _c.avatars.ids())
        if (_c.peer_prefs.local_mode(id) == LOCAL_INHERIT) set_peer_local_placement(id, anchored);
    _c.status.set(
        strf("new-user placement default: %s", anchored ? "local (home anchors)" : "remote (face-to-face)"));
}

void HomePlacement::set_peer_local_placement(const std::string& peer_id, bool local) {
    _c.avatars.set_local_placement(peer_id, local);
}

void HomePlacement::bring_peer_to_me(const std::string& peer_id) {
    if (!_c.avatars.bring(peer_id)) return;
    _c.status.set(strf("bringing %s in front of you", _c.avatars.display_name(peer_id).c_str()));
}

void HomePlacement::on_home_adjusted(const Transform& before, const Transform& after) {
    // Converts a pose relative to the old home into one relative to the new home with the same
    // place in the room. If the home moves 1 m along +X without turning, the correction is 1 m
    // along -X.
    _c.avatars.keep_in_room(after.affine_inverse() * before);
}

// Scales the distance from the pivot and leaves the orientation alone. With k = 2 and a pivot at x
// = 1, an origin at x = 1.5 moves to x = 2.
Transform HomePlacement::scale_target(const Transform& t, float k, const Vec3& pivot) {
    return Transform(t.basis, pivot + (t.origin - pivot) * k);
}

// Scales the joints about zero, with no pivot, so they must be offsets and not room positions.
std::vector<Vec3> HomePlacement::scale_fingers(const std::vector<Vec3>& joints, float k) {
    std::vector<Vec3> out = joints;
    for (Vec3& j : out) j *= k;
    return out;
}

}  // namespace vq
