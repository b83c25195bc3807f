/*
 * Drives BodyAssembly from scripted headsets and checks the PoseBody it builds: orientations,
 * floor height, foot spacing and the choice between two sources. A script becomes a
 * SimulatedHeadset, the frame points at it, and step asks the assembly for one body. The assembly
 * keeps its floor estimate from step to step, so the order of steps and their dt decide the
 * result. The mirror test needs no headset and works on a body built by hand.
 */
#include "pose/body_assembly.h"

#include <gtest/gtest.h>

#include "platform/xr/simulated_headset.h"
#include "pose/slimevr_source.h"

namespace vq {
namespace {

std::unique_ptr<SimulatedHeadset> headset(const std::string& text) {
    XRSimScript s;
    std::string msg;
    EXPECT_EQ(XRSimScript::parse(text, s, msg), Error::OK) << msg;
    auto h = std::make_unique<SimulatedHeadset>(std::move(s));
    h->process(0.0);
    return h;
}

// The dot product of two unit quaternions is the cosine of half the angle between them. Its
// absolute value is taken because q and -q are the same rotation, and the limit of 1 keeps a
// rounding excess from turning acos into NaN.
float angle(const Basis& a, const Basis& b) {
    return 2.0f * std::acos(std::min(1.0f, std::abs(glm::dot(a.get_quat(), b.get_quat()))));
}

Basis yaw(float deg) {
    return Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(deg));
}

// The headset's body tracker as the assembly reads it.
struct Assembly : ::testing::Test {
    BodyAssembly body;
    BodyAssembly::Frame frame;
    std::unique_ptr<SimulatedHeadset> xr;
    // Replacing the headset destroys the old one, so the frame's raw pointer is set again at once.
    // The body is kept, and its floor estimate with it.
    void use(const std::string& script) {
        xr = headset(script);
        frame.xr = xr.get();
        body.set_body_tracking(true);
    }
    // With the default dt of 0 no time passes, so the ground does not creep upwards between steps.
    PoseBody step(double dt = 0.0) { return body.body_data(dt, Transform(), frame); }
};

TEST_F(Assembly, TheHeadsetsJointsComeOutInTrackingOrientationsWithTheFootFixes) {
    use("body=1\nt=0 hips=0,1,0 hips_rot=0,30,0 chest=0,1.3,0 chest_rot=0,0,0 foot_l=-0.1,0,0 "
        "foot_l_rot=0,0,0 "
        "knee_l=-0.1,0.5,0 elbow_r=0.3,1.1,0\n");
    PoseBody b = step();
    ASSERT_TRUE(b.xform("hips") && b.xform("chest") && b.xform("foot_l"));
    EXPECT_LT(angle(b.xform("hips")->basis, yaw(30)), 1e-4f);
    EXPECT_LT(angle(b.xform("chest")->basis, Basis()), 1e-4f);
    const Basis foot_fix = Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(-20)) *
                           Basis::from_axis_angle(Vec3(0, 0, 1), deg_to_rad(-20));
    EXPECT_LT(angle(b.xform("foot_l")->basis, foot_fix), 1e-4f);
    EXPECT_FALSE(b.xform("foot_r"));
    EXPECT_EQ(*b.hint("knee_l"), Vec3(-0.1f, 0.5f, 0));
    EXPECT_TRUE(b.hint("elbow_r"));

    // Switched off, or without the script's tracker, nothing comes.
    body.set_body_tracking(false);
    EXPECT_TRUE(step().empty());
    use("t=0 hips=0,1,0 hips_rot=0,0,0\n");
    EXPECT_TRUE(step().empty());
}

TEST_F(Assembly, AJointNeedsAnOrientationToBeATransformAndAHintOnlyItsPosition) {
    use("body=1\nt=0 hips=0,1,0 foot_r=0.1,0,0 foot_r_rot=0,0,0 knee_r=0.1,0.5,0\n");
    PoseBody b = step();
    EXPECT_FALSE(b.xform("hips"));  // a position without an orientation
    EXPECT_TRUE(b.xform("foot_r"));
    EXPECT_TRUE(b.hint("knee_r"));
}

