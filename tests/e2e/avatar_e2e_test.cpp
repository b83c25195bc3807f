// Wearing avatars against a real server that hosts a catalogue of generated people: the own rig
// follows the latest choice whatever order the builds end in, a broken file leaves the avatar
// worn as it was with a status that says why, a peer's announced avatar and height reach the
// other client's rig, the mirror's monitoring bus lives exactly while the mirror shows outside a
// room, and with the menu open the mirror and its clone are drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/avatar_models.h"
#include "app/avatar_selection.h"
#include "app/menu_host.h"
#include "app/mic_monitor.h"
#include "app/mirror.h"
#include "app/people_shell.h"
#include "app/remote_avatars.h"
#include "app/self_avatar.h"
#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_server.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/render/render_target.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/texture.h"
#include "platform/vrm/vrm_importer.h"
#include "transport/session_transport.h"
#include "world_ui/chat_bubble.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

namespace fs = std::filesystem;
constexpr int VIEW_W = 1280, VIEW_H = 720;

// Remembers what the shell told the Avatars tab.
struct AvatarMenu : RecordingMenu {
    std::vector<size_t> catalog_sizes;
    std::vector<std::string> progress;
    std::vector<bool> loading;
    void set_avatars(const std::vector<AvatarChoice>&, const std::vector<AvatarChoice>& catalog) override {
        catalog_sizes.push_back(catalog.size());
    }
    void set_catalog_loading(bool on) override { loading.push_back(on); }
    void set_avatar_progress(const std::string& text) override { progress.push_back(text); }
    std::map<std::string, int> thumb_widths;
    void set_avatar_thumb(const std::string& url, std::shared_ptr<Texture> texture) override {
        thumb_widths[url] = texture ? texture->image().width : -1;
    }
};

struct AvatarE2E : ServerTest {
    static TempFolder& people() {
        static TempFolder dir("avatar-people");
        return dir;
    }
    static void SetUpTestSuite() {
        // The first with its thumbnail (a render), the others without.
        for (int v = 1; v <= 3; ++v)
            ASSERT_EQ(std::system((bin_dir() + "/varquel-avatar-gen " + (v == 1 ? "" : "--no-thumbnail ") +
                                   "--variant " + std::to_string(v) + " " + people().path + " >/dev/null")
                                      .c_str()),
                      0);
        std::ofstream(people().path + "/broken.vrm") << "this is not a VRM file";
    }
    // Opened once, by the first test that draws.
    static Display* display() {
        static std::unique_ptr<Display> d = Display::open_offscreen(VIEW_W, VIEW_H);
        return d.get();
    }

    void SetUp() override {
        ASSERT_TRUE(server.start(true, true, {"--avatar-dir=" + people().path})) << server.log();
        harness = std::make_unique<SceneHarness>(scheduler);
    }

    std::string url_of(const std::string& prefix) const {
        for (auto& e : fs::directory_iterator(people().path)) {
            std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".vrm")
                return server.control_url() + "/avatars/" + name;
        }
        return "";
    }
    std::vector<std::string> base_args(const std::string& identity, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"--server=" + server.control_url(), "--url=" + server.media_url(),
                                         "--identity=" + identity, SceneHarness::voice_arg()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // The eye height at rest of a rig of `url`'s model as the scene's repository holds it, or of
    // the packaged default for "".
    static float rest_eye(MainScene& scene, const std::string& url) {
        AvatarRig rig;
        if (url.empty()) {
            VrmImportResult r = import_vrm_file(bin_dir() + "/resources/" + AVATAR_MODELS[0]);
            return r.ok() && rig.setup(*r.model) == Error::OK ? rig.eye_rest_y() : -1.0f;
        }
        const VrmModel* proto = scene.avatar_repo()->get_prototype(url);
        return proto && rig.setup(*proto) == Error::OK ? rig.eye_rest_y() : -1.0f;
    }
    static float self_eye(MainScene& scene) {
        AvatarRig* rig = scene.self_avatar() ? scene.self_avatar()->rig() : nullptr;
        return rig ? rig->eye_rest_y() : -1.0f;
    }
    static bool settled(MainScene& scene) {
        return !scene.avatar_repo()->is_busy() && scene.avatar_selection()->warming() == 0;
    }
};

