/*
 * Drives one avatar model from tracked poses: setup adopts the model, measures its rest pose and
 * builds the target nodes and IK modifiers, apply_pose moves the targets, and solve bends the
 * skeleton towards them. Setup has to succeed first; after that each new pose goes through
 * apply_pose and then solve. Measurements are kept at the model's own size and multiplied by
 * _fit_factor where they are used. The model faces +z at rest while tracked poses look along -z,
 * so half turns about y join the two. Tracked hips and feet take precedence, then the seated pose,
 * then the foot placement.
 */
#include "avatar/avatar_rig.h"

#include <algorithm>
#include <cmath>

#include "avatar/avatar_face.h"
#include "avatar/rig_finger_modifier.h"
#include "avatar/spring_bones.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/ik/ik_spine.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/skeleton_3d.h"

namespace vq {

// Used on both sides of a rotation (M * R * M), it gives the same rotation seen in the x = 0
// plane. The two reflections cancel, so the result is still a proper rotation, and the left hand
// can be derived from the right.
const Basis AvatarRig::MIRROR_X{Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1)};
const Basis AvatarRig::HAND_VARIANT{Vec3(0, 1, 0), Vec3(0, 0, -1), Vec3(-1, 0, 0)};
const Basis AvatarRig::IPOSE_VARIANT{Vec3(0, 0, -1), Vec3(0, -1, 0), Vec3(-1, 0, 0)};
const Basis AvatarRig::GAZE_FLIP{Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, -1)};

namespace {

const char* const LOG_CLASS = "AvatarRig";
constexpr float SEAT_ANCHOR_SLACK_M = 0.15f;
constexpr float SEAT_ANCHOR_FOLLOW = 0.08f;
// 30 degrees: the seat's facing stays put while the head looks around within this angle.
constexpr float SEAT_TURN_SLACK = PI / 6.0f;
// The share of the remaining angle turned in one call, not per second, so the speed of the turn
// depends on how often poses are applied.
constexpr float SEAT_TURN_FOLLOW = 0.12f;
// Shortest horizontal part of a unit direction that still counts as a heading. At 0.05 the
// direction is within about 3 degrees of vertical, where the heading would jump about with small
// movements.
constexpr float FLAT_MIN = 0.05f;
constexpr const char* MOUTH_CLIPS[] = {"aa", "A", "a"};
constexpr const char* MOUTH_SHAPES[] = {"Fcl_MTH_A", "MTH_A", "A", "aa", "mouth_a", "vrc.v_aa"};

// Turns a +z facing into a -z facing and back; it is its own inverse, so the same turn serves both
// ways.
Basis half_turn_y() {
    return Basis::from_axis_angle(Vec3(0, 1, 0), PI);
}

Vec3 flat(const Vec3& v) {
    return Vec3(v.x, 0.0f, v.z);
}

// The rotation whose +z is the horizontal direction `z`, up +y.
Basis facing_basis(const Vec3& z) {
    // Needs a horizontal unit `z`, or the result is not a rotation. For z = (0, 0, -1) the x axis
    // is (-1, 0, 0), so local +x points to the avatar's left.
    Vec3 x = glm::normalize(glm::cross(Vec3(0, 1, 0), z));
    return Basis(x, Vec3(0, 1, 0), z);
}

float yaw_deg(const Basis& b) {
    return rad_to_deg(b.get_euler().y);
}

}  // namespace

AvatarRig::AvatarRig(std::string name) : Node3D(std::move(name)) {
    set_ipose_variant(IPOSE_VARIANT);
}

AvatarRig::~AvatarRig() = default;

// The 24 axis-aligned rotations: six choices for x, four perpendicular ones for y, and z from the
// cross product, which keeps out the mirrored bases. Each can be passed to set_hand_variant or
// set_ipose_variant.
std::vector<Basis> AvatarRig::hand_variants() {
    const Vec3 axes[6] = {Vec3(1, 0, 0),  Vec3(-1, 0, 0), Vec3(0, 1, 0),
                          Vec3(0, -1, 0), Vec3(0, 0, 1),  Vec3(0, 0, -1)};
    std::vector<Basis> out;
    out.reserve(24);
    for (const Vec3& x : axes)
        for (const Vec3& y : axes)
            if (std::abs(glm::dot(x, y)) <= 0.5f) out.emplace_back(x, y, glm::cross(x, y));
    return out;
}

