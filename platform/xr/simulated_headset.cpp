/*
 * Plays a script back as a headset. Each process() moves the clock, rebuilds head, controller,
 * hand and body state for that time in sample(), fires the events and key actions that fell in the
 * elapsed span, then lets the anchor manager answer its queue. Anchor requests are only queued
 * when made and are answered by signals from the manager's own process(). The manager keeps two
 * maps: _known holds the anchors tracked now, _stored those that can be loaded again, mirrored to
 * a text file when a path is given. Poses stay raw in both, and anchor_pose() applies the
 * reference frame on reading.
 */
#include "platform/xr/simulated_headset.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

// A simple right hand in its palm frame (+y along the fingers, +z out of the palm, +x toward the
// thumb); the left hand mirrors x. Curl bends every finger toward +z; the pinches draw the thumb
// tip onto the index, ring and little tips in turn.
void lay_out_hand(XRHandJoints& out, const XRSimHand& hand, bool left) {
    const float curl = hand.curl;
    const float s = left ? -1.0f : 1.0f;
    std::array<Vec3, HAND_JOINT_COUNT> p{};
    p[0] = Vec3(0.0f);
    p[1] = Vec3(0.0f, -0.055f, 0.005f);
    Vec3 d = glm::normalize(Vec3(0.65f * s, 0.7f, 0.25f));
    Vec3 q(0.03f * s, -0.03f, 0.012f);
    p[2] = q;
    const float thumb_len[3] = {0.035f, 0.031f, 0.026f};
    const float thumb_bend[3] = {30.0f, 60.0f, 50.0f};
    float a = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // The bend adds up along the thumb, so at curl 1 the three segments stand at 30, 90 and
        // 140 degrees from d. The axis flips with s to keep the left thumb a mirror image that
        // still bends toward +z.
        a += curl * deg_to_rad(thumb_bend[k]);
        q += Basis::from_axis_angle(Vec3(0, -s, 0), a).xform(d) * thumb_len[k];
        p[3 + k] = q;
    }
    const float col_x[4] = {0.026f, 0.008f, -0.01f, -0.027f};
    const float col_scale[4] = {1.0f, 1.06f, 0.96f, 0.8f};
    const float seg_len[3] = {0.04f, 0.025f, 0.022f};
    const float seg_bend[3] = {70.0f, 90.0f, 60.0f};
    for (int f = 0; f < 4; ++f) {
        // Each finger takes five slots: its base, the knuckle, then three segment ends. Index is 6
        // to 10 and little 21 to 25, so the tips fall on 10, 15, 20 and 25.
        int base = 6 + f * 5;
        float x = col_x[f] * s;
        p[base] = Vec3(0.8f * x, -0.02f, 0.004f);
        Vec3 r(x, 0.04f, 0.0f);
        p[base + 1] = r;
        float b = 0.0f;
        for (int k = 0; k < 3; ++k) {
            // Angles accumulate here too: at curl 1 the segments point 70, 160 and 220 degrees
            // from +y toward +z, so the last one turns back to the palm.
            b += curl * deg_to_rad(seg_bend[k]);
            r += Vec3(0.0f, std::cos(b), std::sin(b)) * (seg_len[k] * col_scale[f]);
            p[base + 2 + k] = r;
        }
    }
    const int thumb_tip = static_cast<int>(HandJoint::THUMB_TIP);
    // The blends run in sequence on the same joint, so a later one wins: with pinch and
    // little_pinch both 1 the thumb ends on the little tip. The other thumb joints do not follow.
    p[thumb_tip] = glm::mix(p[thumb_tip], p[static_cast<int>(HandJoint::INDEX_TIP)], hand.pinch);
    p[thumb_tip] = glm::mix(p[thumb_tip], p[static_cast<int>(HandJoint::RING_TIP)], hand.ring_pinch);
    p[thumb_tip] = glm::mix(p[thumb_tip], p[static_cast<int>(HandJoint::LITTLE_TIP)], hand.little_pinch);
    for (int j = 0; j < HAND_JOINT_COUNT; ++j) {
        // Every joint shares the hand's basis; only the positions follow the curl.
        out.joints[j].pose = Transform(hand.pose.basis, hand.pose.xform(p[j]));
        // Picks the five tips (5, 10, 15, 20, 25) for the smaller radius. The j > 1 test keeps
        // joint 0 out, which also divides by 5.
        out.joints[j].radius = (j == 5 || j % 5 == 0) && j > 1 ? 0.007f : 0.01f;
        out.joints[j].valid = true;
    }
}

}  // namespace