TEST_F(AvatarE2E, OnlyTheLaterOfTwoQuickChoicesIsWorn) {
    // With a renderer: each avatar is warmed up before it is worn.
    ASSERT_TRUE(display()) << "no headless GL context";
    SceneUnderTest& s = harness->add("self", base_args("self", {"--xr-sim"}), &display()->renderer());
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return scene.booted() && self_eye(scene) > 0; }, 30));
    const std::string a = url_of("01_"), b = url_of("02_"), c = url_of("03_");
    AvatarSelection& selection = *scene.avatar_selection();

    // Both still to be fetched: the later choice is what stays.
    selection.select(a);
    selection.select(b);
    ASSERT_TRUE(harness->run_until([&] {
        return settled(scene) && scene.avatar_repo()->get_prototype(a) &&
               self_eye(scene) == rest_eye(scene, b);
    }));
    harness->run_for(0.5);
    EXPECT_EQ(self_eye(scene), rest_eye(scene, b));
    EXPECT_EQ(scene.settings().avatar_url, b);

    // B loaded, C still to fetch: choosing C then B swaps B in at once, and C, arriving last,
    // never replaces it.
    selection.select(c);
    selection.select(b);
    ASSERT_TRUE(harness->run_until([&] { return settled(scene) && scene.avatar_repo()->get_prototype(c); }));
    harness->run_for(0.5);
    EXPECT_EQ(self_eye(scene), rest_eye(scene, b));
    EXPECT_NE(rest_eye(scene, b), rest_eye(scene, c));

    // The default needs no repository: it is worn at once.
    selection.select("");
    ASSERT_TRUE(harness->run_until([&] { return self_eye(scene) == rest_eye(scene, ""); }));
    // The history holds the downloaded choices once each, the latest first.
    EXPECT_EQ(scene.settings().avatar_history, (std::vector<std::string>{b, c, a}));
}

TEST_F(AvatarE2E, ABrokenFileKeepsTheAvatarWornAndSaysWhy) {
    auto menu_owned = std::make_unique<AvatarMenu>();
    AvatarMenu* menu = menu_owned.get();
    SceneUnderTest& s = harness->add("self", base_args("self", {"--xr-sim"}), nullptr,
                                     [&](MainScene& scene) { scene.set_menu(std::move(menu_owned)); });
    s.menu = menu;
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return scene.booted() && self_eye(scene) > 0; }, 30));
    AvatarSelection& selection = *scene.avatar_selection();

    // The catalogue comes from the control plane: the three people and the broken file.
    selection.ensure_catalog();
    ASSERT_TRUE(harness->run_until([&] { return !selection.catalog_loading(); }));
    ASSERT_FALSE(menu->catalog_sizes.empty());
    EXPECT_EQ(menu->catalog_sizes.back(), 4u);
    ASSERT_GE(menu->loading.size(), 2u);
    EXPECT_TRUE(menu->loading.front());
    EXPECT_FALSE(menu->loading.back());

    // Thumbnails for the rows the tab shows: shrunk to 96 px; the default's is the packaged one.
    EXPECT_TRUE(menu->thumb_widths.count(""));
    const std::string good = url_of("01_");
    selection.request_thumbnails({good, url_of("02_")});
    ASSERT_TRUE(harness->run_until([&] { return menu->thumb_widths.count(good) > 0; }));
    EXPECT_EQ(menu->thumb_widths[good], AvatarRepo::THUMB_MAX_PX);

    // A good one first, with its download progress shown and cleared at the end.
    selection.select(good);
    ASSERT_TRUE(harness->run_until([&] {
        return settled(scene) && self_eye(scene) == rest_eye(scene, good);
    })) << ::testing::PrintToString(s.statuses);
    ASSERT_FALSE(menu->progress.empty());
    EXPECT_NE(menu->progress.front().find(" MB"), std::string::npos) << menu->progress.front();
    EXPECT_EQ(menu->progress.back(), "");
    EXPECT_TRUE(s.saw("avatar: Amber")) << ::testing::PrintToString(s.statuses);

    AvatarRig* worn = scene.self_avatar()->rig();
    selection.select(url_of("broken"));
    const std::string why = "avatar broken: download failed (not a VRM file, http 200)";
    ASSERT_TRUE(harness->run_until([&] { return s.saw(why); })) << ::testing::PrintToString(s.statuses);
    harness->run_for(0.3);
    EXPECT_EQ(scene.self_avatar()->rig(), worn);
    EXPECT_EQ(menu->progress.back(), "");
}

