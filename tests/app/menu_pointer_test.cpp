// Pointing at the shell's panels as a user does, on the real renderer with the real panels: a
// simulated headset's script summons the menu and opens one of its tabs, or opens and closes the
// chat keyboard with the left hand's gesture; the mouse steers with the navigation rose and
// clicks the flat menu layer, and a press never stays held behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/chat_entry.h"
#include "app/main_scene.h"
#include "app/menu_host.h"
#include "app/pointer_router.h"
#include "tests/support/menu_driver.h"
#include "menu/varquel_menu.h"
#include "platform/render/png.h"
#include "platform/ui/ui_canvas.h"
#include "app/user_args.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "ui/nav_rose.h"
#include "ui/xr_ui_panel.h"

namespace vq {
namespace {

namespace fs = std::filesystem;

// One headless display for the suite (640 x 400, the flat menu's window) and a data folder per test.
class MenuPointer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        display() = Display::open_offscreen(640, 400);
    }
    static void TearDownTestSuite() { display().reset(); }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }
    void SetUp() override {
        ASSERT_TRUE(display()) << "no headless GL context";
        dir = fs::temp_directory_path() / ("vq-menu-pointer-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "data");
        setenv("VARQUEL_DATA_DIR", (dir / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    Renderer& renderer() { return display()->renderer(); }
    // A booted client on a flat window of `view` pixels.
    std::unique_ptr<MainScene> boot_flat(Scheduler& scheduler, Vec2 view) {
        auto scene = std::make_unique<MainScene>(scheduler, parse_user_args({"varquel", "--dev", "--flat"}));
        scene->set_display_available(true);
        scene->set_renderer(&renderer());
        scene->set_viewport(int(view.x), int(view.y));
        scheduler.run_until_complete(scene->boot(), 10);
        return scene;
    }
    fs::path dir;
};

// Where the menu draws the title of tab `title` and, on that tab, its search field, canvas
// pixels: the same layout on a canvas of its own.
struct MenuSpots {
    Vec2 tab{-1.0f}, search{-1.0f};
};
MenuSpots menu_spots(Renderer& renderer, const std::string& title) {
    auto canvas = UiCanvas::create(renderer, VarquelMenu::PANEL_W_PX, VarquelMenu::PANEL_H_PX);
    VarquelMenu menu(canvas->root());
    canvas->redraw_if_dirty();
    MenuSpots spots;
    if (auto* bar = find_shown<TabBar>(canvas->root(), [](const TabBar&) { return true; }))
        spots.tab = tab_point(*bar, title).value_or(spots.tab);
    menu.open_tab(title);
    canvas->redraw_if_dirty();
    auto* search =
        find_shown<TextField>(canvas->root(), [](const TextField& f) { return f.placeholder() == "search"; });
    if (search) spots.search = search->rect().pos + Vec2(40.0f, search->rect().size.y * 0.5f);
    return spots;
}

void save_view(Display& display, MainScene& scene, const std::string& name) {
    display.render_frame(scene.root(), scene.active_camera(), "");
    const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
    const char* bin = std::getenv("VARQUEL_BIN_DIR");
    fs::path dir = fs::path(out ? out : bin ? bin : ".") / "menu-shots";
    fs::create_directories(dir);
    EXPECT_EQ(save_png((dir / name).string(), display.view_target().read_pixels()), Error::OK);
}

// A client on a simulated headset playing `script`, booted, on a clock that steps a frame at a time.
struct XRSimRun {
    XRSimRun(Renderer& renderer, const std::string& script) {
        scheduler.set_clock([this] { return now; });
        scene = std::make_unique<MainScene>(scheduler,
                                            parse_user_args({"varquel", "--dev", "--xr-sim=" + script}));
        scene->set_renderer(&renderer);
        scheduler.spawn(scene->boot());
        // The own avatar is set up on a worker during boot.
        for (int i = 0; i < 500 && !scene->booted(); ++i) {
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void step() {
        now += 1.0 / 60;
        scene->frame(1.0 / 60);
        scheduler.tick();
    }
    Scheduler scheduler;
    double now = 0;
    std::unique_ptr<MainScene> scene;
};

// A simulated headset's script summons the menu, which stands 1.1 m ahead; the right controller
// points at the "Folks" tab and pulls the trigger, and the tab opens; then at its search field,
// whose on-screen keyboard floats on a panel of its own just before the menu.
TEST_F(MenuPointer, AScriptedControllerSummonsTheMenuChoosesATabAndTypesOnItsFloatingKeyboard) {
    const MenuSpots spots = menu_spots(renderer(), "Folks");
    ASSERT_GT(spots.tab.x, 0);
    ASSERT_GT(spots.search.x, 0);
    // The panel's centre is 1.1 m ahead and 0.1 m below the eyes; the controller points straight ahead.
    auto aim = [](Vec2 px) {
        const Vec2 size_m = Vec2(VarquelMenu::PANEL_W_PX, VarquelMenu::PANEL_H_PX) / UiCanvas::PX_PER_M;
        return strf("%.4f,%.4f,-0.3", (px.x / VarquelMenu::PANEL_W_PX - 0.5f) * size_m.x,
                    1.5f + (0.5f - px.y / VarquelMenu::PANEL_H_PX) * size_m.y);
    };
    const std::string script = (dir / "point.xr").string();
    std::ofstream(script) << "t=0 head=0,1.6,0 hand_l=-0.2,1.2,-0.2 hand_r=" << aim(spots.tab) << "\n"
                          << "t=1.5 menu_l=1\n"
                             "t=1.7 menu_l=0\n"
                             "t=2.5 trigger_r=0\n"
                             "t=2.6 trigger_r=1\n"
                             "t=2.9 trigger_r=1\n"
                             "t=3.0 trigger_r=0\n"
                          << "t=3.2 hand_r=" << aim(spots.tab) << "\n"  // poses between lines are blended
                          << "t=3.4 hand_r=" << aim(spots.search) << "\n"
                          << "t=3.6 trigger_r=1\n"
                             "t=3.8 trigger_r=0\n"
                             "t=4.5 key=Escape\n";

    XRSimRun run(renderer(), script);
    ASSERT_TRUE(run.scene->booted());
    auto& scene = run.scene;
    const double& now = run.now;
    MenuHost& host = *scene->menu_host();
    std::string tab_at_click;
    XRUiPanel* floating = nullptr;
    for (int i = 0; i < 5 * 60; ++i) {
        run.step();
        if (now > 3.2 && tab_at_click.empty() && host.visible()) {
            tab_at_click = host.menu()->current_tab();
            save_view(*display(), *scene, "xr-world-panel.png");
        }
        if (now > 4.2 && !floating && host.visible()) {
            floating = host.front_float_panel();
            save_view(*display(), *scene, "xr-world-panel-keyboard.png");
        }
    }
    ASSERT_TRUE(scene->xr_active());
    ASSERT_NE(host.panel(), nullptr);
    EXPECT_EQ(tab_at_click, "Folks");
    ASSERT_NE(floating, nullptr) << "the keyboard floats before the menu";
    EXPECT_EQ(floating->name(), "MenuFloat_keyboard");
    EXPECT_EQ(floating->parent(), static_cast<Node3D*>(host.panel()));
    EXPECT_NEAR(floating->transform().origin.z, MenuHost::FLOAT_STEP_M, 1e-5f);
    EXPECT_FALSE(host.visible()) << "Escape from the headset's keys closed it";
    // The panel stands 1.1 m ahead, 0.1 m below the eyes, facing the user.
    Vec3 at = host.panel()->global_position();
    EXPECT_NEAR(at.z, -1.1f, 0.02f);
    EXPECT_NEAR(at.y, 1.5f, 0.02f);
    scene.reset();
}

// A tracked left hand holds its thumb on the ring fingertip and the chat keyboard opens on its
// panel; a touch shorter than the hold does nothing; the thumb held on the little fingertip closes
// it again, and outside a room nothing is sent.
TEST_F(MenuPointer, TheLeftHandsThumbOnTheRingOrLittleTipOpensAndClosesTheChatKeyboard) {
    const std::string script = (dir / "gesture.xr").string();
    std::ofstream(script) << "t=0 head=0,1.6,0 track_l=hands hand_l=-0.2,1.2,-0.3\n"
                             "t=1.0 ring_pinch_l=0\n"
                             "t=1.1 ring_pinch_l=1\n"
                             "t=2.2 ring_pinch_l=1\n"
                             "t=2.3 ring_pinch_l=0\n"
                             "t=3.0 little_pinch_l=0\n"
                             "t=3.1 little_pinch_l=1\n"
                             "t=3.4 little_pinch_l=1\n"  // too short to count
                             "t=3.5 little_pinch_l=0\n"
                             "t=4.0 little_pinch_l=0\n"
                             "t=4.1 little_pinch_l=1\n"
                             "t=5.2 little_pinch_l=1\n"
                             "t=5.3 little_pinch_l=0\n";
    LogCapture log;
    XRSimRun run(renderer(), script);
    ASSERT_TRUE(run.scene->booted());
    auto& scene = run.scene;
    const double& now = run.now;
    ASSERT_TRUE(scene->xr_active());
    ChatEntry& chat = *scene->chat_entry();
    bool open_at[4] = {};
    const double checks[4] = {1.0, 2.9, 3.9, 5.9};
    int next = 0;
    for (int i = 0; i < 6 * 60; ++i) {
        run.step();
        if (next < 4 && now >= checks[next]) {
            open_at[next++] = chat.visible();
            if (next == 2) save_view(*display(), *scene, "xr-chat-keyboard.png");
        }
    }
    EXPECT_FALSE(open_at[0]);
    EXPECT_TRUE(open_at[1]) << "held on the ring tip: " << log.text();
    EXPECT_TRUE(open_at[2]) << "a short touch changes nothing";
    EXPECT_FALSE(open_at[3]) << "held on the little tip: " << log.text();
    ASSERT_NE(chat.panel(), nullptr);
    EXPECT_TRUE(log.contains("[varquel] chat gesture (thumb-ring), kb closed")) << log.text();
    EXPECT_TRUE(log.contains("[varquel] chat gesture (thumb-pinky), kb open")) << log.text();
    EXPECT_FALSE(log.contains("chat sent:"));
    scene.reset();
}

// On a flat window the mouse presses the rose's forward petal: the camera walks forward while the
// button is held, and stops when it is released.
TEST_F(MenuPointer, TheMouseOnTheRosePetalsSteersTheFlatCamera) {
    Scheduler scheduler;
    const Vec2 view(640, 480);
    auto scene = boot_flat(scheduler, view);
    NavRose* rose = scene->nav_rose();
    ASSERT_NE(rose, nullptr);
    ASSERT_NE(rose->panel(), nullptr);
    for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);  // the panel lays its buttons out

    // Where the forward petal shows on the window.
    const XRUiPanel& panel = *rose->panel();
    Vec2 petal = NavRose::CENTER + Vec2(0, -(NavRose::CLEAR_R + NavRose::TRI_GAP + 0.4f * NavRose::TRI_LEN));
    Vec2 m = panel.size_m();
    Vec3 world = panel.global_transform().xform(
        Vec3((petal.x / NavRose::PANEL_PX.x - 0.5f) * m.x, (0.5f - petal.y / NavRose::PANEL_PX.y) * m.y, 0));
    Vec2 px = scene->flat_camera()->unproject_position(world, view);
    auto mouse = [&](InputEvent::Type type) {
        InputEvent e;
        e.type = type;
        e.button = 1;
        e.x = px.x;
        e.y = px.y;
        scene->handle_input(e);
    };
    const Vec3 start = scene->flat_camera()->global_position();
    mouse(InputEvent::Type::MOUSE_MOTION);
    scene->frame(1.0 / 60);
    mouse(InputEvent::Type::MOUSE_DOWN);
    for (int i = 0; i < 30; ++i) scene->frame(1.0 / 60);
    EXPECT_TRUE(rose->pressed(NavRose::FORWARD));
    mouse(InputEvent::Type::MOUSE_UP);
    for (int i = 0; i < 3; ++i) scene->frame(1.0 / 60);
    EXPECT_FALSE(rose->pressed(NavRose::FORWARD));
    Vec3 moved = scene->flat_camera()->global_position() - start;
    EXPECT_LT(moved.z, -0.5f) << "walked forward";
    EXPECT_NEAR(moved.x, 0.0f, 1e-3f);
    const Vec3 stopped = scene->flat_camera()->global_position();
    for (int i = 0; i < 10; ++i) scene->frame(1.0 / 60);
    EXPECT_EQ(scene->flat_camera()->global_position(), stopped);
    scene.reset();
}

// On a flat window the menu is a layer at (20, 20), shrunk to fit: a right click opens it, a
// click on its close chip hides it, Escape closes it.
TEST_F(MenuPointer, TheFlatMenuIsALayerTheMouseClicks) {
    Scheduler scheduler;
    auto scene = boot_flat(scheduler, Vec2(640, 400));
    MenuHost& menu = *scene->menu_host();
    ASSERT_NE(menu.panel(), nullptr);
    EXPECT_FALSE(menu.in_world());
    EXPECT_NEAR(menu.flat_scale(), (400.0f - 40.0f) / 720.0f, 1e-5f);

    auto event = [&](InputEvent::Type type, Vec2 at, int button = 1) {
        InputEvent e;
        e.type = type;
        e.button = button;
        e.x = at.x;
        e.y = at.y;
        scene->handle_input(e);
        scene->frame(1.0 / 60);
    };
    // The close chip at the top right of the menu, where the layer shows it.
    event(InputEvent::Type::MOUSE_DOWN, Vec2(300, 300), 3);
    EXPECT_TRUE(menu.visible());
    display()->render_frame(scene->root(), scene->active_camera(), "");
    Image img = display()->view_target().read_pixels();
    Button* close = nullptr;
    std::function<void(Control&)> find = [&](Control& c) {
        if (auto* b = dynamic_cast<Button*>(&c); b && b->text() == "X") close = b;
        for (auto& child : c.children()) find(*child);
    };
    find(menu.panel()->canvas()->root());
    ASSERT_NE(close, nullptr);
    const Vec2 on_close =
        menu.flat_origin_px() + (close->rect().pos + close->rect().size * 0.5f) * menu.flat_scale();
    // Drawn over the view where the layer sits, nothing beyond it.
    auto lit = [&](Vec2 p) {
        auto c = img.pixel(int(p.x), int(p.y));
        return int(c.x) + c.y + c.z;
    };
    const Vec2 inside = menu.flat_origin_px() + Vec2(30, 30);
    const Vec2 beyond = menu.flat_origin_px() + Vec2(760, 720) * menu.flat_scale() + Vec2(40, -40);
    EXPECT_NE(lit(inside), lit(beyond));

    event(InputEvent::Type::MOUSE_MOTION, on_close);
    event(InputEvent::Type::MOUSE_DOWN, on_close);
    event(InputEvent::Type::MOUSE_UP, on_close);
    EXPECT_FALSE(menu.visible()) << "the close chip hid it";

    event(InputEvent::Type::MOUSE_DOWN, Vec2(300, 300), 3);
    ASSERT_TRUE(menu.visible());
    InputEvent esc;
    esc.type = InputEvent::Type::KEY_DOWN;
    esc.key_name = "Escape";
    scene->handle_input(esc);
    EXPECT_FALSE(menu.visible());
    scene.reset();
}

// At a low frame rate a quick click and a burst of typing fall between two frames: each event still
// arrives, in order. The press and release of a click on a tab open it; a line typed with its
// Enter goes whole, and what is typed after that Enter stays out of it.
TEST_F(MenuPointer, EveryEventBetweenTwoFramesArrivesInOrder) {
    Scheduler scheduler;
    auto scene = boot_flat(scheduler, Vec2(1000, 800));
    MenuHost& menu = *scene->menu_host();
    std::vector<InputEvent> burst;
    auto mouse = [&](InputEvent::Type type, Vec2 at) {
        InputEvent e;
        e.type = type;
        e.button = 1;
        e.x = at.x;
        e.y = at.y;
        burst.push_back(e);
    };
    auto key = [&](const std::string& name, const std::string& text = "") {
        InputEvent e;
        e.type = InputEvent::Type::KEY_DOWN;
        e.key_name = name;
        burst.push_back(e);
        if (!text.empty()) {
            InputEvent t;
            t.type = InputEvent::Type::TEXT;
            t.text = text;
            burst.push_back(t);
        }
        e.type = InputEvent::Type::KEY_UP;
        burst.push_back(e);
    };
    auto type = [&](const std::string& line) {
        for (char c : line)
            key(c == ' ' ? "Space" : std::string(1, char(std::toupper(c))), std::string(1, c));
    };
    // One frame takes the whole burst.
    auto frame = [&] {
        for (const InputEvent& e : burst) scene->handle_input(e);
        burst.clear();
        scene->frame(1.0 / 12);
        scheduler.tick();
    };
    key("F1");
    frame();
    ASSERT_TRUE(menu.visible());
    frame();
    TabBar* bar = find_shown<TabBar>(menu.panel()->canvas()->root(), [](const TabBar&) { return true; });
    ASSERT_NE(bar, nullptr);
    for (const char* title : {"Settings", "Friends"}) {
        const Vec2 at = menu.flat_origin_px() + *tab_point(*bar, title) * menu.flat_scale();
        mouse(InputEvent::Type::MOUSE_MOTION, at);
        mouse(InputEvent::Type::MOUSE_DOWN, at);
        mouse(InputEvent::Type::MOUSE_UP, at);
        frame();
        EXPECT_EQ(menu.menu()->current_tab(), title);
    }

    key("Escape");
    frame();
    ASSERT_FALSE(menu.visible());
    key("Return");
    type("quick brown fox jumps over 12345");
    key("Return");
    type("pack");
    frame();
    EXPECT_EQ(scene->status().text(),
              "chat: not in a room — nobody heard \"quick brown fox jumps over 12345\"");
    key("Return");
    frame();
    ASSERT_TRUE(scene->chat_entry()->visible());
    EXPECT_EQ(scene->chat_entry()->field()->text(), "") << "a fresh entry";
    scene.reset();
}

// Without a control plane (a developer's direct media connection) the menu still works: "Create"
// only says why nothing can happen.
TEST_F(MenuPointer, WithoutAControlPlaneCreateOnlySaysWhy) {
    Scheduler scheduler;
    auto scene = boot_flat(scheduler, Vec2(1000, 800));
    ASSERT_EQ(scene->session(), nullptr);
    testing::MenuDriver d(*scene, [&] {
        for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);
    });
    d.open_menu();
    ASSERT_TRUE(d.click_tab("Rooms"));
    ASSERT_TRUE(d.click(d.field("new room name")));
    d.type("den");
    d.key("Return");
    ASSERT_TRUE(d.click_button("Create"));
    EXPECT_EQ(scene->status().text(), "control plane offline — can't create rooms");
    EXPECT_TRUE(scene->menu_host()->visible());
    scene.reset();
}

// A press begun on one surface and carried onto another in front of it ends: nothing stays held.
TEST_F(MenuPointer, APressCarriedOntoAnotherSurfaceEnds) {
    Node3D world;
    std::vector<Slider*> sliders;
    std::vector<PointerSurface*> panels;
    for (int i = 0; i < 2; ++i) {
        auto content = std::make_unique<Box>();
        auto* slider = content->make_child<Slider>("Slider");
        slider->set_range(0, 100);
        slider->set_expand(true);
        sliders.push_back(slider);
        auto* p = world.add_child(std::make_unique<XRUiPanel>("Panel"));
        ASSERT_TRUE(p->setup(renderer(), std::move(content), glm::ivec2(300, 60)));
        p->set_position(Vec3(0.4f * float(i), 1.5f, -1.0f));  // side by side
        p->update(0);
        panels.push_back(p);
    }
    // The second panel comes first in the order; the press begins on the first.
    std::vector<PointerSurface*> order = {panels[1], panels[0]};
    PointerRouter router;
    auto ray_at = [&](float x, bool click) {
        PointerRay r;
        r.key = "r";
        r.origin = Vec3(x, 1.5f, 0.0f);
        r.dir = Vec3(0, 0, -1);
        r.clicked = click;
        return std::vector<PointerRay>{r};
    };
    router.route(ray_at(-0.1f, true), order, order, 0.016f);
    EXPECT_EQ(static_cast<XRUiPanel*>(panels[0])->press_owner(), "r");
    auto taken = router.route(ray_at(0.4f, true), order, order, 0.016f);
    EXPECT_EQ(taken[0], panels[1]);
    EXPECT_EQ(static_cast<XRUiPanel*>(panels[0])->press_owner(), "") << "no press left held behind";
    EXPECT_EQ(static_cast<XRUiPanel*>(panels[1])->press_owner(), "") << "arrived held: no press";
}

}  // namespace
}  // namespace vq
