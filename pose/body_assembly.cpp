/*
 * Builds one PoseBody per call from two possible sources, the headset's body tracker and a SlimeVR
 * source, and fits it to the home floor. body_data fills the slots from the headset first, lets
 * the SlimeVR source override them one by one, logs changes through _diagnose, then widens the
 * feet and shifts everything vertically. The ground estimate and the last home height carry over
 * between calls, so the result depends on earlier frames. Mirroring is a separate step that keeps
 * no state.
 */
#include "pose/body_assembly.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/xr/xr_interface.h"
#include "pose/slimevr_source.h"

namespace vq {

namespace {

// The order is the slot order of PoseBody::xforms; body_fix and body_data address the feet
// directly as 2 and 3, so reordering breaks them.
constexpr BodyJoint XFORM_JOINTS[4] = {BodyJoint::HIPS, BodyJoint::CHEST, BodyJoint::LEFT_FOOT,
                                       BodyJoint::RIGHT_FOOT};
constexpr BodyJoint HINT_JOINTS[4] = {BodyJoint::LEFT_LOWER_ARM, BodyJoint::RIGHT_LOWER_ARM,
                                      BodyJoint::LEFT_LOWER_LEG, BodyJoint::RIGHT_LOWER_LEG};
// Mirror partners by index, in both key lists: hips, chest stay; left and right swap.
constexpr int XFORM_MIRROR[4] = {0, 1, 3, 2};
// Lower arms are slots 0 and 1, lower legs 2 and 3, so each pair swaps within itself.
constexpr int HINT_MIRROR[4] = {1, 0, 3, 2};

Basis about(const Vec3& axis, float deg) {
    return Basis::from_axis_angle(axis, deg_to_rad(deg));
}

std::string body_keys(const PoseBody& b) {
    std::string keys;
    for (size_t i = 0; i < b.xforms.size(); ++i)
        if (b.xforms[i]) keys += (keys.empty() ? "" : ",") + std::string(PoseBody::XFORM_KEYS[i]);
    for (size_t i = 0; i < b.hints.size(); ++i)
        if (b.hints[i]) keys += (keys.empty() ? "" : ",") + std::string(PoseBody::HINT_KEYS[i]);
    return keys;
}

std::string quat_text(const Basis& b) {
    Quat q = b.get_quat();
    return strf("(%.3f, %.3f, %.3f, %.3f)", q.x, q.y, q.z, q.w);
}

std::string vec_text(const Vec3& v) {
    return strf("(%.2f, %.2f, %.2f)", v.x, v.y, v.z);
}

// Spreads two points sideways about their midpoint by `factor`, heights unchanged.
void spread(Vec3& a, Vec3& b, float factor) {
    // With factor 1.5, points at x = -0.1 and 0.1 end at -0.15 and 0.15.
    Vec3 m = (a + b) * 0.5f;
    Vec3 da = a - m, db = b - m;
    da.y = db.y = 0.0f;
    a += da * (factor - 1.0f);
    b += db * (factor - 1.0f);
}

}  // namespace

BodyAssembly::BodyAssembly() = default;
BodyAssembly::~BodyAssembly() = default;

// Correction multiplied onto a joint's rotation from the right, so it acts in the joint's own
// axes: it cancels the tracker's reference basis, then adds a half turn about Y. The feet get
// extra yaw and roll with opposite signs left and right. The table is built once, on the first
// call, and an index out of range is clamped.
const Basis& BodyAssembly::body_fix(int i) {
    static const std::array<Basis, 4> fixes = [] {
        std::array<Basis, 4> f;
        const Basis half_turn = about(Vec3(0, 1, 0), 180.0f);
        for (int k = 0; k < 4; ++k)
            f[k] = XRInterface::body_reference_basis(XFORM_JOINTS[k]).inverse() * half_turn;
        f[2] = f[2] * about(Vec3(0, 1, 0), -BODY_FOOT_YAW_DEG) * about(Vec3(0, 0, 1), -BODY_FOOT_ROLL_DEG);
        f[3] = f[3] * about(Vec3(0, 1, 0), BODY_FOOT_YAW_DEG) * about(Vec3(0, 0, 1), BODY_FOOT_ROLL_DEG);
        return f;
    }();
    return fixes[std::clamp(i, 0, 3)];
}

void BodyAssembly::set_body_tracking(bool on) {
    _body_tracking = on;
    _keys_logged = false;
    reset_ground();
}

void BodyAssembly::set_slimevr(bool on) {
    _slimevr = on;
    _keys_logged = false;
    reset_ground();
}

// The source is stored only after start succeeds, so a failed start leaves none and a later call
// can try again. While one is running, another "on" call returns OK without applying new ports or
// address.
Error BodyAssembly::set_slimevr_active(bool on, int port, int hmd_port, const std::string& server_ip) {
    if (on && !_source) {
        auto source = std::make_unique<SlimeVRSource>();
        if (_slimevr_clock) source->set_clock(_slimevr_clock);
        if (Error e = source->start(port, hmd_port, server_ip); e != Error::OK) return e;
        log_info(strf("[varquel] slimevr: listening on UDP %d (head feed -> %s:%d)", source->port(),
                      server_ip.c_str(), hmd_port));
        _source = std::move(source);
    } else if (!on && _source) {
        _source->stop();
        _source.reset();
    }
    return Error::OK;
}

PoseBody BodyAssembly::body_data(double delta, const Transform& head, const Frame& frame) {
    PoseBody raw;
    const XRInterface* xr = frame.xr;
    if (_body_tracking && xr && xr->has_body_tracker() && xr->body_joints().tracked) {
        const XRBodyJoints& joints = xr->body_joints();
        const Transform& ref = xr->reference_frame();
        for (int i = 0; i < 4; ++i) {
            const XRBodyJoint& j = joints[XFORM_JOINTS[i]];
            // A transform slot needs both position and rotation; the hint points below need only a
            // position.
            if (!j.position_valid || !j.orientation_valid) continue;
            Transform t = ref * j.pose;
            raw.xforms[i] = Transform(t.basis * body_fix(i), t.origin);
        }
        for (int i = 0; i < 4; ++i) {
            const XRBodyJoint& j = joints[HINT_JOINTS[i]];
            if (j.position_valid) raw.hints[i] = ref.xform(j.pose.origin);
        }
    }
    if (_source) {
        PoseBody s = _source->sample(delta, head);
        // Slots the source leaves empty keep the headset's value.
        for (size_t i = 0; i < 4; ++i) {
            if (s.xforms[i]) raw.xforms[i] = s.xforms[i];
            if (s.hints[i]) raw.hints[i] = s.hints[i];
        }
    }
    // Runs before the empty check so that losing every joint is logged too.
    if (_body_tracking || _slimevr) _diagnose(raw, head, xr);
    if (raw.empty()) return raw;

    auto& foot_l = raw.xforms[2];
    auto& foot_r = raw.xforms[3];
    if (frame.foot_spacing != 1.0f && foot_l && foot_r) {
        spread(foot_l->origin, foot_r->origin, frame.foot_spacing);
        if (raw.hints[2] && raw.hints[3]) spread(*raw.hints[2], *raw.hints[3], frame.foot_spacing);
    }

    const float home_y = frame.home_y;
    // A jump in home height makes the old ground estimate stale; NaN means there is no earlier
    // height to compare with.
    if (!std::isnan(_last_home_y) && std::abs(home_y - _last_home_y) > HOME_MOVED_M) reset_ground();
    _last_home_y = home_y;
    float f = INF;
    if (foot_l) f = std::min(f, foot_l->origin.y);
    if (foot_r) f = std::min(f, foot_r->origin.y);
    if (f != INF) {
        // The lower foot sets the ground. A drop is taken at once, including the first reading
        // against INF; a rise is followed slowly and only while the foot is near, so lifting both
        // feet high does not drag the floor up.
        if (f < _ground)
            _ground = f;
        else if (f - _ground < BODY_GROUND_NEAR_M)
            _ground += std::min(f - _ground, BODY_GROUND_RELAX_M_S * static_cast<float>(delta));
    }
    // Home at 0 and ground at 0.1 give a shift of -0.1, if the limit allows it. Without the INF
    // check, a body that has had no foot yet would be pushed down by the full limit.
    const float shift = _ground == INF ? 0.0f : std::clamp(home_y - _ground, -MAX_SHIFT_M, MAX_SHIFT_M);
    if (shift != 0.0f) {
        for (auto& x : raw.xforms)
            if (x) x->origin.y += shift;
        for (auto& h : raw.hints)
            if (h) h->y += shift;
    }
    return raw;
}

PoseBody BodyAssembly::mirror_body(const PoseBody& body,
                                   const std::function<Transform(const Transform&)>& reflect) {
    // Hints are bare points, so each is wrapped in a translation for reflect and only the origin
    // is kept.
    PoseBody out;
    for (int i = 0; i < 4; ++i) {
        if (body.xforms[i]) out.xforms[XFORM_MIRROR[i]] = reflect(*body.xforms[i]);
        if (body.hints[i])
            out.hints[HINT_MIRROR[i]] = reflect(Transform::from_translation(*body.hints[i])).origin;
    }
    return out;
}

void BodyAssembly::_diagnose(const PoseBody& body, const Transform& head, const XRInterface* xr) {
    std::string keys = body_keys(body);
    const Transform* hips = body.xform("hips");
    // The flag forces a first log even when the key list is empty and equals the stored one.
    if (!_keys_logged || keys != _logged_keys) {
        _keys_logged = true;
        _logged_keys = keys;
        const bool tracker = xr && xr->has_body_tracker();
        log_info(strf("[varquel] body tx: tracker=%s data=%s flags=%d points=%s", tracker ? "true" : "false",
                      tracker && xr->body_joints().tracked ? "true" : "false",
                      tracker ? xr->body_joints().flags : -1, keys.c_str()));
        if (hips)
            log_info(strf("[varquel] body tx hips quat=%s head quat=%s", quat_text(hips->basis).c_str(),
                          quat_text(head.basis).c_str()));
    }
    if (!hips) return;
    Vec3 hf = -hips->basis.z(), fh = -head.basis.z();
    hf.y = fh.y = 0.0f;
    // A nearly vertical forward axis has no usable heading, so the last state stands.
    if (glm::length(hf) <= 0.1f || glm::length(fh) <= 0.1f) return;
    hf = glm::normalize(hf);
    fh = glm::normalize(fh);
    // Below -0.5 means the headings are more than 120 degrees apart; only a change of this state
    // is logged.
    const bool opposed = glm::dot(hf, fh) < -0.5f;
    if (opposed == _hip_opposed) return;
    _hip_opposed = opposed;
    log_info(strf("[varquel] body hips yaw %s head (hip=%s head=%s)", opposed ? "OPPOSES" : "realigned with",
                  vec_text(hf).c_str(), vec_text(fh).c_str()));
}

}  // namespace vq