TEST_F(AvatarE2E, APeersAnnouncedAvatarAndHeightReachItsRig) {
    const std::string a = url_of("01_"), c = url_of("03_");
    auto menu_owned = std::make_unique<AvatarMenu>();
    AvatarMenu* menu = menu_owned.get();
    SceneUnderTest& viewer = harness->add("viewer", room_args(server, "viewer", "lobby"), nullptr,
                                          [&](MainScene& scene) { scene.set_menu(std::move(menu_owned)); });
    viewer.menu = menu;
    ASSERT_TRUE(harness->run_until([&] { return viewer.in_session(); }, 30));
    SceneUnderTest& peer = harness->add("peer", room_args(server, "peer", "lobby", {"--avatar=" + c}));
    ASSERT_TRUE(harness->run_until([&] { return peer.in_session(); }, 30));
    const std::string peer_id = peer.scene->identity();
    RemoteAvatars& avatars = *viewer.scene->avatars();

    // Fetched through the viewer's repository: the peer no longer looks like the default.
    auto wears = [&](const std::string& url) {
        const PeerAvatar* p = avatars.get(peer_id);
        return p && p->rig && p->avatar_url == url && !p->swap_url;
    };
    ASSERT_TRUE(harness->run_until([&] { return wears(c); }, 30))
        << ::testing::PrintToString(viewer.statuses);
    EXPECT_NE(avatars.get(peer_id)->rig->eye_rest_y(), rest_eye(*viewer.scene, ""));
    EXPECT_EQ(avatars.get(peer_id)->rig->eye_rest_y(), rest_eye(*viewer.scene, c));
    // The peer's download showed in the tab and its line went when it ended.
    ASSERT_FALSE(menu->progress.empty());
    EXPECT_EQ(menu->progress.back(), "");

    // A change of avatar in the room follows.
    peer.scene->avatar_selection()->select(a);
    ASSERT_TRUE(harness->run_until([&] { return wears(a); }, 30));
    // Two quick changes: B still to fetch, then C, loaded here already. B, arriving last, is
    // never worn.
    const std::string b = url_of("02_");
    peer.scene->avatar_selection()->select(b);
    peer.scene->avatar_selection()->select(c);
    ASSERT_TRUE(harness->run_until(
        [&] { return viewer.scene->avatar_repo()->get_prototype(b) && settled(*viewer.scene) && wears(c); },
        30));
    harness->run_for(0.3);
    EXPECT_TRUE(wears(c));

    // An announced height rules the rig's fit; withdrawn, the poses teach it again.
    peer.scene->session()->set_height(1.3);
    ASSERT_TRUE(harness->run_until([&] { return avatars.get(peer_id)->height_override; }));
    const PeerAvatar* p = avatars.get(peer_id);
    EXPECT_FLOAT_EQ(p->fit_head_y, 1.3f);
    EXPECT_NEAR(p->rig->eye_rest_y() * p->rig->fit_factor(), 1.3f, 1e-3f);
    harness->run_for(0.5);
    EXPECT_NEAR(p->rig->eye_rest_y() * p->rig->fit_factor(), 1.3f, 1e-3f) << "poses do not override it";
    peer.scene->session()->set_height(0.05);  // no announcement
    ASSERT_TRUE(harness->run_until([&] { return !avatars.get(peer_id)->height_override; }));
    EXPECT_GT(avatars.get(peer_id)->fit_until, viewer.scene->shell_time());
}

