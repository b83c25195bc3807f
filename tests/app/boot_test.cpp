#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "app/main_scene.h"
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
        root = fs::temp_directory_path() / ("vq-boot-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "data");
        fs::create_directories(root / "res");
        setenv("VARQUEL_DATA_DIR", (root / "data").c_str(), 1);
        setenv("VARQUEL_RESOURCE_DIR", (root / "res").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VARQUEL_DATA_DIR");
        unsetenv("VARQUEL_RESOURCE_DIR");
        fs::remove_all(root);
    }
    std::unique_ptr<MainScene> boot(std::vector<std::string> argv) {
        auto scene = std::make_unique<MainScene>(scheduler, parse_user_args(argv));
        scheduler.run_until_complete(scene->boot(), 10);
        return scene;
    }
    Scheduler scheduler;
};

}  // namespace

TEST_F(BootFixture, FirstStartGivesARandomNameAndLogsTheBuild) {
    LogCapture log;
    auto scene = boot({});
    ASSERT_TRUE(scene->booted());
    EXPECT_TRUE(log.contains("[varquel] BUILD: unstamped\n"));
    EXPECT_EQ(scene->status_text(), "build ");
    EXPECT_FALSE(scene->settings().display_name.empty());
    EXPECT_FALSE(scene->settings().first_run);
    EXPECT_EQ(scene->identity(), scene->settings().display_name);
    EXPECT_EQ(scene->room(), "lobby");
    EXPECT_EQ(scene->livekit_url(), "ws://127.0.0.1:7880");
    AppSettings stored = AppSettings::load_or_create_at((root / "data" / "varquel.cfg").string());
    EXPECT_EQ(stored.display_name, scene->settings().display_name);
    EXPECT_FALSE(stored.first_run);
}

TEST_F(BootFixture, KeepsANameAndReadsTagAndEnvironment) {
    {
        AppSettings s = AppSettings::load_or_create();
        s.display_name = "Named Person";
        s.save();
    }
    std::ofstream(root / "res" / "build_tag.txt") << "  v1.2-abc \n";
    std::ofstream(root / "res" / ".env") << "LIVEKIT_URL = wss://media.example:7880 \n";
    LogCapture log;
    auto scene = boot({"--identity=bot-7", "--flat-audio", "--room=den"});
    EXPECT_TRUE(log.contains("[varquel] BUILD: v1.2-abc\n"));
    EXPECT_EQ(scene->status_text(), "build v1.2-abc");
    EXPECT_EQ(scene->settings().display_name, "Named Person");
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
    AppSettings stored = AppSettings::load_or_create();
    EXPECT_FALSE(stored.slimevr);
    EXPECT_EQ(stored.avatar_url, "");

    EXPECT_EQ(boot({"--slimevr=9123"})->settings().slimevr_port, 9123);
    EXPECT_EQ(boot({"--slimevr=true"})->settings().slimevr_port, 9500);
}

TEST_F(BootFixture, BrokenSettingsFileStartsFromDefaults) {
    std::ofstream(root / "data" / "varquel.cfg") << "[identity]\ndevice_id=\"unterminated\n";
    auto scene = boot({});
    EXPECT_TRUE(std::regex_match(scene->settings().device_id, std::regex("vq-[0-9a-f]{32}")));
}

// The program itself: --quit-after leaves a private settings file with every key.
TEST_F(BootFixture, ProgramQuitsAfterShellTimeAndLeavesThePrivateFile) {
    std::string bin = std::string(std::getenv("VARQUEL_BIN_DIR")) + "/varquel";
    std::string cmd = "VARQUEL_RESOURCE_DIR= '" + bin + "' --quit-after=0.3 > '" + (root / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string out = read_file((root / "out.txt").string()).value();
    EXPECT_NE(out.find("[varquel] BUILD: unstamped"), std::string::npos) << out;
    std::string cfg = read_file((root / "data" / "varquel.cfg").string()).value();
    EXPECT_TRUE(std::regex_search(cfg, std::regex("device_id=\"vq-[0-9a-f]{32}\"")));
    EXPECT_TRUE(std::regex_search(cfg, std::regex("display_name=\"[A-Z][a-z]+ [A-Z][a-z]+\"")));
    struct stat st;
    ASSERT_EQ(::stat((root / "data" / "varquel.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
