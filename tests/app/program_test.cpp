// The client program as a user runs it: its options, its messages and its exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/main_scene.h"
#include "app/user_args.h"
#include "platform/core/files.h"
#include "platform/core/text.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {

// Gives each test its own directory tree and a way to run the real binary in a child process, with
// the data and resource paths pointing into that tree.
struct ProgramFixture : ::testing::Test {
    fs::path root;
    void SetUp() override {
        // Process id plus test name keeps tests that run in parallel processes apart.
        root = fs::temp_directory_path() / ("vq-program-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run leaves its directory behind and process ids are reused, so start from
        // nothing.
        fs::remove_all(root);
        fs::create_directories(root / "data");
        fs::create_directories(root / "res");
    }
    void TearDown() override { fs::remove_all(root); }

    struct Run {
        int status;
        std::string out;  // standard output and standard error together
    };
    // The arguments are pasted into a shell command unquoted, so several options fit in one string
    // and a value with special characters needs its own quotes. Each call overwrites out.txt.
    // VARQUEL_BIN_DIR must be set, since a std::string cannot be built from a null pointer.
    Run run(const std::string& args) {
        std::string bin = std::string(std::getenv("VARQUEL_BIN_DIR")) + "/varquel";
        std::string out = (root / "out.txt").string();
        // The empty display variables and the dummy audio driver let it run on a machine without
        // screen or sound. If the program hangs, timeout ends it after 30 s and the status is 124.
        std::string cmd =
            "env -u XR_RUNTIME_JSON -u XR_LOADER_DEBUG DISPLAY= WAYLAND_DISPLAY= "
            "SDL_AUDIODRIVER=dummy VARQUEL_DATA_DIR='" +
            (root / "data").string() + "' VARQUEL_RESOURCE_DIR='" + (root / "res").string() +
            "' timeout 30 '" + bin + "' " + args + " > '" + out + "' 2>&1";
        int raw = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code; -1 stands for a shell that did not
        // exit normally.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out).value_or("")};
    }
};

}  // namespace

TEST_F(ProgramFixture, HelpAndVersionPrintAndLeave) {
    struct Case {
        const char* args;
        const char* expected;
    } cases[] = {{"--help", "automation"}, {"-h", "usage: varquel"}, {"--version", "varquel 0.1\n"}};
    for (auto& c : cases) {
        Run r = run(std::string(c.args) + " --quit-after=0.5");  // bounded, should it start a client
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args << "\n" << r.out;
        // A started client prints a BUILD: line, so its absence shows that the option was handled
        // before any start.
        EXPECT_EQ(r.out.find("BUILD:"), std::string::npos) << c.args << ": started a client\n" << r.out;
    }
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program reads it. Its spaces and newline must not reach the output.
    std::ofstream(root / "res" / "build_tag.txt") << "  2024-05-01-abc\n";
    EXPECT_EQ(run("--version --quit-after=0.5").out, "varquel 0.1 (build 2024-05-01-abc)\n");
}

// The tag the build wrote beside the program is what --version prints.
TEST_F(ProgramFixture, VersionPrintsTheTagTheBuildWrote) {
    // run() points at the fixture's own res directory; this test needs the build's real one, so it
    // puts together its own command.
    const fs::path resources = fs::path(std::getenv("VARQUEL_BIN_DIR")) / "resources";
    const std::string tag = trim(read_file((resources / "build_tag.txt").string()).value_or(""));
    ASSERT_FALSE(tag.empty());
    const std::string out = (root / "out.txt").string();
    const std::string cmd = "DISPLAY= SDL_AUDIODRIVER=dummy VARQUEL_RESOURCE_DIR='" + resources.string() +
                            "' timeout 30 '" + std::getenv("VARQUEL_BIN_DIR") + "/varquel' --version > '" +
                            out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(out).value_or(""), "varquel 0.1 (build " + tag + ")\n");
}