TEST_F(AvatarE2E, ASpectatorAvatarMutesTheMicrophoneUntilTakenOff) {
    SceneUnderTest& s = harness->add("self", room_args(server, "self", "lobby"));
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return s.in_session() && scene.transport(); }, 30));
    SessionTransport& transport = *scene.transport();
    ASSERT_TRUE(transport.is_mic_enabled());
    AvatarSelection& selection = *scene.avatar_selection();
    const std::string ghost = server.control_url() + "/avatars/Quiet_SPECTATOR.vrm";

    selection.select(ghost);
    EXPECT_FALSE(transport.is_mic_enabled());
    EXPECT_TRUE(s.saw("Spectator: mic muted while you wear it"));
    selection.select(server.control_url() + "/avatars/other_spectator.vrm");  // spectator to spectator
    EXPECT_FALSE(transport.is_mic_enabled());
    selection.select(url_of("01_"));
    EXPECT_TRUE(transport.is_mic_enabled()) << "restored as it was before";

    // Muted by hand before: taking the spectator off leaves it muted.
    transport.set_mic_enabled(false);
    selection.select(ghost);
    selection.select("");
    EXPECT_FALSE(transport.is_mic_enabled());
}

TEST_F(AvatarE2E, TheMonitorBusLivesWhileTheMirrorShowsOutsideARoom) {
    SceneUnderTest& s = harness->add("self", base_args("self"));
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return scene.booted() && scene.people(); }, 30));
    ASSERT_TRUE(scene.audio());
    AudioMixer& mixer = scene.audio()->mixer();
    Mirror& mirror = *scene.mirror();
    EXPECT_EQ(mixer.find_bus(MicMonitor::BUS), -1);

    // The menu opened: the mirror shows, 45 degrees to the right on the floor, facing the user.
    scene.menu_host()->show(true, Transform::from_translation(Vec3(0, 1.6f, 0)));
    harness->step();
    ASSERT_TRUE(mirror.shown());
    EXPECT_GE(mixer.find_bus(MicMonitor::BUS), 0);
    EXPECT_TRUE(mixer.is_bus_mute(MicMonitor::BUS));
    ASSERT_TRUE(harness->run_until([&] { return mirror.clone() != nullptr; }));

    // Closed, with the switch off: hidden, and the bus goes; the switch shows it again.
    scene.menu_host()->show(false, Transform());
    harness->step();
    EXPECT_FALSE(mirror.shown());
    EXPECT_EQ(mixer.find_bus(MicMonitor::BUS), -1);
    mirror.set_switch(true);
    EXPECT_TRUE(mirror.shown());
    EXPECT_GE(mixer.find_bus(MicMonitor::BUS), 0);

    // Outside a room the clone's mouth follows the microphone through that bus.
    ASSERT_TRUE(mixer.microphone_input());
    std::vector<float> loud(480, 0.5f);
    ASSERT_TRUE(harness->run_until(
        [&] {
            mixer.microphone_input()->push(loud.data(), int(loud.size()));
            return mirror.mouth_env() > 0.5f;
        },
        5));

    // In a room the transport measures the voice: the bus goes, and comes back after leaving.
    scheduler.spawn(scene.people()->auto_join("lobby"));
    ASSERT_TRUE(harness->run_until([&] { return s.in_session(); }, 30));
    harness->step();
    EXPECT_EQ(mixer.find_bus(MicMonitor::BUS), -1);
    scene.session()->leave_session();
    ASSERT_TRUE(
        harness->run_until([&] { return !scene.transport() && mixer.find_bus(MicMonitor::BUS) >= 0; }));
    EXPECT_TRUE(mixer.is_bus_mute(MicMonitor::BUS));
}