// Combines the variant with the hands' rest orientation, so setup must have filled _hand_base_l
// and _hand_base_r before the result means anything. The finger modifiers get the inverse of the
// same correction, and the two must change together or the fingers would be turned against the
// palm.
void AvatarRig::set_hand_variant(const Basis& v_right) {
    _fix_hand_r = v_right * _hand_base_r;
    _fix_hand_l = (MIRROR_X * v_right * MIRROR_X) * _hand_base_l;
    if (_fingers_l) _fingers_l->palm_fix_inv = glm::inverse(_fix_hand_l.get_quat());
    if (_fingers_r) _fingers_r->palm_fix_inv = glm::inverse(_fix_hand_r.get_quat());
}

// Needs nothing from the model, so the constructor can call it. A later change shows on the next
// apply_pose, and only on a hand that has not been tracked yet.
void AvatarRig::set_ipose_variant(const Basis& v_right) {
    _ipose_basis_r = v_right;
    _ipose_basis_l = MIRROR_X * v_right * MIRROR_X;
}

// The rig owns the node as its child; the pointers kept in members and handed to the IK modifiers
// only borrow it.
Node3D* AvatarRig::_make_target(const char* name, const Vec3& position) {
    Node3D* t = make_child<Node3D>(name);
    t->set_position(position);
    return t;
}

int AvatarRig::_bone(const char* name) const {
    return _skeleton ? _skeleton->find_bone(name) : -1;
}

// Springs and face need the skeleton that the other overload finds, so they are built only after
// it succeeds. The face also gets a number hashed from the rig's name, which is therefore the same
// for rigs of the same name.
Error AvatarRig::setup(const VrmModel& model) {
    Error e = setup(model.instantiate(), model.expressions);
    if (e == Error::OK && !model.springs.empty() && _skeleton)
        _springs = std::make_unique<SpringBones>(model.springs, *_skeleton);
    if (e == Error::OK && _skeleton)
        _face = std::make_unique<AvatarFace>(model, *_model, *_skeleton,
                                             unsigned(std::hash<std::string>()(name())));
    return e;
}

void AvatarRig::set_spring_rate_hz(float hz) {
    if (_springs) _springs->set_rate_hz(hz);
}