SimulatedHeadset::SimulatedHeadset() : SimulatedHeadset(XRSimScript::default_bot()) {}

// Fills only _stored: anchors from the file are not tracked until load_anchor() asks for them. The
// manager refers to xr for its reference frame, so xr must outlive it.
SimAnchorManager::SimAnchorManager(const XRInterface& xr, std::string store_path, bool persist)
    : _xr(xr), _store_path(std::move(store_path)), _persist(persist) {
    if (_store_path.empty()) return;
    // One anchor a line: uuid, then the basis columns and the origin (12 numbers).
    auto text = read_file(_store_path);
    if (!text) return;
    for (const std::string& line : split(*text, '\n')) {
        char uuid[65] = {};
        float v[12];
        // A line that does not give all 13 fields, a blank one included, is skipped. The width 64
        // leaves room for the terminator in uuid[65]. If a uuid repeats, the last line wins.
        if (std::sscanf(line.c_str(), "%64s %f %f %f %f %f %f %f %f %f %f %f %f", uuid, &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
            continue;
        Transform t(Basis(Vec3(v[0], v[1], v[2]), Vec3(v[3], v[4], v[5]), Vec3(v[6], v[7], v[8])),
                    Vec3(v[9], v[10], v[11]));
        _stored[uuid] = t;
    }
    _next_id = int(_stored.size()) + 1;
}

// Rewrites the whole file from _stored, in the field order the constructor reads. Values are
// rounded to six decimals. A failed write is only logged, and the map in memory keeps the change.
void SimAnchorManager::_write_store() const {
    if (_store_path.empty()) return;
    std::string out;
    for (const auto& [uuid, t] : _stored) {
        const glm::mat3& m = t.basis.m;
        out += strf("%s %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", uuid.c_str(), m[0].x,
                    m[0].y, m[0].z, m[1].x, m[1].y, m[1].z, m[2].x, m[2].y, m[2].z, t.origin.x, t.origin.y,
                    t.origin.z);
    }
    if (write_file_atomic(_store_path, out) != Error::OK)
        log_warning("SimAnchorManager", "cannot write the anchor store " + _store_path);
}

// Replaces what can be loaded, and the file with it, but leaves the anchors already tracked as
// they are.
void SimAnchorManager::set_stored(std::map<std::string, Transform> stored) {
    _stored = std::move(stored);
    _next_id = int(_stored.size()) + 1;
    _write_store();
}

// Moves the tracked poses only. _stored keeps the old ones, so loading an anchor again undoes the
// shift.
void SimAnchorManager::shift_all(const Vec3& offset) {
    for (auto& [uuid, pose] : _known) pose.origin += offset;
}

void SimAnchorManager::put_all_at(const Vec3& raw_spot) {
    for (auto& [uuid, pose] : _known) pose.origin = raw_spot;
}

void SimAnchorManager::create_anchor(const Transform& raw_pose, const std::string& custom_data) {
    _requests.push_back({true, raw_pose, "", custom_data, STORAGE_LOCAL});
}

void SimAnchorManager::load_anchor(const std::string& uuid, int storage_location,
                                   const std::string& custom_data) {
    _requests.push_back({false, Transform(), uuid, custom_data, storage_location});
}

// Signals only if the anchor was tracked. Its _stored entry stays, so it can be loaded again
// later.
void SimAnchorManager::untrack_anchor(const std::string& uuid) {
    if (_known.erase(uuid)) untracked.emit(uuid);
}

std::vector<std::string> SimAnchorManager::anchor_uuids() const {
    std::vector<std::string> out;
    for (const auto& [uuid, pose] : _known) out.push_back(uuid);
    return out;
}

// Empty for an unknown uuid and, while tracking is off, for every anchor. The reference frame is
// applied at each call, so a change of it shows without touching the raw poses.
std::optional<Transform> SimAnchorManager::anchor_pose(const std::string& uuid) const {
    auto it = _known.find(uuid);
    if (it == _known.end() || !_tracking) return std::nullopt;
    return _xr.reference_frame() * it->second;
}

// Unlike shift_all(), this changes the stored pose as well and rewrites the file on each call. A
// uuid in neither map is ignored, and no signal is sent.
void SimAnchorManager::move_anchor(const std::string& uuid, const Transform& raw_pose) {
    if (_known.count(uuid)) _known[uuid] = raw_pose;
    if (_stored.count(uuid)) {
        _stored[uuid] = raw_pose;
        _write_store();
    }
}

void SimAnchorManager::process() {
    // Handlers may ask for more; those are answered on the next frame.
    std::vector<Request> requests = std::move(_requests);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
    // before handlers start adding to it.
    _requests.clear();
    for (const Request& r : requests) {
        if (r.create) {
            // Counts down over creates only: at 2, the next two creates fail and the third
            // succeeds, while loads are unaffected.
            if (_fail_creates > 0) {
                --_fail_creates;
                create_failed.emit(r.pose, r.custom_data);
                continue;
            }
            std::string uuid;
            // The counter advances on every try, so a clash with a stored uuid leads to a new one.
            // With _next_id 3 the uuid starts with 5e1a0003.
            do {
                uuid = strf("5e1a%04x-0000-4000-8000-%012x", _next_id, unsigned(std::random_device()()));
                ++_next_id;
            } while (_stored.count(uuid));
            // Without persistence the anchor lives in _known alone, and a later load_anchor() for
            // it fails. Both maps are updated before the signal, so a handler can already query
            // the new anchor.
            if (_persist) {
                _stored[uuid] = r.pose;
                _write_store();
            }
            _known[uuid] = r.pose;
            anchor_tracked.emit(uuid, true);
        } else {
            auto it = _stored.find(r.uuid);
            // Only local storage can answer. Loading an anchor that is already tracked resets it
            // to its stored pose and signals again.
            if (r.location != STORAGE_LOCAL || it == _stored.end()) {
                load_failed.emit(r.uuid, r.custom_data, r.location);
                continue;
            }
            _known[r.uuid] = it->second;
            anchor_tracked.emit(r.uuid, false);
        }
    }
}

// _anchors stays null unless the script asks for anchors, so its users must check it. The closing
// sample() gives valid state before the first process(), but no event fires until then.
SimulatedHeadset::SimulatedHeadset(XRSimScript script) : _script(std::move(script)) {
    _has_hand_tracker = {true, true};
    if (_script.anchors()) {
        _anchors =
            std::make_unique<SimAnchorManager>(*this, _script.anchor_store(), _script.anchor_persist());
        _anchors->fail_creates(_script.anchor_create_fails());
    }
    sample();
}

Error SimulatedHeadset::load_script_file(const std::string& path, XRSimScript& out, std::string& message) {
    auto text = read_file(path);
    if (!text) {
        message = strf("%s: cannot read the script", path.c_str());
        return Error::FILE_NOT_FOUND;
    }
    std::string why;
    Error e = XRSimScript::parse(*text, out, why);
    if (e != Error::OK) message = strf("%s: %s", path.c_str(), why.c_str());
    return e;
}

// The listed words select the built-in script; anything else is a path, so a file called bot has
// to be given as ./bot. On failure the result is null and message says why.
std::unique_ptr<SimulatedHeadset> SimulatedHeadset::from_option(std::string_view value,
                                                                std::string& message) {
    if (value.empty() || value == "1" || value == "true" || value == "bot")
        return std::make_unique<SimulatedHeadset>();
    XRSimScript script;
    if (load_script_file(std::string(value), script, message) != Error::OK) {
        log_warning("SimulatedHeadset", message);
        return nullptr;
    }
    return std::make_unique<SimulatedHeadset>(std::move(script));
}

std::vector<XRBlendMode> SimulatedHeadset::supported_blend_modes() const {
    if (_script.passthrough()) return {XRBlendMode::OPAQUE, XRBlendMode::ALPHA_BLEND};
    return {XRBlendMode::OPAQUE};
}

bool SimulatedHeadset::start_passthrough() {
    _passthrough_on = _script.passthrough();
    return _passthrough_on;
}

// Jumps the clock without firing the events in between; the next process() continues from here.
void SimulatedHeadset::seek(double t) {
    _t = t;
    sample();
}

// The order matters: taps are released before new keys fire, state is sampled before events so
// handlers see the poses of the new time, and anchors come last so that requests made by event
// handlers are answered in the same frame.
void SimulatedHeadset::process(double delta) {
    // A tapped key stays down for exactly the frame it went down in.
    for (const std::string& k : _tap_release) _set_key(k, false);
    _tap_release.clear();
    if (!_started) {
        _started = true;
        session_begun.emit();
        session_visible.emit();
        session_focussed.emit();
        // Events written at t=0 belong to the first frame.
        sample();
        // The window excludes its start, so it begins just below zero to catch events at 0. After
        // a seek() made before the first frame, it covers everything from 0 up to _t.
        fire_events(-1e-9, _t);
    }
    double from = _t;
    // A negative delta leaves the clock still, and fire_events() then returns at once.
    _t += std::max(0.0, delta);
    sample();
    fire_events(from, _t);
    if (_anchors) _anchors->process();
}

// Fires what lies after from and up to and including to. Consecutive frames share a boundary, so
// an event on it fires once.
void SimulatedHeadset::fire_events(double from, double to) {
    if (to <= from) return;
    auto fire = [this](const XRSimScript::Event& e) {
        const std::string& name = e.name;
        if (_anchors) {
            if (name == "anchors_lost") _anchors->set_tracking(false);
            if (name == "anchors_found") _anchors->set_tracking(true);
            if (name == "anchor_at_head") _anchors->put_all_at(_raw_head.origin);
            if (name == "anchors_dropped") _anchors->drop_all();
            if (name == "anchor_move") _anchors->shift_all(e.value);
        }
        if (name == "begun")
            session_begun.emit();
        else if (name == "visible")
            session_visible.emit();
        else if (name == "focussed")
            session_focussed.emit();
        else if (name == "stopping")
            session_stopping.emit();
        else if (name == "loss_pending")
            session_loss_pending.emit();
        else if (name == "recentered") {
            // Recentring comes first, so handlers of the signal run after the request.
            request_recentre();
            pose_recentered.emit();
        }
    };
    auto key = [this](const XRSimScript::KeyEvent& e) {
        switch (e.action) {
            case XRSimKeyAction::TAP:
                // A key already held stays held: no second press, and no release next frame.
                if (!is_key_down(e.key)) {
                    _set_key(e.key, true);
                    _tap_release.push_back(e.key);
                }
                break;
            case XRSimKeyAction::DOWN:
                _set_key(e.key, true);
                break;
            case XRSimKeyAction::UP:
                _set_key(e.key, false);
                break;
        }
    };
    // Within one pass all events go before all key actions, whatever their times, each kind in
    // list order. It reads from by reference, so the clamp below takes effect here too.
    auto in_window = [&](double offset) {
        for (const auto& e : _script.events())
            if (offset + e.t > from && offset + e.t <= to) fire(e);
        for (const auto& e : _script.key_events())
            if (offset + e.t > from && offset + e.t <= to) key(e);
    };
    const double d = _script.duration();
    if (!_script.loops() || d <= 0.0) {
        in_window(0.0);
        return;
    }
    // A long stall over a very short looping script would replay thousands of passes: keep the
    // last few, which is all a listener could tell apart.
    constexpr double MAX_PASSES = 64.0;
    // With a 0.1 s script and a span from 0 to 10, 100 passes exceed the limit and from becomes
    // 3.6.
    if ((to - from) / d > MAX_PASSES) from = to - MAX_PASSES * d;
    // Starts in the pass that contains from. For d = 10 and a span of 9.5 to 10.5, pass 0 fires an
    // event at 9.8 and pass 1 one at 0.2. The lower bound of 0 handles the first frame's slightly
    // negative from.
    for (double cycle = std::max(0.0, std::floor(from / d)); cycle * d <= to; cycle += 1.0)
        in_window(cycle * d);
}

// Rebuilds the state from _t alone and carries nothing over from the last frame, which is what
// lets seek() jump either way. Index 0 is the left hand.
void SimulatedHeadset::sample() {
    XRSimFrame f = _script.sample(_t);
    _head_tracked = true;
    _raw_head = f.head;
    for (int s = 0; s < 2; ++s) {
        const XRSimHand& h = f.hands[s];
        bool hands = h.track == XRSimTrack::HANDS || h.track == XRSimTrack::BOTH;
        bool controller = h.track == XRSimTrack::CONTROLLER || h.track == XRSimTrack::BOTH;
        XRControllerState& c = _raw_controllers[s];
        c = XRControllerState{};
        // A profile set by the script wins; otherwise only a hand with a controller gets the
        // default one.
        c.profile = h.profile_set ? h.profile : (controller ? CONTROLLER_PROFILE : "");
        // A bare hand driven through an action profile still has a controller pose.
        c.tracked = controller || (hands && !c.profile.empty());
        c.pose = h.pose;
        c.grip_pose = h.pose;
        c.trigger = h.trigger;
        c.grip = h.grip;
        c.thumbstick = h.stick;
        // A tracked hand's pinch also counts as a click, while trigger itself keeps the scripted
        // value and may be 0.
        c.trigger_click = h.trigger >= TRIGGER_CLICK_AT || (hands && h.pinch >= TRIGGER_CLICK_AT);
        c.grip_click = h.grip >= TRIGGER_CLICK_AT;
        c.ax_button = h.ax;
        c.by_button = h.by;
        c.menu_button = h.menu;
        // A pressed button always reports touch too, even if the script sets only the press.
        c.ax_touch = h.ax_touch || h.ax;
        c.by_touch = h.by_touch || h.by;
        c.primary_touch = h.stick_touch;
        c.trigger_touch = h.trigger > 0.0f;
        c.thumbstick_click = h.stick_click;
        c.pinch = hands ? h.pinch : 0.0f;
        XRHandJoints& j = _hands[s];
        // Cleared first, so a hand that is no longer tracked does not keep its old joints.
        j = XRHandJoints{};
        j.tracked = hands;
        if (hands) lay_out_hand(j, h, s == 0);
    }
    _has_body_tracker = _script.body();
    _body = XRBodyJoints{};
    // Without a body tracker the joints stay at their cleared defaults. State that every script
    // needs must be set above this return.
    if (!_has_body_tracker) return;
    // Script rotations are in the head's convention (identity faces -z); the tracker reports
    // them in its reference convention, a half turn about y on the joint's reference orientation.
    const Basis half_turn = Basis::from_axis_angle(Vec3(0, 1, 0), PI);
    for (int j = 0; j < BODY_JOINT_COUNT; ++j) {
        const XRSimBodyJoint& b = f.body[j];
        XRBodyJoint& out = _body.joints[j];
        out.position_valid = b.position;
        out.orientation_valid = b.orientation;
        out.pose = Transform(b.pose.basis * half_turn * body_reference_basis(static_cast<BodyJoint>(j)),
                             b.pose.origin);
        // One joint with a valid position is enough to count the body as tracked; orientation
        // alone is not.
        _body.tracked = _body.tracked || b.position;
    }
    _body.flags = 0;
}

}  // namespace vq
