/*
 * Simulates hair and cloth as points held at a fixed length from their joints, and turns their
 * directions into bone rotations. The constructor filters the VRM data and orders the joints
 * parents first. An update picks between resting, restarting and a number of fixed steps, then
 * writes the rotations to the skeleton. Within a step the colliders are placed first, then each
 * joint hands its new transform to its children through _world. The skeleton is held by reference
 * and must outlive this object.
 */
#include "avatar/spring_bones.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/scene/skeleton_3d.h"

namespace vq {

namespace {

// Bounds the time added per frame; at 60 Hz this is still about 15 steps, which update() cuts to
// MAX_STEPS_PER_FRAME.
constexpr float MAX_FRAME_S = 0.25f;

// The shortest rotation taking unit vector `a` onto unit vector `b`.
Quat from_to(const Vec3& a, const Vec3& b) {
    float d = glm::dot(a, b);
    // For opposite vectors the quaternion below would shrink to zero, so a half turn about some
    // axis perpendicular to a is used; Y replaces X when a lies along X.
    if (d < -0.999999f) {
        Vec3 axis = glm::cross(Vec3(1, 0, 0), a);
        if (glm::dot(axis, axis) < 1e-6f) axis = glm::cross(Vec3(0, 1, 0), a);
        return glm::angleAxis(PI, glm::normalize(axis));
    }
    Vec3 c = glm::cross(a, b);
    // Normalising (1 + cos, cross) halves the angle: X onto Y gives (1, 0, 0, 1), a quarter turn
    // about Z.
    return glm::normalize(Quat(1.0f + d, c.x, c.y, c.z));
}

bool finite(const Vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
    float len2 = glm::dot(v, v);
    return len2 > 1e-14f ? v / std::sqrt(len2) : fallback;
}

Vec3 closest_on_segment(const Vec3& p, const Vec3& a, const Vec3& b) {
    Vec3 ab = b - a;
    float len2 = glm::dot(ab, ab);
    float t = len2 > 1e-12f ? std::clamp(glm::dot(p - a, ab) / len2, 0.0f, 1.0f) : 0.0f;
    return a + ab * t;
}

}  // namespace

SpringBones::SpringBones(const VrmSpringBones& data, Skeleton3D& skeleton) : _sk(skeleton) {
    // No collider is dropped here, so the indices in collider_groups still fit; those with an
    // invalid bone are left out per spring below.
    for (const auto& c : data.colliders)
        _colliders.push_back({c.bone, c.offset, c.capsule ? c.tail : c.offset, c.radius, c.capsule});
    std::map<int, int> joint_of_bone;
    struct Pending {
        const VrmSpringJoint* j;
        int spring;
    };
    std::vector<Pending> pending;
    for (const auto& s : data.springs) {
        Spring spring;
        spring.center = s.center < _sk.bone_count() ? s.center : -1;
        for (int g : s.collider_groups)
            if (g >= 0 && size_t(g) < data.collider_groups.size())
                for (int c : data.collider_groups[size_t(g)])
                    if (c >= 0 && size_t(c) < _colliders.size() && _colliders[size_t(c)].bone >= 0 &&
                        _colliders[size_t(c)].bone < _sk.bone_count() &&
                        std::find(spring.colliders.begin(), spring.colliders.end(), c) ==
                            spring.colliders.end())
                        spring.colliders.push_back(c);
        // A joint without a tail length has no direction to normalise. The stored index is that of
        // the spring pushed just after this loop.
        for (const auto& j : s.joints)
            if (j.bone >= 0 && j.bone < _sk.bone_count() && glm::length(j.tail) > 1e-6f)
                pending.push_back({&j, int(_springs.size())});
        _springs.push_back(std::move(spring));
    }
    // Bones come parents first, so in bone order every joint's parent joint is already placed.
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.j->bone < b.j->bone; });
    for (const Pending& p : pending) {
        // One joint per bone, even when several springs list it, since two would overwrite each
        // other's rotation.
        if (joint_of_bone.count(p.j->bone)) continue;
        auto parent = joint_of_bone.find(_sk.bone_parent(p.j->bone));
        Joint j{};
        j.bone = p.j->bone;
        j.parent_joint = parent == joint_of_bone.end() ? -1 : parent->second;
        j.tail_local = p.j->tail;
        j.axis_local = glm::normalize(p.j->tail);
        j.hit_radius = p.j->hit_radius;
        j.stiffness = p.j->stiffness;
        j.gravity_power = p.j->gravity_power;
        j.gravity_dir = p.j->gravity_dir;
        j.drag = p.j->drag;
        j.spring = p.spring;
        j.rotation = _sk.bone_rest(j.bone).basis.get_quat();
        joint_of_bone[j.bone] = int(_joints.size());
        _joints.push_back(j);
    }
    _world.resize(_joints.size());
}

