// The pointer protocol on a real panel: rays become hover, clicks, taps, drags and wheel notches
// in the panel's canvas, checked through what its controls do.
#include "world_ui/xr_ui_panel.h"

#include <gtest/gtest.h>

#include "platform/render/display.h"
#include "platform/scene/mesh_instance.h"
#include "platform/ui/widgets.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {
namespace {

class PanelTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        auto content = std::make_unique<Box>(Box::Axis::VERTICAL, "Content");
        content->set_margin(10);
        button = content->make_child<Button>("Press me");
        button->set_fixed_size(Vec2(200, 60));
        slider = content->make_child<Slider>("Slider");
        slider->set_range(0, 100);
        slider->set_fixed_size(Vec2(300, 40));
        list = content->make_child<ItemList>("List");
        std::vector<ItemList::Item> rows;
        for (int i = 0; i < 40; ++i) rows.push_back({"Row " + std::to_string(i), nullptr});
        list->set_items(std::move(rows));
        list->set_fixed_size(Vec2(300, 260));
        panel = root.add_child(std::make_unique<XRUiPanel>("Panel"));
        ASSERT_TRUE(panel->setup(renderer(), std::move(content), glm::ivec2(400, 450)));
        panel->set_transform(Transform(Basis::from_axis_angle(Vec3(0, 1, 0), 0.4f), Vec3(0.3f, 1.2f, -1.0f)));
        clicks_c = button->pressed.connect([this] { ++clicks; });
        rows_c = list->item_selected.connect([this](int row) { selected.push_back(row); });
        panel->update(0);  // lays the controls out
    }
    // A ray from 0.5 m in front of canvas point p, straight at it.
    struct Ray {
        Vec3 origin, dir;
    };
    Ray ray_at(Vec2 p) const {
        Vec2 m = panel->size_m();
        Vec3 local((p.x / float(panel->px().x) - 0.5f) * m.x, (0.5f - p.y / float(panel->px().y)) * m.y,
                   0.0f);
        const Transform& t = panel->global_transform();
        return {t.xform(local + Vec3(0, 0, 0.5f)), t.basis.xform(Vec3(0, 0, -1))};
    }
    bool point(const std::string& key, Vec2 p, bool click) {
        Ray r = ray_at(p);
        bool hit = panel->process_pointer(key, r.origin, r.dir, click, 1.0f / 60.0f);
        panel->update(1.0f / 60.0f);
        return hit;
    }
    bool miss(const std::string& key, bool click) {
        bool hit = panel->process_pointer(key, Vec3(5, 5, 5), Vec3(0, 1, 0), click, 1.0f / 60.0f);
        panel->update(1.0f / 60.0f);
        return hit;
    }
    static Vec2 centre(const Widget& c) { return c.rect().pos + c.rect().size * 0.5f; }
    Vec2 row(int i) const { return list->rect().pos + Vec2(60, list->row_px() * (float(i) + 0.5f)); }

    XRUiPanel* panel = nullptr;
    Button* button = nullptr;
    Slider* slider = nullptr;
    ItemList* list = nullptr;
    int clicks = 0;
    std::vector<int> selected;
    Connection clicks_c, rows_c;
};

