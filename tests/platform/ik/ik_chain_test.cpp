/*
 * Checks the geometry solvers on bare vectors and quaternions, with no skeleton or scene nodes
 * involved. The two-bone and chain tests feed a table of targets to a solver and then measure the
 * joints it returns: segment lengths must hold whether or not the target can be reached, and the
 * end must meet a reachable target. The rotation test turns vectors by the returned quaternions
 * and compares directions, so no particular quaternion sign is demanded.
 */
#include "platform/ik/ik_chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

struct TwoBoneCase {
    const char* name;
    Vec3 target, bend;
    bool reached;
};

TEST(TwoBone, CasesKeepLengthsAndBendTowardThePole) {
    const Vec3 root(0, 1, 0);
    const float upper = 0.3f, lower = 0.25f;
    // Reach is 0.3 + 0.25 = 0.55, and the nearest reachable distance is 0.3 - 0.25 = 0.05. The
    // first two targets lie about 0.37 from the root, the third 0.4, the fourth about 1.12, and
    // the last at 0, too close.
    const TwoBoneCase cases[] = {
        {"reachable, pole ahead", Vec3(0.2f, 0.7f, 0.1f), Vec3(0, 0, 1), true},
        {"reachable, pole behind", Vec3(0.2f, 0.7f, 0.1f), Vec3(0, 0, -1), true},
        {"reachable, pole along the line falls back", Vec3(0, 0.6f, 0), Vec3(0, -1, 0), true},
        {"out of reach", Vec3(1.0f, 1.0f, 0.5f), Vec3(0, 0, 1), false},
        {"at the root", root, Vec3(0, 0, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoBoneSolution s = solve_two_bone(root, upper, lower, c.target, c.bend, Vec3(1, 0, 0));
        EXPECT_EQ(s.reached, c.reached);
        EXPECT_NEAR(glm::length(s.mid - root), upper, 1e-5f);
        EXPECT_NEAR(glm::length(s.end - s.mid), lower, 1e-5f);
        Vec3 to = c.target - root;
        if (c.reached) {
            EXPECT_LT(glm::length(s.end - c.target), 1e-4f);
        }
        if (glm::length(to) > upper + lower) {
            // Straight toward the target: both joints on the line.
            Vec3 dir = glm::normalize(to);
            EXPECT_LT(glm::length(glm::cross(s.mid - root, dir)), 1e-5f);
            EXPECT_LT(glm::length(glm::cross(s.end - root, dir)), 1e-5f);
            EXPECT_GT(glm::dot(s.end - root, dir), 0.0f);
        } else if (glm::length(to) > 1e-6f) {
            Vec3 axis = glm::normalize(to);
            Vec3 side = (s.mid - root) - axis * glm::dot(s.mid - root, axis);
            Vec3 want = c.bend - axis * glm::dot(c.bend, axis);
            // In the third case the pole (0, -1, 0) runs along the axis and projects to zero, so
            // the bend must follow the fallback (1, 0, 0) passed to the solver above.
            if (glm::length(want) < 1e-6f) want = Vec3(1, 0, 0);
            EXPECT_GT(glm::dot(side, want), 0.01f) << "bends away from the pole";
        }
    }
}

TEST(Fabrik, ReachesWithBoundedErrorAndKeepsLengths) {
    const std::vector<float> lengths = {0.1f, 0.15f, 0.2f, 0.1f};
    // The last target sits on the line of the starting chain, and no folding along that line ends
    // at 0.2, so the solver has to push joints sideways to get there.
    const Vec3 targets[] = {Vec3(0, 0.5f, 0.1f), Vec3(0.2f, 0.3f, 0.1f), Vec3(0.05f, 0.1f, 0.2f),
                            Vec3(0, 0.2f, 0)};
    for (const Vec3& target : targets) {
        std::vector<Vec3> joints = {Vec3(0), Vec3(0, 0.1f, 0), Vec3(0, 0.25f, 0), Vec3(0, 0.45f, 0),
                                    Vec3(0, 0.55f, 0)};
        float err = solve_fabrik(joints, lengths, Vec3(0), target, 20, 1e-4f);
        EXPECT_LT(err, 1e-3f);
        EXPECT_LT(glm::length(joints.back() - target), 1e-3f);
        EXPECT_EQ(joints.front(), Vec3(0));
        for (size_t i = 0; i < lengths.size(); ++i)
            EXPECT_NEAR(glm::length(joints[i + 1] - joints[i]), lengths[i], 1e-4f);
    }
    // Out of reach: a straight chain pointing at the target.
    std::vector<Vec3> joints(5, Vec3(0));
    // With the joints all at the root there is no direction to start from. The error is the
    // distance still missing, 1 - 0.55 = 0.45.
    float err = solve_fabrik(joints, lengths, Vec3(0), Vec3(1, 0, 0));
    EXPECT_NEAR(err, 0.45f, 1e-5f);
    EXPECT_LT(glm::length(joints.back() - Vec3(0.55f, 0, 0)), 1e-5f);
}

TEST(IkRotations, ShortestArcAndFrames) {
    Quat q = shortest_arc(Vec3(1, 0, 0), Vec3(0, 2, 0));
    EXPECT_LT(glm::length(q * Vec3(1, 0, 0) - Vec3(0, 1, 0)), 1e-5f);
    Quat half = shortest_arc(Vec3(0, 0, 1), Vec3(0, 0, -1));  // opposite: any half turn
    EXPECT_LT(glm::length(half * Vec3(0, 0, 1) - Vec3(0, 0, -1)), 1e-5f);
    // Angles are positive counterclockwise about the axis: a quarter turn about +Y takes +X to -Z.
    EXPECT_NEAR(signed_angle_about(Vec3(1, 0, 0), Vec3(0, 0, -1), Vec3(0, 1, 0)), PI / 2, 1e-5f);
    Quat f = frame_to_frame(Vec3(1, 0, 0), Vec3(0, 0, 1), Vec3(0, -1, 0), Vec3(1, 0, 0));
    EXPECT_LT(glm::length(f * Vec3(1, 0, 0) - Vec3(0, -1, 0)), 1e-5f);
    EXPECT_LT(glm::length(f * Vec3(0, 0, 1) - Vec3(1, 0, 0)), 1e-5f);
}

}  // namespace
}  // namespace vq
