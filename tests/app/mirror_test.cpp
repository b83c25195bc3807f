// The mirror's geometry (where it stands, how it follows, how tracking is reflected through its
// glass) and its clone: of two quick rebuilds only the later one's rig is kept.
#include <gtest/gtest.h>

#include "app/mirror.h"
#include "app/peer_motion.h"
#include "avatar/avatar_rig.h"
#include "persistence/app_settings.h"
#include "platform/scene/node_3d.h"

using namespace vq;

namespace {

constexpr float DIST = 2.6f;

Transform head_at(Vec3 at, float yaw_deg) {
    return Transform(Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(yaw_deg)), at);
}

// Signed bearing of `to` from `forward` about +y, degrees (positive: to the left).
float bearing_deg(Vec3 forward, Vec3 to) {
    forward.y = to.y = 0;
    forward = glm::normalize(forward);
    to = glm::normalize(to);
    return rad_to_deg(std::atan2(glm::cross(forward, to).y, glm::dot(forward, to)));
}

float horizontal(Vec3 v) {
    return glm::length(Vec3(v.x, 0, v.z));
}

TEST(MirrorGeometry, StandsOnTheFloorToTheRightFacingTheUser) {
    struct Case {
        Vec3 head;
        float yaw_deg, floor_y;
    };
    for (const Case& c :
         {Case{{0, 1.6f, 0}, 0, 0}, Case{{2, 1.7f, -1}, 90, 0}, Case{{-1, 1.5f, 3}, -30, 0.2f}}) {
        const Transform head = head_at(c.head, c.yaw_deg);
        const Transform m = mirror_placement(head, c.floor_y, DIST);
        const Vec3 to_mirror = m.origin - head.origin;
        EXPECT_NEAR(horizontal(to_mirror), DIST, 1e-4f);
        EXPECT_NEAR(bearing_deg(-head.basis.z(), to_mirror), MIRROR_OFFSET_DEG, 1e-3f)
            << "to the user's right";
        EXPECT_FLOAT_EQ(m.origin.y, c.floor_y);
        // The glass (-z) faces the user, upright.
        const Vec3 glass = -m.basis.z();
        Vec3 to_user = head.origin - m.origin;
        to_user.y = 0;
        EXPECT_NEAR(glm::dot(glass, glm::normalize(to_user)), 1.0f, 1e-4f);
        EXPECT_NEAR(m.basis.y().y, 1.0f, 1e-5f);
    }
}

TEST(MirrorGeometry, FollowsTheUserBackToItsDistanceOnTheSameBearing) {
    const Transform start = head_at(Vec3(0, 1.6f, 0), 0);
    Transform m = mirror_placement(start, 0, DIST);
    // One metre toward the mirror.
    const Vec3 dir = glm::normalize(Vec3(m.origin.x, 0, m.origin.z));
    const Vec3 walked = start.origin + dir * 1.0f;
    const float before = bearing_deg(Vec3(0, 0, -1), m.origin - walked);
    for (int i = 0; i < 60; ++i) m = mirror_follow(m, walked, 0, DIST, 1.0 / 60.0);
    EXPECT_NEAR(horizontal(m.origin - walked), DIST, 0.05f) << "eased back within a second";
    EXPECT_NEAR(bearing_deg(Vec3(0, 0, -1), m.origin - walked), before, 1e-3f);
    EXPECT_NEAR(glm::dot(-m.basis.z(), -dir), 1.0f, 1e-4f) << "still facing the user";
    EXPECT_FLOAT_EQ(m.origin.y, 0.0f);

    // A head standing on the mirror moves and turns nothing.
    const Transform on = mirror_follow(m, m.origin + Vec3(0.01f, 1.6f, 0.0f), 0, DIST, 0.1);
    EXPECT_EQ(on.origin, m.origin);
    EXPECT_EQ(on.basis.m, m.basis.m);
}

