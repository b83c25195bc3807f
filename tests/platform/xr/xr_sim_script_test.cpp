/*
 * Feeds small text scripts to the parser and checks what comes out: frames sampled at a time, a
 * list of key events, and error messages. Good scripts go through parse_ok and are sampled at
 * times whose values can be worked out by hand. Bad ones go straight to parse, which must return
 * INVALID_DATA and leave its target as it was. The last tests push junk through the same path and
 * check the built-in bot by ranges and geometry.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/xr/xr_sim_script.h"

using namespace vq;

namespace {

// A failed parse is recorded with its message but does not stop the test, which goes on with
// whatever the script holds.
XRSimScript parse_ok(const std::string& text) {
    XRSimScript s;
    std::string msg;
    EXPECT_EQ(XRSimScript::parse(text, s, msg), Error::OK) << msg;
    return s;
}

float yaw_deg(const Transform& t) {
    return rad_to_deg(t.basis.get_euler().y);
}

void expect_vec(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

}  // namespace

TEST(XRSimScript, InterpolatesEachChannelBetweenItsOwnKeyframes) {
    XRSimScript s = parse_ok(R"(
# comment line
t=0   head=0,1.6,0 yaw=0 trigger_r=0 hand_l=0,1,0   # trailing comment
t=1   ax_l=1 grip_l=0.25
t=2   head=2,1.6,-2 yaw=90 trigger_r=1
t=4   hand_l=0,1,-4 grip_l=0.75
)");
    EXPECT_DOUBLE_EQ(s.duration(), 4.0);
    EXPECT_FALSE(s.loops());

    // The head is keyed at 0 and 2, so at 1 it is half way: x from 0 to 2 gives 1 and z from 0 to
    // -2 gives -1. The line at t=1 sets other channels and leaves the head alone.
    XRSimFrame f = s.sample(1.0);
    expect_vec(f.head.origin, Vec3(1, 1.6f, -1));
    EXPECT_NEAR(yaw_deg(f.head), 45.0f, 1e-3f);  // slerp half way
    EXPECT_NEAR(f.hands[1].trigger, 0.5f, 1e-5f);
    // hand_l is keyed at 0 and 4 only: the lines in between do not pin it.
    expect_vec(f.hands[0].pose.origin, Vec3(0, 1, -1));

    // Before a channel's first key it holds that key; after its last, the last.
    EXPECT_NEAR(s.sample(0.5).hands[0].grip, 0.25f, 1e-5f);
    EXPECT_NEAR(s.sample(2.5).hands[0].grip, 0.5f, 1e-5f);
    EXPECT_NEAR(s.sample(10.0).hands[0].grip, 0.75f, 1e-5f);
    expect_vec(s.sample(3.0).head.origin, Vec3(2, 1.6f, -2));

    // On/off inputs step at their key.
    EXPECT_FALSE(s.sample(0.999).hands[0].ax);
    EXPECT_TRUE(s.sample(1.0).hands[0].ax);
    EXPECT_TRUE(s.sample(3.0).hands[0].ax);
}

TEST(XRSimScript, DefaultsWithoutKeysAndRotationsFromEulerAngles) {
    XRSimScript s = parse_ok("t=0 pitch=-30\nt=1 rot_r=0,90,0 track_l=hands profile_l=/x\n");
    XRSimFrame f = s.sample(0.0);
    // No line gives a position, so the head keeps its default place while pitch still turns it.
    expect_vec(f.head.origin, Vec3(0, 1.6f, 0));
    EXPECT_NEAR(rad_to_deg(f.head.basis.get_euler().x), -30.0f, 1e-3f);
    EXPECT_NEAR(yaw_deg(f.head), 0.0f, 1e-3f);
    // Track and profile are keyed for the left hand at 1. Unlike a numeric channel such as grip,
    // they do not reach back before their first key, so at 0 the defaults stand.
    EXPECT_EQ(f.hands[0].track, XRSimTrack::CONTROLLER);
    EXPECT_FALSE(f.hands[0].profile_set);
    f = s.sample(1.0);
    // A right hand turned 90 degrees left points its -z along -x.
    expect_vec(-f.hands[1].pose.basis.z(), Vec3(-1, 0, 0));
    EXPECT_EQ(f.hands[0].track, XRSimTrack::HANDS);
    EXPECT_EQ(f.hands[0].profile, "/x");
    EXPECT_TRUE(f.hands[0].profile_set);
}

TEST(XRSimScript, LoopWrapsTimeAndFollowHeadCarriesHands) {
    XRSimScript s = parse_ok(R"(loop=1
follow_head=1
t=0 head=0,1.6,0 yaw=0 hand_r=0.2,-0.4,-0.3
t=2 head=0,1.6,0 yaw=90
t=4 head=0,1.6,0 yaw=0
)");
    EXPECT_TRUE(s.loops());
    // The duration is 4, so 5 wraps to 1 and 8 to 0.
    EXPECT_DOUBLE_EQ(s.script_time(5.0), 1.0);
    EXPECT_DOUBLE_EQ(s.script_time(8.0), 0.0);
    // At yaw 90 the head looks along -x; a hand 0.3 m ahead and 0.2 m right goes with it.
    XRSimFrame f = s.sample(6.0);
    // 6 wraps to 2, the key with yaw 90. The offset (0.2, -0.4, -0.3) turns into (-0.3, -0.4,
    // -0.2) and is added to the head at height 1.6, which gives y 1.2.
    expect_vec(f.hands[1].pose.origin, Vec3(-0.3f, 1.2f, -0.2f));
    expect_vec(s.sample(0.0).hands[1].pose.origin, Vec3(0.2f, 1.2f, -0.3f));
}

TEST(XRSimScript, ErrorsNameTheLineAndLeaveTheTargetUntouched) {
    // The message is searched for inside the real one, so an entry may give just its beginning.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"t=0 head=0,1.6,0\nt=1 hed=1,2,3\n", "line 2: unknown key \"hed\""},
        {"t=0\n\n# c\nt=1 head=1,2\n", "line 4: bad head \"1,2\": expected x,y,z"},
        {"t=0 head=0,1,0\nt=2\nt=1\n", "line 3: time goes backwards (t=1 after t=2)"},
        {"head=0,1,0\n", "line 1: unknown setting \"head\""},
        {"loop=yes\nt=0\n", "line 1: \"loop\" takes 0 or 1"},
        {"t=0 loop=1\n", "line 1: \"loop\" belongs on a settings line of its own"},
        {"t=0 event=explode\n", "line 1: unknown event \"explode\""},
        {"t=0 trigger_l=1.5\n", "line 1: bad trigger_l \"1.5\": expected a value from 0 to 1"},
        {"t=0 stick_r=0,2\n", "line 1: bad stick_r"},
        {"t=0 track_l=feet\n", "line 1: bad track_l \"feet\""},
        {"t=0 head=0,1,0 head=1,1,1\n", "line 1: \"head\" given twice"},
        {"t=0 t=1\n", "line 1: \"t\" given twice"},
        {"t=abc\n", "line 1: bad time \"abc\""},
        {"t=-1\n", "line 1: bad time \"-1\""},
        {"t=nan\n", "line 1: bad time"},
        {"t=0 head=1e999,0,0\n", "line 1: bad head"},
        {"t=0 yaw=\n", "line 1: bad yaw"},
        {"t=0 =1\n", "line 1: expected key=value, found \"=1\""},
        {"t=0 head\n", "line 1: expected key=value, found \"head\""},
        {"t=0 x_q=1\n", "line 1: unknown key \"x_q\""},
        {"t=0\nt=1 key=Foo\n", "line 2: unknown key name \"Foo\" in key"},
        {"t=0 key=\n", "line 1: unknown key name \"\" in key"},
        {"t=0 key=W,,A\n", "line 1: unknown key name \"\" in key"},
        {"t=0 key_down=F13\n", "line 1: unknown key name \"F13\" in key_down"},
        {"t=0 key_up=F0\n", "line 1: unknown key name \"F0\" in key_up"},
        {"t=0 key=ww\n", "line 1: unknown key name \"ww\""},
        {"t=0 key=!\n", "line 1: unknown key name \"!\""},
        {"anchor_create_fails=-1\nt=0\n", "line 1: anchor_create_fails takes a count"},
        {"anchor_store=\nt=0\n", "line 1: anchor_store takes a file path"},
        {"anchor_persist=maybe\nt=0\n", "line 1: \"anchor_persist\" takes 0 or 1"},
        {"t=0 anchor_move=1,2\n", "line 1: bad anchor_move \"1,2\": expected x,y,z"},
        {"t=0 anchors=1\n", "line 1: \"anchors\" belongs on a settings line of its own"},
        {"# nothing but comments\n\n", "the script has no keyframes"},
        {"", "the script has no keyframes"},
    };
    for (const Case& c : cases) {
        // The target starts as a good script of length 7, a time none of the bad scripts reaches,
        // so a parse that replaced it before failing would show in the duration.
        XRSimScript s = parse_ok("t=7 head=1,2,3\n");
        std::string msg;
        EXPECT_EQ(XRSimScript::parse(c.text, s, msg), Error::INVALID_DATA) << c.text;
        EXPECT_NE(msg.find(c.message), std::string::npos) << "got: " << msg;
        EXPECT_DOUBLE_EQ(s.duration(), 7.0);
    }
}

TEST(XRSimScript, KeyEventsInFileOrderWithCanonicalNames) {
    // Unlike head, key may appear twice on a line. Case is ignored in these names: w is stored as
    // W and pagedown as PageDown.
    XRSimScript s =
        parse_ok("t=0 key=w,Escape key_down=up head=0,1.6,0 key=pagedown\nt=1.5 key_up=UP key=F12,7\n");
    struct Want {
        double t;
        const char* key;
        XRSimKeyAction action;
    };
    const Want want[] = {{0, "W", XRSimKeyAction::TAP},   {0, "Escape", XRSimKeyAction::TAP},
                         {0, "Up", XRSimKeyAction::DOWN}, {0, "PageDown", XRSimKeyAction::TAP},
                         {1.5, "Up", XRSimKeyAction::UP}, {1.5, "F12", XRSimKeyAction::TAP},
                         {1.5, "7", XRSimKeyAction::TAP}};
    ASSERT_EQ(s.key_events().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_DOUBLE_EQ(s.key_events()[i].t, want[i].t) << i;
        EXPECT_EQ(s.key_events()[i].key, want[i].key) << i;
        EXPECT_EQ(s.key_events()[i].action, want[i].action) << i;
    }
    // Key lines are keyframes like any other: they extend the script.
    EXPECT_DOUBLE_EQ(s.duration(), 1.5);
}

TEST(XRSimScript, GarbageNeverCrashes) {
    std::string junk;
    // 7919 is odd, so 256 steps in a row pass through all byte values, NUL and newline among them,
    // and the junk is the same in each run.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919 + 13) % 256));
    // The second entry gives its length, 15, because a plain C string would end at the NUL in the
    // middle.
    const std::string inputs[] = {junk, std::string("t=0\0head=1,1,1\n", 15), std::string(100000, '='),
                                  "t=0 " + std::string(5000, 'a') + "=1", "t=0\r\nt=1 head=0,1,0\r\n"};
    for (const std::string& in : inputs) {
        XRSimScript s;
        std::string msg;
        // Either result is accepted, but an error must carry one of the two known forms of
        // message. Sampling follows in both cases, so a script left empty by a failed parse has to
        // be sampleable too.
        Error e = XRSimScript::parse(in, s, msg);
        if (e != Error::OK) {
            EXPECT_TRUE(msg.rfind("line ", 0) == 0 || msg.find("no keyframes") != std::string::npos) << msg;
        }
        (void)s.sample(0.5);
    }
}

TEST(XRSimScript, BuiltInBotSwaysWavesAndWalksACircle) {
    XRSimScript bot = XRSimScript::default_bot();
    ASSERT_GT(bot.duration(), 10.0);
    EXPECT_TRUE(bot.loops());
    // Idle sway: the head moves a little but stays at eye height.
    EXPECT_GT(std::abs(bot.sample(1.0).head.origin.x), 0.01f);
    // Wave: the right hand is up near the head, the left one down.
    XRSimFrame wave = bot.sample(4.0);
    EXPECT_GT(wave.hands[1].pose.origin.y, 1.6f);
    EXPECT_LT(wave.hands[0].pose.origin.y, 1.3f);
    // Walk: 0.4 m from the circle's centre (0, -0.4) at every quarter, never more than 0.8 m
    // from home.
    for (double t : {8.5, 10.5, 12.5}) {
        Vec3 p = bot.sample(t).head.origin;
        // Adding 0.4 to z moves the circle's centre to the origin, so the length is the distance
        // from that centre.
        EXPECT_NEAR(glm::length(Vec2(p.x, p.z + 0.4f)), 0.4f, 1e-3f) << t;
        EXPECT_NEAR(p.y, 1.6f, 1e-4f);
    }
    // The loop closes where it starts.
    expect_vec(bot.sample(bot.duration() - 1e-6).head.origin, bot.sample(0.0).head.origin, 1e-3f);
}
