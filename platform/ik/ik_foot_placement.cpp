/*
 * Turns the motion of the head target into world transforms for the hip target and both foot
 * targets. A frame runs in a fixed order: facing and head velocity, the ground under the hips, the
 * hip height, a home spot for each foot, the choice of a foot to step, then the pose of the feet.
 * The ground found under the hips is stored first because it bounds the foot rays that follow.
 * Each foot carries its step between frames as start, goal and progress. The skeleton supplies
 * only rest measurements and the scale.
 */
#include "platform/ik/ik_foot_placement.h"

#include <algorithm>
#include <cmath>

namespace vq {

namespace {

Vec3 flat(const Vec3& v) {
    return Vec3(v.x, 0.0f, v.z);
}

// Eases from 0 to 1 with zero slope at both ends, so the thirds of a step join without a jump in
// forward speed; 0.25 gives 0.0625 * 2.5 = 0.156.
float smooth(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The facing rotation: +z along the flattened direction, +y up.
Quat facing_rotation(const Vec3& fwd) {
    // The input must be nonzero and not vertical, or one of the normalisations divides by zero. Up
    // cross forward gives +x, which keeps the basis right-handed for quat_cast.
    Vec3 z = glm::normalize(fwd);
    Vec3 x = glm::normalize(glm::cross(Vec3(0, 1, 0), z));
    return glm::normalize(glm::quat_cast(glm::mat3(x, Vec3(0, 1, 0), z)));
}

}  // namespace

// Overwrites anything changed through gait(). The three defaults share the same speed scalars, so
// the duration update() estimates from the forward gait fits each of them.
void IkFootPlacement::load_default_gaits() {
    _gaits[FORWARD] = IkGait{};
    IkGait back;
    back.lift_horizontal_scalar = 0.25f;
    back.lift_angle = 0.2f;
    back.tiptoe_max_angle = 0.3f;
    _gaits[BACKWARD] = back;
    IkGait side;
    side.lift_vertical_scalar = 0.08f;
    side.lift_angle = 0.1f;
    side.apex_angle = 0.05f;
    _gaits[SIDEWAYS] = side;
}

void IkFootPlacement::remeasure() {
    // Set before the skeleton check, so update() asks only once; without a skeleton the member
    // defaults stay in use until remeasure() is called again.
    _measured = true;
    if (!skeleton) return;
    _scale = skeleton->global_transform().basis.get_scale().y;
    if (_scale <= 1e-6f) _scale = 1.0f;
    const auto& rests = skeleton->global_rests();
    auto at = [&](const char* name, Vec3& out) {
        int b = skeleton->find_bone(name);
        if (b >= 0) out = rests[b].origin;
        return b >= 0;
    };
    Vec3 head(0.0f), hips(0.0f);
    bool has_head = at("Head", head), has_hips = at("Hips", hips);
    if (has_head) _head_height = head.y;
    if (has_head && has_hips) _hip_offset = hips - head;
    const char* names[2][3] = {{"LeftUpperLeg", "LeftLowerLeg", "LeftFoot"},
                               {"RightUpperLeg", "RightLowerLeg", "RightFoot"}};
    for (int s = 0; s < 2; ++s) {
        Vec3 u(0.0f), l(0.0f), f(0.0f);
        // A leg with a missing bone keeps the values it had, and the other side is still measured.
        if (!(at(names[s][0], u) && at(names[s][1], l) && at(names[s][2], f))) continue;
        _leg_length[s] = glm::length(u - l) + glm::length(l - f);
        if (has_hips) _leg_hip_offset[s] = u - hips;
        _foot_offset[s] = rests[skeleton->find_bone(names[s][2])].basis.get_quat();
        // Ankle height as a share of the leg, taken from the left leg alone: 0.08 over 0.8 gives
        // 0.1. update() multiplies it back by each leg's length and the scale.
        if (s == LEFT && _leg_length[s] > 1e-4f) _floor_offset = std::max(f.y, 0.0f) / _leg_length[s];
    }
}

// Looks from `above` down to a little below the last known ground: with that at 0 and the default
// allowance the ray ends at -0.4. A miss returns the last ground, so a deeper hole does not pull
// the body down.
float IkFootPlacement::_ground_y(float x, float z, float above) const {
    if (!ray_cast) return 0.0f;
    Vec3 hit;
    Vec3 from(x, above, z), to(x, _last_ground - ray_cast_allowance, z);
    return ray_cast(from, to, hit) ? hit.y : _last_ground;
}

void IkFootPlacement::_start_step(Foot& f, const Vec3& home, const Quat& yaw, const Vec3& facing,
                                  const Vec3& velocity, float duration) {
    f.stepping = true;
    f.progress = 0.0f;
    f.from = f.planted;
    f.from_yaw = f.yaw;
    // Lead the step by half its duration of travel so the foot lands under a moving body.
    f.to = home + flat(velocity) * (0.5f * duration);
    f.to_yaw = yaw;
    Vec3 d = flat(f.to - f.from);
    f.length = glm::length(d);
    // The cosine against the facing picks the gait: within 60 degrees of forward it exceeds 0.5,
    // within 60 degrees of backward it is below -0.5, and the rest is sideways. A step of no
    // length, as in a turn on the spot, counts as forward and avoids a division by zero.
    float along = f.length > 1e-6f ? glm::dot(d / f.length, facing) : 1.0f;
    f.gait = along > 0.5f ? FORWARD : along < -0.5f ? BACKWARD : SIDEWAYS;
}

void IkFootPlacement::update(float delta) {
    if (!head_target) return;
    if (!_measured) remeasure();
    const Transform head_t = head_target->global_transform();
    const Vec3 head = head_t.origin;
    Vec3 fwd = flat(head_t.basis.z());
    // Looking straight up or down leaves no horizontal facing, so world +z stands in and
    // facing_rotation() gets a usable vector.
    if (glm::length(fwd) < 1e-4f) fwd = Vec3(0, 0, 1);
    fwd = glm::normalize(fwd);
    const Quat yaw = facing_rotation(fwd);
    const Vec3 velocity = _has_prev_head && delta > 0.0f ? (head - _prev_head) / delta : Vec3(0.0f);
    const float speed01 = std::clamp(glm::length(flat(velocity)) / walking_speed, 0.0f, 1.0f);

    // Hips: below the head by the rest offset, lowered with the head as it drops.
    const float stand = _head_height * _scale;
    const Vec3 off = yaw * (_hip_offset * _scale);
    const float ground = _ground_y(head.x + off.x, head.z + off.z, head.y);
    // Must be stored before the foot rays below, which use it for their lower end and as the
    // result of a miss.
    _last_ground = ground;
    // With a standing height of 1.6 and the head 0.8 above the ground, drop is 0.8; the legs take
    // 0.64, half of the remaining 0.16 is added, and the hips sink 0.72. A head above standing
    // height gives no drop, so the hips do not rise with it.
    const float drop = std::max(0.0f, stand - (head.y - ground));
    const float legs = std::min(drop, crouch_ratio * stand);
    const float hip_drop = legs + (1.0f - hunch_ratio) * std::max(0.0f, drop - legs);
    const Vec3 hip(head.x + off.x, ground + stand + off.y - hip_drop, head.z + off.z);
    if (hip_placement && hip_target) hip_target->set_global_transform(Transform(Basis(yaw), hip));

    Node3D* targets[2] = {foot_l_target, foot_r_target};
    const bool on[2] = {foot_l_placement, foot_r_placement};
    Vec3 homes[2];
    for (int s = 0; s < 2; ++s) {
        // Only the sideways part of the joint offset is used, and the height is replaced by the
        // ground plus the ankle height, so a home spot is where the ankle goes, not the sole.
        Vec3 h = hip + yaw * (Vec3(_leg_hip_offset[s].x, 0, 0) * _scale);
        float g = _ground_y(h.x, h.z, hip.y);
        homes[s] = Vec3(h.x, g + _floor_offset * _leg_length[s] * _scale, h.z);
    }
    if (!_feet_init) {
        for (int s = 0; s < 2; ++s) {
            _feet[s] = Foot{};
            _feet[s].planted = homes[s];
            _feet[s].yaw = yaw;
        }
        _feet_init = true;
    }

    // One foot in the air at a time: the one farthest from home goes first.
    const float threshold = max_step_threshold + (min_step_threshold - max_step_threshold) * speed01;
    if (!_feet[LEFT].stepping && !_feet[RIGHT].stepping) {
        int pick = -1;
        float worst = 0.0f;
        for (int s = 0; s < 2; ++s) {
            if (!on[s]) continue;
            // Either distance or a turn of more than 30 degrees can trigger a step. Metres and
            // radians are added into one score to rank the feet, and on a tie the right foot,
            // tested last, wins.
            float d = glm::length(flat(homes[s] - _feet[s].planted));
            float turn = std::abs(glm::angle(glm::inverse(_feet[s].yaw) * yaw));
            if ((d > threshold || turn > PI / 6.0f) && d + turn >= worst) {
                worst = d + turn;
                pick = s;
            }
        }
        if (pick >= 0) {
            // The gait is chosen only inside _start_step(), which already needs the duration for
            // its lead, so the forward gait stands in: by default 0.6 / 3 = 0.2 s when slow and
            // 0.4 / 3 = 0.133 s at walking speed.
            const IkGait& g = _gaits[FORWARD];
            float factor = g.speed_scalar_min + (g.speed_scalar_max - g.speed_scalar_min) * speed01;
            float duration = factor / std::max(step_pace * 60.0f, 1e-3f);
            _start_step(_feet[pick], homes[pick], yaw, fwd, velocity, duration);
        }
    }

    for (int s = 0; s < 2; ++s) {
        Foot& f = _feet[s];
        if (!on[s]) {
            f.stepping = false;  // driven from elsewhere; pick up from the target when switched back
            if (targets[s]) f.planted = targets[s]->global_transform().origin;
            continue;
        }
        Vec3 pos = f.planted;
        Quat foot_yaw = f.yaw;
        float pitch = 0.0f;
        if (f.stepping) {
            const IkGait& g = _gaits[f.gait];
            float factor = g.speed_scalar_min + (g.speed_scalar_max - g.speed_scalar_min) * speed01;
            // At 60 updates a second and the default pace, a slow step gains 0.05 / 0.6 = 0.083
            // per frame and lands after about 12. The factor is read anew each frame, so a step
            // speeds up with the head.
            f.progress = std::min(1.0f, f.progress + delta * step_pace * 60.0f / std::max(factor, 1e-3f));
            const float t = f.progress, L = f.length;
            const float lift = g.lift_vertical + g.lift_vertical_scalar * L;
            const float apex = lift + g.apex_vertical + g.apex_vertical_scalar * L;
            const float drop_h = g.drop_vertical + g.drop_vertical_scalar * L;
            float h, along;
            // Each third starts at the height and travel where the previous one ended; keep these
            // joints equal when changing a curve. A forward step of 0.2 m rises to 0.02 at 30% of
            // the way, reaches 0.035 at 90%, then sinks through 0.004 to the ground.
            if (t < 1.0f / 3.0f) {
                float u = smooth(t * 3.0f);
                h = lift * u, along = g.lift_horizontal_scalar * u, pitch = g.lift_angle * std::sin(PI * u);
            } else if (t < 2.0f / 3.0f) {
                float u = smooth(t * 3.0f - 1.0f);
                h = lift + (apex - lift) * std::sin(0.5f * PI * u);
                along = g.lift_horizontal_scalar +
                        (1.0f - g.drop_horizontal_scalar - g.lift_horizontal_scalar) * u;
                pitch = g.apex_angle * std::sin(PI * u);
            } else {
                float u = smooth(t * 3.0f - 2.0f);
                h = u < 0.5f ? apex + (drop_h - apex) * (u * 2.0f) : drop_h * (2.0f - u * 2.0f);
                along = 1.0f - g.drop_horizontal_scalar * (1.0f - u);
            }
            pos = glm::mix(f.from, f.to, along) + Vec3(0, h, 0);
            foot_yaw = glm::slerp(f.from_yaw, f.to_yaw, along);
            // Landing copies the goal exactly and commits it as the new planted spot; the other
            // foot can start from the next update on.
            if (f.progress >= 1.0f) {
                f.stepping = false;
                f.planted = f.to;
                f.yaw = f.to_yaw;
                pos = f.planted;
                foot_yaw = f.yaw;
                pitch = 0.0f;
            }
        } else {
            // A planted foot the hip has left behind goes up on its toes.
            const IkGait& g = _gaits[FORWARD];
            float leg = _leg_length[s] * _scale;
            // The stretch is measured from the hips position. With a leg of 0.8, a floor offset of
            // 0.1 and a distance of 0.82, the excess is 0.1 and the pitch 0.1 when still, 0.3 at
            // walking speed.
            float excess = glm::length(hip - pos) - leg * (1.0f - _floor_offset);
            if (excess > 0.0f && leg > 0.0f)
                pitch = std::min(g.tiptoe_max_angle,
                                 g.tiptoe_distance_scalar * excess / leg + g.tiptoe_speed_scalar * speed01);
        }
        if (targets[s]) {
            // Order matters: the pitch turns about the foot's sideways axis after the yaw, a
            // positive angle pointing the toes down, and the rest orientation comes last to reach
            // the bone's own axes.
            Quat q = foot_yaw * glm::angleAxis(pitch, Vec3(1, 0, 0)) * _foot_offset[s];
            targets[s]->set_global_transform(Transform(Basis(glm::normalize(q)), pos));
        }
    }
    _prev_head = head;
    _has_prev_head = true;
}

}  // namespace vq
