#include <gtest/gtest.h>

#include <cmath>

#include "platform/xr/simulated_headset.h"
#include "tests/platform/xr/sim_headset_fixture.h"
#include "pose/finger_synth.h"
#include "pose/hand_capture.h"

using namespace vq;
using namespace vq::xr_test;

namespace {

constexpr double FRAME = 1.0 / 72.0;

}  // namespace

TEST(HandCapture, TrackedJointsArePalmRelativeAndThePalmIsRecentred) {
    // Two hands with the same fingers but different palm poses give the same finger list.
    SimulatedHeadset a =
        make("t=0 head=1,1.6,1 yaw=90 track_l=hands hand_l=1,1.2,0 rot_l=20,30,40 curl_l=0.3\n");
    SimulatedHeadset b = make("t=0 track_l=hands hand_l=-2,0.5,3 rot_l=-60,170,5 curl_l=0.3\n");
    a.process(FRAME);
    b.process(FRAME);
    a.request_recentre();
    HandCapture ca(a), cb(b);
    auto sa = ca.hand_data(XRHand::LEFT, FRAME);
    auto sb = cb.hand_data(XRHand::LEFT, FRAME);
    ASSERT_TRUE(sa.palm && sb.palm);
    ASSERT_EQ(sa.fingers.size(), 25u);
    for (int i = 0; i < 25; ++i) expect_vec(sa.fingers[i], sb.fingers[i], 1e-5f);

    // Index i is joint i + 1: wrist first, little tip last, each expressed in the palm frame.
    const XRHandJoints& j = a.hand_joints(XRHand::LEFT);
    Transform palm_raw = j[HandJoint::PALM].pose;
    expect_vec(sa.fingers[0], palm_raw.xform_inv(j[HandJoint::WRIST].pose.origin), 1e-5f);
    expect_vec(sa.fingers[24], palm_raw.xform_inv(j[HandJoint::LITTLE_TIP].pose.origin), 1e-5f);
    EXPECT_TRUE(ca.palm_joint(XRHand::LEFT).is_equal_approx(palm_raw));

    // The head faced -x from (1, 1.6, 1); the palm 1 m to its right ends up at +x once recentred.
    expect_vec(sa.palm->origin, Vec3(1, 1.2f, 0));
    EXPECT_TRUE(sa.palm->is_equal_approx(a.reference_frame() * palm_raw));
}

TEST(HandCapture, ControllerPathFixesThePalmAndSynthesisesFingers) {
    SimulatedHeadset xr =
        make("t=0 hand_l=-0.2,1.2,-0.3 hand_r=0.2,1.2,-0.3 trigger_r=1 grip_r=0.5 grip_l=1\n");
    xr.process(FRAME);
    HandCapture cap(xr);
    for (XRHand side : {XRHand::LEFT, XRHand::RIGHT}) {
        XRControllerState c = xr.controller(side);
        auto s = cap.hand_data(side, FRAME);
        ASSERT_TRUE(s.palm);
        expect_vec(s.palm->origin, c.pose.origin);
        // Palm +y is the controller's forward; palm +z points across toward the other hand.
        expect_vec(s.palm->basis.y(), -c.pose.basis.z());
        expect_vec(s.palm->basis.z(), side == XRHand::LEFT ? c.pose.basis.x() : -c.pose.basis.x());
        auto want = FingerSynth::synth(xr_hand_name(side), 0.0f, c.trigger, c.grip);
        ASSERT_EQ(s.fingers.size(), 25u);
        for (int i = 0; i < 25; ++i) expect_vec(s.fingers[i], want[i], 1e-6f);
        // Open fingers point forward; the thumb sits on the controller's +y side.
        auto open = FingerSynth::synth(xr_hand_name(side), 0, 0, 0);
        Vec3 tip = s.palm->xform(open[9]) - c.pose.origin;
        EXPECT_LT(tip.z, -0.1f);
        EXPECT_GT((s.palm->xform(open[4]) - c.pose.origin).y, 0.05f);
    }
}

