// The shared screen end to end: a short HLS stream made with ffmpeg is served from loopback, the
// host sets it from This Room with menu clicks, both clients play it in step through the real
// server, the host pauses, scrubs and drags the screen with the mouse while the guest follows, a
// guest without rights cannot pause, and a screenshot shows the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/menu_host.h"
#include "app/video_glue.h"
#include "control/session_controller.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/scene/camera_3d.h"
#include "platform/video/video_player.h"
#include "tests/e2e/scene_harness.h"
#include "tests/platform/video/video_media.h"
#include "tests/support/menu_driver.h"
#include "world_ui/nav_rose.h"
#include "video/video_screen.h"

using namespace vq;
using namespace vq::testing;

namespace {

namespace fs = std::filesystem;
constexpr int WINDOW_W = 960, WINDOW_H = 640;

struct VideoE2E : ServerTest {
    static void SetUpTestSuite() { display() = Display::open_offscreen(WINDOW_W, WINDOW_H); }
    static void TearDownTestSuite() { display().reset(); }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }

    SceneUnderTest& add(const std::string& identity) {
        std::vector<std::string> argv = {"--server=" + server.control_url(),
                                         "--url=" + server.media_url(),
                                         "--identity=" + identity,
                                         "--flat",
                                         "--nakama",
                                         "--room=cinema"};
        SceneUnderTest& s =
            harness->add_with_menu(identity, argv, display()->renderer(), Vec2(WINDOW_W, WINDOW_H));
        return s;
    }
    MenuDriver driver(SceneUnderTest& s) {
        return MenuDriver(*s.scene, [this] {
            for (int i = 0; i < 3; ++i) harness->step();
        });
    }
    bool wait(const std::function<bool()>& done, double timeout = 15) {
        return harness->run_until(done, timeout);
    }

    static VideoScreen* screen(SceneUnderTest& s) {
        return s.scene->video() ? s.scene->video()->screen() : nullptr;
    }
    static bool plays(SceneUnderTest& s) {
        VideoScreen* v = screen(s);
        return v && v->prepared() && v->player()->is_playing();
    }
    static double pos(SceneUnderTest& s) { return double(screen(s)->player()->position_ms()); }

    // The window pixel showing the screen's local point (x, y).
    static Vec2 pixel_of(SceneUnderTest& s, float x, float y) {
        const Vec3 world = screen(s)->global_transform().xform(Vec3(x, y, 0));
        return s.scene->active_camera()->unproject_position(world, Vec2(WINDOW_W, WINDOW_H));
    }
    void mouse(SceneUnderTest& s, InputEvent::Type type, Vec2 at, int frames = 2) {
        harness->mouse(s, type, at, frames);
    }
    // Hovers, then presses and releases the left button at the screen's local point.
    void click_screen(SceneUnderTest& s, float x, float y) {
        const Vec2 at = pixel_of(s, x, y);
        mouse(s, InputEvent::Type::MOUSE_MOTION, at, 3);
        mouse(s, InputEvent::Type::MOUSE_DOWN, at);
        mouse(s, InputEvent::Type::MOUSE_UP, at);
    }
};

}  // namespace