// Takes ownership of the model. Call it once per rig, because nothing here removes an earlier
// model, its targets or its modifiers. Without a skeleton the model is deleted again and _model
// reset, so a non-null _model afterwards means that the skeleton and _placement exist too.
Error AvatarRig::setup(std::unique_ptr<Node3D> model, std::span<const VrmExpression> expressions) {
    if (!model) {
        log_error(LOG_CLASS, "setup expects a scene or a node");
        return Error::INVALID_DATA;
    }
    _model = add_child(std::move(model));
    _skeleton = _model->find_child_of_type<Skeleton3D>(VrmModel::SKELETON_NAME);
    if (!_skeleton) _skeleton = _model->find_child_of_type<Skeleton3D>();
    if (!_skeleton) {
        log_error(LOG_CLASS, "the model has no skeleton");
        delete_child(_model);
        _model = nullptr;
        return Error::INVALID_DATA;
    }
    // The renderer does no culling, so the avatar's meshes need no widened bounds.
    _fade.build_fade_overrides(*_model);

    head_target = _make_target("HeadTarget", Vec3(0, 1.6f, 0));
    hip_target = _make_target("HipTarget", Vec3(0, 1.0f, 0));
    hand_l_target = _make_target("HandLTarget", Vec3(-0.3f, 1.0f, 0));
    hand_r_target = _make_target("HandRTarget", Vec3(0.3f, 1.0f, 0));

    // The correction from a tracked orientation to the bone's: a tracked basis multiplied by it
    // gives the bone's global basis. With an identity tracked basis the bone has its rest
    // orientation turned to face -z. A missing bone gives the identity.
    auto bone_fix = [&](const char* name) {
        int b = _bone(name);
        return b < 0 ? Basis() : half_turn_y() * _skeleton->bone_global_rest(b).basis.orthonormalized();
    };
    _fix_head = bone_fix("Head");
    _fix_foot_l = bone_fix("LeftFoot");
    _fix_foot_r = bone_fix("RightFoot");
    _hand_base_l = bone_fix("LeftHand");
    _hand_base_r = bone_fix("RightHand");

    _spine = _skeleton->make_child<IkSpine>("Spine");
    _spine->chain_curve_direction = Vec3(0, 15, 15);
    _spine->head_target = head_target;
    _spine->hip_target = hip_target;
    _arm_limb_l = _skeleton->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    _arm_limb_r = _skeleton->make_child<IkLimb>("ArmR", IkLimb::Preset::RIGHT_ARM);
    _arm_limb_l->target = hand_l_target;
    _arm_limb_r->target = hand_r_target;
    _fingers_l = _skeleton->make_child<RigFingerModifier>("LeftFingers", "Left");
    _fingers_r = _skeleton->make_child<RigFingerModifier>("RightFingers", "Right");
    // Has to follow the hand bases and the creation of both finger modifiers, since it reads the
    // former and writes to the latter.
    set_hand_variant(HAND_VARIANT);

    foot_l_target = _make_target("FootLTarget", Vec3(-0.1f, 0, 0));
    foot_r_target = _make_target("FootRTarget", Vec3(0.1f, 0, 0));
    knee_l_target = _make_target("KneeLTarget", Vec3(-0.1f, 0.5f, -0.1f));
    knee_r_target = _make_target("KneeRTarget", Vec3(0.1f, 0.5f, -0.1f));
    knee_l_target->hide();
    knee_r_target->hide();
    struct Leg {
        const char* name;
        IkLimb::Preset preset;
        Node3D *foot, *knee;
    };
    for (const Leg& l : {Leg{"LegL", IkLimb::Preset::LEFT_LEG, foot_l_target, knee_l_target},
                         Leg{"LegR", IkLimb::Preset::RIGHT_LEG, foot_r_target, knee_r_target}}) {
        auto* leg = _skeleton->make_child<IkLimb>(l.name, l.preset);
        leg->target = l.foot;
        leg->pole_target = l.knee;
        leg->upper_twist_offset = 0.0f;
        leg->lower_twist_offset = PI;
        leg->roll_offset = 0.0f;
        leg->upper_limb_twist = 0.25f;
        leg->lower_limb_twist = 0.25f;
        leg->twist_inflection_point_offset = 0.0f;
        leg->twist_overflow = deg_to_rad(45.0f);
        leg->target_rotation_influence = 0.5f;
        leg->pole_offset = Basis::from_euler(Vec3(0, 0, PI)).get_quat();
        leg->target_position_influence = Vec3(0.0f);
    }

    _placement = make_child<IkFootPlacement>("Placement");
    _placement->skeleton = _skeleton;
    gaze_target = _make_target("GazeTarget", Vec3(0, 1.6f, 0));
    // The placement follows the gaze target and not head_target, whose basis includes the head
    // bone's rest correction and whose origin is the bone instead of the eye.
    _placement->head_target = gaze_target;
    _placement->hip_target = hip_target;
    _placement->foot_l_target = foot_l_target;
    _placement->foot_r_target = foot_r_target;
    _placement->hip_placement = true;
    _placement->step_pace = 0.05f;
    _placement->min_step_threshold = 0.011f;
    _placement->max_step_threshold = 0.075f;
    _placement->ray_cast_allowance = 0.4f;
    _placement->load_default_gaits();
    IkGait& g = _placement->gait(IkFootPlacement::FORWARD);
    g.speed_scalar_min = 0.65f;
    g.speed_scalar_max = 0.35f;
    g.lift_vertical = 0.008f, g.lift_vertical_scalar = 0.06f, g.lift_horizontal_scalar = 0.35f;
    g.lift_angle = PI / 5.0f;
    g.apex_vertical = 0.005f, g.apex_vertical_scalar = 0.05f, g.apex_angle = PI / 12.0f;
    g.drop_vertical = 0.0f, g.drop_vertical_scalar = 0.02f, g.drop_horizontal_scalar = 0.12f;
    g.tiptoe_distance_scalar = PI / 4.0f, g.tiptoe_speed_scalar = PI / 16.0f, g.tiptoe_max_angle = PI / 5.0f;

    // Finds the eye point that a tracked head stands for. The model's look offset is preferred,
    // then the mean of the eye bones present, then a point above the head bone by 6% of its
    // height: a bone at 1.5 m puts the eye at 1.59 m. The offset is kept in the head bone's frame
    // so that it turns with the head.
    if (int head = _bone("Head"); head >= 0) {
        const Transform& h = _skeleton->bone_global_rest(head);
        const Basis hb = h.basis.orthonormalized();
        _head_rest_y = h.origin.y;
        Vec3 eye;
        auto* look = _model->find_child(VrmModel::LOOK_OFFSET_NAME);
        if (look && glm::length(look->position()) > 0.001f) {
            _eye_off_bone = look->position();
            eye = h.origin + hb.xform(_eye_off_bone);
        } else {
            Vec3 sum(0.0f);
            int n = 0;
            for (const char* e : {"LeftEye", "RightEye"})
                if (int b = _bone(e); b >= 0) sum += _skeleton->bone_global_rest(b).origin, ++n;
            eye = n ? sum / float(n) : h.origin + Vec3(0, _head_rest_y * 0.06f, 0);
            _eye_off_bone = hb.xform_inv(eye - h.origin);
        }
        _eye_rest_y = eye.y;
        // The eye's distance ahead of the head bone, forward being +z in the rest pose; an eye
        // behind the bone counts as 0.
        _eye_fwd_rest = std::max((eye - h.origin).z, 0.0f);
        // The ratio compares the hips-to-eye span with the eye height less 5 cm: a span of 0.66 m
        // and an eye at 1.55 m give 0.66 / 1.5 = 0.44. The test against 0.06 keeps the divisor
        // positive.
        if (int hips = _bone("Hips"); hips >= 0 && _eye_rest_y > 0.06f) {
            float span = glm::length(eye - _skeleton->bone_global_rest(hips).origin);
            _placement->crouch_ratio = std::clamp(span / (_eye_rest_y - 0.05f), 0.25f, 0.6f);
            _placement->hunch_ratio = 1.0f;
        }
        struct Arm {
            const char *upper, *lower, *hand;
            Vec3 *off, *base;
            float* length;
        };
        for (const Arm& a :
             {Arm{"LeftUpperArm", "LeftLowerArm", "LeftHand", &_ipose_off_l, &_ipose_base_l, &_ipose_arm_l},
              Arm{"RightUpperArm", "RightLowerArm", "RightHand", &_ipose_off_r, &_ipose_base_r,
                  &_ipose_arm_r}}) {
            int u = _bone(a.upper), l = _bone(a.lower), w = _bone(a.hand);
            // An arm with a bone missing keeps the offsets and length it had.
            if (u < 0 || l < 0 || w < 0) continue;
            Vec3 s = _skeleton->bone_global_rest(u).origin, e = _skeleton->bone_global_rest(l).origin,
                 wr = _skeleton->bone_global_rest(w).origin;
            float arm = glm::length(s - e) + glm::length(e - wr);
            // Where the wrist is, seen from the eye, when the arm hangs straight down. With the
            // left shoulder at (0.15, 1.35, 0), an arm of 0.5 m and the eye at (0, 1.55, 0.05),
            // the difference (0.15, -0.7, -0.05) becomes (-0.15, -0.7, 0.05) after the half turn.
            // The base copy stays at the original arm length for set_arm_length.
            Vec3 off = half_turn_y().xform(s + Vec3(0, -arm, 0) - eye);
            *a.off = *a.base = off;
            *a.length = arm;
        }
    }

    hand_l_target->set_transform(
        Transform(_ipose_basis_l * _fix_hand_l, head_target->position() + _ipose_off_l));
    hand_r_target->set_transform(
        Transform(_ipose_basis_r * _fix_hand_r, head_target->position() + _ipose_off_r));

    _crouch_standing = _placement->crouch_ratio;
    _hunch_standing = _placement->hunch_ratio;
    _resolve_mouth(expressions);
    return Error::OK;
}

