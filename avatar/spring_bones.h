// SpringBones: the swing of an avatar's hair and clothes. Each joint's segment trails behind the
// motion of its parent, springs back toward its rest direction, falls with gravity and is pushed out
// of the body's sphere and capsule colliders; the result is written as the joints' pose rotations
// after the rig's solvers ran. Time advances in fixed steps (a frame's time is clamped and split
// into at most a few of them), so any frame rate gives the same motion; a jump of the whole avatar
// (a teleport, a peer's first pose far away) or anything non-finite starts the joints over from the
// current pose instead of flinging them. `rate_hz` lowers the step rate for far avatars; 0 stops
// the motion and leaves the joints at rest. Main thread, beside the rig it moves.
#pragma once

#include <vector>

#include "platform/vrm/vrm_model.h"

namespace vq {

class Skeleton3D;

class SpringBones {
public:
    static constexpr float STEP_HZ = 60.0f;
    static constexpr int MAX_STEPS_PER_FRAME = 4;
    // Further than this between two frames (in model heights of 1.7 m) counts as a jump.
    static constexpr float JUMP_M = 1.0f;

    SpringBones(const VrmSpringBones& data, Skeleton3D& skeleton);

    // The step rate for an avatar `metres` from the viewer: full near, a third further off, none
    // beyond where a swing of hair can be seen.
    static float rate_for_distance(float metres);

    // After the pose of the frame is set: advances `delta` seconds and writes the joints' rotations.
    void update(float delta);
    // Forgets the motion: the next update starts from the pose as it then is.
    void reset() { _fresh = true; }
    void set_rate_hz(float hz);
    float rate_hz() const { return _rate_hz; }

    int joint_count() const { return int(_joints.size()); }
    // A joint's segment end as last simulated, in world space (the centre bone's for centred
    // springs); tests and tools.
    Vec3 tail_world(int joint) const { return _joints[size_t(joint)].tail; }
    int joint_bone(int joint) const { return _joints[size_t(joint)].bone; }
    int steps_taken() const { return _steps; }

private:
    struct Joint {
        int bone;
        int parent_joint;  // -1: the parent bone is not a joint, its pose comes from the skeleton
        Vec3 tail_local;   // in the bone's rest frame
        Vec3 axis_local;   // tail_local normalised
        float hit_radius, stiffness, gravity_power, drag;
        Vec3 gravity_dir;
        int spring;
        Vec3 tail{0.0f}, prev_tail{0.0f};  // world space (or the centre's, for centred springs)
        Quat rotation{1, 0, 0, 0};         // the pose rotation written last
    };
    struct Collider {
        int bone;
        Vec3 offset, tail;
        float radius;
        bool capsule;
        Vec3 a{0.0f}, b{0.0f};  // world ends this step
        float r = 0.0f;
    };
    struct Spring {
        std::vector<int> colliders;
        int center;
    };

    void _step(float dt, bool restart);

    Skeleton3D& _sk;
    std::vector<Joint> _joints;
    std::vector<Collider> _colliders;
    std::vector<Spring> _springs;
    std::vector<Transform> _world;  // per joint, this step
    float _rate_hz = STEP_HZ;
    float _accum = 0.0f;
    bool _fresh = true;
    bool _resting = false;
    Vec3 _last_origin{0.0f};
    int _steps = 0;
};

}  // namespace vq
