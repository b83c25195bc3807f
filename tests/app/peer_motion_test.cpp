/*
 * Checks the functions that stand a remote peer in front of the local user, smooth its pose and
 * mouth, and place its name tag. No state passes from one test to the next. A placement is a
 * transform applied on the left of the peer's own pose, so the tests multiply the two and judge
 * where the head ends up and which way it faces.
 */
#include <gtest/gtest.h>

#include "app/peer_motion.h"

using namespace vq;

namespace {
Transform head_at(Vec3 p, float yaw_deg) {
    return Transform(Basis::from_euler(Vec3(0, deg_to_rad(yaw_deg), 0)), p);
}
bool near(Vec3 a, Vec3 b, float eps = 1e-4f) {
    return glm::all(glm::epsilonEqual(a, b, eps));
}
}  // namespace

TEST(PeerMotion, RemotePeerLandsTwoMetresInFrontFacingTheUser) {
    Transform local = head_at(Vec3(0, 1.6f, 0), 0);  // looking along -z
    struct Case {
        Transform remote;
    } cases[] = {
        {head_at(Vec3(0, 1.7f, 3), 0)},     // 3 m behind its home origin, facing away from it
        {head_at(Vec3(-4, 1.5f, 1), 135)},  // anywhere, any heading
        {Transform(Basis::from_euler(Vec3(deg_to_rad(-80), 0, 0)), Vec3(1, 1.2f, 1))},  // looking down
    };
    for (auto& c : cases) {
        Transform place = face_to_face_placement(local, c.remote);
        Transform placed = place * c.remote;
        // The spot on the floor comes from the user, the height from the peer: heads at 1.7, 1.5
        // and 1.2 m keep those heights.
        EXPECT_TRUE(near(placed.origin, Vec3(0, c.remote.origin.y, -2)))
            << placed.origin.x << " " << placed.origin.z;
        // The third head is pitched 80 degrees down, so about 0.17 of its forward vector is
        // horizontal; the heading must still come out with unit length.
        EXPECT_TRUE(near(flat_forward(placed.basis), Vec3(0, 0, 1))) << "faces the user";
    }
    // A turned user: the peer goes in front of the user's own heading.
    Transform turned = head_at(Vec3(1, 1.6f, 1), 90);  // facing -x
    Transform placed = face_to_face_placement(turned, cases[0].remote) * cases[0].remote;
    EXPECT_TRUE(near(placed.origin, Vec3(-1, 1.7f, 1)));
}

TEST(PeerMotion, LerpWeightAndMouthEnvelope) {
    EXPECT_FLOAT_EQ(pose_lerp_weight(0.2), 1.0f);
    EXPECT_FLOAT_EQ(pose_lerp_weight(0.05), 0.5f);
    EXPECT_FLOAT_EQ(pose_lerp_weight(-1), 0.0f);

    // The expected values follow (20 * log10(level) + 42) / 30, clamped to 0..1: 0.001 is -60 dB
    // and gives -0.6, so 0, while 0.1 is -20 dB and gives 0.733.
    EXPECT_FLOAT_EQ(mouth_target(0.001f), 0.0f);
    EXPECT_FLOAT_EQ(mouth_target(1.0f), 1.0f);  // 1.4 clamped
    EXPECT_NEAR(mouth_target(0.1f), (20 * -1 + 42) / 30.0f, 1e-5f);

    // Opening fully takes about 1/18 s, closing about 1/7 s.
    float env = 0;
    // At 1 ms a step, opening adds 0.018 (56 steps) and closing takes off 0.007 (143 steps). The
    // envelope must land exactly on its target to end each loop; the cap of 1000 stops one that
    // never arrives.
    int frames = 0;
    while (env < 1.0f && frames < 1000) env = mouth_step(env, 1.0f, 0.001), ++frames;
    EXPECT_NEAR(frames, 56, 1);
    frames = 0;
    while (env > 0.0f && frames < 1000) env = mouth_step(env, 0.0f, 0.001), ++frames;
    EXPECT_NEAR(frames, 143, 1);
}