// Collects the blend shapes that open the mouth. The first clip in MOUTH_CLIPS with a usable bind
// wins; binds with an unknown mesh, an index out of range or almost no weight are passed over. If
// no clip yields any, each mesh contributes the first MOUTH_SHAPES name it has, at full weight.
void AvatarRig::_resolve_mouth(std::span<const VrmExpression> expressions) {
    _mouth_targets.clear();
    auto mesh_named = [&](const std::string& name) -> MeshInstance* {
        return name.empty() ? nullptr : dynamic_cast<MeshInstance*>(_model->find_child(name));
    };
    for (const char* clip : MOUTH_CLIPS) {
        auto it = std::find_if(expressions.begin(), expressions.end(),
                               [&](const VrmExpression& e) { return e.name == clip; });
        if (it == expressions.end()) continue;
        for (const auto& bind : it->binds) {
            MeshInstance* mesh = mesh_named(bind.node);
            if (!mesh || !mesh->mesh() || bind.blend_shape < 0 ||
                bind.blend_shape >= mesh->mesh()->blend_shape_count())
                continue;
            if (bind.weight > 0.001f) _mouth_targets.push_back({mesh, bind.blend_shape, bind.weight});
        }
        if (!_mouth_targets.empty()) return;
    }
    _model->visit([&](Node3D& n) {
        auto* mesh = dynamic_cast<MeshInstance*>(&n);
        if (!mesh || !mesh->mesh()) return true;
        for (const char* shape : MOUTH_SHAPES)
            if (int i = mesh->mesh()->find_blend_shape(shape); i >= 0) {
                _mouth_targets.push_back({mesh, i, 1.0f});
                break;
            }
        return true;
    });
}

