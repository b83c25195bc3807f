/*
 * Rotation helpers and two solvers that place the joints of a limb or chain so that its end meets
 * a target. The helpers turn direction pairs into quaternions. solve_two_bone answers in closed
 * form with the law of cosines, while solve_fabrik moves a chain of any length back and forth
 * until its tip is close enough. Both stretch the chain straight toward a target that is out of
 * reach.
 */
#include "platform/ik/ik_chain.h"

#include <algorithm>
#include <cmath>

namespace vq {

namespace {

constexpr float EPS = 1e-8f;

// Expects a unit vector: crossing with X unless v lies near X keeps the product well away from
// zero length.
Vec3 any_perpendicular(const Vec3& v) {
    Vec3 a = std::abs(v.x) < 0.9f ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
    return glm::normalize(glm::cross(v, a));
}

Vec3 normal_part(const Vec3& v, const Vec3& unit_axis) {
    return v - unit_axis * glm::dot(v, unit_axis);
}

}  // namespace

Quat shortest_arc(const Vec3& from, const Vec3& to) {
    float lf = glm::length(from), lt = glm::length(to);
    if (lf < EPS || lt < EPS) return Quat(1, 0, 0, 0);
    Vec3 a = from / lf, b = to / lt;
    float d = glm::dot(a, b);
    // For opposite directions both 1 + d and the cross product vanish, so a half turn about any
    // perpendicular is used.
    if (d < -0.999999f) return glm::angleAxis(PI, any_perpendicular(a));
    Vec3 c = glm::cross(a, b);
    // Adding 1 to the cosine halves the angle: at 90 degrees the parts are 1 and a unit axis,
    // which normalise to a 45-degree half angle.
    return glm::normalize(Quat(1.0f + d, c.x, c.y, c.z));
}

float signed_angle_about(const Vec3& a, const Vec3& b, const Vec3& axis) {
    float la = glm::length(axis);
    if (la < EPS) return 0.0f;
    Vec3 n = axis / la;
    Vec3 pa = normal_part(a, n), pb = normal_part(b, n);
    if (glm::dot(pa, pa) < EPS || glm::dot(pb, pb) < EPS) return 0.0f;
    // Both arguments carry the same factor |pa||pb|, so the projections need no normalising. From
    // X to Y about Z gives +PI/2.
    return std::atan2(glm::dot(glm::cross(pa, pb), n), glm::dot(pa, pb));
}

// Swings dir_a onto dir_b first, then rolls about dir_b to line up the sides; the roll leaves the
// direction untouched.
Quat frame_to_frame(const Vec3& dir_a, const Vec3& side_a, const Vec3& dir_b, const Vec3& side_b) {
    Quat q = shortest_arc(dir_a, dir_b);
    float roll = signed_angle_about(q * side_a, side_b, dir_b);
    if (glm::dot(dir_b, dir_b) < EPS) return q;
    return glm::normalize(glm::angleAxis(roll, glm::normalize(dir_b)) * q);
}

TwoBoneSolution solve_two_bone(const Vec3& root, float upper, float lower, const Vec3& target,
                               const Vec3& bend_dir, const Vec3& fallback_dir) {
    Vec3 to = target - root;
    float dist = glm::length(to);
    Vec3 axis = dist > EPS ? to / dist : Vec3(0, -1, 0);
    Vec3 bend = normal_part(bend_dir, axis);
    if (glm::dot(bend, bend) < EPS) bend = normal_part(fallback_dir, axis);
    bend = glm::dot(bend, bend) < EPS ? any_perpendicular(axis) : glm::normalize(bend);

    float reach = upper + lower;
    float lo = std::abs(upper - lower);
    TwoBoneSolution s;
    s.reached = dist <= reach && dist >= lo;
    if (dist >= reach) {
        s.mid = root + axis * upper;
        s.end = root + axis * reach;
        return s;
    }
    // A target nearer than the bones can fold is solved at the nearest distance they allow. With
    // bones 3 and 1 and a target at 1, d becomes 2 and the end stops there, with reached false.
    float d = std::max(dist, lo);
    // Law of cosines for the angle at the root between the target line and the upper bone.
    float cos_a = d > EPS ? (upper * upper + d * d - lower * lower) / (2.0f * upper * d) : 0.0f;
    cos_a = std::clamp(cos_a, -1.0f, 1.0f);
    float sin_a = std::sqrt(std::max(0.0f, 1.0f - cos_a * cos_a));
    // With bones 3 and 4 and a target at 5, cos_a is 18 / 30 = 0.6, so mid lies 1.8 along the axis
    // and 2.4 toward the bend.
    s.mid = root + (axis * cos_a + bend * sin_a) * upper;
    Vec3 lower_dir = root + axis * d - s.mid;
    float ll = glm::length(lower_dir);
    s.end = ll > EPS ? s.mid + lower_dir / ll * lower : s.mid - (s.mid - root) / upper * lower;
    return s;
}

float solve_fabrik(std::span<Vec3> joints, std::span<const float> lengths, const Vec3& root,
                   const Vec3& target, int max_iterations, float tolerance) {
    const size_t n = joints.size();
    if (n == 0 || lengths.size() + 1 < n) return 0.0f;
    joints[0] = root;
    if (n == 1) return glm::length(target - root);
    float total = 0.0f;
    for (size_t i = 0; i + 1 < n; ++i) total += lengths[i];
    if (glm::length(target - root) >= total) {
        Vec3 dir = glm::normalize(target - root);
        for (size_t i = 1; i < n; ++i) joints[i] = joints[i - 1] + dir * lengths[i - 1];
        return glm::length(joints[n - 1] - target);
    }
    auto place = [](const Vec3& anchor, const Vec3& toward, float len) {
        Vec3 d = toward - anchor;
        float l = glm::length(d);
        return l > EPS ? anchor + d / l * len : anchor + Vec3(0, len, 0);
    };
    // A straight chain on the target's own line cannot fold: give it a slight bow to start from.
    const Vec3 line = glm::length(target - root) > EPS ? glm::normalize(target - root) : Vec3(0, 1, 0);
    float off_line = 0.0f;
    for (size_t i = 1; i < n; ++i)
        off_line = std::max(off_line, glm::length(glm::cross(joints[i] - root, line)));
    // The sine is zero at root and tip, so only inner joints shift, by at most one percent of the
    // total length.
    if (off_line < 1e-4f * total) {
        Vec3 perp = any_perpendicular(line);
        for (size_t i = 1; i + 1 < n; ++i)
            joints[i] += perp * (0.01f * total * std::sin(PI * float(i) / float(n - 1)));
    }
    float err = glm::length(joints[n - 1] - target);
    for (int it = 0; it < max_iterations && err > tolerance; ++it) {
        joints[n - 1] = target;
        // Backward pass from the tip fixed on the target, which pulls the root away; the forward
        // pass then starts from the true root again, so err is measured with the root in place.
        for (size_t i = n - 1; i-- > 0;) joints[i] = place(joints[i + 1], joints[i], lengths[i]);
        joints[0] = root;
        for (size_t i = 1; i < n; ++i) joints[i] = place(joints[i - 1], joints[i], lengths[i - 1]);
        err = glm::length(joints[n - 1] - target);
    }
    return err;
}

}  // namespace vq