TEST(PeerMotion, NameTagFacesAwayFromTheViewerUpright) {
    Transform tag = name_tag_pose(Vec3(0, 1.6f, -2), Vec3(0, 1.6f, 0), 0.1f);
    EXPECT_TRUE(near(tag.origin, Vec3(0, 1.6f + 0.1f + TAG_GAP_M + TAG_HALF_H_M, -2)));
    EXPECT_TRUE(near(-tag.basis.z(), Vec3(0, 0, -1)));
    EXPECT_TRUE(near(tag.basis.y(), Vec3(0, 1, 0)));
    // With no horizontal offset there is no direction to turn to, so the tag falls back to -z.
    Transform above = name_tag_pose(Vec3(0, 1.6f, 0), Vec3(0, 3, 0), 0.1f);  // viewer straight above
    EXPECT_TRUE(near(-above.basis.z(), Vec3(0, 0, -1)));
    // Farther than TAG_TRUE_SIZE_M a tag grows with the distance (up to TAG_MAX_SCALE), its lower
    // edge staying over the head.
    EXPECT_FLOAT_EQ(name_tag_scale(Vec3(0, 1.6f, -0.5f), Vec3(0, 1.6f, 0)), 1.0f);
    // The eyes differ by 0.4 m in height, yet 2.0 is expected: the distance is measured
    // horizontally.
    EXPECT_FLOAT_EQ(name_tag_scale(Vec3(0, 1.6f, -2), Vec3(0, 1.2f, 0)), 2.0f / TAG_TRUE_SIZE_M);
    EXPECT_FLOAT_EQ(name_tag_scale(Vec3(0, 1.6f, -20), Vec3(0, 1.6f, 0)), TAG_MAX_SCALE);
    Transform big = name_tag_pose(Vec3(0, 1.6f, -2), Vec3(0, 1.6f, 0), 0.1f, 2.0f);
    EXPECT_NEAR(big.origin.y - TAG_HALF_H_M * 2.0f, 1.6f + 0.1f + TAG_GAP_M, 1e-5f);
    EXPECT_NEAR(glm::length(big.basis.y()), 2.0f, 1e-5f);
}

TEST(PeerMotion, SlotsStandApartOnAnArcFacingTheUser) {
    EXPECT_FLOAT_EQ(place_slot_bearing_deg(0), 0.0f);
    EXPECT_FLOAT_EQ(place_slot_bearing_deg(1), PLACE_SLOT_STEP_DEG);
    EXPECT_FLOAT_EQ(place_slot_bearing_deg(2), -PLACE_SLOT_STEP_DEG);
    EXPECT_FLOAT_EQ(place_slot_bearing_deg(3), 2 * PLACE_SLOT_STEP_DEG);
    EXPECT_EQ(first_free_slot({}), 0);
    EXPECT_EQ(first_free_slot({0, 2}), 1);
    EXPECT_EQ(first_free_slot({1, 0, 2}), 3);

    Transform local = head_at(Vec3(1, 1.6f, 1), 90);  // facing -x
    Transform remote = head_at(Vec3(-4, 1.5f, 1), 135);
    std::vector<Vec3> spots;
    for (int slot = 0; slot < 5; ++slot) {
        Transform placed = face_to_face_placement(local, remote, slot) * remote;
        Vec3 from_user = placed.origin - local.origin;
        from_user.y = 0;
        EXPECT_NEAR(glm::length(from_user), PLACE_DISTANCE_M, 1e-4f);
        EXPECT_NEAR(placed.origin.y, 1.5f, 1e-4f);
        EXPECT_TRUE(near(flat_forward(placed.basis), -glm::normalize(from_user))) << "faces the user";
        float bearing = rad_to_deg(std::atan2(glm::dot(from_user, Vec3(0, 0, -1)), -from_user.x));
        EXPECT_NEAR(bearing, place_slot_bearing_deg(slot), 1e-3f) << "right of the user is -z here";
        // On a 2 m circle, a 0.8 m gap needs neighbouring slots more than about 23 degrees apart.
        for (const Vec3& other : spots) EXPECT_GT(glm::length(placed.origin - other), 0.8f);
        spots.push_back(placed.origin);
    }
}

TEST(PeerMotion, TagsThatWouldCoverOneAnotherRiseAboveTheNearerOne) {
    const Vec3 viewer(0, 1.6f, 0);
    const Vec2 half(0.18f, 0.22f);
    // Apart: nothing moves. One behind another, or overlapping a little: the farther one rises
    // until its lower edge clears the nearer one's upper edge as the viewer sees them.
    std::vector<Vec3> apart = {Vec3(0, 2, -2), Vec3(0.9f, 2, -2), Vec3(-0.9f, 2, -2)};
    EXPECT_EQ(unclutter_tags(apart, std::vector<Vec2>(3, half), viewer), apart);
    std::vector<Vec3> crowd = {Vec3(0.1f, 2, -3), Vec3(0, 2, -2), Vec3(0.2f, 2.1f, -2.5f), Vec3(2, 2, -2)};
    std::vector<Vec3> out = unclutter_tags(crowd, std::vector<Vec2>(4, half), viewer);
    EXPECT_EQ(out[1], crowd[1]) << "the nearest stays";
    EXPECT_EQ(out[3], crowd[3]) << "one far to the side stays";
    // Height above the eye over depth, the slope at which the viewer sees an edge. The nearest
    // tag's top is at (2.22 - 1.6) / 2 = 0.31, so the tag at 2.5 m must lift its centre above 1.6
    // + 0.22 + 0.31 * 2.5 = 2.595.
    auto low = [&](const Vec3& c) { return (c.y - half.y - viewer.y) / -c.z; };
    auto high = [&](const Vec3& c) { return (c.y + half.y - viewer.y) / -c.z; };
    EXPECT_GT(low(out[2]), high(out[1]));
    // The farthest tag must clear the middle one where it now stands, already raised.
    EXPECT_GT(low(out[0]), high(out[2]));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_FLOAT_EQ(out[i].x, crowd[i].x);
        EXPECT_FLOAT_EQ(out[i].z, crowd[i].z);
    }
}