TEST(HandCapture, WhichPathOrNone) {
    struct Case {
        const char* script;
        bool palm;
        bool from_joints;
    };
    const Case cases[] = {
        {"t=0 track_r=both trigger_r=1", true, true},         // hand tracking wins over a held controller
        {"t=0 track_r=controller profile_r=", false, false},  // no profile bound yet
        {"t=0 track_r=controller profile_r=/interaction_profiles/ext/hand_interaction_ext", false, false},
        {"t=0 track_r=none", false, false},
        {"t=0 track_r=controller profile_r=/interaction_profiles/valve/index_controller", true, false},
    };
    for (const Case& c : cases) {
        SimulatedHeadset xr = make(c.script);
        xr.process(FRAME);
        HandCapture cap(xr);
        auto s = cap.hand_data(XRHand::RIGHT, FRAME);
        EXPECT_EQ(s.palm.has_value(), c.palm) << c.script;
        EXPECT_EQ(s.fingers.size(), c.palm ? 25u : 0u) << c.script;
        if (!s.palm) continue;
        auto synth = FingerSynth::synth("right", 0, xr.controller(XRHand::RIGHT).trigger, 0);
        bool same = glm::distance(s.fingers[9], synth[9]) < 1e-6f;
        EXPECT_EQ(same, !c.from_joints) << c.script;
    }
    SimulatedHeadset xr = make("t=0 track_r=controller profile_r=/p");
    xr.process(FRAME);
    HandCapture cap(xr);
    EXPECT_EQ(cap.tracker_profile(XRHand::RIGHT), "/p");
    EXPECT_EQ(cap.tracker_profile(XRHand::LEFT), SimulatedHeadset::CONTROLLER_PROFILE);
}

TEST(HandCapture, ThumbCurlEasesInOverAnEighthOfASecondAndHoldsWhileOptical) {
    SimulatedHeadset xr = make("t=0 by_touch_l=1\nt=1 track_l=hands\nt=2 track_l=controller by_touch_l=0\n");
    HandCapture cap(xr);
    xr.process(FRAME);
    cap.hand_data(XRHand::LEFT, FRAME);
    EXPECT_NEAR(cap.thumb_curl(XRHand::LEFT), 8.0 * FRAME, 1e-5);
    for (int i = 1; i < 8; ++i) {  // 8 frames: 0.111 s, not yet there
        xr.process(FRAME);
        cap.hand_data(XRHand::LEFT, FRAME);
    }
    EXPECT_NEAR(cap.thumb_curl(XRHand::LEFT), 64.0 / 72.0, 1e-5);
    for (int i = 0; i < 2; ++i) {  // 10 frames: 0.139 s, and it stops at 1
        xr.process(FRAME);
        auto s = cap.hand_data(XRHand::LEFT, FRAME);
        ASSERT_EQ(s.fingers.size(), 25u);
    }
    EXPECT_FLOAT_EQ(cap.thumb_curl(XRHand::LEFT), 1.0f);
    expect_vec(cap.hand_data(XRHand::LEFT, FRAME).fingers[4], FingerSynth::synth("left", 1, 0, 0)[4], 1e-6f);
    EXPECT_FLOAT_EQ(cap.thumb_curl(XRHand::RIGHT), 0.0f);  // each side has its own curl

    // Tracked optically the curl keeps its value; back on the controller it eases out from there.
    xr.seek(1.5);
    cap.hand_data(XRHand::LEFT, FRAME);
    EXPECT_FLOAT_EQ(cap.thumb_curl(XRHand::LEFT), 1.0f);
    xr.seek(2.5);
    cap.hand_data(XRHand::LEFT, 0.05);
    EXPECT_NEAR(cap.thumb_curl(XRHand::LEFT), 0.6f, 1e-5f);
}

TEST(HandCapture, OrbitCirclesTheOrigin) {
    expect_vec(HandCapture::orbit_pos(0.0), Vec3(0, 1.6f, 3));
    expect_vec(HandCapture::orbit_pos(M_PI / 0.8), Vec3(3, 1.6f, 0));
    expect_vec(HandCapture::orbit_pos(2 * M_PI / 0.4), Vec3(0, 1.6f, 3));
}
