// The video screen as a pointable surface: its hit zones, who may do what, and moving, resizing,
// pushing and pulling it with pointer rays, frame by frame as the router offers them.
#include <gtest/gtest.h>

#include <cmath>

#include "video/video_screen.h"

using namespace vq;

namespace {

Json facts(int mode = 0) {
    return Json{{"enabled", true}, {"url", ""}, {"playing", false}, {"pos", {0.0, 1.2, -2.0}},
                {"yaw", 0.0},      {"w", 1.6},  {"mode", mode}};
}

class ScreenPointerTest : public ::testing::Test {
protected:
    ScreenPointerTest() {
        VideoScreen::Options o;
        o.playback = false;
        screen = home.add_child(std::make_unique<VideoScreen>(o));
        screen->can_drive = true;
        screen->apply_facts(facts());
        drags = screen->drag_transform.connect([this](const Vec3& p, float, float) {
            ++drag_events;
            last_drag = p;
        });
        commits = screen->drag_committed.connect([this](const Vec3&, float, float w) {
            ++commit_events;
            committed_w = w;
        });
    }

    // A ray from `eye` at the screen's local point (x, y).
    bool point(const std::string& key, const Vec3& eye, float x, float y, bool click, float dt = 1.0f / 60) {
        const Vec3 target = screen->global_transform().xform(Vec3(x, y, 0));
        const bool taken = screen->process_pointer(key, eye, glm::normalize(target - eye), click, dt);
        screen->update(dt);
        return taken;
    }

    Node3D home{"Home"};
    VideoScreen* screen = nullptr;
    Connection drags, commits;
    int drag_events = 0, commit_events = 0;
    Vec3 last_drag{0.0f};
    float committed_w = 0;
    const Vec3 eye{0.0f, 1.2f, 0.0f};
};

}  // namespace

TEST(VideoScreenRules, ClockTextsAndCornerReach) {
    struct {
        double ms;
        const char* text;
    } clocks[] = {{59999, "0:59"},      {61000, "1:01"},      {3599999, "59:59"},
                  {3600000, "1:00:00"}, {5025000, "1:23:45"}, {-5, "0:00"}};
    for (auto& c : clocks) EXPECT_EQ(VideoScreen::clock_text(c.ms), c.text) << c.ms;
    EXPECT_FLOAT_EQ(VideoScreen::corner_radius(0.6f), 0.05f);
    EXPECT_FLOAT_EQ(VideoScreen::corner_radius(1.6f), 0.096f);
    EXPECT_FLOAT_EQ(VideoScreen::corner_radius(8.0f), 0.12f);
    EXPECT_EQ(VideoScreen::sync_threshold_ms(true), 850.0);
    EXPECT_EQ(VideoScreen::sync_threshold_ms(false), 3500.0);
}

TEST_F(ScreenPointerTest, FactsPlaceTheScreenAndWidthsAreClamped) {
    EXPECT_TRUE(screen->visible());
    EXPECT_EQ(screen->position(), Vec3(0.0f, 1.2f, -2.0f));
    EXPECT_EQ(screen->status_text(), VideoScreen::TEXT_NO_PLAYER);
    EXPECT_NEAR(screen->half_height() * 2, 0.9f, 1e-5);
    screen->apply_live_transform(Vec3(1, 1, 1), 0.3f, 10.0f);
    EXPECT_EQ(screen->width(), 8.0f);
    screen->apply_live_transform(Vec3(1, 1, 1), 0.3f, 0.2f);
    EXPECT_EQ(screen->width(), 0.6f);
    screen->apply_live_transform(Vec3(NAN, 1, 1), 0.3f, 2.0f);  // a broken placement is dropped
    EXPECT_EQ(screen->position(), Vec3(1, 1, 1));
    screen->apply_facts(facts(1));  // everyone places their own copy: the facts no longer move it
    EXPECT_EQ(screen->position(), Vec3(1, 1, 1));
    screen->apply_live_transform(Vec3(0, 0, 0), 0, 1.6f);
    EXPECT_EQ(screen->position(), Vec3(1, 1, 1));
    screen->apply_facts(Json{{"enabled", false}});
    EXPECT_FALSE(screen->visible());
    EXPECT_FALSE(point("m", eye, 0, 0, false));
}

