// varquel-osc-play as a user runs it, against a SlimeVR source on a free port; and its motion files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/core/files.h"
#include "pose/slimevr_source.h"
#include "tests/support/server_process.h"
#include "tools/osc_motion.h"

namespace vq {
namespace {

TEST(OscPlay, ThePlayerDrivesASourceAndHearsTheHeadPoseBack) {
    SlimeVRSource probe;
    ASSERT_EQ(probe.start(0, 0), Error::OK);  // two free ports: ours, then the player's
    const int hmd = probe.port();
    // Stopping the probe gives its port back, so the player can bind it with --listen. The real
    // source is only told to send its head poses there.
    probe.stop();
    SlimeVRSource src;
    ASSERT_EQ(src.start(0, hmd), Error::OK);
    testing::TempFolder dir("osc-play");
    testing::ChildProcess play;
    ASSERT_TRUE(play.start(testing::bin_dir() + "/varquel-osc-play",
                           {"--port=" + std::to_string(src.port()), "--listen=" + std::to_string(hmd),
                            "--motion=kick", "--seconds=3"},
                           {}, dir.path + "/play.log"));
    PoseBody body;
    // The player runs for 3 s, and 400 turns of 10 ms last at least 4 s. The loop goes on after
    // the first body until 30 head poses are out, so the player has some to log.
    for (int i = 0; i < 400 && (body.empty() || src.head_poses_sent() < 30); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        body = src.sample(0.05, Transform::from_translation(Vec3(0, 1.7f, 0)));
    }
    EXPECT_TRUE(body.xform("hips") && body.xform("foot_r") && body.hint("knee_r")) << play.log();
    EXPECT_EQ(play.wait(10.0), 0);
    // This is the head position handed to sample() above, printed with two decimals: 1.7 becomes
    // 1.70.
    EXPECT_NE(play.log().find("head pose back: 0.00 1.70 "), std::string::npos) << play.log();
    // The player has stopped: once what it sent last is read, its trackers time out.
    src.sample(0.0, Transform());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(src.sample(0.0, Transform()).empty());
}

TEST(OscPlay, MotionFilesRoundTripAndBadOnesNameTheirLine) {
    const OscMotion walk = *OscMotion::generate("walk", 1.0, 10.0);
    OscMotion back;
    std::string why;
    ASSERT_EQ(OscMotion::parse(walk.to_text(), back, why), Error::OK) << why;
    ASSERT_EQ(back.frames().size(), walk.frames().size());
    const OscMotionFrame a = walk.sample(0.55), b = back.sample(0.55);
    // A tracker's number is its index in who: "1=" fills who[1], and "9=" is refused below, so 8
    // is the last index.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(b.who[i]);
        EXPECT_NEAR(glm::distance(a.who[i]->position, b.who[i]->position), 0.0f, 2e-3f) << i;
    }
    // An unknown name gives an empty result, so only a known one may be dereferenced as "walk" is
    // above.
    EXPECT_FALSE(OscMotion::generate("moonwalk"));

    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"t=0 1=0,1,0\nt=-1 1=0,1,0\n", "line 2: bad time"},
        {"t=0 9=0,1,0\n", "line 1: bad \"9=0,1,0\""},
        {"# nothing\n1=0,1,0\n", "line 2: a keyframe starts with t=SECONDS"},
        {"t=0 head=0,1\n", "line 1: bad \"head=0,1\""},
        {"", "no keyframes"},
    };
    for (const auto& k : bad) {
        EXPECT_EQ(OscMotion::parse(k.text, back, why), Error::PARSE_ERROR) << k.text;
        EXPECT_EQ(why.rfind(k.why, 0), 0u) << why;
    }
    // A tracker that a keyframe leaves out is silent there.
    ASSERT_EQ(OscMotion::parse("t=0 head=0,1.6,0 1=0,1,0\nt=1 head=0,1.6,0\n", back, why), Error::OK);
    // At 1.0 the second keyframe holds, and it has no tracker 1. At 0.5 the one from t=0 still
    // counts, though there is no later position to blend towards.
    EXPECT_FALSE(back.sample(1.0, false).who[1]);
    EXPECT_TRUE(back.sample(0.5, false).who[1]);
}

}  // namespace
}  // namespace vq