float SpringBones::rate_for_distance(float metres) {
    // Written as a negation so that NaN also gives 0. At 6 m the rate is 60 Hz, at 10 m 20 Hz, at
    // 21 m 0.
    if (!(metres <= 20.0f)) return 0.0f;
    return metres <= 6.0f ? STEP_HZ : STEP_HZ / 3.0f;
}

void SpringBones::set_rate_hz(float hz) {
    _rate_hz = std::isfinite(hz) ? std::clamp(hz, 0.0f, STEP_HZ) : 0.0f;
    // The tails are stale after a rest, so motion restarts from the current pose.
    if (_rate_hz > 0.0f && _resting) {
        _resting = false;
        _fresh = true;
    }
}

void SpringBones::update(float delta) {
    if (_joints.empty()) return;
    if (_rate_hz <= 0.0f) {
        // The rest rotations are fetched once on entering rest but written at every update, as
        // solvers may have changed the bones.
        if (!_resting)
            for (Joint& j : _joints) j.rotation = _sk.bone_rest(j.bone).basis.get_quat();
        _resting = true;
        for (const Joint& j : _joints) _sk.set_bone_pose_rotation(j.bone, j.rotation);
        return;
    }
    const Transform& w = _sk.global_transform();
    const float scale = glm::length(w.basis.x());
    // The negated comparison makes a NaN distance count as a jump. The limit grows with the
    // avatar's scale.
    if (!_fresh && !(glm::length(w.origin - _last_origin) <= JUMP_M * std::max(scale, 1e-3f))) _fresh = true;
    _last_origin = w.origin;

    const float step = 1.0f / _rate_hz;
    int steps = 0;
    if (_fresh) {
        _step(step, true);
        _fresh = false;
        _accum = 0.0f;
    } else {
        // Unused time carries over: at 60 Hz, a first frame of 11 ms takes no step, and a second
        // brings 22 ms, takes one and leaves about 5 ms.
        _accum += std::isfinite(delta) ? std::clamp(delta, 0.0f, MAX_FRAME_S) : 0.0f;
        steps = int(_accum / step);
        if (steps > MAX_STEPS_PER_FRAME) {
            // A long frame: the time beyond a few steps is dropped rather than caught up on.
            steps = MAX_STEPS_PER_FRAME;
            _accum = 0.0f;
        } else {
            _accum -= float(steps) * step;
        }
        for (int i = 0; i < steps; ++i) _step(step, false);
    }
    // Checked before the rotations are written; one bad joint restarts them all, because children
    // build on their parents.
    for (const Joint& j : _joints)
        if (!finite(j.tail) || !finite(j.prev_tail)) {
            _step(step, true);
            break;
        }
    // Solvers may have reset the joints since the last step; the last swing stays on until the next.
    for (const Joint& j : _joints) _sk.set_bone_pose_rotation(j.bone, j.rotation);
}

