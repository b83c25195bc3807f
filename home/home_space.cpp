/*
 * Holds a node at a levelled anchor pose combined with a stored offset, and leaves it where it is
 * when the anchor gives no usable pose. establish connects the anchor manager's signals and starts
 * a load or a creation. The signal handlers then advance _mode and choose the offset, while
 * process, run every frame, moves the node and handles timeouts and reloads. Moves made by hand go
 * through nudge, end_adjust and place_at, which recompute the offset, or latch it for later, so
 * that following the anchor doesn't undo them. establish has to come first, because following and
 * saving need its settings and manager.
 */
#include "home/home_space.h"

#include <algorithm>
#include <cmath>

#include "persistence/app_settings.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/xr/xr_anchor_manager.h"
#include "platform/xr/xr_interface.h"

namespace vq {

namespace {
std::string short_id(const std::string& uuid) {
    return uuid.substr(0, 8);
}
std::string point_text(const std::optional<Vec3>& p) {
    return p ? strf("%.2f,%.2f,%.2f", p->x, p->y, p->z) : std::string("-");
}
}  // namespace

HomeSpace::HomeSpace() : Node3D("HomeSpace") {}
HomeSpace::~HomeSpace() = default;

Transform HomeSpace::flatten(const Transform& t) {
    Vec3 f = -t.basis.z();
    f.y = 0;
    // Looking straight up or down leaves no horizontal direction, and normalizing a zero vector
    // would give NaN, so the heading falls back to -z.
    if (glm::length(f) < 1e-6f) f = Vec3(0, 0, -1);
    return Transform(Basis::looking_at(glm::normalize(f)), t.origin);
}

void HomeSpace::establish(AppSettings& settings, XRInterface* xr) {
    _settings = &settings;
    XRAnchorManager* manager = xr ? xr->anchor_manager() : nullptr;
    // A repeated call with the same manager must not restart the load or connect the handlers
    // twice.
    if (manager && manager == _manager) return;  // already following this runtime's anchors
    _xr = xr;
    if (!manager) {
        // The saved offset is a world pose only when no anchor is saved. With one saved it is
        // relative to that anchor, and applying it here would put the home in the wrong place.
        if (settings.home_anchor_uuid.empty()) {
            set_global_transform(flatten(settings.home_offset));
            home_status.emit("home: no anchor runtime — restored saved offset");
        } else {
            home_status.emit("home: no anchor runtime — identity (saved offset is anchor-local)");
        }
        return;
    }
    _manager = manager;
    _connections.clear();
    _connections.push_back(manager->anchor_tracked.connect(
        [this](const std::string& uuid, bool is_new) { _on_tracked(uuid, is_new); }));
    _connections.push_back(manager->load_failed.connect(
        [this](const std::string& uuid, const std::string&, int) { _on_load_failed(uuid); }));
    _connections.push_back(manager->create_failed.connect(
        [this](const Transform&, const std::string&) { _on_create_failed(); }));
    _connections.push_back(manager->track_failed.connect([this](const std::string&) { _on_track_failed(); }));
    _connections.push_back(
        manager->untracked.connect([this](const std::string& uuid) { _on_untracked(uuid); }));
    _connections.push_back(xr->session_focussed.connect([this] { _arm_resume_watch("session resumed"); }));
    _connections.push_back(xr->pose_recentered.connect([this] { _arm_resume_watch("pose recentered"); }));
    if (!settings.home_anchor_uuid.empty()) {
        // Mode and watchdog are set before the request because the failure handlers ignore
        // anything that arrives outside LOADING.
        _mode = Mode::LOADING;
        _watchdog = LOAD_WATCHDOG_S;
        home_status.emit(strf("home: loading anchor %s...", short_id(settings.home_anchor_uuid).c_str()));
        manager->load_anchor(settings.home_anchor_uuid, STORAGE_LOCAL, "");
    } else {
        _create_fresh();
    }
}

// Asks for an anchor at the home's current pose. The home itself doesn't move: the latch makes
// process derive the offset from wherever the anchor really ends up.
void HomeSpace::_create_fresh() {
    if (!_manager) return;
    _mode = Mode::CREATING;
    _offset = Transform();
    _latch_offset_on_track = true;
    // Expresses the home's world pose in the XR reference frame, which is what create_anchor is
    // given here.
    const Transform raw = _xr->reference_frame().affine_inverse() * global_transform();
    _manager->create_anchor(raw, R"({"kind":"home"})");
}

std::optional<Transform> HomeSpace::_anchor_pose() {
    if (!_manager || _anchor_uuid.empty()) return std::nullopt;
    std::optional<Transform> pose = _manager->anchor_pose(_anchor_uuid);
    if (!pose) return pose;
    const Vec3 p = pose->origin;
    const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
                        std::isfinite(pose->basis.m[2].x) && std::isfinite(pose->basis.m[2].z);
    if (finite && glm::length(p) < IMPOSSIBLE_ANCHOR_M) return pose;
    // Warn once rather than every frame; _on_tracked rearms the warning.
    if (!_impossible_logged) {
        _impossible_logged = true;
        log_warning("HomeSpace", "the runtime reported an impossible anchor pose — ignored");
    }
    return std::nullopt;
}

// Tells whether the anchor sits practically at the head, which a floor-level home shouldn't. With
// the head at (0, 1.6, 0), an anchor at (0.1, 1.5, 0.2) is 0.22 m away horizontally and 0.1 m
// vertically, so it is bogus; one at (0, 0, 0) is 1.6 m below and passes, even though the user
// stands right on it. Without a tracked head there is nothing to compare, so the answer is false.
bool HomeSpace::_anchor_pose_bogus(const Transform& anchor) const {
    if (!_xr || !_xr->head_tracked()) return false;
    const Vec3 d = anchor.origin - _xr->head_pose().origin;
    return glm::length(Vec2(d.x, d.z)) < BOGUS_HEAD_XZ_M && std::abs(d.y) < BOGUS_HEAD_Y_M;
}

// Decides whether an offset may be computed from the anchor now. Closeness to the head counts
// against it only during a resume watch.
bool HomeSpace::_anchor_trustworthy() {
    if (_mode != Mode::FOLLOWING) return false;
    std::optional<Transform> pose = _anchor_pose();
    return pose && !(watch_active() && _anchor_pose_bogus(*pose));
}

std::string HomeSpace::_positions() {
    std::optional<Transform> pose = _anchor_pose();
    std::optional<Vec3> anchor, head;
    if (pose) anchor = pose->origin;
    if (_xr && _xr->head_tracked()) head = _xr->head_pose().origin;
    return strf("anchor@%s head@%s", point_text(anchor).c_str(), point_text(head).c_str());
}

void HomeSpace::process(double delta) {
    _t += delta;
    if (!_manager) return;
    if (_create_at >= 0 && _t >= _create_at) {
        // Cleared first so that the retry fires once.
        _create_at = -1;
        _create_fresh();
    }
    if (_mode == Mode::LOADING && _watchdog > 0) {
        _watchdog -= delta;
        if (_watchdog <= 0) {
            // During a resume watch the saved anchor is kept and the home stays put; creating a
            // fresh one would overwrite the saved uuid. Returning to FOLLOWING also lets the next
            // scheduled reload run.
            if (watch_active()) {
                home_status.emit("home: post-resume reload timed out — holding");
                _mode = Mode::FOLLOWING;
            } else {
                home_status.emit(
                    strf("home: saved anchor not found after %.0fs — creating fresh", LOAD_WATCHDOG_S));
                _create_fresh();
            }
        }
    }
    const std::optional<Transform> pose = _mode == Mode::FOLLOWING ? _anchor_pose() : std::nullopt;
    const bool tracking = pose.has_value();
    if (tracking != _was_tracking) {
        _was_tracking = tracking;
        home_status.emit(strf("home: anchor tracking %s (t=%.1fs %s)", tracking ? "REGAINED" : "LOST", _t,
                              _positions().c_str()));
    }
    const bool bogus = tracking && _anchor_pose_bogus(*pose);
    // Reloads wait for FOLLOWING, so one that falls due during a load is postponed. If a reload at
    // 5 s gets no answer, the next is due at 15 s but runs at about 20 s, when the 15 s watchdog
    // gives the mode back.
    if (_next_reload >= 0 && _t >= _next_reload && _mode == Mode::FOLLOWING) {
        if (tracking && !bogus) {
            _next_reload = -1;
            _watch_until = -1;
        } else if (_reload_attempts < MAX_RELOADS) {
            ++_reload_attempts;
            // The wait doubles with each attempt: 10 s after the first, 20 s after the second, 40
            // s after the third.
            _next_reload = _t + RESUME_GRACE_S * std::pow(2.0, _reload_attempts);
            _reload_saved_anchor();
            // The pose read above belongs to the anchor just released, so nothing below may use
            // it.
            return;
        } else {
            _next_reload = -1;
            // Keeps the watch active without further reloads, so poses at the head are still
            // rejected. A later plausible pose still ends it below.
            _watch_until = INFINITY;
            home_status.emit(strf("home: anchor never re-localized after %d reloads — ", MAX_RELOADS) +
                             "holding last known home this session");
        }
    }
    if (!tracking) return;
    if (watch_active() && bogus) {
        if (!_bogus_logged) {
            _bogus_logged = true;
            home_status.emit(std::string("home: anchor located AT the head after resume — REJECTED ") +
                             "as bogus (" + _positions() + ")");
        }
        return;
    }
    // The first usable pose away from the head ends the watch and cancels the pending reload.
    if (watch_active()) {
        _watch_until = -1;
        _next_reload = -1;
        _bogus_logged = false;
    }
    const Transform a = flatten(*pose);
    // Takes the offset from where the home is now, so the target below equals the current pose and
    // nothing jumps. With no rotation, an anchor at x = 1.1 and a home at x = 1.0 give an offset
    // of -0.1.
    if (_latch_offset_on_track) {
        _latch_offset_on_track = false;
        _offset = a.affine_inverse() * global_transform();
        if (_settings) {
            _settings->home_offset = _offset;
            _settings->save();
        }
        if (glm::length(_offset.origin) > 0.05f)
            home_status.emit(
                strf("home: creation skew %.2f m absorbed into offset", glm::length(_offset.origin)));
    }
    const Transform target = a * _offset;
    const float moved = glm::length(target.origin - global_position());
    if (moved > JUMP_REPORT_M)
        home_status.emit(strf("home: re-localized — moved %.2f m (t=%.1fs)", moved, _t));
    set_global_transform(target);
}

void HomeSpace::_arm_resume_watch(const std::string& reason) {
    // Only a home already following a saved anchor is watched; a load or creation in progress has
    // its own failure handling.
    if (_mode != Mode::FOLLOWING || !_settings || _settings->home_anchor_uuid.empty()) return;
    _watch_until = _t + RESUME_WATCH_S;
    _next_reload = _t + RESUME_GRACE_S;
    // Each resume or recentre gets the full number of reloads again.
    _reload_attempts = 0;
    _bogus_logged = false;
    home_status.emit(
        strf("home: %s — distrusting anchor poses for %.0fs (t=%.1fs)", reason.c_str(), RESUME_WATCH_S, _t));
}

void HomeSpace::_reload_saved_anchor() {
    home_status.emit(
        strf("home: reload attempt %d/%d (%s)", _reload_attempts, MAX_RELOADS, _positions().c_str()));
    const std::string uuid = _settings->home_anchor_uuid;
    // Forgotten first: the untrack below is ours, not a loss to report.
    _anchor_uuid.clear();
    // Only anchors the manager still lists are untracked; a session restart may have dropped this
    // one already.
    std::vector<std::string> known = _manager->anchor_uuids();
    if (std::find(known.begin(), known.end(), uuid) != known.end())
        _manager->untrack_anchor(uuid);
    else
        home_status.emit("home: manager had already dropped the anchor (session restart)");
    _mode = Mode::LOADING;
    _watchdog = LOAD_WATCHDOG_S;
    _manager->load_anchor(uuid, STORAGE_LOCAL, "");
}

// Adopts a tracked anchor and starts following it. A new one is saved at once with an identity
// offset, which the latch replaces at the first usable pose; a restored one brings back its saved
// offset.
void HomeSpace::_on_tracked(const std::string& uuid, bool is_new) {
    if (!_settings) return;
    if (is_new) {
        _settings->home_anchor_uuid = uuid;
        _settings->home_offset = Transform();
        // Any other uuid is a leftover, such as the old anchor finishing its load after a
        // replacement was saved. Following it would pair it with the wrong offset.
        _settings->save();
    } else if (uuid != _settings->home_anchor_uuid) {
        home_status.emit(strf("home: ignoring late anchor %s", short_id(uuid).c_str()));
        _manager->untrack_anchor(uuid);
        return;
    } else {
        _offset = _settings->home_offset;
    }
    _anchor_uuid = uuid;
    _impossible_logged = false;
    _mode = Mode::FOLLOWING;
    home_status.emit(strf("home anchor %s (%s)", is_new ? "created" : "restored", short_id(uuid).c_str()));
}

void HomeSpace::_on_load_failed(const std::string& uuid) {
    if (_mode != Mode::LOADING) return;
    if (watch_active()) {
        home_status.emit(strf("home: post-resume reload FAILED for %s — holding", short_id(uuid).c_str()));
        // FOLLOWING with no tracked uuid yields no pose, so the home stays still while the pending
        // reload remains scheduled.
        _mode = Mode::FOLLOWING;
        return;
    }
    home_status.emit(strf("home: anchor %s failed to load — creating fresh", short_id(uuid).c_str()));
    _create_fresh();
}

void HomeSpace::_on_create_failed() {
    // The mode stays CREATING while the retry waits. The retry count is never refilled, so a
    // second failure gives up for good.
    if (_create_retries > 0) {
        --_create_retries;
        home_status.emit("home: anchor create failed — retrying in 3 s");
        _create_at = _t + CREATE_RETRY_S;
        return;
    }
    _mode = Mode::INACTIVE;
    home_status.emit(std::string("home: anchor create FAILED — home won't persist this run ") +
                     "(missing USE_ANCHOR_API permission? anchor_api export setting)");
}

void HomeSpace::_on_track_failed() {
    if (_mode != Mode::LOADING) return;
    if (watch_active()) {
        home_status.emit("home: post-resume re-track FAILED — holding");
        _mode = Mode::FOLLOWING;
        return;
    }
    home_status.emit("home: saved anchor failed to track — creating fresh");
    _create_fresh();
}

void HomeSpace::_on_untracked(const std::string& uuid) {
    // An empty uuid has to be excluded because _anchor_uuid is empty when nothing is tracked and
    // would match it.
    if (uuid.empty() || uuid != _anchor_uuid) return;
    _anchor_uuid.clear();
    home_status.emit("home: anchor untracked — holding last known home");
}

void HomeSpace::nudge(const Vec2& move, float turn, double delta) {
    if (!adjusting || (move == Vec2(0) && turn == 0)) return;
    Transform before = global_transform();
    Transform t = before;
    float d = static_cast<float>(delta);
    // Moves along the home's own axes, with positive y going forward (-z). A full push for 0.5 s
    // covers 0.2 m, and a full turn input over the same time rotates 10 degrees clockwise seen
    // from above.
    t.origin += t.basis.xform(Vec3(move.x, 0, -move.y) * MOVE_M_PER_S * d);
    if (turn != 0)
        t.basis = t.basis * Basis::from_axis_angle(Vec3(0, 1, 0), -deg_to_rad(turn * TURN_DEG_PER_S * d));
    set_global_transform(t);
    adjusted.emit(before, t);
    // Without this, process would put the home back on the old offset next frame. The settings are
    // written only when the adjustment ends.
    if (_anchor_trustworthy()) _offset = flatten(*_anchor_pose()).affine_inverse() * t;
}

// Finishes an adjustment: levels the home, reporting that change only if there was tilt to remove,
// then saves.
void HomeSpace::end_adjust() {
    adjusting = false;
    Transform before = global_transform();
    Transform flat = flatten(before);
    if (!flat.is_equal_approx(before, 1e-6f)) {
        set_global_transform(flat);
        adjusted.emit(before, flat);
    }
    _persist_home();
}

void HomeSpace::place_at(const Vec3& spot, const Vec3& toward) {
    Vec3 f = toward - spot;
    f.y = 0;
    // A target directly above or below the spot gives no heading, so the home is neither moved nor
    // saved.
    if (glm::length(f) < 1e-6f) return;
    Transform before = global_transform();
    Transform after(Basis::looking_at(glm::normalize(f)), spot);
    if (!after.is_equal_approx(before, 1e-6f)) {
        set_global_transform(after);
        adjusted.emit(before, after);
    }
    _persist_home();
}

// Saves the home in the form that fits the current state. A trusted anchor gives an
// anchor-relative offset straight away. An anchor still being created or not trusted sets the
// latch, so the current pose is kept and saved once a good pose arrives. With no saved anchor the
// world pose is stored. Otherwise nothing is written, since a world pose would be read back later
// as relative to the saved anchor.
void HomeSpace::_persist_home() {
    if (!_settings) return;
    if (_anchor_trustworthy()) {
        _offset = flatten(*_anchor_pose()).affine_inverse() * global_transform();
        _settings->home_offset = _offset;
        _settings->save();
    } else if (_mode == Mode::FOLLOWING || _mode == Mode::CREATING) {
        _latch_offset_on_track = true;
    } else if (_settings->home_anchor_uuid.empty()) {
        _settings->home_offset = global_transform();
        _settings->save();
    }
}

// Builds a small house with an arrow along the home's forward direction, resting on the floor. The
// shaft runs from 0 to -1.82 and the head from there to -2.0, so the arrow starts out 2 m long.
// All parts share one material.
std::unique_ptr<Node3D> HomeSpace::make_marker(Color tint) {
    auto marker = std::make_unique<Node3D>("HomeMarker");
    auto material = Material::unshaded(tint);
    auto part = [&](const char* name, std::shared_ptr<Mesh> mesh, const Transform& t) {
        auto* m = marker->make_child<MeshInstance>(name);
        m->set_mesh(std::move(mesh));
        m->set_material(material);
        m->set_transform(t);
    };
    part("House", make_box_mesh(Vec3(0.16f, 0.13f, 0.13f)), Transform::from_translation(Vec3(0, 0.065f, 0)));
    part("Roof", make_prism_mesh(Vec3(0.2f, 0.12f, 0.16f)), Transform::from_translation(Vec3(0, 0.19f, 0)));
    part("ArrowLine", make_box_mesh(Vec3(0.02f, 0.02f, 1.82f)),
         Transform::from_translation(Vec3(0, 0.02f, -0.91f)));
    // The cone is built pointing up; turn it to point along -z.
    part("ArrowHead", make_cylinder_mesh(0.0f, 0.06f, 0.18f),
         Transform(Basis::from_axis_angle(Vec3(1, 0, 0), -PI / 2), Vec3(0, 0.02f, -1.91f)));
    return marker;
}

// Sets the arrow's total length, head included, on a node from make_marker; the part names and the
// 1.82 and 0.18 sizes must match those used there. For 1 m the shaft becomes 0.82 long, centred at
// -0.41, and the head's centre goes to -0.91, putting the tip at -1. The shaft never shrinks below
// 0.02, so the shortest arrow is 0.2 m.
void HomeSpace::set_marker_arrow_length(Node3D& marker, float length_m) {
    float shaft = std::max(length_m - 0.18f, 0.02f);
    if (Node3D* line = marker.find_child("ArrowLine", false))
        line->set_transform(
            Transform(Basis::from_scale(Vec3(1, 1, shaft / 1.82f)), Vec3(0, 0.02f, -shaft / 2)));
    if (Node3D* head = marker.find_child("ArrowHead", false)) {
        // Starts from the current transform to keep the rotation that points the cone forward.
        Transform t = head->transform();
        t.origin = Vec3(0, 0.02f, -(shaft + 0.09f));
        head->set_transform(t);
    }
}

}  // namespace vq