TEST(MirrorGeometry, TrackingIsReflectedThroughTheGlass) {
    const Transform m = mirror_placement(head_at(Vec3(0, 1.6f, 0), 20), 0, DIST);
    // The right hand raised beside the head.
    const Transform hand(Basis::from_axis_angle(Vec3(0, 0, 1), 0.3f), Vec3(0.3f, 1.9f, -0.2f));
    const Transform r = mirror_reflect(m, hand);
    const Vec3 local_hand = m.xform_inv(hand.origin), local_r = m.xform_inv(r.origin);
    // Same side of the glass (the clone's left hand stands where the user's right one is seen),
    // as far behind the glass as the hand is before it.
    EXPECT_NEAR(local_r.x, local_hand.x, 1e-4f);
    EXPECT_NEAR(local_r.y, local_hand.y, 1e-4f);
    EXPECT_NEAR(local_r.z, -local_hand.z, 1e-4f);
    EXPECT_NEAR(glm::determinant(r.basis.m), 1.0f, 1e-4f) << "still a rotation";
    const Transform back = mirror_reflect(m, r);
    EXPECT_NEAR(glm::length(back.origin - hand.origin), 0.0f, 1e-4f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(glm::length(back.basis.m[c] - hand.basis.m[c]), 0.0f, 1e-4f);

    // Fingers change hands; the body's sides change places.
    EXPECT_EQ(mirror_fingers(std::vector<Vec3>{{0.02f, 0.01f, -0.05f}}),
              (std::vector<Vec3>{{-0.02f, 0.01f, -0.05f}}));
    PoseBody body;
    body.set_xform("foot_l", Transform::from_translation(Vec3(-0.1f, 0, 0)));
    body.set_hint("knee_r", Vec3(0.1f, 0.5f, 0));
    body.set_xform("hips", Transform::from_translation(Vec3(0, 1, 0)));
    PoseBody mb = mirror_body(m, body);
    ASSERT_TRUE(mb.xform("foot_r") && mb.hint("knee_l") && mb.xform("hips"));
    EXPECT_FALSE(mb.xform("foot_l"));
    EXPECT_FALSE(mb.hint("knee_r"));
    EXPECT_NEAR(glm::length(mb.xform("foot_r")->origin - mirror_reflect_point(m, Vec3(-0.1f, 0, 0))), 0,
                1e-5f);
}

TEST(MirrorClone, OnlyTheLaterOfTwoQuickRebuildsStays) {
    Scheduler scheduler;
    double now = 0;
    scheduler.set_clock([&] { return now; });
    Node3D root("Main");
    Node3D* home = root.make_child<Node3D>("Home");
    AppSettings settings;
    bool menu_open = true;
    int builds = 0;
    // The first build is slow, the second quick: the first ends last.
    auto build = [&](std::string, std::string) -> Task<std::unique_ptr<AvatarRig>> {
        const int n = ++builds;
        co_await delay(n == 1 ? 0.5 : 0.1);
        co_return std::make_unique<AvatarRig>("Clone" + std::to_string(n));
    };
    Mirror mirror(Mirror::Context{scheduler,
                                  root,
                                  *home,
                                  settings,
                                  nullptr,
                                  nullptr,
                                  build,
                                  {},
                                  [&] { return menu_open; },
                                  [] { return nullptr; },
                                  [] { return 1.6f; },
                                  [] { return 1.0f; }});
    PoseRecord own;
    own.head = Transform::from_translation(Vec3(0, 1.6f, 0));
    mirror.step(own, 0.0);  // the menu is open: the mirror comes, with a first build
    ASSERT_TRUE(mirror.shown());
    mirror.rebuild_rig();  // the avatar changed at once
    for (int i = 0; i < 100; ++i) {
        now += 0.01;
        scheduler.tick();
        mirror.step(own, 0.01);
    }
    ASSERT_EQ(builds, 2);
    ASSERT_TRUE(mirror.clone());
    EXPECT_EQ(mirror.clone()->name(), "Clone2");
    int clones = 0;
    for (auto& child : root.children()) clones += dynamic_cast<AvatarRig*>(child.get()) != nullptr;
    EXPECT_EQ(clones, 1);

    // Closing the menu hides it all; nothing runs without a mixer.
    menu_open = false;
    mirror.step(own, 0.01);
    EXPECT_FALSE(mirror.shown());
    EXPECT_FALSE(mirror.clone()->visible());
    EXPECT_FALSE(mirror.monitor().running());
}

}  // namespace