TEST_F(VideoE2E, TheHostSetsAStreamBothPlayInStepAndTheHostAloneSteersIt) {
    ASSERT_TRUE(display()) << "no headless GL context";
    if (!VideoPlayer::available()) GTEST_SKIP() << "this build has no video player";
    test::VideoMedia media(320, 240, 30.0);
    ASSERT_TRUE(media.ok) << "ffmpeg could not make the clip";
    test::VideoServer http(media.dir);
    ASSERT_TRUE(http.start());
    const std::string url = http.url("/hls/index.m3u8");

    SceneUnderTest& ann = add("ann");
    ASSERT_TRUE(wait([&] { return ann.in_session(); })) << ::testing::PrintToString(ann.statuses);
    SceneUnderTest& bob = add("bob");
    ASSERT_TRUE(wait([&] { return bob.in_session(); })) << ::testing::PrintToString(bob.statuses);
    ASSERT_TRUE(ann.scene->session()->is_host());
    // The on-screen navigation buttons are off (as in Settings), so that they cover no control of
    // the screen's bottom row.
    for (SceneUnderTest* s : {&ann, &bob})
        if (NavRose* nav = s->scene->nav_rose()) nav->set_visible(false);

    // The host types the URL into This Room and switches the screen on.
    {
        MenuDriver d = driver(ann);
        d.open_menu();
        ASSERT_TRUE(d.click_tab("This Room"));
        TextField* field = d.field("Video URL");
        ASSERT_TRUE(field);
        ASSERT_TRUE(d.click(field));
        d.type(url);
        d.key("Return");
        ASSERT_EQ(field->text(), url);
        ASSERT_TRUE(d.click_button("Screen"));
        d.key("F1");  // the menu closes; the view is the room
    }
    ASSERT_TRUE(wait([&] { return plays(ann) && plays(bob); }, 30))
        << ::testing::PrintToString(ann.statuses) << " / " << ::testing::PrintToString(bob.statuses);
    EXPECT_TRUE(ann.saw("screen set — http:// plays on headsets only, web guests can't load it"));

    // In step: after both settled, the two positions stay within 150 ms.
    harness->run_for(3.0);
    double worst = 0;
    for (int i = 0; i < 100; ++i) {
        harness->step();
        worst = std::max(worst, std::fabs(pos(ann) - pos(bob)));
    }
    EXPECT_LE(worst, 150.0);

    VideoScreen& a = *screen(ann);
    VideoScreen& b = *screen(bob);
    const float yc = -a.half_height() + 0.07f;

    // The guest has no right to pause: its click on the play spot does nothing, and the server
    // refuses the request outright.
    EXPECT_FALSE(b.can_transport());
    click_screen(bob, -b.width() / 2 + 0.08f, yc);
    harness->run_for(0.5);
    EXPECT_TRUE(plays(ann));
    EXPECT_TRUE(json_bool(ann.scene->session()->room_video, "playing"));
    scheduler.spawn(bob.scene->session()->set_video(Json{{"playing", false}}));
    harness->run_for(0.7);
    EXPECT_TRUE(json_bool(bob.scene->session()->room_video, "playing"));

    // The host pauses: the guest stops within a second.
    click_screen(ann, -a.width() / 2 + 0.08f, yc);
    double t0 = harness->now();
    ASSERT_TRUE(wait([&] { return !b.playing() && !b.player()->is_playing(); }, 3));
    EXPECT_LT(harness->now() - t0, 1.0);
    EXPECT_FALSE(plays(ann));

    // The host drags the knob to 20 %: the guest lands there within a second.
    ASSERT_GT(a.duration_ms(), 0);
    const float x0 = -a.width() / 2 + 0.16f, x1 = a.width() / 2 - 0.29f;
    const float kx = x0 + (x1 - x0) * float(a.progress());
    mouse(ann, InputEvent::Type::MOUSE_MOTION, pixel_of(ann, kx, yc), 3);
    mouse(ann, InputEvent::Type::MOUSE_DOWN, pixel_of(ann, kx, yc));
    mouse(ann, InputEvent::Type::MOUSE_MOTION, pixel_of(ann, x0 + (x1 - x0) * 0.2f, yc));
    mouse(ann, InputEvent::Type::MOUSE_UP, pixel_of(ann, x0 + (x1 - x0) * 0.2f, yc));
    const double target = 0.2 * a.duration_ms();
    t0 = harness->now();
    ASSERT_TRUE(wait([&] { return std::fabs(pos(bob) - target) < 150; }, 3)) << pos(bob) << " vs " << target;
    EXPECT_LT(harness->now() - t0, 1.0);
    EXPECT_NEAR(pos(ann), target, 150);

    // The host drags the screen by its face: the guest's copy moves while the drag lasts, and the
    // final placement becomes the room's.
    const Vec3 start_b = b.position();
    mouse(ann, InputEvent::Type::MOUSE_MOTION, pixel_of(ann, 0, 0), 3);
    mouse(ann, InputEvent::Type::MOUSE_DOWN, pixel_of(ann, 0, 0));
    const Vec2 from = pixel_of(ann, 0, 0);
    bool moved_live = false;
    for (int i = 1; i <= 20; ++i) {
        mouse(ann, InputEvent::Type::MOUSE_MOTION, from + Vec2(6.0f * i, 0), 2);
        moved_live |= glm::length(b.position() - start_b) > 0.05f;
    }
    EXPECT_TRUE(moved_live) << "the guest saw no live move";
    mouse(ann, InputEvent::Type::MOUSE_UP, from + Vec2(120, 0));
    const Vec3 final_a = a.position();
    ASSERT_TRUE(wait([&] {
        const Json& p = bob.scene->session()->room_video["pos"];
        return p.is_array() && std::fabs(p[0].get<double>() - final_a.x) < 1e-3 &&
               std::fabs(p[2].get<double>() - final_a.z) < 1e-3;
    }));
    EXPECT_LT(glm::length(b.position() - final_a), 1e-3);
    EXPECT_GT(glm::length(final_a - start_b), 0.2f);

    // Live placements count only from the host, and a broken one is refused: neither moves a screen.
    bob.scene->transport()->send_data(Channel::EPHEMERAL, "VIDEOv1:{\"p\":[9,9,9],\"y\":0,\"w\":2}");
    ann.scene->transport()->send_data(Channel::EPHEMERAL, "VIDEOv1:{\"p\":[NaN,1,1]}");
    ann.scene->transport()->send_data(Channel::EPHEMERAL,
                                      "VIDEOv1:{\"pad\":\"" + std::string(4000, 'x') + "\",\"p\":[9,9,9]}");
    harness->run_for(0.7);
    EXPECT_LT(glm::length(a.position() - final_a), 1e-3);
    EXPECT_LT(glm::length(b.position() - final_a), 1e-3);

    // The host plays again; a headless screenshot shows the playing picture: red above, blue below.
    click_screen(ann, -a.width() / 2 + 0.08f, -a.half_height() + 0.07f);
    ASSERT_TRUE(wait([&] { return plays(ann) && plays(bob); }, 3));
    mouse(ann, InputEvent::Type::MOUSE_MOTION, Vec2(5, 5), 2);  // away, so the overlay hides
    harness->run_for(0.6);
    EXPECT_FALSE(a.overlay_shown());
    display()->render_frame(ann.scene->root(), ann.scene->active_camera(), "");
    Image shot = display()->view_target().read_pixels();
    const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
    fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "video-shots";
    fs::create_directories(dir);
    EXPECT_EQ(save_png((dir / "screen_playing.png").string(), shot), Error::OK);
    auto at = [&](float x, float y) {
        Vec2 p = pixel_of(ann, x, y);
        return shot.pixel(int(p.x), int(p.y));
    };
    const auto top = at(0, a.half_height() * 0.5f), bottom = at(0, -a.half_height() * 0.5f);
    EXPECT_GT(top[0], 150) << "top " << int(top[0]) << "," << int(top[1]) << "," << int(top[2]);
    EXPECT_LT(top[2], 100);
    EXPECT_GT(bottom[2], 150) << "bottom " << int(bottom[0]) << "," << int(bottom[1]) << ","
                              << int(bottom[2]);
    EXPECT_LT(bottom[0], 100);
}

