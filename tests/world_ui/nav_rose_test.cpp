/*
 * Checks the navigation rose's place in the camera view, its key and button input and its hit
 * areas, then the busy spinner's place under a camera. Held keys and pressed petals both feed
 * nav_input, which combines them into one move and turn. Hit areas are in panel pixels with y
 * growing downward, while the placed panel is measured in metres.
 */
#include "world_ui/nav_rose.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "world_ui/world_spinner.h"

namespace vq {
namespace {

InputEvent key(const char* name, bool down) {
    InputEvent e;
    e.type = down ? InputEvent::Type::KEY_DOWN : InputEvent::Type::KEY_UP;
    e.key_name = name;
    return e;
}

// The rose's near and far edges land on their screen lines for any field of view.
TEST(NavRose, FitsTheBottomOfTheViewForAnyFieldOfView) {
    for (float fov : {50.0f, 75.0f, 100.0f}) {
        SCOPED_TRACE(fov);
        Node3D root;
        auto* cam = root.make_child<Camera3D>("Camera");
        cam->fov_deg = fov;
        // The camera is turned and moved off the origin, so a fit worked out in world axes would
        // fail here.
        cam->set_transform(Transform(Basis::from_axis_angle(Vec3(0, 1, 0), 0.7f), Vec3(1, 1.6f, 2)));
        auto* rose = cam->make_child<NavRose>();
        rose->fit_to_camera(*cam);
        const Vec2 view(800, 600);
        // Panel pixels over pixels per metre give the depth in metres; half of it reaches an edge
        // from the centre.
        const float half_d = NavRose::PANEL_PX.y / NavRose::PX_PER_M * 0.5f;
        // Panel-local +y is its far (top) edge once it lies back.
        Vec2 near_px = cam->unproject_position(rose->global_transform().xform(Vec3(0, -half_d, 0)), view);
        Vec2 far_px = cam->unproject_position(rose->global_transform().xform(Vec3(0, half_d, 0)), view);
        // Screen y grows downward, so the near edge has the larger y and its gap to the bottom is
        // view.y - near_px.y.
        EXPECT_NEAR((view.y - near_px.y) / view.y, NavRose::BOTTOM_FRAC, 0.01f);
        EXPECT_NEAR((near_px.y - far_px.y) / view.y, NavRose::SCREEN_FRAC, 0.01f);
        EXPECT_NEAR(near_px.x, view.x / 2, 0.5f);
    }
}

TEST(NavRose, KeysAndButtonsGiveMoveAndTurn) {
    struct Case {
        const char* key;
        Vec2 move;
        float turn;
    };
    const Case cases[] = {{"W", {0, 1}, 0},     {"Up", {0, 1}, 0},     {"S", {0, -1}, 0},
                          {"Down", {0, -1}, 0}, {"A", {-1, 0}, 0},     {"D", {1, 0}, 0},
                          {"Left", {0, 0}, 1},  {"Right", {0, 0}, -1}, {"Q", {0, 0}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        NavRose rose;
        rose.handle_key(key(c.key, true));
        EXPECT_EQ(rose.nav_input().move, c.move);
        EXPECT_EQ(rose.nav_input().turn, c.turn);
        // The key is still held here, so nav_input has to ignore it while keys are off.
        rose.keys_enabled = false;
        EXPECT_EQ(rose.nav_input().move, Vec2(0));
        EXPECT_EQ(rose.nav_input().turn, 0.0f);
        rose.keys_enabled = true;
        rose.handle_key(key(c.key, false));
        EXPECT_EQ(rose.nav_input().move, Vec2(0));
    }
    // The forward petal and W together still make one.
    NavRose rose;
    rose.handle_key(key("W", true));
    // Forward now comes from two sources, and plainly adding them would give a move of 2.
    rose.set_pressed(NavRose::FORWARD, true);
    EXPECT_EQ(rose.nav_input().move, Vec2(0, 1));
    // A hidden rose's buttons count for nothing; its keys still do.
    rose.hide();
    // With W released, only the petal pressed above could still give a move, so zero shows the
    // effect of hiding.
    rose.handle_key(key("W", false));
    EXPECT_EQ(rose.nav_input().move, Vec2(0));
}

TEST(NavRose, ButtonShapesAnswerWhereThePetalsAndBandsAre) {
    // Aims inside each shape, away from its borders: 0.4 of the way along a petal, and midway
    // between a band's two radii.
    const float petal_r = NavRose::CLEAR_R + NavRose::TRI_GAP + 0.4f * NavRose::TRI_LEN;
    const float band_r = 0.5f * (NavRose::TURN_R_IN + NavRose::TURN_R_OUT);
    const Vec2 c = NavRose::CENTER;
    struct Case {
        Vec2 at;
        NavRose::Action action;
    };
    // ACTION_COUNT means no button, as at the clear centre and in the corner.
    const Case cases[] = {
        {c + Vec2(0, -petal_r), NavRose::FORWARD},
        {c + Vec2(0, petal_r), NavRose::BACK},
        {c + Vec2(-petal_r, 0), NavRose::LEFT},
        {c + Vec2(petal_r, 0), NavRose::RIGHT},
        {c + Vec2(-band_r, 0), NavRose::TURN_LEFT},
        {c + Vec2(band_r, 0), NavRose::TURN_RIGHT},
        {c, NavRose::ACTION_COUNT},
        {Vec2(5, 5), NavRose::ACTION_COUNT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.action);
        EXPECT_EQ(NavRose::action_at(k.at), k.action);
    }
    // The arrow heads sit at the lower ends of the bands and count as their band.
    auto head = NavRose::arc_head(25.0f, 1.0f);
    Vec2 tip = head[0];
    EXPECT_GT(tip.y, c.y);
    // The average of the three corners lies inside the triangle, whatever its size.
    EXPECT_EQ(NavRose::action_at((head[0] + head[1] + head[2]) / 3.0f), NavRose::TURN_RIGHT);
    EXPECT_EQ(NavRose::arc_band(-25, 25).size(), 42u);
}

TEST(WorldSpinner, ShowsUnderTheCurrentCameraOnlyWhileBusy) {
    Node3D root;
    auto* flat = root.make_child<Camera3D>("Flat");
    auto* other = root.make_child<Camera3D>("Other");
    auto* spinner = flat->make_child<WorldSpinner>();
    EXPECT_FALSE(spinner->visible());
    spinner->update(true, flat);
    EXPECT_TRUE(spinner->visible());
    EXPECT_EQ(spinner->position(), WorldSpinner::OFFSET);
    // The same spinner moves under whichever camera is passed, so the pointer stays valid with a
    // new parent.
    spinner->update(true, other);
    EXPECT_EQ(spinner->parent(), other);
    EXPECT_TRUE(spinner->visible());
    EXPECT_FALSE(spinner->material()->depth_test) << "drawn over everything";
    spinner->update(false, other);
    EXPECT_FALSE(spinner->visible());
    // Being busy is not enough: with no camera to sit under, it hides.
    spinner->update(true, nullptr);
    EXPECT_FALSE(spinner->visible());
}

}  // namespace
}  // namespace vq
