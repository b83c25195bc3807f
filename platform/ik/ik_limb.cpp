/*
 * Poses a limb in skeleton space and writes it back as local bone rotations. The target gives the
 * goal, the pole or the parent bone gives the bend side, and solve_two_bone() places the joints.
 * Rest directions are then turned onto the solved ones, the leaf's twist is measured and shared
 * between the bones, and the leaf is blended toward the target's orientation. The last twist is
 * kept between runs, so results depend on the previous frame as well as on the current targets.
 */
#include "platform/ik/ik_limb.h"

#include <cmath>

#include "platform/ik/ik_chain.h"

namespace vq {

namespace {

// Wraps into (-pi, pi]. fmod keeps the sign of its input, hence the correction for results at or
// below zero: -pi becomes pi, and 4 becomes -2.28.
float wrap_pi(float a) {
    a = std::fmod(a + PI, 2.0f * PI);
    if (a <= 0.0f) a += 2.0f * PI;
    return a - PI;
}

Vec3 normal_part(const Vec3& v, const Vec3& axis) {
    float l = glm::length(axis);
    if (l < 1e-8f) return v;
    Vec3 n = axis / l;
    return v - n * glm::dot(v, n);
}

Vec3 safe_normalize(const Vec3& v, const Vec3& fallback) {
    float l = glm::length(v);
    return l > 1e-6f ? v / l : fallback;
}

}  // namespace

IkLimb::IkLimb(std::string name, Preset preset) : SkeletonModifier(std::move(name)), _preset(preset) {
    set_preset(preset);
}

// Replaces the bone names and the bend side, so custom values must be set after this call; twist
// and influence settings are left alone.
void IkLimb::set_preset(Preset p) {
    _preset = p;
    const bool left = p == Preset::LEFT_ARM || p == Preset::LEFT_LEG;
    const std::string side = left ? "Left" : "Right";
    if (p == Preset::LEFT_ARM || p == Preset::RIGHT_ARM) {
        upper_bone = side + "UpperArm";
        lower_bone = side + "LowerArm";
        leaf_bone = side + "Hand";
        natural_bend = glm::normalize(Vec3(0, -0.3f, -1));  // elbows back and a little down
    } else {
        upper_bone = side + "UpperLeg";
        lower_bone = side + "LowerLeg";
        leaf_bone = side + "Foot";
        natural_bend = Vec3(0, 0, 1);  // knees forward
    }
    _resolved = false;
}

void IkLimb::_resolve(const Skeleton3D& skeleton) {
    // Marked even when the lookup fails, so missing bones are not searched for on each run. After
    // changing a bone name directly, call refresh_bones().
    _resolved = true;
    _has_last_twist = false;
    _upper = skeleton.find_bone(upper_bone);
    _lower = skeleton.find_bone(lower_bone);
    _leaf = skeleton.find_bone(leaf_bone);
    // The bones must be direct parent and child, because the lengths and the local rotations below
    // are taken from one bone to the next.
    if (skeleton.bone_parent(_leaf) != _lower || skeleton.bone_parent(_lower) != _upper)
        _upper = _lower = _leaf = -1;
}

void IkLimb::process_modification(Skeleton3D& skeleton) {
    if (!_resolved) _resolve(skeleton);
    if (!has_bones() || !target) return;

    const auto& rests = skeleton.global_rests();
    const int parent = skeleton.bone_parent(_upper);
    const Transform parent_global = parent >= 0 ? skeleton.bone_global_pose(parent) : Transform();
    const Quat parent_rot = parent_global.basis.get_quat();
    const Quat parent_rest = parent >= 0 ? rests[parent].basis.get_quat() : Quat(1, 0, 0, 0);

    Transform pose_u = skeleton.bone_pose(_upper), pose_l = skeleton.bone_pose(_lower),
              pose_f = skeleton.bone_pose(_leaf);
    const Vec3 root = parent_global.xform(pose_u.origin);
    const float upper_len = glm::length(pose_l.origin), lower_len = glm::length(pose_f.origin);
    if (upper_len < 1e-6f || lower_len < 1e-6f) return;

    const Transform goal = to_skeleton_space(skeleton, target);
    const Quat goal_rot = goal.basis.get_quat();
    const Quat rest_u = rests[_upper].basis.get_quat(), rest_l = rests[_lower].basis.get_quat(),
               rest_f = rests[_leaf].basis.get_quat();

    // The bend side: the pole, else the natural side as the parent bone carries it.
    const Vec3 natural = parent_rot * glm::inverse(parent_rest) * natural_bend;
    // The pole gives an unnormalised vector, so the influence added below weighs against the
    // pole's distance; the presets' natural side has length 1.
    Vec3 bend = pole_target ? to_skeleton_space(skeleton, pole_target).origin - root : natural;
    if (glm::length(target_position_influence) > 0.0f) {
        // The target's turn away from the leaf's rest orientation. At rest it is the identity and
        // the influence is added unturned.
        Quat turn = goal_rot * glm::inverse(rest_f);
        bend += turn * Vec3(1, 0, 0) * target_position_influence.x +
                turn * Vec3(0, 1, 0) * target_position_influence.y +
                turn * Vec3(0, 0, 1) * target_position_influence.z;
    }
    bend = pole_offset * bend;
    const Vec3 axis = goal.origin - root;
    if (roll_offset != 0.0f && glm::length(axis) > 1e-6f)
        bend = glm::angleAxis(roll_offset, glm::normalize(axis)) * bend;

    const TwoBoneSolution s = solve_two_bone(root, upper_len, lower_len, goal.origin, bend, natural);
    const Vec3 dir_u = s.mid - root, dir_l = s.end - s.mid;
    // The middle joint's offset from the root-to-end line shows the real bend side, and its
    // opposite is the fold. A straight limb has no such offset, so the requested bend decides,
    // then the natural side.
    Vec3 side_bend = normal_part(s.mid - root, s.end - root);
    if (glm::length(side_bend) < 1e-5f) side_bend = normal_part(bend, s.end - root);
    const Vec3 fold = -safe_normalize(side_bend, natural);

    const Vec3 rest_dir_u = rests[_lower].origin - rests[_upper].origin;
    const Vec3 rest_dir_l = rests[_leaf].origin - rests[_lower].origin;
    const Vec3 rest_fold = -natural_bend;
    // Built from the rest pose, so the bones' own axis conventions do not matter and any animated
    // rotation of the limb is replaced.
    Quat rot_u = glm::normalize(frame_to_frame(rest_dir_u, rest_fold, dir_u, fold) * rest_u);
    Quat rot_l = glm::normalize(frame_to_frame(rest_dir_l, rest_fold, dir_l, fold) * rest_l);

    // The leaf's twist, read from the inside of the bend about the lower bone.
    const Vec3 leaf_ref = goal_rot * (glm::inverse(rest_f) * Vec3(0, 0, 1));
    float twist = signed_angle_about(fold, leaf_ref, dir_l) - lower_twist_offset;
    const float centre = twist_inflection_point_offset;
    // Puts the twist within half a turn of the inflection point, the range the overflow test below
    // extends.
    twist = wrap_pi(twist - centre) + centre;
    if (_has_last_twist) {
        // Keeps the twist on its side while it is closer to the last one. With an overflow of 0.5
        // and a last twist of 3.1, a raw 3.2 wraps to -3.08 but is restored to 3.2; beyond 3.64 it
        // flips. At a share of 0.5 that flip turns the bone by half a turn.
        for (float alt : {twist - 2.0f * PI, twist + 2.0f * PI})
            if (std::abs(alt - _last_twist) < std::abs(twist - _last_twist) &&
                std::abs(alt - centre) <= PI + twist_overflow)
                twist = alt;
    }
    _last_twist = twist;
    _has_last_twist = true;

    const Vec3 axis_u = safe_normalize(dir_u, Vec3(0, -1, 0)), axis_l = safe_normalize(dir_l, Vec3(0, -1, 0));
    // Turning each bone about its own direction leaves the joints where the solver put them.
    rot_u = glm::normalize(glm::angleAxis(upper_twist_offset + upper_limb_twist * twist, axis_u) * rot_u);
    rot_l = glm::normalize(glm::angleAxis(lower_limb_twist * twist, axis_l) * rot_l);
    // Where the leaf would be if it kept its rest relation to the twisted lower bone; this is the
    // result at zero influence.
    const Quat carried = glm::normalize(rot_l * glm::inverse(rest_l) * rest_f);
    const Quat rot_f = glm::normalize(glm::slerp(carried, goal_rot, target_rotation_influence));

    auto set_rot = [&](int bone, Transform pose, const Quat& local) {
        // Origin and scale are kept, so the lengths read on the next run do not drift.
        pose.basis = Basis(local) * Basis::from_scale(pose.basis.get_scale());
        skeleton.set_bone_pose(bone, pose);
    };
    // Each global rotation is taken relative to the new rotation of its parent, so the upper
    // bone's twist does not carry down into the lower one.
    set_rot(_upper, pose_u, glm::normalize(glm::inverse(parent_rot) * rot_u));
    set_rot(_lower, pose_l, glm::normalize(glm::inverse(rot_u) * rot_l));
    set_rot(_leaf, pose_f, glm::normalize(glm::inverse(rot_l) * rot_f));
}

}  // namespace vq
