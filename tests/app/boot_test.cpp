/*
 * Boots the main scene on throwaway data and resource folders and checks what a start produces:
 * names, addresses, saved settings, home placement and camera movement. The fixture announces the
 * folders through environment variables, which must be set before a scene or AppSettings is
 * created. Its boot() runs the scene's startup on the shared scheduler while collecting status
 * texts; the tests then read the scene, the captured log or the files on disk. One test runs the
 * built program instead, which inherits the same data folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sys/stat.h>

#include "app/account_shell.h"
#include "app/main_scene.h"
#include "app/people_shell.h"
#include "home/home_space.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "world_ui/nav_rose.h"
#include "app/user_args.h"
#include "persistence/app_settings.h"
#include "platform/core/files.h"
#include "platform/core/log.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {

struct BootFixture : ::testing::Test {
    fs::path root;
    void SetUp() override {
        // The process id and the test name keep tests that run side by side out of each other's
        // settings.
        root = fs::temp_directory_path() / ("vq-boot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover varquel.cfg from an interrupted run would turn a first start into a later
        // one.
        fs::remove_all(root);
        fs::create_directories(root / "data");
        fs::create_directories(root / "res");
        setenv("VARQUEL_DATA_DIR", (root / "data").c_str(), 1);
        setenv("VARQUEL_RESOURCE_DIR", (root / "res").c_str(), 1);
        // SDL's dummy driver lets audio open on a machine without a sound device.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    void TearDown() override {
        unsetenv("VARQUEL_DATA_DIR");
        unsetenv("VARQUEL_RESOURCE_DIR");
        fs::remove_all(root);
    }
    // Boots on the developer path, which needs no server: without .env.dev it stops at the token.
    std::unique_ptr<MainScene> boot(std::vector<std::string> argv, bool display = false) {
        argv.push_back("--dev");
        auto scene = std::make_unique<MainScene>(scheduler, parse_user_args(argv));
        scene->set_display_available(display);
        // Each boot starts its own list. The listener is connected before the startup runs, so
        // that early texts such as the build line are caught.
        statuses.clear();
        conn = scene->status().changed.connect([this](const std::string& t) { statuses.push_back(t); });
        scheduler.run_until_complete(scene->boot(), 10);
        return scene;
    }
    // Searches the whole list, because status().text() holds just the latest text and the build
    // line has been replaced by the end of a boot.
    bool saw(const std::string& s) const {
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }
    std::vector<std::string> statuses;
    Connection conn;
    // Owned by the fixture, so it outlives the scenes that the tests hold as locals.
    Scheduler scheduler;
};

}  // namespace

TEST_F(BootFixture, FirstStartGivesARandomNameAndLogsTheBuild) {
    LogCapture log;
    auto scene = boot({});
    ASSERT_TRUE(scene->booted());
    // The resource folder is empty, so there is no tag to show: the log says unstamped and the
    // status text stops after "build ".
    EXPECT_TRUE(log.contains("[varquel] BUILD: unstamped\n"));
    EXPECT_TRUE(saw("build "));
    EXPECT_EQ(scene->status().text(), "FAILED to mint token — check .env.dev (desktop-only)");
    EXPECT_FALSE(scene->settings().display_name.empty());
    EXPECT_FALSE(scene->settings().first_run);
    EXPECT_EQ(scene->identity(), scene->settings().display_name);
    EXPECT_EQ(scene->room(), "lobby");
    EXPECT_EQ(scene->livekit_url(), "ws://127.0.0.1:7880");
    // Read back from disk: if the name and the cleared flag were not saved, the next start would
    // count as the first again.
    AppSettings stored = AppSettings::load_or_create_at((root / "data" / "varquel.cfg").string());
    EXPECT_EQ(stored.display_name, scene->settings().display_name);
    EXPECT_FALSE(stored.first_run);
}

TEST_F(BootFixture, KeepsANameAndReadsTagAndEnvironment) {
    {
        // load_or_create() follows VARQUEL_DATA_DIR, so this writes the file that the scene will
        // load.
        AppSettings s = AppSettings::load_or_create();
        s.display_name = "Named Person";
        s.save();
    }
    // The stream is a temporary, so the file is closed at the end of the statement, before the
    // boot reads it. The blanks around the values here and in .env check that both are trimmed.
    std::ofstream(root / "res" / "build_tag.txt") << "  v1.2-abc \n";
    std::ofstream(root / "res" / ".env") << "LIVEKIT_URL = wss://media.example:7880 \n";
    LogCapture log;
    auto scene = boot({"--identity=bot-7", "--flat-audio", "--room=den"});
    EXPECT_TRUE(log.contains("[varquel] BUILD: v1.2-abc\n"));
    EXPECT_TRUE(saw("build v1.2-abc"));
    EXPECT_EQ(scene->settings().display_name, "Named Person");
    // The option replaces the identity for this run and leaves the display name alone.
    EXPECT_EQ(scene->identity(), "bot-7");
    EXPECT_TRUE(scene->flat_audio());
    EXPECT_FALSE(scene->chatty());
    EXPECT_EQ(scene->livekit_url(), "wss://media.example:7880");
    EXPECT_EQ(scene->room(), "den");
    // The url option wins over the environment file.
    EXPECT_EQ(boot({"--url=ws://other:1"})->livekit_url(), "ws://other:1");
}

TEST_F(BootFixture, SettingsOptionsApplyInMemoryOnly) {
    {
        AppSettings s = AppSettings::load_or_create();
        s.display_name = "N";
        s.slimevr_port = 9500;
        s.save();
    }
    auto alone = boot({"--slimevr", "--anchored", "--avatar=https://h/x.vrm"});
    EXPECT_TRUE(alone->settings().slimevr);
    EXPECT_EQ(alone->settings().slimevr_port, 9500);  // a bare flag keeps the stored port
    EXPECT_TRUE(alone->settings().anchor_placement);
    EXPECT_EQ(alone->settings().avatar_url, "https://h/x.vrm");
    // Loaded from disk again: the options changed the scene's copy, and these two fields kept
    // their stored values.
    AppSettings stored = AppSettings::load_or_create();
    EXPECT_FALSE(stored.slimevr);
    EXPECT_EQ(stored.avatar_url, "");

    EXPECT_EQ(boot({"--slimevr=9123"})->settings().slimevr_port, 9123);
    // A number after the equals sign is taken as the port, while "true" only switches the source
    // on. Getting 9500 here also shows that the 9123 of the boot before was not saved.
    EXPECT_EQ(boot({"--slimevr=true"})->settings().slimevr_port, 9500);
}

TEST_F(BootFixture, BrokenSettingsFileKeepsItsIdentityAndIsKeptAside) {
    // The closing quote of display_name is missing, so the file is malformed, but the device_id
    // line before it is complete and can be recovered.
    const std::string broken =
        "[identity]\ndevice_id=\"vq-0123456789abcdef0123456789abcdef\"\ndisplay_name=\"unterminated\n";
    std::ofstream(root / "data" / "varquel.cfg") << broken;
    auto scene = boot({});
    EXPECT_EQ(scene->settings().device_id, "vq-0123456789abcdef0123456789abcdef");
    int kept = 0;
    // The copy's full name is not known, so it is found by its prefix. It counts only if it holds
    // the exact broken bytes, and there must be one such copy.
    for (auto& e : fs::directory_iterator(root / "data"))
        if (e.path().filename().string().rfind("varquel.cfg.bad-", 0) == 0)
            kept += read_file(e.path().string()).value() == broken;
    EXPECT_EQ(kept, 1);
}

// The program itself: --quit-after leaves a private settings file with every key.
TEST_F(BootFixture, ProgramQuitsAfterShellTimeAndLeavesThePrivateFile) {
    std::string bin = std::string(std::getenv("VARQUEL_BIN_DIR")) + "/varquel";
    // The assignment in front of the command replaces the fixture's resource folder for this
    // process alone. The data folder is still inherited, so the settings land where the test reads
    // them.
    std::string cmd =
        "VARQUEL_RESOURCE_DIR= '" + bin + "' --quit-after=0.3 > '" + (root / "out.txt").string() + "' 2>&1";
    // A crash or an error exit gives a value other than 0 and stops the test before it reads the
    // files.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string out = read_file((root / "out.txt").string()).value();
    // The build stamps its tag beside the program.
    std::string tag =
        read_file(std::string(std::getenv("VARQUEL_BIN_DIR")) + "/resources/build_tag.txt").value_or("");
    EXPECT_NE(out.find("[varquel] BUILD: " + tag), std::string::npos) << out;
    std::string cfg = read_file((root / "data" / "varquel.cfg").string()).value();
    EXPECT_TRUE(std::regex_search(cfg, std::regex("device_id=\"vq-[0-9a-f]{32}\"")));
    EXPECT_TRUE(std::regex_search(cfg, std::regex("display_name=\"[A-Z][a-z]+ [A-Z][a-z]+\"")));
    struct stat st;
    ASSERT_EQ(::stat((root / "data" / "varquel.cfg").c_str(), &st), 0);
    // The mask drops the file type bits; 0600 means that only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BootFixture, ControlPlaneAddressAndGuestIdentity) {
    // Outer blanks and trailing slashes go, a missing scheme becomes https and a given http stays.
    // A lone slash ends up empty, without a scheme put in front of nothing.
    struct Case {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"  example.org/// ", "https://example.org"}, {"http://h:1/", "http://h:1"}, {"", ""}, {"/", ""}};
    for (auto& c : cases) EXPECT_EQ(normalize_server_url(c.text), c.normalized) << c.text;

    auto plain = boot({});
    // With nothing configured the address is derived from the media URL: the host is kept, wss
    // becomes http and port 7880 gives way to 7350.
    EXPECT_EQ(
        control_base_url(plain->args(), plain->settings(), "wss://media.example.org:7880", Json::object()),
        "http://media.example.org:7350");
    // NAKAMA_URL from the environment wins over the derived address.
    EXPECT_EQ(
        control_base_url(plain->args(), plain->settings(), "ws://h:1", Json{{"NAKAMA_URL", "http://n:2"}}),
        "http://n:2");
    // A stored server wins over both, and is normalized on the way. It is set in this scene's
    // memory only, so the boot below starts without it.
    plain->settings().server_url = "stored.example";
    EXPECT_EQ(
        control_base_url(plain->args(), plain->settings(), "ws://h:1", Json{{"NAKAMA_URL", "http://n:2"}}),
        "https://stored.example");
    auto opt = boot({"--server=opt.example/"});
    EXPECT_EQ(control_base_url(opt->args(), opt->settings(), "ws://h:1", Json::object()),
              "https://opt.example");
    EXPECT_EQ(guest_device_id(plain->args(), plain->settings()), plain->settings().device_id);

    auto named = boot({"--identity=" + std::string(200, 'x')});
    std::string id = guest_device_id(named->args(), named->settings());
    // The result is cut at 100 characters. The device id has 35, "vq-" and 32 hex digits, so with
    // the dash the prefix takes 36 and 64 of the 200 letters remain.
    EXPECT_EQ(id.size(), 100u);
    EXPECT_EQ(id.substr(0, 36), named->settings().device_id + "-");

    EXPECT_EQ(default_room_name("  Quiet Otter "), "Quiet Otter's room");
    // A name made of blanks counts as no name.
    EXPECT_EQ(default_room_name("  "), "an open room");
}

// Without a display the view stays where a window's starts: at the user's head, looking ahead
// level, where face-to-face peers stand.
TEST_F(BootFixture, WithoutADisplayTheFlatCameraStaysAtTheUsersHead) {
    auto scene = boot({});
    ASSERT_NE(scene->flat_camera(), nullptr);
    // Ten frames of a second each would show a slow drift that a single frame could hide.
    for (int i = 0; i < 10; ++i) scene->frame(1.0);
    EXPECT_TRUE(scene->flat_camera()->global_transform().is_equal_approx(
        Transform::from_translation(Vec3(0, 1.6f, 0)), 1e-4f));
    // The home option puts the home space at (x, 0, z) turned by yaw.
    auto placed = boot({"--home=1.5,-2,90"});
    EXPECT_TRUE(placed->home()->global_transform().is_equal_approx(
        Transform(Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(90)), Vec3(1.5f, 0, -2)), 1e-4f));
    // Two numbers where three are needed: the option is dropped whole, not applied without a turn.
    auto ignored = boot({"--home=1,2"});
    EXPECT_TRUE(ignored->home()->global_transform().is_equal_approx(Transform(), 1e-6f));
}

// On a flat screen with a window, the keys steer the flat camera: W walks forward at 1.6 m/s, Left
// turns at 60 degrees a second.
TEST_F(BootFixture, KeysSteerTheFlatCameraOnAWindow) {
    auto scene = boot({"varquel", "--flat"}, true);
    ASSERT_NE(scene->nav_rose(), nullptr);
    EXPECT_EQ(scene->nav_rose()->parent(), scene->flat_camera());
    // A key counts as held from its down event to its up event, so the frames run in between move
    // the camera.
    auto key = [&](const char* name, bool down) {
        InputEvent e;
        e.type = down ? InputEvent::Type::KEY_DOWN : InputEvent::Type::KEY_UP;
        e.key_name = name;
        scene->handle_input(e);
    };
    const Vec3 start = scene->flat_camera()->global_position();
    key("W", true);
    for (int i = 0; i < 10; ++i) scene->frame(0.1);
    key("W", false);
    // A frame after the release must add nothing: with W still held the walk would come to 1.76 m
    // instead of 1.6.
    scene->frame(0.1);
    Vec3 walked = scene->flat_camera()->global_position() - start;
    EXPECT_NEAR(walked.z, -1.6f, 1e-3f);
    EXPECT_NEAR(walked.x, 0.0f, 1e-4f);
    EXPECT_NEAR(walked.y, 0.0f, 1e-4f);

    key("Left", true);
    // Fifteen frames of 0.1 s at 60 degrees a second make 90 degrees.
    for (int i = 0; i < 15; ++i) scene->frame(0.1);
    key("Left", false);
    // A camera looks along its own negative z axis.
    Vec3 fwd = -scene->flat_camera()->global_transform().basis.z();
    EXPECT_NEAR(fwd.x, -1.0f, 1e-3f);  // a quarter turn to the left
    key("W", true);
    scene->frame(0.5);
    // Half a second at 1.6 m/s is 0.8 m, now along negative x because forward turned with the
    // camera. The first walk left x unchanged, so start.x still serves as the base.
    EXPECT_NEAR(scene->flat_camera()->global_position().x - start.x, -0.8f, 1e-3f);

    // Here boot() reports no display, so even with --flat no rose is made.
    auto headless = boot({"varquel", "--flat"});
    EXPECT_EQ(headless->nav_rose(), nullptr);
}