TEST_F(AvatarE2E, WithTheMenuOpenTheMirrorAndItsCloneAreDrawn) {
    ASSERT_TRUE(display()) << "no headless GL context";
    SceneUnderTest& s =
        harness->add_with_menu("self", base_args("self"), display()->renderer(), Vec2(VIEW_W, VIEW_H));
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return scene.booted() && scene.menu_host()->visible(); }, 30));
    Mirror& mirror = *scene.mirror();
    ASSERT_TRUE(harness->run_until([&] { return mirror.shown() && mirror.clone(); }, 30));
    harness->run_for(0.3);

    auto render = [&] {
        display()->render_frame(scene.root(), scene.active_camera(), "");
        return display()->view_target().read_pixels();
    };
    auto differing = [](const Image& x, const Image& y) {
        size_t n = 0;
        for (int yy = 0; yy < VIEW_H; ++yy)
            for (int xx = 0; xx < VIEW_W; ++xx) n += x.pixel(xx, yy) != y.pixel(xx, yy);
        return n;
    };
    Image shot = render();
    const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
    fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "mirror-shots";
    fs::create_directories(dir);
    EXPECT_EQ(save_png((dir / "mirror-with-menu.png").string(), shot), Error::OK);

    // The clone stands behind the glass, inside the mirror's outline as the camera sees it.
    mirror.clone()->hide();
    Image no_clone = render();
    mirror.node()->hide();
    Image no_mirror = render();
    mirror.node()->show();
    mirror.clone()->show();
    EXPECT_GT(differing(no_clone, no_mirror), 2000u) << "the glass and frame are drawn";
    EXPECT_GT(differing(shot, no_clone), 2000u) << "the clone is drawn";
    const Camera3D& camera = *scene.active_camera();
    Vec2 lo(1e9f), hi(-1e9f);
    for (Vec3 corner :
         {Vec3(-0.55f, 0, 0), Vec3(0.55f, 0, 0), Vec3(-0.55f, 2.45f, 0), Vec3(0.55f, 2.45f, 0)}) {
        Vec2 p =
            camera.unproject_position(mirror.node()->global_transform().xform(corner), Vec2(VIEW_W, VIEW_H));
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    size_t inside = 0, all = 0;
    for (int y = 0; y < VIEW_H; ++y)
        for (int x = 0; x < VIEW_W; ++x)
            if (shot.pixel(x, y) != no_clone.pixel(x, y)) {
                ++all;
                inside += x >= lo.x && x <= hi.x && y >= lo.y && y <= hi.y;
            }
    EXPECT_GT(inside, all * 9 / 10) << "the clone shows within the mirror";
    EXPECT_GT(hi.x, float(VIEW_W) * 0.6f) << "the mirror stands to the right";

    // The user's own chat line floats over the clone's head, and goes with the mirror.
    mirror.show_own_chat("hello there", 5.0, 30);
    harness->step();
    ChatBubble* bubble = mirror.own_bubble();
    ASSERT_TRUE(bubble && bubble->showing());
    const Vec3 head = mirror.clone()->head_target->global_position();
    const Vec3 at = bubble->global_position();
    EXPECT_GT(at.y, head.y + 0.1f);
    EXPECT_LT(glm::length(Vec3(at.x - head.x, 0, at.z - head.z)), 0.5f);
    scene.menu_host()->show(false, Transform());
    harness->step();
    EXPECT_FALSE(mirror.shown());
    EXPECT_FALSE(bubble->showing());
}

}  // namespace