TEST_F(VideoE2E, AHostWithVideoUrlSetsTheRoomsVideoOnce) {
    ASSERT_TRUE(display()) << "no headless GL context";
    const std::string url = "http://127.0.0.1:9/show/index.m3u8";
    SceneUnderTest& ann =
        harness->add("ann", room_args(server, "ann", "matinee", {"--flat", "--video-url=" + url}));
    ASSERT_TRUE(wait([&] { return ann.in_session(); })) << ::testing::PrintToString(ann.statuses);
    ASSERT_TRUE(wait([&] { return json_string(ann.scene->session()->room_video, "url") == url; }));
    EXPECT_TRUE(json_bool(ann.scene->session()->room_video, "playing"));
    EXPECT_TRUE(json_bool(ann.scene->session()->room_video, "enabled"));
    ASSERT_TRUE(screen(ann));
    EXPECT_EQ(screen(ann)->status_text(), VideoScreen::TEXT_NO_PLAYER) << "a client that renders nothing";
}

TEST_F(VideoE2E, AHostCarriesTheSoloScreenIntoTheRoomAndAGuestDropsTheirs) {
    ASSERT_TRUE(display()) << "no headless GL context";
    auto solo_client = [&](const std::string& who) -> SceneUnderTest& {
        SceneUnderTest& s = harness->add(who, {"--server=" + server.control_url(),
                                               "--url=" + server.media_url(), "--identity=" + who, "--flat"});
        EXPECT_TRUE(wait([&] { return s.scene->people() != nullptr; }))
            << ::testing::PrintToString(s.statuses);
        return s;
    };
    SceneUnderTest& ann = solo_client("ann");
    VideoGlue& video = *ann.scene->video();
    video.on_room_video_changed(true, "http://127.0.0.1:9/solo.m3u8");
    video.video_set(Json{{"position_ms", 42000.0}});
    ASSERT_TRUE(video.video_is_solo());
    ann.scene->session()->create_session(true, "carry", "open", true);
    ASSERT_TRUE(wait([&] { return json_string(ann.scene->session()->room_video, "url") != ""; }))
        << ::testing::PrintToString(ann.statuses);
    EXPECT_TRUE(ann.saw("room screen carried into the room"));
    const double at = video.video_position_now_ms();
    EXPECT_GT(at, 42000);
    EXPECT_LT(at, 42000 + 5000);
    EXPECT_TRUE(json_bool(ann.scene->session()->room_video, "playing"));

    // A guest's own screen goes when they enter; the room's shows instead.
    SceneUnderTest& bob = solo_client("bob");
    bob.scene->video()->on_room_video_changed(true, "http://127.0.0.1:9/mine.m3u8");
    bob.scene->session()->request_join(ann.scene->session()->session_id);
    ASSERT_TRUE(wait([&] { return bob.in_session(); })) << ::testing::PrintToString(bob.statuses);
    ASSERT_TRUE(wait([&] { return screen(bob) && screen(bob)->url() == "http://127.0.0.1:9/solo.m3u8"; }));
    EXPECT_TRUE(bob.scene->video()->solo_record().empty());
    EXPECT_NEAR(bob.scene->video()->video_position_now_ms(), video.video_position_now_ms(), 250);
}