// The build's tag script: "unknown" outside a checkout, git describe inside one (with "-dirty"
// after an edit), and the file left alone while the tag stays the same.
TEST_F(ProgramFixture, TheBuildTagFollowsTheCheckoutAndIsRewrittenOnlyWhenItChanges) {
    const std::string script = std::string(VQ_SOURCE_DIR) + "/app/write_build_tag.cmake";
    const fs::path repo = root / "repo", tag_file = root / "build_tag.txt";
    fs::create_directories(repo);
    // Runs the script once and returns what the tag file then holds, or an empty string if it
    // cannot be read.
    auto stamp = [&] {
        std::string cmd = "cmake -DSOURCE_DIR='" + repo.string() + "' -DOUTPUT='" + tag_file.string() +
                          "' -P '" + script + "' > /dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(tag_file.string()).value_or("");
    };
    // The identity is given on the command line so that commits work on a machine with no git user
    // configured.
    auto git = [&](const std::string& args) {
        std::string cmd = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@example.invalid " +
                          args + " > /dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    EXPECT_EQ(stamp(), "unknown\n");

    ASSERT_TRUE(git("init -q"));
    std::ofstream(repo / "file.txt") << "one\n";
    ASSERT_TRUE(git("add file.txt") && git("commit -q -m one"));
    const std::string hash = stamp();
    EXPECT_EQ(hash.size(), 8u) << hash;  // seven hex digits of the commit
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef\n"), std::string::npos) << hash;

    const auto written = fs::last_write_time(tag_file);
    // Moving the timestamp back an hour makes a rewrite show even where file times are coarse.
    fs::last_write_time(tag_file, written - std::chrono::hours(1));
    EXPECT_EQ(stamp(), hash);
    EXPECT_EQ(fs::last_write_time(tag_file), written - std::chrono::hours(1));  // not rewritten

    std::ofstream(repo / "file.txt") << "two\n";
    // The newline comes off before the suffix goes on: a tag of abc1234 plus newline becomes
    // abc1234-dirty plus newline.
    EXPECT_EQ(stamp(), hash.substr(0, hash.size() - 1) + "-dirty\n");
    ASSERT_TRUE(git("commit -q -a -m two"));
    const std::string second = stamp();
    EXPECT_NE(second, hash);
    EXPECT_EQ(second.find("dirty"), std::string::npos);
}

TEST_F(ProgramFixture, MalformedValuesAreRefusedByName) {
    // Each pair is the bad argument and the option name that the message must give.
    const char* cases[][2] = {
        {"--quit-after=abc", "--quit-after"}, {"--quit-after=-1", "--quit-after"},
        {"--quit-after", "--quit-after"},     {"--frames=x", "--frames"},
        {"--frames=1.5", "--frames"},         {"--home=1,2", "--home"},
        {"--home=1,2,nan", "--home"},         {"--slimevr=notaport", "--slimevr"},
        {"--slimevr=70000", "--slimevr"},     {"--kick-after=soon", "--kick-after"},
        {"--chat-after=inf", "--chat-after"}, {"--screenshot", "--screenshot"},
        {"--max-fps=-1", "--max-fps"},        {"--max-fps=fast", "--max-fps"},
    };
    for (auto& c : cases) {
        Run r = run(std::string("--quit-after=0.1 ") + c[0]);  // a later value replaces an earlier one
        EXPECT_EQ(r.status, 2) << c[0] << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("varquel: ") + c[1] + " "), std::string::npos) << c[0] << "\n"
                                                                                        << r.out;
        EXPECT_EQ(r.out.find("BUILD:"), std::string::npos) << c[0] << ": started a client\n" << r.out;
    }
}

TEST_F(ProgramFixture, UnknownOptionAndIgnoredUrlWarnButRun) {
    // A bare --slimevr is accepted because its port may be left out, whereas a bare --quit-after
    // is refused.
    Run r = run("--bogus=1 --dev --slimevr --home=1,2,3 --quit-after=0.2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("varquel: unknown option --bogus ignored; --help lists the options\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("--slimevr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BUILD:"), std::string::npos) << r.out;

    r = run("--nakama --url=ws://127.0.0.1:1 --server=http://127.0.0.1:1 --quit-after=0.2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("varquel: --url is not used to reach the media server with --nakama"),
              std::string::npos)
        << r.out;
}

// Without a headset runtime the start says so in one line of ours, and the loader keeps quiet.
TEST_F(ProgramFixture, NoOpenXRRuntimeIsOneLineOfOurs) {
    Run r = run("--dev --quit-after=0.2");
    EXPECT_EQ(r.status, 0) << r.out;
    // Clearing XR_RUNTIME_JSON removes only the override; a runtime installed on the machine can
    // still answer, and then there is no message to check.
    if (r.out.find("XR: OpenXR, runtime") != std::string::npos) GTEST_SKIP() << "an OpenXR runtime answered";
    const std::string line = "[varquel] XR: flat view (no OpenXR runtime answered: ";
    const size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    // Searching from one past the first match would find a second copy of the line.
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OpenXR-Loader"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Error ["), std::string::npos) << r.out;
}

// A script that asks for a picture must not read a missing one as success.
TEST_F(ProgramFixture, FailedScreenshotExitsNonZero) {
    // The parent directory is never created, so the picture cannot be written.
    Run r = run("--frames=2 --screenshot='" + (root / "no-such-dir" / "shot.png").string() + "'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("screenshot"), std::string::npos) << r.out;
}

TEST_F(ProgramFixture, EmptyRoomMeansTheDefaultRoom) {
    // The scene is built in this process, so the variables that run() hands to its child have to
    // be set here.
    setenv("VARQUEL_DATA_DIR", (root / "data").c_str(), 1);
    setenv("VARQUEL_RESOURCE_DIR", (root / "res").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    Scheduler scheduler;
    auto scene = std::make_unique<MainScene>(scheduler, parse_user_args({"--room=", "--dev"}));
    scheduler.run_until_complete(scene->boot(), 10);
    EXPECT_EQ(scene->room(), "lobby");
    // The scene goes first, while the variables still name the fixture's directories and before
    // TearDown deletes them.
    scene.reset();
    unsetenv("VARQUEL_DATA_DIR");
    unsetenv("VARQUEL_RESOURCE_DIR");
}