TEST_F(Assembly, TheLowestFootStandsOnTheHomeFloor) {
    // The left foot at -0.1 is lowest and sets the ground, and the other points rise with it by
    // 0.1: hips 0.9 to 1.0, right foot 0 to 0.1, knee 0.3 to 0.4.
    use("body=1\nt=0 hips=0,0.9,0 hips_rot=0,0,0 foot_l=-0.1,-0.1,0 foot_l_rot=0,0,0 foot_r=0.1,0,0 "
        "foot_r_rot=0,0,0 knee_l=0,0.3,0\n");
    PoseBody b = step();
    EXPECT_NEAR(b.xform("foot_l")->origin.y, 0.0f, 1e-6f);
    EXPECT_NEAR(b.xform("foot_r")->origin.y, 0.1f, 1e-6f);
    EXPECT_NEAR(b.xform("hips")->origin.y, 1.0f, 1e-6f);
    EXPECT_NEAR(b.hint("knee_l")->y, 0.4f, 1e-6f);

    use("body=1\nt=0 foot_l=0,-1,0 foot_l_rot=0,0,0\n");
    // Drops the ground kept from the first script, so the foot at -1 is measured afresh.
    body.reset_ground();
    EXPECT_NEAR(step().xform("foot_l")->origin.y, -0.25f, 1e-6f);  // raised by at most 0.75 m
}

TEST_F(Assembly, TheGroundRelaxesUpSlowlyIgnoresStepsAndFollowsTheHome) {
    // The foot stands at 0, then rises by 0.05 m and stays; later it kicks 0.3 m up.
    use("body=1\nt=0 foot_l=0,0,0 foot_l_rot=0,0,0\nt=1 foot_l=0,0,0\nt=1.001 foot_l=0,0.05,0\n"
        "t=10 foot_l=0,0.05,0\nt=10.001 foot_l=0,0.35,0\n");
    step();
    EXPECT_EQ(body.ground(), 0.0f);
    xr->seek(2.0);
    step(1.0);
    EXPECT_NEAR(body.ground(), 0.015f, 1e-6f);
    step(1.0);
    EXPECT_NEAR(body.ground(), 0.03f, 1e-6f);
    // The ground has climbed 0.015 a second so far. Five more seconds at that rate would reach
    // 0.105, so it is the foot's height that stops it at 0.05.
    for (int i = 0; i < 5; ++i) step(1.0);
    EXPECT_NEAR(body.ground(), 0.05f, 1e-6f);  // caught up, no further
    xr->seek(10.5);
    step(1.0);
    EXPECT_NEAR(body.ground(), 0.05f, 1e-6f);  // a kick leaves it

    // The home moving by more than 5 cm re-measures the floor; by less it does not.
    frame.home_y = 0.04f;
    step(0.0);
    EXPECT_NEAR(body.ground(), 0.05f, 1e-6f);
    frame.home_y = 0.10f;
    step(0.0);
    EXPECT_NEAR(body.ground(), 0.35f, 1e-6f);  // unset, then the kicking foot anchors it at once
    // No foot: the estimate stays and still shifts the other points.
    xr = headset("body=1\nt=0 hips=0,1,0 hips_rot=0,0,0\n");
    frame.xr = xr.get();
    // The shift is home height minus ground, 0.10 - 0.35 = -0.25, which puts the hips at 0.75.
    EXPECT_NEAR(step().xform("hips")->origin.y, 1.0f + 0.10f - 0.35f, 1e-6f);
}

