/*
 * Bends the bones from hips to head so that the chain starts at the hip target and reaches for the
 * head target. The rest shape, turned onto the line between the targets, seeds FABRIK, whose
 * joints then serve as aiming directions. Each bone first gets a share of the twist between the
 * two ends by its place along the chain, then is aimed at the next joint. Poses are written from
 * the hips up, because each local transform needs its parent's new global one.
 */
#include "platform/ik/ik_spine.h"

#include <algorithm>
#include <cmath>

#include "platform/ik/ik_chain.h"

namespace vq {

void IkSpine::_resolve(const Skeleton3D& skeleton) {
    _resolved = true;
    _chain.clear();
    int hips = skeleton.find_bone(hip_bone), head = skeleton.find_bone(head_bone);
    if (hips < 0 || head < 0) return;
    for (int b = head; b >= 0; b = skeleton.bone_parent(b)) {
        _chain.push_back(b);
        if (b == hips) break;
    }
    // The walk ran past the root without meeting the hips, or hips and head are the same bone; an
    // empty chain makes each later run return early.
    if (_chain.back() != hips || _chain.size() < 2) {
        _chain.clear();
        return;
    }
    std::reverse(_chain.begin(), _chain.end());
    const size_t n = _chain.size();
    // Sized here so that a run only overwrites them; the first fraction stays 0.
    _lengths.assign(n - 1, 0.0f);
    _fraction.assign(n, 0.0f);
    _joints.assign(n, Vec3(0.0f));
    _global_rot.assign(n, Quat(1, 0, 0, 0));
}

void IkSpine::process_modification(Skeleton3D& skeleton) {
    if (!_resolved) _resolve(skeleton);
    if (_chain.empty() || !head_target || !hip_target) return;
    const size_t n = _chain.size();

    float total = 0.0f;
    for (size_t i = 0; i + 1 < n; ++i) {
        _lengths[i] = glm::length(skeleton.bone_pose(_chain[i + 1]).origin);
        total += _lengths[i];
        // Running length up to each joint, divided by the total below: segments of 0.1, 0.2 and
        // 0.1 give 0, 0.25, 0.75 and 1.
        _fraction[i + 1] = total;
    }
    if (total <= 0.0f) return;
    for (size_t i = 0; i < n; ++i) _fraction[i] /= total;

    const Transform hip_t = to_skeleton_space(skeleton, hip_target);
    const Transform head_t = to_skeleton_space(skeleton, head_target);
    const auto& rests = skeleton.global_rests();
    const Quat hip_facing = hip_t.basis.get_quat();
    const Quat head_rot = head_t.basis.get_quat();
    const Quat rest_head = rests[_chain.back()].basis.get_quat();
    // How far each end has turned from rest; the bones between take a share by their place.
    const Quat turn_hips = glm::normalize(hip_facing);
    const Quat turn_head = glm::normalize(head_rot * glm::inverse(rest_head));

    // Seed with the rest shape turned onto the hips-to-head line, bowed by the curve setting.
    const Vec3 root = hip_t.origin;
    Vec3 rest_root = rests[_chain.front()].origin;
    Vec3 rest_span = rests[_chain.back()].origin - rest_root;
    Quat onto = shortest_arc(turn_hips * rest_span, head_t.origin - root) * turn_hips;
    Vec3 bow(0.0f);
    if (glm::length(chain_curve_direction) > 1e-6f) {
        Vec3 axis = head_t.origin - root;
        float al = glm::length(axis);
        Vec3 c = hip_facing * glm::normalize(chain_curve_direction);
        // Only the part across the hips-to-head line can bow the chain; a direction along the line
        // gives no bow.
        if (al > 1e-6f) c -= axis / al * glm::dot(c, axis / al);
        if (glm::length(c) > 1e-6f) bow = glm::normalize(c) * (0.1f * total);
    }
    for (size_t i = 0; i < n; ++i) {
        Vec3 rest_off = rests[_chain[i]].origin - rest_root;
        // The sine is zero at both ends, so only the joints between are pushed, by a tenth of the
        // length at the middle. FABRIK starts from these positions, so the seed decides which way
        // a compressed chain bends.
        _joints[i] = root + onto * rest_off + bow * std::sin(PI * _fraction[i]);
    }
    _last_error = solve_fabrik(_joints, _lengths, root, head_t.origin, max_iterations, tolerance);

    // Bone orientations: the shared twist, then aimed at the next joint; the head takes its target.
    for (size_t i = 0; i < n; ++i) {
        Quat rest_i = rests[_chain[i]].basis.get_quat();
        Quat base = glm::normalize(glm::slerp(turn_hips, turn_head, _fraction[i]) * rest_i);
        if (i + 1 == n) {
            _global_rot[i] = head_rot;
        } else {
            // Aiming by the shortest arc changes the shared twist as little as possible.
            Vec3 child_dir = base * skeleton.bone_pose(_chain[i + 1]).origin;
            _global_rot[i] = glm::normalize(shortest_arc(child_dir, _joints[i + 1] - _joints[i]) * base);
        }
    }

    // Back to poses relative to the parents, hips first.
    int hips_parent = skeleton.bone_parent(_chain.front());
    Transform parent_global = hips_parent >= 0 ? skeleton.bone_global_pose(hips_parent) : Transform();
    for (size_t i = 0; i < n; ++i) {
        int b = _chain[i];
        Transform pose = skeleton.bone_pose(b);
        Vec3 scale = pose.basis.get_scale();
        // Beyond the hips, origins come from the bones' own offsets and not from the solved
        // joints, so segments keep their lengths even when the solver stops short.
        Transform global(Basis(_global_rot[i]), i == 0 ? root : parent_global.xform(pose.origin));
        Transform local = parent_global.affine_inverse() * global;
        // Drops scale inherited from above the hips, then restores the bone's own.
        pose.basis = local.basis.orthonormalized() * Basis::from_scale(scale);
        // Only the hips are moved; the other bones keep their local origins.
        if (i == 0) pose.origin = local.origin;
        skeleton.set_bone_pose(b, pose);
        parent_global = Transform(Basis(_global_rot[i]), global.origin);
    }
}

}  // namespace vq