// The horizontal unit direction the head looks in, or -z when it looks almost straight up or down.
Vec3 AvatarRig::facing_flat(const Transform& head) {
    Vec3 f = flat(-head.basis.z());
    float len = glm::length(f);
    return len <= FLAT_MIN ? Vec3(0, 0, -1) : f / len;
}

// Sets targets only; the bones move in solve. The head transform is the eye point, looking along
// its -z. Hips and feet absent from `body` are left to the seated pose or the placement, and the
// hands have their own fallback.
void AvatarRig::apply_pose(const Transform& head, const std::optional<Transform>& hand_l,
                           const std::optional<Transform>& hand_r, std::span<const Vec3> fingers_l,
                           std::span<const Vec3> fingers_r, const PoseBody& body) {
    if (!_skeleton) return;
    _fingers_l->joints.assign(fingers_l.begin(), fingers_l.end());
    _fingers_r->joints.assign(fingers_r.begin(), fingers_r.end());

    const Basis hb = head.basis * _fix_head;
    // Steps back from the eye to the head bone. With an identity rest basis, fit 1 and an offset
    // of (0, 0.08, 0.05), a level eye at (0, 1.6, 0) puts the bone at (0, 1.52, 0.05), below and
    // behind it.
    head_target->set_transform(Transform(hb, head.origin - hb.xform(_eye_off_bone * _fit_factor)));
    const Vec3 facing = facing_flat(head);
    gaze_target->set_transform(Transform((head.basis * GAZE_FLIP).scaled(Vec3(_fit_factor)),
                                         head.origin - facing * (_eye_fwd_rest * _fit_factor)));

    const Transform* hips = body.xform("hips");
    const Transform* foot_l = body.xform("foot_l");
    const Transform* foot_r = body.xform("foot_r");
    // Tracked hips override the seat, so the feet then follow their trackers or the placement even
    // while _seated is set.
    const bool seated = _seated && !hips;
    _placement->hip_placement = !hips && !seated;
    _placement->foot_l_placement = !foot_l && !seated;
    _placement->foot_r_placement = !foot_r && !seated;
    // Must run before the tracked feet are written below, because it sets both foot targets and a
    // tracked foot has to win.
    if (seated) _update_seated_pose(head);
    if (hips) hip_target->set_transform(Transform(hips->basis * half_turn_y(), hips->origin));

    const int mode = hips ? 1 : 0;
    if (mode != _hip_dbg_state) {
        // Changes of mode are logged, but starting out in solver mode is not. The line waits for
        // solve, when the bones have their new pose.
        if (!(_hip_dbg_state == -1 && mode == 0)) _hip_dbg_pending = true;
        _hip_dbg_state = mode;
    }

    if (foot_l) foot_l_target->set_transform(Transform(foot_l->basis * _fix_foot_l, foot_l->origin));
    if (foot_r) foot_r_target->set_transform(Transform(foot_r->basis * _fix_foot_r, foot_r->origin));

    if (hand_l) {
        _hand_seen_l = true;
        hand_l_target->set_transform(Transform(hand_l->basis * _fix_hand_l, hand_l->origin));
    }
    if (hand_r) {
        _hand_seen_r = true;
        hand_r_target->set_transform(Transform(hand_r->basis * _fix_hand_r, hand_r->origin));
    }
    // A hand never tracked hangs at the avatar's side and turns with the head's heading only, not
    // its tilt. Once a hand has been seen, losing it leaves its target at the last tracked place.
    if ((!hand_l && !_hand_seen_l) || (!hand_r && !_hand_seen_r)) {
        const Basis y = Basis::looking_at(facing);
        if (!hand_l && !_hand_seen_l)
            hand_l_target->set_transform(Transform(y * _ipose_basis_l * _fix_hand_l,
                                                   head.origin + y.xform(_ipose_off_l * _fit_factor)));
        if (!hand_r && !_hand_seen_r)
            hand_r_target->set_transform(Transform(y * _ipose_basis_r * _fix_hand_r,
                                                   head.origin + y.xform(_ipose_off_r * _fit_factor)));
    }
}

