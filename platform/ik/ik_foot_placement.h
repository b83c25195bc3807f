// IkFootPlacement: walks an avatar's feet under its head and places its hips. Each frame it follows
// the head target (whose +z axis is the facing, +y up): the hips go below the head by the measured
// head-to-hips offset, lowered as the head drops (the legs take up to `crouch_ratio` of the standing
// height, then `hunch_ratio` of the rest goes to the spine instead of the hips); each foot stays
// planted until its home spot under the hip joint has moved away by more than the step threshold
// (between `max_step_threshold` standing still and `min_step_threshold` at walking speed), then it
// steps there along its gait's arc, one foot at a time. The ground comes from `ray_cast` (without
// one, the plane y = 0). It moves the hip and foot target nodes itself, each only while its switch is
// on; the limb and spine solvers then follow those targets. Measurements are in the model's own
// (unscaled) space; remeasure() after the model is scaled. Owned by the rig; main thread;
// allocation-free per frame.
#pragma once

#include <array>
#include <functional>

#include "platform/scene/skeleton_3d.h"

namespace vq {

// How a foot travels in one step. Heights are metres plus a scalar times the step length; angles
// are the foot's pitch in radians.
struct IkGait {
    float speed_scalar_min = 0.6f;  // step duration factor when slow
    float speed_scalar_max = 0.4f;  // step duration factor at walking speed
    float lift_vertical = 0.01f, lift_vertical_scalar = 0.05f, lift_horizontal_scalar = 0.3f;
    float lift_angle = 0.5f;  // heel up while lifting
    float apex_vertical = 0.005f, apex_vertical_scalar = 0.05f, apex_angle = 0.2f;
    float drop_vertical = 0.0f, drop_vertical_scalar = 0.02f, drop_horizontal_scalar = 0.1f;
    float tiptoe_distance_scalar = 0.8f, tiptoe_speed_scalar = 0.2f, tiptoe_max_angle = 0.6f;
};

class IkFootPlacement : public Node3D {
public:
    enum Side : uint8_t { LEFT = 0, RIGHT = 1 };
    enum GaitDirection : uint8_t { FORWARD = 0, BACKWARD = 1, SIDEWAYS = 2 };

    explicit IkFootPlacement(std::string name = "Placement") : Node3D(std::move(name)) {
        load_default_gaits();
    }

    Skeleton3D* skeleton = nullptr;
    Node3D* head_target = nullptr;
    Node3D* hip_target = nullptr;
    Node3D* foot_l_target = nullptr;
    Node3D* foot_r_target = nullptr;

    bool hip_placement = true;
    bool foot_l_placement = true;
    bool foot_r_placement = true;
    float step_pace = 0.05f;  // share of a step per 1/60 s, before the gait's duration factor
    float min_step_threshold = 0.011f;
    float max_step_threshold = 0.075f;
    float ray_cast_allowance = 0.4f;  // how far below the expected floor the ground is looked for
    float crouch_ratio = 0.4f;
    float hunch_ratio = 0.5f;
    float walking_speed = 1.0f;  // m/s at which the thresholds and durations reach their fast ends

    // Ray from `from` to `to` in world space; true with the hit point when something is in between.
    std::function<bool(const Vec3& from, const Vec3& to, Vec3& hit)> ray_cast;

    void load_default_gaits();
    IkGait& gait(GaitDirection d) { return _gaits[d]; }

    // Re-reads the skeleton's rest measurements and the model's current scale.
    void remeasure();
    Vec3 hip_offset() const { return _hip_offset; }  // hips minus head, at rest
    float leg_length(Side s) const { return _leg_length[s]; }
    Vec3 leg_hip_offset(Side s) const { return _leg_hip_offset[s]; }  // hip joint minus hips
    float floor_offset() const { return _floor_offset; }              // ankle height / leg length
    // The foot bone's orientation when the body faces +z: a foot target's basis is the facing
    // rotation times this.
    Quat foot_orientation_offset(Side s = LEFT) const { return _foot_offset[s]; }

    void set_previous_head_position(const Vec3& p) {
        _prev_head = p;
        _has_prev_head = true;
    }
    bool is_stepping(Side s) const { return _feet[s].stepping; }
    Vec3 planted_position(Side s) const { return _feet[s].planted; }
    // Forgets the planted feet; the next update puts them at their home spots.
    void reset_feet() { _feet_init = false; }

    // Moves the targets for a frame of `delta` seconds.
    void update(float delta);

private:
    struct Foot {
        Vec3 planted{0.0f}, from{0.0f}, to{0.0f};
        Quat yaw{1, 0, 0, 0}, from_yaw{1, 0, 0, 0}, to_yaw{1, 0, 0, 0};
        bool stepping = false;
        float progress = 0.0f, length = 0.0f;
        GaitDirection gait = FORWARD;
    };
    float _ground_y(float x, float z, float above) const;
    void _start_step(Foot& f, const Vec3& home, const Quat& yaw, const Vec3& facing, const Vec3& velocity,
                     float duration);

    std::array<IkGait, 3> _gaits{};
    std::array<Foot, 2> _feet{};
    bool _feet_init = false, _measured = false;
    Vec3 _hip_offset{0, -0.6f, 0};
    std::array<float, 2> _leg_length{0.8f, 0.8f};
    std::array<Vec3, 2> _leg_hip_offset{Vec3(0.1f, 0, 0), Vec3(-0.1f, 0, 0)};
    std::array<Quat, 2> _foot_offset{Quat(1, 0, 0, 0), Quat(1, 0, 0, 0)};
    float _floor_offset = 0.1f, _head_height = 1.6f, _scale = 1.0f, _last_ground = 0.0f;
    Vec3 _prev_head{0.0f};
    bool _has_prev_head = false;
};

}  // namespace vq
