// The geometric cores of the IK solvers, free of any skeleton: the analytic two-bone solution with a
// bend direction, FABRIK for longer chains, and the rotation helpers the components share. Pure
// functions on caller-owned arrays (no allocation); any thread.
#pragma once

#include <span>

#include "platform/math/transform.h"

namespace vq {

// The rotation turning direction `from` onto direction `to` by the smallest angle (either may be
// unnormalised; a zero vector gives the identity).
Quat shortest_arc(const Vec3& from, const Vec3& to);
// Angle from `a` to `b` about `axis`, both first projected onto the plane normal to `axis`; in (-pi, pi].
float signed_angle_about(const Vec3& a, const Vec3& b, const Vec3& axis);
// The rotation taking the frame (dir_a, side_a) onto (dir_b, side_b): the directions are matched
// exactly, the sides as closely as the directions allow.
Quat frame_to_frame(const Vec3& dir_a, const Vec3& side_a, const Vec3& dir_b, const Vec3& side_b);

struct TwoBoneSolution {
    Vec3 mid;      // where the middle joint goes
    Vec3 end;      // where the end joint goes: the target, or toward it at full reach
    bool reached;  // the target lies within the chain's reach
};

// Two bones of lengths `upper` and `lower` from `root` toward `target`. The middle joint bends
// toward `bend_dir` (only its part normal to root->target counts; when it has none, `fallback_dir` is
// used). Out of reach, the chain points straight at the target; a target at the root leaves the
// end joint folded back onto the root along the bend side.
TwoBoneSolution solve_two_bone(const Vec3& root, float upper, float lower, const Vec3& target,
                               const Vec3& bend_dir, const Vec3& fallback_dir = Vec3(0, 0, 1));

// FABRIK on `joints` (root first) with fixed segment lengths (lengths[i] joins joints[i] and
// joints[i + 1]): the root is pinned at `root`, the last joint pulled toward `target`. Stops when
// the end is within `tolerance` or after `max_iterations`. Returns the remaining end distance.
float solve_fabrik(std::span<Vec3> joints, std::span<const float> lengths, const Vec3& root,
                   const Vec3& target, int max_iterations = 10, float tolerance = 1e-4f);

}  // namespace vq
