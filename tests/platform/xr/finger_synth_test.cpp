/*
 * Pins the joint positions that FingerSynth::synth returns for a side name and three curl inputs
 * between 0 and 1. The right hand is the reference, with coordinates spelled out for open, fist
 * and mixed poses; the left is checked as its mirror image. Straight fingers run along +y and curl
 * toward +z.
 */
#include <gtest/gtest.h>

#include "pose/finger_synth.h"

using namespace vq;

namespace {

// Joint 0 comes first, then four thumb joints and five per finger, so tips fall at 4, 9, 14, 19
// and 24.
constexpr int THUMB_TIP = 4, INDEX_TIP = 9, MIDDLE_TIP = 14, RING_TIP = 19, LITTLE_TIP = 24;

void expect_vec(const Vec3& a, const Vec3& b, float eps) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

}  // namespace

TEST(FingerSynth, OpenRightHand) {
    auto p = FingerSynth::synth("right", 0, 0, 0);
    // Stops the test before the fixed indices below could read past the end.
    ASSERT_EQ(p.size(), 25u);
    expect_vec(p[0], Vec3(0, -0.05f, 0.01f), 1e-6f);
    expect_vec(p[1], Vec3(0.033f, -0.015f, 0.015f), 1e-6f);
    expect_vec(p[INDEX_TIP], Vec3(0.028f, 0.137f, 0), 1e-5f);
    expect_vec(p[MIDDLE_TIP], Vec3(0.009f, 0.1416f, 0), 5e-5f);
    expect_vec(p[LITTLE_TIP], Vec3(-0.029f, 0.1168f, 0), 5e-5f);
    expect_vec(p[THUMB_TIP], Vec3(0.1019f, 0.044f, 0.0396f), 1e-4f);
    // Metacarpal and knuckle of the index finger.
    expect_vec(p[5], Vec3(0.8f * 0.028f, -0.015f, 0.005f), 1e-6f);
    // Knuckle and tip share x = 0.028, so the open index finger runs straight for 0.137 - 0.045 =
    // 0.092.
    expect_vec(p[6], Vec3(0.028f, 0.045f, 0), 1e-6f);
}

TEST(FingerSynth, FistCurlsEveryFingerIntoThePalm) {
    auto p = FingerSynth::synth("right", 1, 1, 1);
    ASSERT_EQ(p.size(), 25u);
    expect_vec(p[INDEX_TIP], Vec3(0.028f, 0.0139f, 0.0238f), 1e-4f);
    expect_vec(p[THUMB_TIP], Vec3(0.0097f, 0.044f, 0.0488f), 1e-4f);
    auto open = FingerSynth::synth("right", 0, 0, 0);
    for (int tip : {INDEX_TIP, MIDDLE_TIP, RING_TIP, LITTLE_TIP}) {
        EXPECT_LT(p[tip].y, open[tip].y - 0.05f) << tip;
        EXPECT_GT(p[tip].z, 0.0f) << tip;  // curled toward the palm side
    }
}

TEST(FingerSynth, PointTriggerOffGripOn) {
    // Grip squeezed, trigger released: the index stays straight while the others curl.
    auto p = FingerSynth::synth("right", 0, 0, 1);
    expect_vec(p[INDEX_TIP], Vec3(0.028f, 0.137f, 0), 1e-5f);
    for (int tip : {MIDDLE_TIP, RING_TIP, LITTLE_TIP}) EXPECT_LT(p[tip].y, 0.06f) << tip;
    // And the reverse: the trigger alone bends only the index.
    auto q = FingerSynth::synth("right", 0, 1, 0);
    // Same tip as in the full fist, so grip has no effect on the index.
    expect_vec(q[INDEX_TIP], Vec3(0.028f, 0.0139f, 0.0238f), 1e-4f);
    expect_vec(q[MIDDLE_TIP], Vec3(0.009f, 0.1416f, 0), 5e-5f);
}

TEST(FingerSynth, LeftHandAndAnyOtherSideMirrorX) {
    for (float curl : {0.0f, 0.4f, 1.0f}) {
        auto r = FingerSynth::synth("right", curl, curl, curl);
        // Only the exact, case-sensitive "right" selects the right hand; even an empty string
        // gives the left.
        for (const char* side : {"left", "", "RIGHT", "r"}) {
            auto l = FingerSynth::synth(side, curl, curl, curl);
            ASSERT_EQ(l.size(), 25u);
            for (int i = 0; i < 25; ++i) expect_vec(l[i], Vec3(-r[i].x, r[i].y, r[i].z), 1e-6f);
        }
    }
    expect_vec(FingerSynth::synth("left", 0, 0, 0)[INDEX_TIP], Vec3(-0.028f, 0.137f, 0), 1e-5f);
}