// The order matters: the placement may move the hip target, the knee poles are placed from it, and
// the modifiers then read all the targets. Springs and face come after the limbs have been posed,
// and the log line reads the finished bones.
void AvatarRig::solve(float delta) {
    if (!_skeleton) return;
    _placement->update(delta);
    _place_knee_poles();
    apply_skeleton_modifiers(*_skeleton);
    if (_springs) _springs->update(delta);
    if (_face) _face->update(delta);
    if (_hip_dbg_pending) _log_hip_mode();
}

// The knee poles keep their set-up place relative to the hips: 0.5 m below them and 0.1 m ahead,
// turned with the hips' facing, so knees bend forward whichever way the avatar faces.
void AvatarRig::_place_knee_poles() {
    const Transform hips = hip_target->transform();
    Vec3 z = flat(hips.basis.z());
    // Hips tipped so that their z axis is vertical have no heading, and normalizing a zero vector
    // would spread NaNs into the poles.
    z = glm::length(z) < 1e-4f ? Vec3(0, 0, -1) : glm::normalize(z);
    const Basis yaw = facing_basis(z);
    const Vec3 below = Vec3(0.1f, -0.5f, 0.1f) * _fit_factor;
    // Local +x is the avatar's left, so the left knee takes the positive offset.
    knee_l_target->set_position(hips.origin + yaw.xform(Vec3(below.x, below.y, below.z)));
    knee_r_target->set_position(hips.origin + yaw.xform(Vec3(-below.x, below.y, below.z)));
}

void AvatarRig::_log_hip_mode() {
    _hip_dbg_pending = false;
    int hips = _bone("Hips"), head = _bone("Head");
    log_info(strf("[varquel] hipdbg %s %s: rest=%.0f target=%.0f bone=%.0f head_bone=%.0f fit=%.2f",
                  name().c_str(), _hip_dbg_state == 1 ? "FBT" : "solver",
                  yaw_deg(_skeleton->bone_global_rest(hips).basis), yaw_deg(hip_target->basis()),
                  yaw_deg(_skeleton->bone_global_pose(hips).basis),
                  yaw_deg(_skeleton->bone_global_pose(head).basis), _fit_factor));
}

// Scales the model so that its eyes reach the given height: 1.8 m for a model with eyes at 1.5 m
// gives 1.2. Heights of 1 cm or less are ignored. Targets are not moved here; the next apply_pose
// uses the new factor.
void AvatarRig::fit_height(float eye_y) {
    if (_eye_rest_y <= 0.01f || eye_y <= 0.01f || !_model) return;
    _fit_factor = std::clamp(eye_y / _eye_rest_y, 0.05f, 20.0f);
    _model->set_scale(Vec3(_fit_factor));
    _placement->remeasure();
}

// Ratios of zero or less are ignored. While seated the value is only stored, and set_seated(false)
// puts it into effect.
void AvatarRig::set_crouch_ratio(float ratio) {
    if (!_placement || ratio <= 0.0f) return;
    _crouch_standing = std::clamp(ratio, 0.25f, 0.6f);
    _hunch_standing = 1.0f;
    if (!_seated) {
        _placement->crouch_ratio = _crouch_standing;
        _placement->hunch_ratio = _hunch_standing;
    }
}