TEST_F(Assembly, FootSpacingSpreadsBothFeetAndKneesSideways) {
    use("body=1\nt=0 foot_l=-0.1,0,0.2 foot_l_rot=0,0,0 foot_r=0.1,0.05,0.2 foot_r_rot=0,0,0 "
        "knee_l=-0.1,0.5,0 "
        "knee_r=0.2,0.5,0\n");
    frame.foot_spacing = 1.5f;
    PoseBody b = step();
    // The feet spread about their midpoint: it lies at 0 and half their gap is 0.1, which times
    // 1.5 puts them at -0.15 and 0.15.
    EXPECT_NEAR(b.xform("foot_l")->origin.x, -0.15f, 1e-6f);
    EXPECT_NEAR(b.xform("foot_r")->origin.x, 0.15f, 1e-6f);
    EXPECT_NEAR(b.xform("foot_r")->origin.y - b.xform("foot_l")->origin.y, 0.05f, 1e-6f);
    EXPECT_NEAR(b.xform("foot_l")->origin.z, 0.2f, 1e-6f);
    // The knees use their own midpoint, 0.05, and not that of the feet: half their gap is 0.15,
    // times 1.5 is 0.225, hence -0.175 and 0.275.
    EXPECT_NEAR(b.hint("knee_l")->x, -0.175f, 1e-6f);
    EXPECT_NEAR(b.hint("knee_r")->x, 0.275f, 1e-6f);

    use("body=1\nt=0 foot_l=-0.1,0,0 foot_l_rot=0,0,0\n");
    // A lone foot has no midpoint to spread from and stays, though the spacing is still 1.5.
    EXPECT_NEAR(step().xform("foot_l")->origin.x, -0.1f, 1e-6f);
}

TEST_F(Assembly, SlimeVRWinsWhereBothSourcesGiveAKey) {
    use("body=1\nt=0 hips=0,1,0 hips_rot=0,0,0 chest=0,1.3,0 chest_rot=0,0,0\n");
    double now = 50.0;
    // The clock stands still at 50, so the message cannot age between apply and step.
    body.set_slimevr_clock([&] { return now; });
    body.set_slimevr(true);
    ASSERT_EQ(body.set_slimevr_active(true, 0, 9001, "auto"), Error::OK);
    SlimeVRSource* src = body.slimevr_source();
    ASSERT_TRUE(src);
    char buf[64];
    const float v[3] = {2, 0.9f, 0};
    OscMessage m;
    ASSERT_TRUE(osc_parse_message(
        std::string_view(buf, osc_encode_floats(buf, "/tracking/trackers/1/position", v)), m));
    src->apply(m);
    PoseBody b = step();
    EXPECT_EQ(b.xform("hips")->origin, Vec3(2, 0.9f, 0));
    EXPECT_EQ(b.xform("chest")->origin, Vec3(0, 1.3f, 0));
    EXPECT_EQ(body.set_slimevr_active(false, 0, 0, ""), Error::OK);
    EXPECT_FALSE(body.slimevr_source());
}

TEST(BodyMirror, LeftAndRightSwapAndEveryEntryIsReflected) {
    PoseBody b;
    const Transform foot(yaw(30), Vec3(-0.1f, 0.05f, 0.3f));
    b.set_xform("foot_l", foot);
    b.set_xform("hips", Transform::from_translation(Vec3(0, 1, 0)));
    b.set_hint("knee_r", Vec3(0.1f, 0.5f, 0.2f));
    // Reflects in the plane z = 0. The second factor also flips the local x axis: one reflection
    // alone would leave a left-handed basis, while two give a proper rotation again.
    auto reflect = [](const Transform& t) {
        return Transform(Basis(Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, -1)) * t.basis *
                             Basis(Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1)),
                         Vec3(t.origin.x, t.origin.y, -t.origin.z));
    };
    PoseBody m = BodyAssembly::mirror_body(b, reflect);
    EXPECT_FALSE(m.xform("foot_l"));
    ASSERT_TRUE(m.xform("foot_r"));
    EXPECT_EQ(*m.xform("foot_r"), reflect(foot));
    EXPECT_TRUE(m.xform("hips"));
    EXPECT_FALSE(m.hint("knee_r"));
    EXPECT_EQ(*m.hint("knee_l"), Vec3(0.1f, 0.5f, -0.2f));
}

}  // namespace
}  // namespace vq
