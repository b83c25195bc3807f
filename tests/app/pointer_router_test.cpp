// The headset's pointers from a simulated headset: pinch hysteresis and the click refractory time
// of bare hands, and the menu-summon gesture's hold, grace and conditions.
#include "app/pointer_router.h"

#include <gtest/gtest.h>

#include "platform/xr/simulated_headset.h"
#include "platform/xr/xr_sim_script.h"

namespace vq {
namespace {

constexpr double DT = 1.0 / 60.0;

struct Rig {
    std::unique_ptr<SimulatedHeadset> xr;
    PointerRouter router;
    int toggles = 0;
    // The lambda holds this Rig's address, so a Rig must stay where it was built. It is declared
    // after router and toggles because members are initialised in that order and it uses both.
    Connection c = router.summon_toggled.connect([this] { ++toggles; });
    double t = 0;

    explicit Rig(const std::string& script_text) {
        XRSimScript script;
        std::string message;
        EXPECT_EQ(XRSimScript::parse(script_text, script, message), Error::OK) << message;
        xr = std::make_unique<SimulatedHeadset>(script);
    }
    // Runs frames up to shell time `until`; returns the last frame's rays.
    std::vector<PointerRay> rays;
    // `until` is an absolute time and t carries over between calls, so a test steps one rig
    // through its script. The 1e-9 keeps rounding in the summed DT from adding a frame. Within a
    // frame the headset advances first, since the rays are read from its new state.
    std::vector<PointerRay> run(double until, bool left_on_panel = false) {
        while (t < until - 1e-9) {
            t += DT;
            xr->process(DT);
            router.set_left_ray_on_panel(left_on_panel);
            rays = router.xr_rays(*xr, xr->head_pose().origin, t, DT);
        }
        return rays;
    }
    static bool clicked(const std::vector<PointerRay>& rays, const char* key) {
        for (const auto& r : rays)
            if (r.key == key) return r.clicked;
        // A missing ray fails the test here; a bare false would let an EXPECT_FALSE pass without
        // any ray.
        ADD_FAILURE() << "no " << key << " ray";
        return false;
    }
};

// The pinch value that leaves the thumb tip `d` metres from the index tip of the simulated hand.
float pinch_for(float d) {
    // Measures the simulated hand's thumb-to-index gap at pinch 0. The gap is taken to shrink
    // linearly to nothing at pinch 1, so half the open gap gives 0.5.
    Rig probe("t=0 head=0,1.6,0 track_l=none track_r=hands hand_r=0.2,1.3,-0.3 pinch_r=0\n");
    probe.run(DT);
    const XRHandJoints& j = probe.xr->hand_joints(XRHand::RIGHT);
    float open = glm::length(j[HandJoint::THUMB_TIP].pose.origin - j[HandJoint::INDEX_TIP].pose.origin);
    return 1.0f - d / open;
}

std::string hand_script(const std::vector<std::pair<double, float>>& distances, const char* side = "r",
                        const char* at = "0.2,1.3,-0.3") {
    const char* other = std::string(side) == "l" ? "r" : "l";
    std::string s = std::string("t=0 head=0,1.6,0 track_") + other + "=none track_" + side + "=hands hand_" +
                    side + "=" + at + "\n";
    // Keys 0.01 s apart make a near step, shorter than one frame; without the earlier key the
    // pinch would drift slowly from one distance to the next.
    for (auto [t, d] : distances)
        s += "t=" + std::to_string(t) + " pinch_" + side + "=" + std::to_string(pinch_for(d)) + "\n";
    return s;
}

TEST(PointerRouter, BareHandsPinchWithHysteresisAndARefractoryTime) {
    // Distances in steps (the pinch holds between keyframes: one key just before each step).
    Rig rig(hand_script({{0.0, 0.05f},
                         {0.99, 0.05f},
                         {1.0, 0.010f},
                         {1.99, 0.010f},
                         {2.0, 0.004f},
                         {2.99, 0.004f},
                         {3.0, 0.012f},
                         {3.99, 0.012f},
                         {4.0, 0.016f}}));
    struct Step {
        double until;
        bool clicked;
    };
    // Each reading falls in the middle of a step. 10 mm does not start a pinch but 4 mm does; once
    // begun, it survives 12 mm and ends at 16 mm. The 10 mm step before the pinch shows that the
    // band between the limits keeps the former state.
    const Step steps[] = {{0.5, false}, {1.5, false}, {2.5, true}, {3.5, true}, {4.5, false}};
    for (const Step& s : steps) {
        auto rays = rig.run(s.until);
        EXPECT_EQ(rig.router.mode(), PointerRouter::Mode::JOINT_HANDS);
        EXPECT_EQ(Rig::clicked(rays, "r"), s.clicked) << "at " << s.until;
    }

    // A second pinch 0.15 s after the first began waits out the 0.25 s, then counts if still held.
    Rig quick(hand_script({{0.0, 0.05f},
                           {0.99, 0.05f},
                           {1.0, 0.002f},
                           {1.08, 0.002f},
                           {1.09, 0.05f},
                           {1.14, 0.05f},
                           {1.15, 0.002f}}));
    EXPECT_TRUE(Rig::clicked(quick.run(1.04), "r"));
    EXPECT_FALSE(Rig::clicked(quick.run(1.12), "r"));
    EXPECT_FALSE(Rig::clicked(quick.run(1.2), "r")) << "still inside the refractory time";
    // The wait counts from the first pinch's start, ending at 1.25 s. Counted from its release at
    // about 1.09 s, it would last to 1.34 s and this reading would still be false.
    EXPECT_TRUE(Rig::clicked(quick.run(1.3), "r")) << "held past it";
}

TEST(PointerRouter, TheMenuSummonNeedsALongLeftPinchFacingTheEyes) {
    // The left palm right in front of the eyes faces them.
    const char* facing = "0,1.6,-0.3";
    struct Case {
        const char* what;
        std::vector<std::pair<double, float>> distances;
        const char* at;
        bool on_panel;
        double until;
        int toggles;
    };
    // The dropout cases bracket the grace time between 0.2 and 0.4 s. With the short gap, 0.4 s
    // before and 0.5 s after join into one hold and toggle. With the long gap, 0.5 s and 0.6 s are
    // each too short alone, though together they would pass. The 2 s hold shows that a pinch kept
    // closed does not toggle again.
    const Case cases[] = {
        {"held 0.74 s",
         {{0, 0.05f}, {0.99, 0.05f}, {1.0, 0.002f}, {1.73, 0.002f}, {1.74, 0.05f}},
         facing,
         false,
         3,
         0},
        {"held 2 s: once", {{0, 0.05f}, {0.99, 0.05f}, {1.0, 0.002f}}, facing, false, 3, 1},
        {"a 0.2 s dropout keeps the hold",
         {{0, 0.05f},
          {0.99, 0.05f},
          {1.0, 0.002f},
          {1.39, 0.002f},
          {1.4, 0.05f},
          {1.59, 0.05f},
          {1.6, 0.002f},
          {2.1, 0.002f},
          {2.11, 0.05f}},
         facing,
         false,
         3,
         1},
        {"a 0.4 s dropout starts over",
         {{0, 0.05f},
          {0.99, 0.05f},
          {1.0, 0.002f},
          {1.49, 0.002f},
          {1.5, 0.05f},
          {1.89, 0.05f},
          {1.9, 0.002f},
          {2.5, 0.002f},
          {2.51, 0.05f}},
         facing,
         false,
         3,
         0},
        {"palm away from the eyes", {{0, 0.05f}, {0.99, 0.05f}, {1.0, 0.002f}}, "-0.3,1.0,-0.2", false, 3, 0},
        {"left ray on a panel", {{0, 0.05f}, {0.99, 0.05f}, {1.0, 0.002f}}, facing, true, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so no hold or toggle count carries over.
        Rig rig(hand_script(c.distances, "l", c.at));
        rig.run(c.until, c.on_panel);
        EXPECT_EQ(rig.toggles, c.toggles);
    }
}

TEST(PointerRouter, ControllersAimAlongTheirAxisAndTheMenuButtonToggles) {
    Rig rig(
        "t=0 head=0,1.6,0 hand_r=0.2,1.3,-0.3 rot_r=0,90,0 hand_l=-0.2,1.3,-0.3\n"
        "t=1 menu_l=1\nt=1.2 menu_l=0\nt=2 menu_l=1\nt=2.2 menu_l=0\nt=2.5 trigger_r=1\n");
    auto rays = rig.run(3.0);
    EXPECT_EQ(rig.router.mode(), PointerRouter::Mode::CONTROLLERS);
    // Two presses of 0.2 s each count, so the button needs no long hold as the pinch does.
    EXPECT_EQ(rig.toggles, 2);
    // Stops the test here on a wrong count, since rays[0] and rays[1] are indexed below; the left
    // ray comes first.
    ASSERT_EQ(rays.size(), 2u);
    EXPECT_EQ(rays[0].key, "l");
    EXPECT_TRUE(Rig::clicked(rays, "r"));
    EXPECT_NEAR(rays[1].dir.x, -1.0f, 1e-3f) << "a quarter turn left points the ray along -x";
}

}  // namespace
}  // namespace vq
