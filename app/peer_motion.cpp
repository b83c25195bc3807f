/*
 * Computes poses, bearings and levels from its arguments alone, so the caller holds what lasts
 * between frames and passes it back in. Where a horizontal direction or distance may vanish, a
 * fixed direction or a smallest distance stands in, which keeps the divisions finite. The voice
 * level becomes a mouth opening in two steps, mouth_target for the goal and mouth_step for the
 * move toward it.
 */
#include "app/peer_motion.h"

#include <algorithm>
#include <cmath>
#include <numeric>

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

// Odd slots go right, even ones left, and the integer division pairs them: slot 3 gives 4 / 2 = 2
// steps, +56 degrees; slot 4 gives 5 / 2 = 2, -56.
float place_slot_bearing_deg(int slot) {
    if (slot <= 0) return 0.0f;
    const float side = slot % 2 == 1 ? 1.0f : -1.0f;
    return side * float((slot + 1) / 2) * PLACE_SLOT_STEP_DEG;
}

int first_free_slot(const std::vector<int>& taken) {
    int slot = 0;
    while (std::find(taken.begin(), taken.end(), slot) != taken.end()) ++slot;
    return slot;
}

// Undoes the peer's flat head frame and applies the wanted one. Both lie at height 0, so the
// peer's height passes through: with the local head above the origin facing -z and slot 0, a
// remote head at (1, 1.7, 0) lands at (0, 1.7, -2).
Transform face_to_face_placement(const Transform& local_head, const Transform& remote_head, int slot) {
    Vec3 local_fwd = flat_forward(local_head.basis);
    Vec3 right = glm::cross(local_fwd, Vec3(0, 1, 0));
    float bearing = deg_to_rad(place_slot_bearing_deg(slot));
    Vec3 toward = local_fwd * std::cos(bearing) + right * std::sin(bearing);
    Vec3 remote_fwd = flat_forward(remote_head.basis);
    Transform remote_flat = flat_frame(remote_fwd, remote_head.origin);
    Vec3 spot = local_head.origin + toward * PLACE_DISTANCE_M;
    Transform desired = flat_frame(-toward, spot);
    return desired * remote_flat.inverse();
}

float pose_lerp_weight(double delta_s) {
    return std::clamp(static_cast<float>(delta_s / POSE_LERP_S), 0.0f, 1.0f);
}

Transform approach(const Transform& from, const Transform& to, float w) {
    return Transform(from.basis.slerp(to.basis, w), glm::mix(from.origin, to.origin, w));
}

void approach_body(PoseBody& current, const PoseBody& target, float w) {
    for (size_t i = 0; i < target.xforms.size(); ++i) {
        const auto& to = target.xforms[i];
        auto& cur = current.xforms[i];
        cur = !to ? std::nullopt : cur ? std::optional<Transform>(approach(*cur, *to, w)) : to;
    }
    for (size_t i = 0; i < target.hints.size(); ++i) {
        const auto& to = target.hints[i];
        auto& cur = current.hints[i];
        cur = !to ? std::nullopt : cur ? std::optional<Vec3>(glm::mix(*cur, *to, w)) : to;
    }
}

// Works in decibels: -42 and below is shut, -12 and above fully open, and a level of 0.1, or -20
// dB, gives about 0.73. The early return keeps zero away from the logarithm.
float mouth_target(float level) {
    if (level <= 0.001f) return 0.0f;
    return std::clamp((20.0f * std::log10(level) + 42.0f) / 30.0f, 0.0f, 1.0f);
}

// At 60 frames a second a full opening takes 4 frames of up to 0.3 and a full closing 9 of about
// 0.12; min and max stop it at the target.
float mouth_step(float env, float target, double dt) {
    float up = static_cast<float>(18.0 * dt), down = static_cast<float>(7.0 * dt);
    if (target > env) return std::min(target, env + up);
    return std::max(target, env - down);
}

float name_tag_scale(const Vec3& head, const Vec3& viewer) {
    Vec3 d = head - viewer;
    d.y = 0;
    return std::clamp(glm::length(d) / TAG_TRUE_SIZE_M, 1.0f, TAG_MAX_SCALE);
}

Transform name_tag_pose(const Vec3& head, const Vec3& viewer, float head_clearance, float scale) {
    Vec3 away = head - viewer;
    away.y = 0;
    float len = glm::length(away);
    away = len < 1e-6f ? Vec3(0, 0, -1) : away / len;
    return Transform(Basis::looking_at(away) * Basis::from_scale(Vec3(scale)),
                     head + Vec3(0, head_clearance + TAG_GAP_M + TAG_HALF_H_M * scale, 0));
}

namespace {
// A tag as the viewer sees it: bearing and elevation ranges in radians.
struct TagView {
    float bearing, half_bearing, low, high;
};

TagView view_of(const Vec3& centre, Vec2 half, const Vec3& viewer) {
    Vec3 d = centre - viewer;
    float flat = std::max(std::sqrt(d.x * d.x + d.z * d.z), 0.05f);
    return TagView{std::atan2(d.x, -d.z), std::atan(half.x / flat), std::atan((d.y - half.y) / flat),
                   std::atan((d.y + half.y) / flat)};
}

// The remainder takes the shorter way round the circle: bearings 3.1 and -3.1 differ by about
// 0.08, not 6.2.
bool covers(const TagView& a, const TagView& b, float margin) {
    float apart = std::remainder(a.bearing - b.bearing, 2.0f * float(PI));
    return std::abs(apart) < a.half_bearing + b.half_bearing + margin && a.low < b.high + margin &&
           b.low < a.high + margin;
}
}  // namespace

std::vector<Vec3> unclutter_tags(const std::vector<Vec3>& centres, const std::vector<Vec2>& halves,
                                 const Vec3& viewer) {
    constexpr float MARGIN_RAD = 0.01f;
    std::vector<Vec3> out = centres;
    std::vector<size_t> order(centres.size());
    std::iota(order.begin(), order.end(), size_t(0));
    auto flat_sq = [&](size_t i) {
        Vec3 d = centres[i] - viewer;
        return d.x * d.x + d.z * d.z;
    };
    // Nearest first, so each tag is tested only against tags already in their final place; the
    // stable sort keeps equal distances in input order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return flat_sq(a) < flat_sq(b); });
    std::vector<TagView> placed;
    for (size_t i : order) {
        // Rise above every nearer tag it would cover, until it covers none.
        const Vec2 half = halves[i];
        // Each lift clears the highest tag it covers, so no placed tag is met twice, and
        // placed.size() lifts plus one last test are enough.
        for (size_t pass = 0; pass <= placed.size(); ++pass) {
            TagView v = view_of(out[i], half, viewer);
            const TagView* under = nullptr;
            for (const TagView& p : placed)
                if (covers(v, p, MARGIN_RAD) && (!under || p.high > under->high)) under = &p;
            if (!under) break;
            Vec3 d = out[i] - viewer;
            float flat = std::max(std::sqrt(d.x * d.x + d.z * d.z), 0.05f);
            // Solves view_of's low edge for the height. Rising changes neither flat nor the
            // bearing, and twice the margin leaves a wider gap than covers asks for.
            out[i].y = viewer.y + flat * std::tan(under->high + MARGIN_RAD * 2.0f) + half.y;
        }
        placed.push_back(view_of(out[i], half, viewer));
    }
    return out;
}

}  // namespace vq
