/*
 * Checks when pose packets go out and what pose they carry. advance() adds up frame time and
 * returns true on the frames that should send; the tests feed it made-up frame lengths, so no real
 * clock is involved. to_packet_pose() is static and needs no sender: it takes world poses into the
 * home frame, then scales positions about a pivot at height zero.
 */
#include <gtest/gtest.h>

#include "app/pose_sender.h"

using namespace vq;

TEST(PoseSender, PacketRateFollowsTheFramePeriod) {
    struct Case {
        double fps;
        int packets_per_second;
    } cases[] = {{72, 24}, {50, 25}, {60, 30}, {30, 30}, {144, 28}};
    // Sending clears the accumulator and drops the surplus, so a packet takes a whole number of
    // frames. At 72 fps it takes three frames (0.0417 s) to reach 1/30 s, which gives 72 / 3 = 24.
    for (auto& c : cases) {
        PoseSender s;
        int sent = 0;
        for (int f = 0; f < static_cast<int>(c.fps); ++f) sent += s.advance(1.0 / c.fps, true);
        EXPECT_EQ(sent, c.packets_per_second) << c.fps << " fps";
    }
}

TEST(PoseSender, AccumulatorHoldsWhileNotConnected) {
    PoseSender s;
    EXPECT_FALSE(s.advance(0.02, true));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.advance(0.02, false));
    EXPECT_DOUBLE_EQ(s.accumulated(), 0.02);  // kept, not advanced
    EXPECT_TRUE(s.advance(0.02, true));       // 0.04 >= 1/30 on top of the left-over
    EXPECT_DOUBLE_EQ(s.accumulated(), 0.0);
}

TEST(PoseSender, HomeFrameAndScaling) {
    PoseRecord world;
    Transform home(Basis::from_euler(Vec3(0, deg_to_rad(90), 0)), Vec3(2, 0, 0));
    // A head at (1, 1.5, 0) in the home frame, looking along the home's -z.
    world.head = home * Transform(Basis(), Vec3(1, 1.5f, 0));
    world.hand_l = home * Transform(Basis(), Vec3(1, 1.0f, -0.3f));
    world.fingers_r = std::vector<Vec3>(25, Vec3(0.01f, 0.02f, 0.03f));

    PoseRecord same = PoseSender::to_packet_pose(world, home, 1.0f);
    EXPECT_TRUE(same.head.is_equal_approx(Transform(Basis(), Vec3(1, 1.5f, 0))));
    EXPECT_FALSE(same.hand_r.has_value());  // an untracked hand stays none

    PoseRecord doubled = PoseSender::to_packet_pose(world, home, 2.0f);
    EXPECT_TRUE(doubled.head.is_equal_approx(Transform(Basis(), Vec3(1, 3, 0))));  // pivot (1, 0, 0)
    EXPECT_TRUE(glm::all(glm::epsilonEqual(doubled.hand_l->origin, Vec3(1, 2, -0.6f), 1e-4f)));
    EXPECT_NEAR(doubled.fingers_r[0].y, 0.04f, 1e-6f);

    world.body.set_xform("hips", home * Transform(Basis(), Vec3(0.5f, 1, 0)));
    // About the hips, the head's x becomes 0.5 + (1 - 0.5) * 2 = 1.5.
    PoseRecord with_hips = PoseSender::to_packet_pose(world, home, 2.0f);
    // The pivot moves under the hips: (0.5, 0, 0).
    EXPECT_TRUE(glm::all(glm::epsilonEqual(with_hips.head.origin, Vec3(1.5f, 3, 0), 1e-4f)));
    EXPECT_TRUE(glm::all(glm::epsilonEqual(with_hips.body.xform("hips")->origin, Vec3(0.5f, 2, 0), 1e-4f)));
    EXPECT_TRUE(with_hips.head.basis.is_equal_approx(Basis()));  // rotations kept
}