TEST_F(ScreenPointerTest, RaysMissWhenParallelOrPointingAwayAndHitFromBehind) {
    const Vec3 centre = screen->global_position();
    EXPECT_FALSE(screen->process_pointer("m", eye, Vec3(1, 0, 0), false, 0.016f));
    EXPECT_FALSE(screen->process_pointer("m", eye, Vec3(0, 0, 1), false, 0.016f));
    EXPECT_TRUE(screen->process_pointer("m", centre + Vec3(0, 0, -1), Vec3(0, 0, 1), false, 0.016f));
}

TEST_F(ScreenPointerTest, WhatEachUserMayDo) {
    // A granted guest in a shared placement: play and scrub, but no lock, handles or drags.
    screen->can_drive = false;
    screen->can_use = true;
    screen->apply_facts(facts());
    EXPECT_TRUE(screen->can_transport());
    EXPECT_FALSE(screen->may_place());
    EXPECT_FALSE(screen->can_manipulate());
    const float w = screen->width(), yc = -screen->half_height() + 0.07f;
    EXPECT_EQ(screen->zone_at(-w / 2 + 0.08f, yc), "play");
    EXPECT_EQ(screen->zone_at(w / 2 - 0.1f, yc), "body") << "the lock is not there for them";
    EXPECT_TRUE(point("m", eye, 0, 0, true));  // the face is taken, so nothing behind gets the press
    EXPECT_FALSE(screen->dragging());
    point("m", eye, 0.3f, 0, true);
    point("m", eye, 0.3f, 0, false);
    EXPECT_EQ(screen->position(), Vec3(0.0f, 1.2f, -2.0f));
    EXPECT_EQ(drag_events + commit_events, 0);

    // Without any right the play zone is the face.
    screen->can_use = false;
    EXPECT_EQ(screen->zone_at(-w / 2 + 0.08f, yc), "body");
    // In MODE_PLACE anyone places their own copy, unless they lock it.
    screen->apply_facts(facts(1));
    EXPECT_TRUE(screen->can_manipulate());
    screen->placement_locked = true;
    EXPECT_FALSE(screen->can_manipulate());
    EXPECT_EQ(screen->zone_at(w / 2 - 0.1f, yc), "lock");
}

TEST_F(ScreenPointerTest, AMoveStreamsAtMostFifteenUpdatesASecondThenCommitsOnce) {
    ASSERT_TRUE(point("r", eye, 0, 0, false));
    ASSERT_TRUE(point("r", eye, 0, 0, true));
    ASSERT_TRUE(screen->dragging());
    // Swing the ray to the right for one second at 60 frames.
    for (int i = 1; i <= 60; ++i) {
        const float a = 0.3f * i / 60.0f;
        const Vec3 dir(std::sin(a), 0, -std::cos(a));
        screen->process_pointer("r", eye, dir, true, 1.0f / 60);
        screen->update(1.0 / 60);
    }
    EXPECT_LE(drag_events, 15);
    EXPECT_GE(drag_events, 13);
    EXPECT_EQ(commit_events, 0);
    screen->process_pointer("r", eye, Vec3(std::sin(0.3f), 0, -std::cos(0.3f)), false, 1.0f / 60);
    EXPECT_EQ(commit_events, 1);
    // The screen went round the viewer at the grab distance and faces them.
    const Vec3 p = screen->position();
    EXPECT_NEAR(glm::length(p - eye), 2.0f, 1e-3);
    EXPECT_NEAR(p.x, 2.0f * std::sin(0.3f), 1e-3);
    const Vec3 facing = screen->global_transform().basis.z();
    EXPECT_NEAR(glm::dot(facing, glm::normalize(eye - p)), 1.0f, 1e-3);
}

