/*
 * Turns named expressions, blinking, gaze and mouth input into blend shape weights and eye bone
 * rotations. The constructor resolves the model's expressions to indices into a shared list of
 * mesh shapes, and those indices stay valid because neither list changes afterwards. Each update
 * first advances the blink and the gaze, then writes the automatic weights over the named ones,
 * and last sums everything per shape. A separate function picks whom to look at; its result suits
 * the look target.
 */
#include "avatar/avatar_face.h"

#include <algorithm>
#include <cmath>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/skeleton_3d.h"

namespace vq {

namespace {

constexpr float LOOK_FOLLOW_PER_S = 12.0f;
constexpr float BLINK_RETRY_S = 0.5f;
// Emotions close or narrow the eyes by themselves in most 0.x models, which say nothing of it.
constexpr const char* V0_BLINK_BLOCKERS[] = {"happy", "angry", "sad", "relaxed", "surprised"};
constexpr float LOOK_SPEAKER_M = 6.0f;
constexpr float LOOK_VIEWER_M = 3.0f;
constexpr float LOOK_FRONT_COS = 0.34f;  // about 70 degrees either side of the face

// Maps the size of an angle linearly and holds it at the range's end: with input_max 90 and
// output_scale 10, -45 gives 5. The sign is lost, so callers put it back. The floor on input_max
// prevents a division by zero.
float range_map(const VrmLookAt::Range& r, float degrees) {
    float in = std::max(r.input_max, 1e-3f);
    return std::clamp(std::abs(degrees), 0.0f, in) / in * r.output_scale;
}

// Orthonormalizing first removes scale, which a quaternion cannot hold.
Quat rotation_of(const Basis& b) {
    return b.orthonormalized().get_quat();
}

}  // namespace

AvatarFace::AvatarFace(const VrmModel& model, Node3D& instance, Skeleton3D& skeleton, unsigned seed)
    : _sk(skeleton), _look(model.look_at), _rng(seed) {
    // Stays null for a model without VRMC_vrm expressions; blink blocking then comes from the
    // fixed name list instead of the model's own overrideBlink.
    const Json* v1 = nullptr;
    if (auto it = model.extensions.find("VRMC_vrm"); it != model.extensions.end() && it->is_object())
        if (auto e = it->find("expressions"); e != it->end() && e->is_object()) v1 = &*e;
    for (const VrmExpression& e : model.expressions) {
        Expression x;
        x.name = e.name;
        for (const auto& bind : e.binds) {
            auto* mesh = dynamic_cast<MeshInstance*>(instance.find_child(bind.node));
            // Binds without a mesh or with a shape index out of range are dropped here, so
            // update() can write every target unchecked.
            if (!mesh || !mesh->mesh() || bind.blend_shape < 0 ||
                bind.blend_shape >= mesh->mesh()->blend_shape_count())
                continue;
            // Expressions that move the same shape of the same mesh share one target, which lets
            // their weights add up instead of overwriting each other.
            auto it = std::find_if(_targets.begin(), _targets.end(), [&](const Target& t) {
                return t.mesh == mesh && t.shape == bind.blend_shape;
            });
            if (it == _targets.end()) it = _targets.insert(_targets.end(), {mesh, bind.blend_shape, 0.0f});
            x.targets.push_back(int(it - _targets.begin()));
            x.bind_weights.push_back(bind.weight);
        }
        if (v1) {
            for (const char* set : {"preset", "custom"})
                if (auto s = v1->find(set); s != v1->end() && s->is_object())
                    if (auto d = s->find(e.name); d != s->end() && d->is_object())
                        if (auto o = d->find("overrideBlink"); o != d->end() && o->is_string())
                            x.blocks_blink = *o != "none";
        } else {
            for (const char* b : V0_BLINK_BLOCKERS) x.blocks_blink |= e.name == b;
        }
        // An expression left without targets is not kept, so looking it up gives -1 just as if the
        // model lacked it. The lookups below must follow this loop because they store positions in
        // the finished list.
        if (!x.targets.empty()) _expressions.push_back(std::move(x));
    }
    _blink_expr = _expression("blink");
    const char* looks[4] = {"lookUp", "lookDown", "lookLeft", "lookRight"};
    for (int i = 0; i < 4; ++i) _look_expr[i] = _expression(looks[i]);
    _has_visemes = true;
    for (size_t i = 0; i < VISEMES.size(); ++i) {
        _viseme_expr[i] = _expression(VISEMES[i]);
        _has_visemes &= _viseme_expr[i] >= 0;
    }
    _head = _sk.find_bone("Head");
    _eye_l = _sk.find_bone("LeftEye");
    _eye_r = _sk.find_bone("RightEye");
    // The first blink may come after 0.5 s, sooner than the usual minimum, and the seed decides
    // its timing.
    _until_blink = std::uniform_real_distribution<float>(0.5f, BLINK_MAX_S)(_rng);
}

int AvatarFace::_expression(const std::string& name) const {
    for (size_t i = 0; i < _expressions.size(); ++i)
        if (_expressions[i].name == name) return int(i);
    return -1;
}

void AvatarFace::set_expression(const std::string& name, float weight) {
    if (int i = _expression(name); i >= 0) _expressions[size_t(i)].weight = std::clamp(weight, 0.0f, 1.0f);
}

void AvatarFace::update(float delta) {
    // A NaN or negative step counts as no time, and a long stall advances the face by at most a
    // quarter of a second.
    if (!std::isfinite(delta) || delta < 0.0f) delta = 0.0f;
    delta = std::min(delta, 0.25f);
    _update_blink(delta);
    _update_look(delta);

    // Overwrites whatever set_expression() gave "blink"; the mouth shapes below are likewise
    // rewritten each frame when the model has "aa".
    if (_blink_expr >= 0) _expressions[size_t(_blink_expr)].weight = _blink;
    if (_viseme_expr[0] >= 0) {
        for (size_t i = 0; i < VISEMES.size(); ++i)
            if (_viseme_expr[i] >= 0)
                _expressions[size_t(_viseme_expr[i])].weight = _visemes && _has_visemes
                                                                   ? std::clamp((*_visemes)[i], 0.0f, 1.0f)
                                                               : i == 0 ? _mouth_open
                                                                        : 0.0f;
    }
    // Weights start from zero each frame and are capped only after summing: two expressions adding
    // 0.7 and 0.6 to one shape give 1.3, written as 1.
    for (Target& t : _targets) t.weight = 0.0f;
    for (const Expression& e : _expressions)
        if (e.weight > 0.0f)
            for (size_t k = 0; k < e.targets.size(); ++k)
                _targets[size_t(e.targets[k])].weight += e.weight * e.bind_weights[k];
    for (const Target& t : _targets) t.mesh->set_blend_shape_weight(t.shape, std::min(t.weight, 1.0f));
}

void AvatarFace::_update_blink(float delta) {
    bool blocked = false;
    for (const Expression& e : _expressions) blocked |= e.blocks_blink && e.weight > 0.5f;
    // A negative _blink_t means that no blink is running and _until_blink is counting down.
    if (_blink_t < 0.0f) {
        _blink = 0.0f;
        _until_blink -= delta;
        if (_until_blink > 0.0f) return;
        // A blink that falls due while blocked is put off briefly instead of being skipped for a
        // whole interval.
        if (blocked) {
            _until_blink = BLINK_RETRY_S;
            return;
        }
        _blink_t = 0.0f;
    } else {
        _blink_t += delta;
    }
    // Closing takes a little less than opening.
    const float u = _blink_t / BLINK_S;
    // Of the 0.16 s, closing takes 0.064 s and opening 0.096 s. At 0.08 s, u is 0.5 and the weight
    // is 1 - 0.1 / 0.6, about 0.83.
    _blink = u < 0.4f ? u / 0.4f : std::max(0.0f, 1.0f - (u - 0.4f) / 0.6f);
    // Blocking in mid-blink opens the eyes at once, but the timer runs on so that the next blink
    // is still scheduled.
    if (blocked) _blink = 0.0f;
    if (u >= 1.0f) {
        _blink_t = -1.0f;
        _blink = 0.0f;
        _until_blink = std::uniform_real_distribution<float>(BLINK_MIN_S, BLINK_MAX_S)(_rng);
    }
}

void AvatarFace::_update_look(float delta) {
    float yaw = 0.0f, pitch = 0.0f;
    if (_look_at_on && _look_target && _head >= 0) {
        const Transform w = _sk.global_transform();
        const Transform head = w * _sk.bone_global_pose(_head);
        const Vec3 eye = head.xform(_look.offset_from_head);
        // The head's turn from its rest, so that the model's own rest facing (+z) is straight ahead.
        const Quat turn =
            rotation_of(head.basis) * glm::inverse(rotation_of(_sk.bone_global_rest(_head).basis));
        // Undoing the head's turn expresses the direction in the model's rest axes, where +z is
        // ahead, +x is the avatar's left and +y is up.
        const Vec3 d = glm::inverse(turn) * (*_look_target - eye);
        // A target on the eye point has no direction, and a non-finite one would stay in the
        // smoothed angles for good; both mean straight ahead.
        if (glm::dot(d, d) > 1e-8f && std::isfinite(d.x + d.y + d.z)) {
            yaw = rad_to_deg(std::atan2(d.x, d.z));
            pitch = rad_to_deg(std::atan2(d.y, std::hypot(d.x, d.z)));
            // A target behind the face brings the eyes back to the middle instead of holding them
            // at one side.
            if (std::abs(yaw) > 90.0f) yaw = pitch = 0.0f;
        }
    }
    // The exponential makes the easing independent of frame rate: a 1/60 s step covers about 18%
    // of the remaining angle, and two half steps cover the same.
    const float k = 1.0f - std::exp(-LOOK_FOLLOW_PER_S * delta);
    _yaw += (yaw - _yaw) * k;
    _pitch += (pitch - _pitch) * k;

    if (_look.type == "expression") {
        _yaw_out = std::min(range_map(_look.horizontal_outer, _yaw), 1.0f) * (_yaw < 0 ? -1.0f : 1.0f);
        _pitch_out =
            std::min(range_map(_pitch >= 0 ? _look.vertical_up : _look.vertical_down, _pitch), 1.0f) *
            (_pitch < 0 ? -1.0f : 1.0f);
        // Order matches _look_expr: up, down, left, right. At most one of each opposing pair is
        // above zero.
        const float w[4] = {std::max(_pitch_out, 0.0f), std::max(-_pitch_out, 0.0f), std::max(_yaw_out, 0.0f),
                            std::max(-_yaw_out, 0.0f)};
        for (int i = 0; i < 4; ++i)
            if (_look_expr[i] >= 0) _expressions[size_t(_look_expr[i])].weight = w[i];
        return;
    }
    _pitch_out = range_map(_pitch >= 0 ? _look.vertical_up : _look.vertical_down, _pitch) *
                 (_pitch < 0 ? -1.0f : 1.0f);
    // Toward the avatar's left is outward for the left eye and inward for the right.
    const bool left_turn = _yaw >= 0.0f;
    for (int eye : {_eye_l, _eye_r}) {
        if (eye < 0) continue;
        // True for the left eye looking left and for the right eye looking right; the other two
        // cases turn toward the nose and use the inner range.
        const bool outer = (eye == _eye_l) == left_turn;
        const float out = range_map(outer ? _look.horizontal_outer : _look.horizontal_inner, _yaw) *
                          (left_turn ? 1.0f : -1.0f);
        if (eye == _eye_l) _yaw_out = out;
        // Positive rotation about +x tips +z downward, hence the minus sign for an upward pitch.
        const Quat q = glm::angleAxis(deg_to_rad(out), Vec3(0, 1, 0)) *
                       glm::angleAxis(deg_to_rad(-_pitch_out), Vec3(1, 0, 0));
        const Quat rest_g = rotation_of(_sk.bone_global_rest(eye).basis);
        const Quat rest_l = rotation_of(_sk.bone_rest(eye).basis);
        // The turn q is given in the model's axes; conjugating by the global rest moves it into
        // the bone's own axes before the local rest is applied. Without a turn this is exactly the
        // rest pose.
        _sk.set_bone_pose_rotation(eye, glm::normalize(rest_l * glm::inverse(rest_g) * q * rest_g));
    }
}

std::optional<Vec3> pick_look_target(const Transform& head_world, std::span<const LookCandidate> people) {
    const Vec3 eye = head_world.origin;
    // Forward is -z of the given transform, unlike the +z rest facing used for the eyes above.
    const Vec3 forward = -head_world.basis.z();
    const LookCandidate* best = nullptr;
    float best_d = 0.0f;
    for (const LookCandidate& p : people) {
        const Vec3 to = p.position - eye;
        const float d = glm::length(to);
        // Written as a negated comparison so that a NaN distance is skipped as well as a near-zero
        // one, before the division by d.
        if (!(d > 0.05f) || glm::dot(to / d, glm::normalize(forward)) < LOOK_FRONT_COS) continue;
        if (p.speaking && d <= LOOK_SPEAKER_M) {
            // Any speaker replaces a viewer whatever the distance: one speaking at 5 m wins over a
            // silent viewer at 1 m. Between speakers the nearer wins.
            if (!best || !best->speaking || d < best_d) best = &p, best_d = d;
        } else if (p.viewer && d <= LOOK_VIEWER_M && (!best || !best->speaking)) {
            best = &p, best_d = d;
        }
    }
    return best ? std::optional<Vec3>(best->position) : std::nullopt;
}

}  // namespace vq
