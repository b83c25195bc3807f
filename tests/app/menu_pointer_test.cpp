// Pointing at the shell's panels as a user does, on the real renderer with the real panels: a
// simulated headset's script summons the menu and opens one of its tabs, or opens and closes the
// chat keyboard with the left hand's gesture; the mouse steers with the navigation rose and
// clicks the flat menu layer, and a press never stays held behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/audio_levels.h"
#include "app/chat_entry.h"
#include "app/chat_history.h"
#include "app/media_link.h"
#include "app/screen_overlay.h"
#include "app/local_pose.h"
#include "app/main_scene.h"
#include "app/menu_host.h"
#include "app/pointer_router.h"
#include "tests/support/menu_driver.h"
#include "menu/varquel_menu.h"
#include "platform/render/png.h"
#include "platform/ui/ui_canvas.h"
#include "app/user_args.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_server.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "world_ui/nav_rose.h"
#include "world_ui/xr_ui_panel.h"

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

// A left-button mouse event of the window at `at`.
void mouse_event(MainScene& scene, InputEvent::Type type, Vec2 at) {
    scene.handle_input(InputEvent::mouse(type, at.x, at.y));
}

// Where the navigation rose's pixel `rose_px` shows on a window of `view` pixels.
Vec2 rose_on_window(MainScene& scene, Vec2 rose_px, Vec2 view) {
    const XRUiPanel& panel = *scene.nav_rose()->panel();
    const Vec2 m = panel.size_m();
    const Vec3 world = panel.global_transform().xform(Vec3(
        (rose_px.x / NavRose::PANEL_PX.x - 0.5f) * m.x, (0.5f - rose_px.y / NavRose::PANEL_PX.y) * m.y, 0));
    return scene.flat_camera()->unproject_position(world, view);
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
    const Vec2 petal =
        NavRose::CENTER + Vec2(0, -(NavRose::CLEAR_R + NavRose::TRI_GAP + 0.4f * NavRose::TRI_LEN));
    const Vec2 px = rose_on_window(*scene, petal, view);
    auto mouse = [&](InputEvent::Type type) { mouse_event(*scene, type, px); };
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
    std::function<void(Widget&)> find = [&](Widget& c) {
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

// The media statistics stay out of the menu, so its tabs stay where the pointer aims while they
// change; the window's overlay shows them only when asked (F3 or the Settings switch, kept in the
// settings), wrapped beside the menu, never over its title and close chip nor past the window.
TEST_F(MenuPointer, StatisticsStayOutOfTheMenuWhoseTabsStayPut) {
    Scheduler scheduler;
    const Vec2 window(1280, 720);
    auto scene = boot_flat(scheduler, window);
    testing::MenuDriver d(*scene, [&] {
        for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);
    });
    d.open_menu();
    ASSERT_TRUE(d.click_tab("Settings"));
    scene->status().set("CONNECTED as ada — mic on");
    d.key("Shift");
    TabBar* bar = d.find<TabBar>([](const TabBar&) { return true; });
    ASSERT_TRUE(bar);
    const UiRect settings_tab = bar->tab_rect(4);
    ASSERT_GT(settings_tab.size.x, 0.0f);

    Json peers = Json::object();
    for (const char* id : {"peer-aaaa-1111", "peer-bbbb-2222", "peer-cccc-3333"})
        peers[id] = Json{
            {"in_hz", 48000}, {"buffer_fill", 0.375}, {"dropped", 2}, {"pitch", 1.004}, {"underruns", 1}};
    for (int fps : {60, 59, 61}) {
        scene->status().set_stats(
            MediaLink::stats_line(Json{{"fps", fps}, {"mic_hz", 48000}, {"peers", peers}}));
        d.key("Shift");
        EXPECT_EQ(bar->tab_rect(4).pos, settings_tab.pos) << "the tab row moved";
        EXPECT_EQ(d.label_containing("fps="), nullptr) << "statistics in the menu";
    }
    EXPECT_EQ(scene->screen_overlay(window).text.find("fps="), std::string::npos) << "off by default";

    d.key("F3");
    EXPECT_TRUE(scene->settings().show_stats);
    ScreenOverlay overlay = scene->screen_overlay(window);
    ASSERT_NE(overlay.text.find("fps=61"), std::string::npos);
    const UiRect menu = scene->menu_host()->flat_rect_px();
    EXPECT_GE(overlay.at.x, menu.pos.x + menu.size.x) << "over the menu's title row";
    std::vector<std::string> lines = split(overlay.text, '\n');
    EXPECT_GT(lines.size(), 3u) << "wrapped";
    EXPECT_LE(overlay.at.y + float(lines.size()) * ScreenOverlay::LINE_PX, window.y);
    for (const std::string& line : lines)
        EXPECT_LE(overlay.at.x + Renderer::text_width(line, ScreenOverlay::SCALE), window.x) << line;
    Button* stats_label = d.button("Show media statistics (F3)");
    ASSERT_TRUE(stats_label);
    ASSERT_TRUE(d.click(stats_label));
    EXPECT_FALSE(scene->settings().show_stats);
    EXPECT_EQ(scene->screen_overlay(window).text.find("fps="), std::string::npos);
    EXPECT_EQ(AppSettings::load_or_create().show_stats, false);
    ASSERT_TRUE(d.click(stats_label));
    EXPECT_TRUE(AppSettings::load_or_create().show_stats) << "kept in the settings file";

    // With the menu hidden the overlay shows the status over the view's corner.
    d.key("F1");
    overlay = scene->screen_overlay(window);
    EXPECT_EQ(overlay.at, Vec2(ScreenOverlay::MARGIN_PX));
    EXPECT_EQ(overlay.text.rfind("CONNECTED as ada", 0), 0u) << overlay.text;
    scene.reset();
}

// Dragging with the mouse where no panel is turns the flat view: right and down turn it right and
// down, the pitch stops short of straight down, and it never rolls. A drag begun on a panel (the
// rose's petal) leaves the view's heading alone.
TEST_F(MenuPointer, DraggingOutsidePanelsLooksAround) {
    Scheduler scheduler;
    const Vec2 view(640, 480);
    auto scene = boot_flat(scheduler, view);
    for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);
    Camera3D& camera = *scene->flat_camera();
    auto mouse = [&](InputEvent::Type type, Vec2 at) {
        mouse_event(*scene, type, at);
        scene->frame(1.0 / 60);
    };
    auto drag = [&](Vec2 from, Vec2 to) {
        mouse(InputEvent::Type::MOUSE_MOTION, from);
        mouse(InputEvent::Type::MOUSE_DOWN, from);
        for (int i = 1; i <= 8; ++i)
            mouse(InputEvent::Type::MOUSE_MOTION, from + (to - from) * (float(i) / 8));
        mouse(InputEvent::Type::MOUSE_UP, to);
    };
    auto forward = [&] { return -camera.global_transform().basis.z(); };
    auto side_tilt = [&] { return camera.global_transform().basis.x().y; };  // roll lifts the side axis

    const Vec3 ahead = forward();
    drag(Vec2(100, 100), Vec2(180, 140));
    const Vec3 turned = forward();
    EXPECT_LT(glm::cross(ahead, turned).y, -0.1f) << "turned right";
    EXPECT_LT(turned.y, ahead.y - 0.1f) << "looked down";
    EXPECT_NEAR(side_tilt(), 0.0f, 1e-4f);
    EXPECT_EQ(camera.global_position(), scene->local_pose()->pose().head.origin);

    drag(Vec2(100, 20), Vec2(100, 470));
    drag(Vec2(100, 20), Vec2(100, 470));
    const float pitch = std::asin(std::clamp(forward().y, -1.0f, 1.0f));
    EXPECT_NEAR(rad_to_deg(pitch), -LocalPose::LOOK_MAX_PITCH_DEG, 0.5f);
    EXPECT_NEAR(side_tilt(), 0.0f, 1e-4f);

    // Begun on the rose, a drag is the rose's: the heading stays.
    ASSERT_TRUE(scene->nav_rose() && scene->nav_rose()->panel());
    const Vec2 on_rose = rose_on_window(*scene, NavRose::CENTER, view);
    const Vec3 before = forward();
    drag(on_rose, on_rose + Vec2(120, 0));
    EXPECT_NEAR(glm::cross(before, forward()).y, 0.0f, 1e-3f) << "a drag from the rose turned the view";
    scene.reset();
}