TEST_F(ScreenPointerTest, ACornerResizesAndTheDistanceHandlePushesAndPulls) {
    const float w = screen->width(), h = screen->half_height();
    ASSERT_EQ(screen->zone_at(w / 2, h), "corner");
    point("l", eye, w / 2, h, true);
    point("l", eye, w / 2 + 0.4f, h, true);  // x decides: width 2.4
    point("l", eye, w / 2 + 0.4f, h, false);
    EXPECT_NEAR(screen->width(), 2.4f, 1e-3);
    EXPECT_EQ(commit_events, 1);
    EXPECT_NEAR(committed_w, 2.4f, 1e-3);

    // Tilting the pointer up by 0.1 in its direction's vertical component: 0.35 m further away.
    const float yc = -screen->half_height() + 0.07f;
    const float dx = screen->width() / 2 - 0.21f;
    const Vec3 hit = screen->global_transform().xform(Vec3(dx, yc, 0));
    const Vec3 d0 = glm::normalize(hit - eye);
    const float before = glm::length(screen->global_position() - eye);
    ASSERT_TRUE(screen->process_pointer("l", eye, d0, true, 0.016f));
    ASSERT_TRUE(screen->dragging());
    Vec3 d1 = d0;
    d1.y += 0.1f;
    const float horizontal = std::sqrt((1 - d1.y * d1.y) / (d0.x * d0.x + d0.z * d0.z));
    d1.x = d0.x * horizontal;
    d1.z = d0.z * horizontal;
    screen->process_pointer("l", eye, d1, true, 0.016f);
    EXPECT_NEAR(glm::length(screen->global_position() - eye), before + 0.35f, 1e-3);
    d1.y -= 5.0f;  // far down: never nearer than 0.4 m
    screen->process_pointer("l", eye, glm::normalize(Vec3(0, -1, -0.01f)), true, 0.016f);
    screen->process_pointer("l", eye, d1, true, 0.016f);
    EXPECT_NEAR(glm::length(screen->global_position() - eye), VideoScreen::DIST_MIN_M, 1e-3);
}

TEST_F(ScreenPointerTest, TheLockTogglesOnlyWhenReleasedOnItAndALostPointerCommitsNothing) {
    const float yc = -screen->half_height() + 0.07f, lx = screen->width() / 2 - 0.1f;
    point("m", eye, lx, yc, true);
    point("m", eye, 0, 0, true);
    point("m", eye, 0, 0, false);
    EXPECT_FALSE(screen->placement_locked);
    point("m", eye, lx, yc, true);
    point("m", eye, lx, yc, false);
    EXPECT_TRUE(screen->placement_locked);
    EXPECT_FALSE(point("m", eye, 0, 0, true) && screen->dragging());
    point("m", eye, 0, 0, false);
    point("m", eye, lx, yc, true);
    point("m", eye, lx, yc, false);
    ASSERT_FALSE(screen->placement_locked);

    // A drag whose pointer is lost stops where it is, without a commit; a second pointer's press
    // during a drag starts nothing.
    point("r", eye, 0, 0, true);
    point("r", eye, 0.2f, 0, true);
    ASSERT_TRUE(screen->dragging());
    point("l", eye, 0.1f, 0.1f, false);
    point("l", eye, 0.1f, 0.1f, true);
    point("l", eye, 0.1f, 0.1f, false);
    EXPECT_EQ(commit_events, 0);
    screen->clear_pointer("r");
    EXPECT_FALSE(screen->dragging());
    EXPECT_EQ(commit_events, 0);
    // After that the facts put it back.
    screen->apply_facts(facts());
    EXPECT_EQ(screen->position(), Vec3(0.0f, 1.2f, -2.0f));
}