// Lengthens or shortens both arms by moving the lower arm and hand bones along their rest offsets.
// It scales the rests saved on first use, not the current ones, so repeated calls do not compound:
// 2.0 followed by 1.5 ends at 1.5. Rest orientations stay, so the hand corrections remain valid.
void AvatarRig::set_arm_length(float mult) {
    mult = std::clamp(mult, 0.25f, 3.0f);
    if (!_skeleton || std::abs(mult - _arm_length_mult) < 1e-5f) return;
    struct Side {
        const char *lower, *hand;
        IkLimb* limb;
        Vec3 *off, base;
        float arm;
    };
    for (const Side& s :
         {Side{"LeftLowerArm", "LeftHand", _arm_limb_l, &_ipose_off_l, _ipose_base_l, _ipose_arm_l},
          Side{"RightLowerArm", "RightHand", _arm_limb_r, &_ipose_off_r, _ipose_base_r, _ipose_arm_r}}) {
        bool changed = false;
        for (const char* name : {s.lower, s.hand}) {
            int b = _bone(name);
            if (b < 0) continue;
            auto it = std::find_if(_arm_rests.begin(), _arm_rests.end(),
                                   [&](const ArmRest& r) { return r.bone == b; });
            if (it == _arm_rests.end())
                it = _arm_rests.insert(_arm_rests.end(), {b, _skeleton->bone_rest(b)});
            Transform rest(it->rest.basis, it->rest.origin * mult);
            _skeleton->set_bone_rest(b, rest);
            // The pose position is set along with the rest, so that the current pose takes the new
            // length as well.
            _skeleton->set_bone_pose_position(b, rest.origin);
            changed = true;
        }
        if (changed && s.limb) s.limb->refresh_bones();
        *s.off = s.base + Vec3(0, -s.arm * (mult - 1.0f), 0);
    }
    _arm_length_mult = mult;
}

// Forgetting the anchor makes the next seated pose take the seat's facing from the head at that
// moment instead of an earlier sitting. Standing up hands hips and feet back to the placement with
// the standing ratios.
void AvatarRig::set_seated(bool seated) {
    if (!_placement || seated == _seated) return;
    _seated = seated;
    _seat_anchor_set = false;
    _placement->hip_placement = _placement->foot_l_placement = _placement->foot_r_placement = !seated;
    if (!seated) {
        _placement->crouch_ratio = _crouch_standing;
        _placement->hunch_ratio = _hunch_standing;
    }
}