// Settings' master volume is kept and reaches the mixer; its microphone meter runs only while it
// shows and reads what the microphone captures.
TEST_F(MenuPointer, SettingsMasterVolumeAndMicrophoneMeter) {
    Scheduler scheduler;
    auto scene = boot_flat(scheduler, Vec2(1280, 720));
    ASSERT_TRUE(scene->audio()) << "no mixer";
    testing::MenuDriver d(*scene, [&] {
        for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);
    });
    d.open_menu();
    ASSERT_TRUE(d.click_tab("Rooms"));
    EXPECT_FALSE(scene->levels()->mic_meter_on()) << "metering with nobody looking";
    ASSERT_TRUE(d.click_tab("Settings"));
    EXPECT_TRUE(scene->levels()->mic_meter_on());

    Slider* volume = d.find<Slider>([](const Slider& s) { return s.max() == 100.0; });
    ASSERT_TRUE(volume);
    d.click_at(volume->rect().pos + Vec2(volume->rect().size.x * 0.25f, volume->rect().size.y * 0.5f));
    EXPECT_NEAR(scene->settings().master_volume, 0.25, 0.03);
    EXPECT_NEAR(AppSettings::load_or_create().master_volume, scene->settings().master_volume, 1e-9);
    EXPECT_NE(d.label_containing(strf("%d %%", int(volume->value()))), nullptr);

    // The device pulls the microphone in real time: speak until the meter moves.
    VarquelMenu& menu = *scene->menu_host()->menu();
    const std::vector<float> voice(480, 0.5f);
    bool moved = false;
    for (int i = 0; i < 400 && !moved; ++i) {
        scene->audio()->mixer().microphone_input()->push(voice.data(), int(voice.size()));
        scene->frame(1.0 / 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        moved = scene->levels()->mic_peak_db() > -20.0f;
    }
    ASSERT_TRUE(moved) << "the meter bus heard nothing";
    scene->frame(1.0 / 60);
    EXPECT_GT(menu.mic_level_fraction(), 0.5f);
    d.key("F1");
    EXPECT_FALSE(scene->levels()->mic_meter_on()) << "the menu hidden: no metering";
    scene.reset();
}

