#include "app/peer_motion.h"

#include <algorithm>
#include <cmath>

namespace vq {

Vec3 flat_forward(const Basis& head) {
    Vec3 f = -head.z();
    f.y = 0;
    float len = glm::length(f);
    return len < 1e-6f ? Vec3(0, 0, -1) : f / len;
}

static Transform flat_frame(const Vec3& forward, const Vec3& at) {
    return Transform(Basis::looking_at(forward), Vec3(at.x, 0, at.z));
}

Transform face_to_face_placement(const Transform& local_head, const Transform& remote_head) {
    Vec3 local_fwd = flat_forward(local_head.basis);
    Vec3 remote_fwd = flat_forward(remote_head.basis);
    Transform remote_flat = flat_frame(remote_fwd, remote_head.origin);
    Vec3 spot = local_head.origin + local_fwd * PLACE_DISTANCE_M;
    Transform desired = flat_frame(-local_fwd, spot);
    return desired * remote_flat.inverse();
}

float pose_lerp_weight(double delta_s) {
    return std::clamp(static_cast<float>(delta_s / POSE_LERP_S), 0.0f, 1.0f);
}

Transform approach(const Transform& from, const Transform& to, float w) {
    return Transform(from.basis.slerp(to.basis, w), glm::mix(from.origin, to.origin, w));
}

float mouth_target(float level) {
    if (level <= 0.001f) return 0.0f;
    return std::clamp((20.0f * std::log10(level) + 42.0f) / 30.0f, 0.0f, 1.0f);
}

float mouth_step(float env, float target, double dt) {
    float up = static_cast<float>(18.0 * dt), down = static_cast<float>(7.0 * dt);
    if (target > env) return std::min(target, env + up);
    return std::max(target, env - down);
}

Transform name_tag_pose(const Vec3& head, const Vec3& viewer, float head_clearance) {
    Vec3 away = head - viewer;
    away.y = 0;
    float len = glm::length(away);
    away = len < 1e-6f ? Vec3(0, 0, -1) : away / len;
    return Transform(Basis::looking_at(away), head + Vec3(0, head_clearance + TAG_GAP_M + TAG_HALF_H_M, 0));
}

}  // namespace vq