// Each case is a sequence of pointer steps: where the "r" ray points (a canvas point, or off the
// panel) and whether it clicks; then the clicks and row selections that must result.
TEST_F(PanelTest, RaysPressClickTapAndDragAsTheProtocolSays) {
    enum Where { BUTTON, BUTTON_EDGE, FAR_FROM_BUTTON, ROW2, ROW2_NUDGED, ROW2_FAR, OFF };
    auto spot = [&](Where w) {
        switch (w) {
            case BUTTON:
                return centre(*button);
            case BUTTON_EDGE:
                return centre(*button) + Vec2(12, 5);
            case FAR_FROM_BUTTON:
                return centre(*button) + Vec2(0, 120);
            case ROW2:
                return row(2);
            case ROW2_NUDGED:
                return row(2) + Vec2(8, 10);
            case ROW2_FAR:
                return row(2) + Vec2(0, 80);
            default:
                return Vec2(-1);
        }
    };
    struct Step {
        Where where;
        bool click;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int clicks;
        std::vector<int> rows;
    };
    const Case cases[] = {
        {"press and release on the button", {{BUTTON, false}, {BUTTON, true}, {BUTTON, false}}, 1, {}},
        {"a shaky press still clicks",
         {{BUTTON, false}, {BUTTON, true}, {BUTTON_EDGE, true}, {BUTTON_EDGE, false}},
         1,
         {}},
        {"slid off the button before release",
         {{BUTTON, true}, {FAR_FROM_BUTTON, true}, {FAR_FROM_BUTTON, false}},
         0,
         {}},
        {"already held when it arrived", {{OFF, true}, {BUTTON, true}, {BUTTON, false}}, 0, {}},
        {"held on arrival, then pressed again",
         {{OFF, true}, {BUTTON, true}, {BUTTON, false}, {BUTTON, true}, {BUTTON, false}},
         1,
         {}},
        // The release goes to the last on-panel point, over the button: the toolkit clicks.
        {"button press leaving the panel still releases", {{BUTTON, true}, {OFF, true}, {OFF, false}}, 1, {}},
        {"a tap clicks at its start", {{ROW2, true}, {ROW2_NUDGED, true}, {ROW2_NUDGED, false}}, 0, {2}},
        {"a tap that travels becomes a drag", {{ROW2, true}, {ROW2_FAR, true}, {ROW2_FAR, false}}, 0, {}},
        {"a tap leaving the panel is cancelled", {{ROW2, true}, {OFF, true}, {OFF, false}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clicks = 0;
        selected.clear();
        for (const Step& s : c.steps) {
            bool hit = s.where == OFF ? miss("r", s.click) : point("r", spot(s.where), s.click);
            EXPECT_EQ(hit, s.where != OFF);
        }
        panel->clear_pointer("r");
        panel->update(0);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_EQ(selected, c.rows);
        EXPECT_EQ(panel->press_owner(), "");
    }
}

TEST_F(PanelTest, DragsScrollByWheelNotchesAndSlidersFollowAtOnce) {
    list->set_scroll_y(400);  // 40 rows: well inside the scroll range
    panel->update(0);
    const float start = list->scroll_y();
    ASSERT_GT(start, 0.0f);
    point("r", row(1), true);
    for (int i = 1; i <= 6; ++i) point("r", row(1) + Vec2(0, 10.0f * float(i)), true);  // 60 px down
    point("r", row(1) + Vec2(0, 60), false);
    EXPECT_LT(list->scroll_y(), start) << "dragging down moves the content down";
    EXPECT_TRUE(selected.empty());

    // A slider follows the held pointer with no dead zone.
    Vec2 left = slider->rect().pos + Vec2(10, slider->rect().size.y / 2);
    point("r", left, true);
    point("r", left + Vec2(140, 0), true);
    point("r", left + Vec2(140, 0), false);
    EXPECT_GT(slider->value(), 30.0);

    // The stick: below half a deflection nothing; held, a notch per 0.12 s; off the panel nothing.
    list->set_scroll_y(400);
    point("m", row(3), false);
    panel->update(0);
    float before = list->scroll_y();
    panel->process_scroll("m", 0.4f);
    panel->update(0);
    EXPECT_EQ(list->scroll_y(), before);
    int changes = 0;
    for (int frame = 0; frame < 30; ++frame) {  // half a second
        float s = list->scroll_y();
        point("m", row(3), false);
        panel->process_scroll("m", -1.0f);
        panel->update(0);
        if (list->scroll_y() != s) ++changes;
    }
    EXPECT_GE(changes, 4);
    EXPECT_LE(changes, 5);
    miss("m", false);
    float off = list->scroll_y();
    panel->process_scroll("m", -1.0f);
    panel->update(0);
    EXPECT_EQ(list->scroll_y(), off);
}

TEST_F(PanelTest, TwoPointersShareOnePress) {
    // Left holds a tap on a row; right presses the button: the tap completes first, at its start.
    point("l", row(2), true);
    point("r", centre(*button), false);
    EXPECT_EQ(panel->press_owner(), "l");
    point("r", centre(*button), true);
    EXPECT_EQ(selected, std::vector<int>{2});
    EXPECT_EQ(panel->press_owner(), "r");
    point("r", centre(*button), false);
    EXPECT_EQ(clicks, 1);
}

TEST_F(PanelTest, MissesEdgesCursorsAndPlacement) {
    const Transform& t = panel->global_transform();
    Vec2 half = panel->size_m() * 0.5f;
    // Parallel and pointing away miss; the very edge counts; from behind counts.
    EXPECT_FALSE(
        panel->process_pointer("r", t.xform(Vec3(0, 0, 0.5f)), t.basis.xform(Vec3(1, 0, 0)), false, 0));
    EXPECT_FALSE(
        panel->process_pointer("r", t.xform(Vec3(0, 0, 0.5f)), t.basis.xform(Vec3(0, 0, 1)), false, 0));
    EXPECT_TRUE(panel->process_pointer("r", t.xform(Vec3(half.x, half.y, 0.5f)),
                                       t.basis.xform(Vec3(0, 0, -1)), false, 0));
    EXPECT_TRUE(
        panel->process_pointer("r", t.xform(Vec3(0, 0, -0.5f)), t.basis.xform(Vec3(0, 0, 1)), false, 0));
    // Cursors by key, hidden when the pointer leaves.
    point("l", centre(*button), false);
    point("m", centre(*button), false);
    auto colour = [&](const char* key) {
        return static_cast<MeshInstance*>(panel->cursor(key))->material()->albedo();
    };
    EXPECT_EQ(colour("l"), Color(1.0f, 0.65f, 0.3f, 1.0f));
    EXPECT_EQ(colour("r"), Color(0.4f, 0.9f, 1.0f, 1.0f));
    EXPECT_EQ(colour("m"), Color(1.0f));
    EXPECT_TRUE(panel->cursor("m")->visible());
    panel->clear_pointer("m");
    EXPECT_FALSE(panel->cursor("m")->visible());
    // Hover leaves with the pointer: nothing stays hovered.
    point("r", centre(*button), false);
    EXPECT_EQ(panel->canvas()->hovered(), button);
    miss("r", false);
    EXPECT_EQ(panel->canvas()->hovered(), nullptr);

    // Placed in front of a head looking straight down: world forward, upright, below the eyes.
    panel->place_in_front(Transform(Basis::from_euler(Vec3(-PI / 2, 0, 0)), Vec3(1, 1.6f, 2)));
    EXPECT_TRUE(glm::all(glm::epsilonEqual(panel->global_position(), Vec3(1, 1.5f, 0.9f), 1e-4f)));
    EXPECT_TRUE(glm::all(glm::epsilonEqual(panel->global_transform().basis.y(), Vec3(0, 1, 0), 1e-4f)));
    EXPECT_FALSE(panel->resize(glm::ivec2(0, 100)));
    EXPECT_EQ(panel->px(), glm::ivec2(400, 450));
}

// Drawn in the world: the canvas shows on the rectangle, right side up.
TEST_F(PanelTest, TheCanvasShowsOnTheRectangle) {
    panel->set_transform(Transform::from_translation(Vec3(0, 1, 3.5f)));
    panel->update(0);
    Image img = render();
    Vec2 m = panel->size_m();
    auto world = [&](Vec2 p) {
        return panel->global_transform().xform(
            Vec3((p.x / 400.0f - 0.5f) * m.x, (0.5f - p.y / 450.0f) * m.y, 0.0f));
    };
    EXPECT_FALSE(is_background(at(img, world(centre(*button)))));
    EXPECT_TRUE(is_background(at(img, world(Vec2(380, 20)))));  // right of the button: empty canvas
}

}  // namespace
}  // namespace vq