// On a flat screen the user has no bubble of their own: the menu's "Chat" toggle shows the chat
// history in the window's corner, where what they typed appears with their name and the time.
TEST_F(MenuPointer, TheChatHistoryShowsTheUsersOwnMessages) {
    Scheduler scheduler;
    const Vec2 window(640, 400);  // the display's
    auto scene = boot_flat(scheduler, window);
    testing::MenuDriver d(*scene, [&] {
        for (int i = 0; i < 2; ++i) scene->frame(1.0 / 60);
    });
    ChatHistory& history = *scene->chat_history();
    ASSERT_TRUE(history.panel());
    EXPECT_FALSE(history.visible());
    display()->render_frame(scene->root(), scene->active_camera(), "");
    const Image before = display()->view_target().read_pixels();

    d.open_menu();
    ASSERT_TRUE(d.click_button("Chat"));
    EXPECT_TRUE(history.visible());
    d.key("F1");
    ASSERT_FALSE(scene->menu_host()->visible());
    d.key("Return");
    ASSERT_TRUE(scene->chat_entry()->visible());
    d.type("hello there");
    d.key("Return");
    ASSERT_FALSE(history.messages().empty());
    const ChatHistory::Message& m = history.messages().back();
    EXPECT_TRUE(m.own);
    EXPECT_EQ(m.name, scene->settings().display_name);
    EXPECT_EQ(m.text, "hello there  (nobody heard)") << "not in a room";
    Label* row = find_shown<Label>(history.panel()->canvas()->root(), [](const Label& l) {
        return l.text().find("hello there") != std::string::npos;
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(), ChatHistory::line(m));
    EXPECT_NE(row->text().find(": hello there"), std::string::npos);

    // Drawn in the window's lower right corner.
    for (int i = 0; i < 3; ++i) scene->frame(1.0 / 60);
    display()->render_frame(scene->root(), scene->active_camera(), "");
    const Image after = display()->view_target().read_pixels();
    long changed = 0, elsewhere = 0;
    for (int y = 0; y < int(window.y); y += 4)
        for (int x = 0; x < int(window.x); x += 4) {
            const bool differs = before.pixel(x, y) != after.pixel(x, y);
            const bool corner =
                x > window.x - 20 - ChatHistory::PANEL_W_PX && y > window.y - 20 - ChatHistory::PANEL_H_PX;
            (corner ? changed : elsewhere) += differs;
        }
    EXPECT_GT(changed, 1000);
    EXPECT_LT(elsewhere, changed / 10);
    save_view(*display(), *scene, "chat_history.png");
    scene.reset();
}

TEST(ChatHistory, KeepsTheLastFiftyMessages) {
    Camera3D camera;
    ChatHistory history(camera, nullptr);
    for (int i = 0; i < 55; ++i) history.add({1700000000 + i, "Bo", strf("line %d", i), false});
    ASSERT_EQ(history.messages().size(), ChatHistory::HISTORY_MAX);
    EXPECT_EQ(history.messages().front().text, "line 5");
    EXPECT_EQ(history.messages().back().text, "line 54");
    std::tm local{};
    const std::time_t t = 1700000054;
    localtime_r(&t, &local);
    EXPECT_EQ(ChatHistory::line(history.messages().back()),
              strf("%02d:%02d  Bo: line 54", local.tm_hour, local.tm_min));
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
        burst.push_back(InputEvent::mouse(type, at.x, at.y));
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

// Name tags one behind another: the nearer takes the ray whatever their order, the one behind is
// withdrawn from.
TEST_F(MenuPointer, TheNearestTagTakesTheRay) {
    Node3D world;
    std::vector<XRUiPanel*> tags;
    for (int i = 0; i < 2; ++i) {
        auto content = std::make_unique<Box>();
        content->make_child<Button>("Name")->set_expand(true);
        auto* p = world.add_child(std::make_unique<XRUiPanel>("Nametag"));
        ASSERT_TRUE(p->setup(renderer(), std::move(content), glm::ivec2(300, 100)));
        p->set_position(Vec3(0.0f, 1.5f, i == 0 ? -3.0f : -2.0f));  // the second one nearer
        p->update(0);
        tags.push_back(p);
    }
    PointerRay ray;
    ray.key = "m";
    ray.origin = Vec3(0.0f, 1.5f, 0.0f);
    ray.dir = Vec3(0, 0, -1);
    for (bool nearer_first : {false, true}) {
        PointerRouter router;
        std::vector<PointerSurface*> all(tags.begin(), tags.end());
        std::vector<PointerRouter::PlacedSurface> placed;
        for (XRUiPanel* t : tags) placed.push_back({t, t->global_position()});
        if (nearer_first) std::swap(placed[0], placed[1]);
        auto taken = router.route({ray}, {}, all, 0.016f, placed);
        EXPECT_EQ(taken[0], tags[1]);
        EXPECT_TRUE(tags[1]->cursor("m") && tags[1]->cursor("m")->visible());
        EXPECT_FALSE(tags[0]->cursor("m") && tags[0]->cursor("m")->visible());
    }
}

// The mouse wheel over the flat menu scrolls what it points at: the Avatars tab's Setup section,
// taller than the window.
TEST_F(MenuPointer, TheWheelScrollsTheFlatMenuUnderTheMouse) {
    Scheduler scheduler;
    const Vec2 view(640, 400);
    auto scene = boot_flat(scheduler, view);
    MenuHost& menu = *scene->menu_host();
    scene->handle_input(InputEvent::mouse(InputEvent::Type::MOUSE_DOWN, 300, 300, 3));
    scene->frame(1.0 / 60);
    ASSERT_TRUE(menu.visible());
    ASSERT_NE(menu.menu(), nullptr);
    menu.menu()->open_tab("Avatars");
    for (int i = 0; i < 3; ++i) scene->frame(1.0 / 60);
    auto* setup = find_shown<ScrollContainer>(
        menu.panel()->canvas()->root(), [](const ScrollContainer& s) { return s.max_scroll_y() > 0.0f; });
    ASSERT_NE(setup, nullptr) << "the Setup section scrolls in a window this small";
    const Vec2 over =
        menu.flat_origin_px() + (setup->rect().pos + setup->rect().size * 0.5f) * menu.flat_scale();
    mouse_event(*scene, InputEvent::Type::MOUSE_MOTION, over);
    scene->frame(1.0 / 60);
    InputEvent wheel;
    wheel.type = InputEvent::Type::MOUSE_WHEEL;
    wheel.dy = -3;
    scene->handle_input(wheel);
    for (int i = 0; i < 3; ++i) scene->frame(1.0 / 60);
    EXPECT_GT(setup->scroll_y(), 0.0f) << "a wheel turned toward the user scrolls the section down";
    const float down = setup->scroll_y();
    wheel.dy = 3;
    scene->handle_input(wheel);
    for (int i = 0; i < 3; ++i) scene->frame(1.0 / 60);
    EXPECT_LT(setup->scroll_y(), down);
    scene.reset();
}

}  // namespace
}  // namespace vq