void SpringBones::_step(float dt, bool restart) {
    ++_steps;
    const Transform& w = _sk.global_transform();
    const float scale = glm::length(w.basis.x());
    const std::vector<Transform>& g = _sk.global_poses();
    auto bone_world = [&](int bone) { return bone >= 0 ? w * g[size_t(bone)] : w; };

    for (Collider& c : _colliders) {
        if (c.bone < 0 || c.bone >= int(g.size())) continue;
        Transform bw = bone_world(c.bone);
        c.a = bw.xform(c.offset);
        c.b = bw.xform(c.tail);
        c.r = c.radius * glm::length(bw.basis.x());
    }

    for (size_t k = 0; k < _joints.size(); ++k) {
        Joint& j = _joints[k];
        const Spring& spring = _springs[size_t(j.spring)];
        const Transform parent =
            j.parent_joint >= 0 ? _world[size_t(j.parent_joint)] : bone_world(_sk.bone_parent(j.bone));
        const Transform& rest_local = _sk.bone_rest(j.bone);
        // Rest rotation with the current pose's position, so the swing is measured from rest while
        // the bone still follows moves of its origin.
        const Transform rest_world = parent * Transform(rest_local.basis, _sk.bone_pose(j.bone).origin);
        const Vec3 origin = rest_world.origin;
        const Vec3 rest_span = rest_world.basis.xform(j.tail_local);
        const float length = glm::length(rest_span);
        const Vec3 rest_dir = unit_or(rest_span, Vec3(0, -1, 0));

        // Tails of a centred spring are stored in the centre bone's frame, so movement of that
        // bone alone adds no swing.
        const bool centred = spring.center >= 0 && spring.center < int(g.size());
        const Transform center = centred ? bone_world(spring.center) : Transform();
        Vec3 next;
        if (restart) {
            next = origin + rest_span;
            // Equal current and previous tails mean no velocity.
            j.prev_tail = j.tail = centred ? center.affine_inverse().xform(next) : next;
        } else {
            const Vec3 tail = centred ? center.xform(j.tail) : j.tail;
            const Vec3 prev = centred ? center.xform(j.prev_tail) : j.prev_tail;
            // Verlet step: velocity is the difference of the last two tails. With a drag of 0.4,
            // 60% of it carries on, then the pull toward rest and gravity are added.
            next = tail + (tail - prev) * (1.0f - j.drag) + rest_dir * (j.stiffness * dt * scale) +
                   j.gravity_dir * (j.gravity_power * dt * scale);
            next = origin + unit_or(next - origin, rest_dir) * length;
            const float hit = j.hit_radius * scale;
            for (int ci : spring.colliders) {
                const Collider& c = _colliders[size_t(ci)];
                const Vec3 on = c.capsule ? closest_on_segment(next, c.a, c.b) : c.a;
                const float reach = c.r + hit;
                const Vec3 d = next - on;
                // With a radius of 0.10 and a hit radius of 0.02, a tail 0.09 away is pushed out
                // to 0.12, then put back at the segment's length before the next collider is
                // tested.
                if (glm::dot(d, d) < reach * reach) {
                    next = on + unit_or(d, rest_dir) * reach;
                    next = origin + unit_or(next - origin, rest_dir) * length;
                }
            }
            if (centred) {
                const Transform inv = center.affine_inverse();
                j.prev_tail = j.tail;
                j.tail = inv.xform(next);
            } else {
                j.prev_tail = j.tail;
                j.tail = next;
            }
        }
        const Quat turn = from_to(rest_dir, unit_or(next - origin, rest_dir));
        const Quat parent_q = parent.basis.get_quat();
        // The turn is in world space, so it is carried into the parent's frame before being
        // applied to the rest rotation; no turn gives exactly rest.
        j.rotation = glm::normalize(glm::inverse(parent_q) * turn * parent_q * rest_local.basis.get_quat());
        // Children later in this loop read this instead of the skeleton, whose poses do not yet
        // hold the new swing.
        _world[k] = Transform(Basis(turn) * rest_world.basis, origin);
    }
}

}  // namespace vq