// Builds hips and feet from the head alone: the hips go a torso's length below the eye, and the
// feet in front of them as far as the legs allow.
void AvatarRig::_update_seated_pose(const Transform& head) {
    Vec3 fwd = flat(-head.basis.z());
    // With the head looking straight up or down the seat's present facing is kept.
    fwd = glm::length(fwd) <= FLAT_MIN ? _seat_fwd : glm::normalize(fwd);
    const Vec3 p(head.origin.x, 0.0f, head.origin.z);
    if (!_seat_anchor_set) {
        _seat_anchor = p;
        _seat_fwd = fwd;
        _seat_anchor_set = true;
    } else {
        if (glm::length(p - _seat_anchor) > SEAT_ANCHOR_SLACK_M)
            _seat_anchor += (p - _seat_anchor) * SEAT_ANCHOR_FOLLOW;
        float angle = std::acos(std::clamp(glm::dot(_seat_fwd, fwd), -1.0f, 1.0f));
        // Beyond the slack the seat turns 12% of the way to the head's heading: at 40 degrees it
        // turns 4.8 and 35.2 remain, and it stops once within 30.
        if (angle > SEAT_TURN_SLACK) {
            // Spherical interpolation of two unit vectors.
            float s = std::sin(angle);
            // For opposite directions the sine is near zero and the division would blow up, so the
            // seat takes the head's heading at once.
            Vec3 turned = s > 1e-5f ? (std::sin((1.0f - SEAT_TURN_FOLLOW) * angle) * _seat_fwd +
                                       std::sin(SEAT_TURN_FOLLOW * angle) * fwd) /
                                          s
                                    : fwd;
            _seat_fwd = glm::normalize(flat(turned));
        }
    }
    const Basis y = facing_basis(_seat_fwd);
    const float fit = _fit_factor;
    const float torso = glm::length(_placement->hip_offset()) * fit;
    // Keeps the hips at least 5 cm above the floor when the head is low: with a torso of 0.6 m, a
    // head at 1.2 m puts them at 0.6 m, but one at 0.4 m drops only 0.35 m.
    const float drop = std::min(torso, std::max(head.origin.y - 0.05f, 0.0f));
    const Vec3 hip = head.origin - Vec3(0, drop, 0) - _seat_fwd * (0.05f + _eye_fwd_rest * fit);

    // The hips face halfway between the seat and the head's look, so a head turned to one side
    // twists the body partly with it.
    Vec3 m = flat(0.5f * (_seat_fwd + (-head.basis.z())));
    // The half-way direction vanishes when the head looks directly away from the seat's facing;
    // the hips then stay with the seat.
    Vec3 z = glm::length(m) <= FLAT_MIN ? _seat_fwd : glm::normalize(m);
    hip_target->set_transform(Transform(facing_basis(z), hip));

    const Vec3 right = glm::cross(_seat_fwd, Vec3(0, 1, 0));
    const Vec3 seat(hip.x, 0.0f, hip.z);
    struct Foot {
        IkFootPlacement::Side side;
        float sign;
        Node3D* target;
    };
    for (const Foot& f : {Foot{IkFootPlacement::LEFT, -1.0f, foot_l_target},
                          Foot{IkFootPlacement::RIGHT, 1.0f, foot_r_target}}) {
        const float leg = _placement->leg_length(f.side) * fit;
        const float w = std::max(0.06f, std::abs(_placement->leg_hip_offset(f.side).x) * fit);
        float ankle = _placement->floor_offset() * leg;
        // Using 97% of the leg keeps the knee from locking straight.
        const float reach = 0.97f * leg;
        const float vert = hip.y - ankle;
        float d = 0.0f;
        // With a leg of 0.8 m the reach is 0.776 m. Hips 0.87 m above the ankle are too high, so
        // the foot hangs straight below them at 0.776 m. At 0.42 m the leg could stretch 0.65 m
        // forward, but the foot is held to 42% of its length, 0.336 m.
        if (vert >= reach)
            ankle = hip.y - reach;
        else
            d = std::min(0.42f * leg, std::sqrt(reach * reach - vert * vert));
        const Basis q = y * Basis(_placement->foot_orientation_offset(f.side));
        f.target->set_transform(
            Transform(q, seat + _seat_fwd * d + right * (w * f.sign) + Vec3(0, ankle, 0)));
    }
    // Keeps the placement's record of the head current while the hips and feet are set here
    // instead of by it.
    _placement->set_previous_head_position(head.origin);
}

// The height of the model's top above its eyes, at the fitted size. The rest-pose top is measured
// once and cached: a top at 1.75 m, eyes at 1.55 m and a fit of 1.2 give 0.24 m. Without a usable
// top, 15 cm above the eyes is assumed.
float AvatarRig::head_clearance_m() {
    if (_top_rest_y <= 0.0f && _model) {
        float top = 0.0f;
        bool any = false;
        _model->visit([&](Node3D& n) {
            auto* mesh = dynamic_cast<MeshInstance*>(&n);
            if (!mesh || !mesh->mesh()) return true;
            Transform to_model = n.transform();
            // Stops below _model so that its fitted scale stays out of the cached height; the
            // factor is applied on return, and a later fit_height needs no new measurement.
            for (Node3D* up = n.parent(); up && up != _model; up = up->parent())
                to_model = up->transform() * to_model;
            Aabb box = mesh->aabb().transformed(to_model);
            if (!box.empty) top = any ? std::max(top, box.max.y) : box.max.y, any = true;
            return true;
        });
        _top_rest_y = top > 0.0f ? top : _eye_rest_y + 0.15f;
    }
    return std::max((_top_rest_y - _eye_rest_y) * _fit_factor, 0.0f);
}

void AvatarRig::hide_head() {
    // Tiny instead of zero, because a zero scale would make the bone's matrix impossible to
    // invert.
    if (int head = _bone("Head"); head >= 0) _skeleton->set_bone_pose_scale(head, Vec3(0.0001f));
}

void AvatarRig::set_mouth_open(float weight) {
    // The face writes it again with the other expressions on the next solve.
    if (_face) _face->set_mouth_open(weight);
    // The weight is a share of the clip's own full weight: 0.5 on a bind of 0.8 sets 0.4.
    for (const MouthTarget& m : _mouth_targets)
        m.mesh->set_blend_shape_weight(m.blend_shape, weight * m.full_weight);
}

}  // namespace vq
