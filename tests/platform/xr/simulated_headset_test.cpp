/*
 * Plays short text scripts through the simulated headset and checks what an application would see:
 * session events, poses, controllers, hands, keys, anchors and body joints. A test builds a
 * headset with make(), advances its clock with process(dt), then reads the state or the recorded
 * signals. A step plays the script entries it passes, and a step of zero still plays t=0.
 * Positions between two entries are interpolated, while events fire when their time is crossed.
 * Requests such as recentring or creating an anchor act on the state at that moment, so their
 * place between process() calls matters.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/xr/simulated_headset.h"
#include "tests/platform/xr/sim_headset_fixture.h"
#include "platform/xr/xr_anchor_manager.h"

using namespace vq;
using namespace vq::xr_test;

namespace {

// Records session signals by name in the order they fire. The handlers capture `this`, so a log
// must stay where it was built and not be copied or moved. Declare it after its headset and before
// the first process() call, or the opening session events are missed.
struct EventLog {
    std::vector<std::string> names;
    std::vector<Connection> conns;
    explicit EventLog(XRInterface& xr) {
        // `name` is captured as a pointer, which is enough because the callers pass string
        // literals that live as long as the program.
        auto add = [this](Signal<>& sig, const char* name) {
            conns.push_back(sig.connect([this, name] { names.push_back(name); }));
        };
        add(xr.session_begun, "session_begun");
        add(xr.session_visible, "session_visible");
        add(xr.session_focussed, "session_focussed");
        add(xr.session_stopping, "session_stopping");
        add(xr.session_loss_pending, "session_loss_pending");
        add(xr.pose_recentered, "pose_recentered");
    }
};

}  // namespace

TEST(SimulatedHeadset, SessionStartsOnFirstFrameAndScriptEventsFireOncePerPass) {
    SimulatedHeadset xr = make("loop=1\nt=0 event=visible\nt=0.5 event=loss_pending\nt=1 event=stopping\n");
    EventLog log(xr);
    EXPECT_TRUE(xr.is_initialized());
    xr.process(0.1);
    // The first three names come from the session start that the first frame performs. The last
    // one is the script's own event at t=0, so it follows them.
    EXPECT_EQ(log.names, (std::vector<std::string>{"session_begun", "session_visible", "session_focussed",
                                                   "session_visible"}));
    log.names.clear();
    for (int i = 0; i < 5; ++i) xr.process(0.1);  // t = 0.6
    EXPECT_EQ(log.names, (std::vector<std::string>{"session_loss_pending"}));
    log.names.clear();
    xr.process(0.5);  // t = 1.1: stopping at 1, then the next pass's visible at 1 (= 0 of pass 2)
    EXPECT_EQ(log.names, (std::vector<std::string>{"session_stopping", "session_visible"}));
    log.names.clear();
    // A pass lasts 1 s, so this step crosses loss_pending at 1.5, stopping and visible at 2,
    // loss_pending at 2.5, and stopping and visible at 3, which makes six. A long step must replay
    // each event it skips over.
    xr.process(2.0);  // 1.1 to 3.1: two passes' worth of events
    EXPECT_EQ(log.names.size(), 6u);
}

// Recentring takes away the head's heading and its x and z, but keeps height and tilt. The hand at
// (0, 1.2, 2) is first shifted by the head's ground position to (-1, 1.2, 0), then turned back by
// 90 degrees to (0, 1.2, -1).
TEST(SimulatedHeadset, RecentreResetsYawAndGroundPositionOnly) {
    SimulatedHeadset xr = make("t=0 head=1,1.7,2 yaw=90 pitch=10 hand_r=0,1.2,2 track_l=hands\n");
    EventLog log(xr);
    xr.process(0.0);
    // Copied before the recentre, so that the later comparison is against the old value and not
    // the live joint.
    Transform raw_joint = xr.hand_joints(XRHand::LEFT)[HandJoint::PALM].pose;
    xr.request_recentre();
    Transform head = xr.head_pose();
    expect_vec(head.origin, Vec3(0, 1.7f, 0));
    Vec3 e = head.basis.get_euler();
    EXPECT_NEAR(rad_to_deg(e.y), 0.0f, 1e-3f);
    EXPECT_NEAR(rad_to_deg(e.x), 10.0f, 1e-3f);  // tilt kept
    // The hand is 1 m ahead of the head (raw -x for a head facing -x): recentred, -z.
    expect_vec(xr.controller(XRHand::RIGHT).pose.origin, Vec3(0, 1.2f, -1));
    // Joints stay in raw tracking space; the reference frame carries them over.
    EXPECT_TRUE(xr.hand_joints(XRHand::LEFT)[HandJoint::PALM].pose.is_equal_approx(raw_joint));
    // A recentre requested by the application must not be the latest signal in the log. The
    // listener signal belongs to recentres that come from the headset's side, as in the next test.
    EXPECT_TRUE(log.names.empty() || log.names.back() != "pose_recentered");
}

TEST(SimulatedHeadset, RecentredEventFromTheScriptRecentresAndTellsListeners) {
    SimulatedHeadset xr = make("t=0 head=3,1.5,3 yaw=45\nt=1 event=recentered\n");
    EventLog log(xr);
    xr.process(0.5);
    expect_vec(xr.head_pose().origin, Vec3(3, 1.5f, 3));
    // The clock goes from 0.5 to 1.1 and crosses the event at t=1. Before that the head is still
    // reported at its raw position, and afterwards x and z are zero while the height of 1.5 stays.
    xr.process(0.6);
    EXPECT_EQ(log.names.back(), "pose_recentered");
    expect_vec(xr.head_pose().origin, Vec3(0, 1.5f, 0));
}

// Walks through three script entries one second apart, covering controller, bare hand, both at
// once and nothing tracked for the two sides.
TEST(SimulatedHeadset, TrackingModesProfilesAndInputs) {
    SimulatedHeadset xr =
        make(R"(t=0 track_l=controller track_r=hands trigger_l=0.8 grip_l=0.3 ax_touch_l=1 stick_l=0.5,-1
t=1 track_l=none track_r=hands profile_r=/interaction_profiles/ext/hand_interaction_ext pinch_r=1
t=2 track_l=both track_r=controller profile_r= trigger_l=0.5
)");
    xr.process(0.0);
    // These are copies of the state at t=0. After each later process() call the state has to be
    // fetched again, as is done for `r` below.
    XRControllerState l = xr.controller(XRHand::LEFT), r = xr.controller(XRHand::RIGHT);
    EXPECT_TRUE(l.tracked);
    EXPECT_EQ(l.profile, SimulatedHeadset::CONTROLLER_PROFILE);
    EXPECT_FLOAT_EQ(l.get_float("trigger"), 0.8f);
    EXPECT_FLOAT_EQ(l.get_float("grip"), 0.3f);
    // A trigger of 0.8 counts as a click, while the 0.5 scripted at t=2 does not.
    EXPECT_TRUE(l.is_pressed("trigger_click"));
    EXPECT_TRUE(l.is_pressed("ax_touch"));
    EXPECT_FALSE(l.is_pressed("by_touch"));
    EXPECT_EQ(l.get_vector2("primary"), Vec2(0.5f, -1.0f));
    EXPECT_FALSE(xr.hand_joints(XRHand::LEFT).tracked);
    // A bare hand without an interaction profile has joints but does not count as a tracked
    // controller, and its profile is empty.
    EXPECT_FALSE(r.tracked);
    EXPECT_EQ(r.profile, "");
    EXPECT_TRUE(xr.has_hand_tracker(XRHand::RIGHT));
    EXPECT_TRUE(xr.hand_joints(XRHand::RIGHT).tracked);

    xr.process(1.0);
    EXPECT_FALSE(xr.controller(XRHand::LEFT).tracked);
    EXPECT_EQ(xr.controller(XRHand::LEFT).profile, "");
    r = xr.controller(XRHand::RIGHT);
    EXPECT_TRUE(r.tracked);  // a bare hand through the action profile has an aim pose
    EXPECT_EQ(r.profile, XRInterface::HAND_INTERACTION_PROFILE);
    EXPECT_TRUE(r.is_pressed("trigger_click"));  // the pinch clicks
    const XRHandJoints& j = xr.hand_joints(XRHand::RIGHT);
    // A full pinch brings the two fingertips to the same point, not merely near each other.
    EXPECT_LT(glm::distance(j[HandJoint::THUMB_TIP].pose.origin, j[HandJoint::INDEX_TIP].pose.origin), 1e-5f);

    xr.process(1.0);
    // With `both`, the controller and the finger joints of one side are tracked together, so code
    // that reads them has to choose which one wins.
    EXPECT_TRUE(xr.controller(XRHand::LEFT).tracked);
    EXPECT_TRUE(xr.hand_joints(XRHand::LEFT).tracked);
    EXPECT_FALSE(xr.controller(XRHand::LEFT).is_pressed("trigger_click"));
    EXPECT_TRUE(xr.controller(XRHand::RIGHT).tracked);
    EXPECT_EQ(xr.controller(XRHand::RIGHT).profile, "");  // named empty: no profile bound yet
}

// Without the script setting, each passthrough request is refused and the blend mode stays opaque,
// so a failed request leaves no half-changed state.
TEST(SimulatedHeadset, PassthroughOnlyWhenTheScriptOffersIt) {
    SimulatedHeadset plain = make("t=0\n");
    EXPECT_FALSE(plain.is_passthrough_supported());
    EXPECT_FALSE(plain.set_blend_mode(XRBlendMode::ALPHA_BLEND));
    EXPECT_FALSE(plain.start_passthrough());
    EXPECT_EQ(plain.blend_mode(), XRBlendMode::OPAQUE);
    // The simulated headset gives no eye images, so a frame loop that draws per eye has nothing to
    // draw here.
    EXPECT_TRUE(plain.eye_targets().empty());

    SimulatedHeadset pt = make("passthrough=1\nt=0\n");
    EXPECT_EQ(pt.supported_blend_modes(),
              (std::vector<XRBlendMode>{XRBlendMode::OPAQUE, XRBlendMode::ALPHA_BLEND}));
    EXPECT_TRUE(pt.set_blend_mode(XRBlendMode::ALPHA_BLEND));
    EXPECT_EQ(pt.blend_mode(), XRBlendMode::ALPHA_BLEND);
    EXPECT_TRUE(pt.start_passthrough());
}

// Four spellings, including the empty one, pick the built-in looping script. The other values
// tried here are treated as file paths.
TEST(SimulatedHeadset, FromOptionBuiltInBotOrAFileWithClearErrors) {
    std::string msg;
    for (const char* v : {"", "1", "true", "bot"}) {
        auto xr = SimulatedHeadset::from_option(v, msg);
        ASSERT_NE(xr, nullptr) << v;
        EXPECT_TRUE(xr->script().loops());
    }
    const std::string dir = testing::TempDir();
    const std::string good = path_join(dir, "xr_sim_good.txt"), bad = path_join(dir, "xr_sim_bad.txt");
    ASSERT_EQ(write_file_atomic(good, "t=0 head=0,1.7,0\nt=2 head=1,1.7,0\n"), Error::OK);
    ASSERT_EQ(write_file_atomic(bad, "t=0\nt=1 head=0,1.7\n"), Error::OK);
    auto xr = SimulatedHeadset::from_option(good, msg);
    ASSERT_NE(xr, nullptr);
    xr->process(1.0);
    // The script moves x from 0 to 1 over 2 s, so 1 s in it must be 0.5.
    expect_vec(xr->head_pose().origin, Vec3(0.5f, 1.7f, 0));

    // The capture has to exist before the failing call, since it is there to receive the line
    // logged by that call.
    LogCapture cap;
    EXPECT_EQ(SimulatedHeadset::from_option(bad, msg), nullptr);
    EXPECT_EQ(msg, bad + ": line 2: bad head \"0,1.7\": expected x,y,z");
    EXPECT_TRUE(cap.contains("SimulatedHeadset: " + msg));
    // The same string is reused, so this also shows that a new failure replaces the earlier
    // message. An unreadable file is reported differently from a bad line.
    EXPECT_EQ(SimulatedHeadset::from_option(path_join(dir, "no_such_script.txt"), msg), nullptr);
    EXPECT_NE(msg.find("no_such_script.txt: cannot read the script"), std::string::npos);
}

// Covers the anchor life cycle: create, lose tracking, fail, untrack, and load again in another
// headset. Create and load requests are queued and answered by the next process() call.
TEST(SimulatedHeadset, AnchorsAreAnsweredNextFrameAndComeBackInALaterRun) {
    EXPECT_EQ(make("t=0\n").anchor_manager(), nullptr);

    SimulatedHeadset run1 = make("anchors=1\nt=0 head=2,1.6,0\n");
    XRAnchorManager* am = run1.anchor_manager();
    ASSERT_NE(am, nullptr);
    // The handlers below write into these vectors by reference. The connections are declared after
    // them and so are destroyed first.
    std::vector<std::pair<std::string, bool>> tracked;
    std::vector<std::string> failed, gone;
    std::vector<Connection> conns;
    conns.push_back(am->anchor_tracked.connect([&](const std::string& u, bool is_new) {
        tracked.push_back({u, is_new});
    }));
    conns.push_back(am->load_failed.connect([&](const std::string& u, const std::string& data, int loc) {
        failed.push_back(u + "|" + data + "|" + std::to_string(loc));
    }));
    conns.push_back(am->create_failed.connect(
        [&](const Transform&, const std::string& data) { failed.push_back(data); }));
    conns.push_back(am->untracked.connect([&](const std::string& u) { gone.push_back(u); }));

    Transform spot = Transform::from_translation(Vec3(1, 0, -1));
    am->create_anchor(spot, R"({"kind":"home"})");
    EXPECT_TRUE(tracked.empty());  // answered on a later frame
    run1.process(0.1);
    ASSERT_EQ(tracked.size(), 1u);
    // The flag is true for an anchor that was just created. The load in the later run reports
    // false.
    EXPECT_TRUE(tracked[0].second);
    const std::string uuid = tracked[0].first;
    EXPECT_EQ(am->anchor_uuids(), std::vector<std::string>{uuid});
    // Poses come in the recentred space, like the head.
    run1.request_recentre();
    ASSERT_TRUE(am->anchor_pose(uuid));
    // The head stood at x=2, z=0 with no yaw, so recentring moves the anchor from (1, 0, -1) to
    // (-1, 0, -1).
    expect_vec(am->anchor_pose(uuid)->origin, Vec3(-1, 0, -1));
    run1.sim_anchors()->set_tracking(false);
    // Losing tracking empties the pose, so callers must test the result before using it.
    EXPECT_FALSE(am->anchor_pose(uuid));

    // Makes just the next create fail. The load asks for an unknown anchor, so both requests fail
    // in the same frame.
    run1.sim_anchors()->fail_creates(1);
    am->create_anchor(spot, "again");
    am->load_anchor("no-such-anchor", XRAnchorManager::STORAGE_LOCAL, "");
    run1.process(0.1);
    // The answers come in the order of the requests. A failed create hands back its data string,
    // and a failed load gives the anchor name, its empty data and the storage location.
    EXPECT_EQ(failed, (std::vector<std::string>{"again", "no-such-anchor||0"}));
    // Untracking is reported at once, without another process() call.
    am->untrack_anchor(uuid);
    EXPECT_EQ(gone, std::vector<std::string>{uuid});
    EXPECT_TRUE(am->anchor_uuids().empty());

    // A later run on the same device restores the stored anchor.
    SimulatedHeadset run2 = make("anchors=1\nt=0\n");
    // Copying the stored anchors stands for the device's memory between runs. Untracking in the
    // first run did not erase the stored entry, or the load below would fail.
    run2.sim_anchors()->set_stored(run1.sim_anchors()->stored());
    tracked.clear();
    auto c2 = run2.anchor_manager()->anchor_tracked.connect([&](const std::string& u, bool is_new) {
        tracked.push_back({u, is_new});
    });
    run2.anchor_manager()->load_anchor(uuid, XRAnchorManager::STORAGE_LOCAL, "");
    run2.process(0.1);
    ASSERT_EQ(tracked.size(), 1u);
    EXPECT_EQ(tracked[0], std::make_pair(uuid, false));
    expect_vec(run2.anchor_manager()->anchor_pose(uuid)->origin, Vec3(1, 0, -1));
}

// Here the script, not the test, triggers the anchor changes, and the stored anchors pass between
// headsets through a file.
TEST(SimulatedHeadset, TheScriptDrivesTheAnchorsAndTheirStoreFile) {
    const std::string store = path_join(testing::TempDir(), "sim_anchor_store.txt");
    // A file left by an earlier run would add entries and upset the count of one at the end.
    std::remove(store.c_str());
    const std::string settings = "anchors=1\nanchor_store=" + store + "\n";
    SimulatedHeadset run1 = make(settings + R"(anchor_create_fails=1
t=0 head=0,1.6,-1
t=1 event=anchors_lost
t=2 event=anchors_found
t=3 anchor_move=0.5,0,0
t=4 event=anchor_at_head
t=5 event=anchors_dropped
)");
    XRAnchorManager* am = run1.anchor_manager();
    std::vector<std::string> events;
    std::vector<Connection> conns;
    conns.push_back(
        am->anchor_tracked.connect([&](const std::string& u, bool) { events.push_back("tracked " + u); }));
    conns.push_back(
        am->create_failed.connect([&](const Transform&, const std::string&) { events.push_back("failed"); }));
    // Two equal requests are made on purpose: the script lets the first create fail, and the
    // second succeeds. Both are answered in the first step.
    am->create_anchor(Transform::from_translation(Vec3(1, 0, 0)), "");
    am->create_anchor(Transform::from_translation(Vec3(1, 0, 0)), "");
    run1.process(0.5);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "failed");
    // The text "tracked " is 8 characters long, so the rest of the string is the anchor's name.
    const std::string uuid = events[1].substr(8);
    expect_vec(am->anchor_pose(uuid)->origin, Vec3(1, 0, 0));
    run1.process(1.0);  // t 1.5: lost
    EXPECT_FALSE(am->anchor_pose(uuid));
    run1.process(1.0);  // t 2.5: found
    expect_vec(am->anchor_pose(uuid)->origin, Vec3(1, 0, 0));
    run1.process(1.0);  // t 3.5: moved by the runtime
    // The scripted move is an offset added to the current place: 1 + 0.5 gives x = 1.5.
    expect_vec(am->anchor_pose(uuid)->origin, Vec3(1.5f, 0, 0));
    run1.process(1.0);  // t 4.5: at the head
    expect_vec(am->anchor_pose(uuid)->origin, Vec3(0, 1.6f, -1));
    run1.process(1.0);  // t 5.5: forgotten
    EXPECT_TRUE(am->anchor_uuids().empty());

    // The device kept the anchor where it was made; a later run finds it in the file.
    SimulatedHeadset run2 = make(settings + "t=0\n");
    // The file is read when the headset is built, so no process() call is needed first. The
    // position is the one from creation, untouched by the later move, jump to the head and drop.
    ASSERT_EQ(run2.sim_anchors()->stored().count(uuid), 1u);
    expect_vec(run2.sim_anchors()->stored().at(uuid).origin, Vec3(1, 0, 0));
    // Without persistence nothing reaches the file.
    SimulatedHeadset run3 = make(settings + "anchor_persist=0\nt=0\n");
    run3.anchor_manager()->create_anchor(Transform(), "");
    run3.process(0.1);
    // A further headset reads the file again and still finds one entry, the anchor of the first
    // run.
    EXPECT_EQ(make(settings + "t=0\n").sim_anchors()->stored().size(), 1u);
    std::remove(store.c_str());
}

// A step of 1e6 s over a loop of 1e-9 s would be about 1e15 passes, far too many to replay. The
// upper bound proves the replay is capped, and the lower one that scripted events still fire
// beyond the three from the session start.
TEST(SimulatedHeadset, LongStallOverATinyLoopStaysBounded) {
    SimulatedHeadset xr = make("loop=1\nt=0 event=visible\nt=1e-9 head=0,1.6,0\n");
    EventLog log(xr);
    xr.process(1e6);
    EXPECT_LE(log.names.size(), 70u);
    EXPECT_GT(log.names.size(), 3u);
}

// `key` is a tap that goes down in one frame and up in the next, while `key_down` and `key_up`
// hold and release. Names are matched without regard to case for letters, so `a` and `A` are one
// key.
TEST(SimulatedHeadset, ScriptedKeysGoDownAndUpThroughTheQueue) {
    SimulatedHeadset xr = make(R"(t=0 key=W
t=0.25 key_down=a
t=0.5 key=A
t=0.75 key_up=A key=Escape
)");
    using Events = std::vector<std::pair<std::string, bool>>;
    // Pairs the events expected in one frame with the keys that should be held after it, since the
    // queue and the held state are checked separately.
    struct Frame {
        Events events;
        std::vector<std::string> down;
    };
    // Frames of 0.25 s; the first one also plays t=0.
    const Frame frames[] = {
        {{{"W", true}, {"A", true}}, {"W", "A"}},
        {{{"W", false}}, {"A"}},  // a tap on a held key
                                  // changes nothing
        {{{"A", false}, {"Escape", true}}, {"Escape"}},
        {{{"Escape", false}}, {}},
        {{}, {}},
    };
    for (size_t i = 0; i < std::size(frames); ++i) {
        xr.process(0.25);
        Events got;
        // Draining empties the queue, so each frame sees just its own events.
        for (const XRKeyEvent& e : xr.drain_key_events()) got.emplace_back(e.key, e.pressed);
        EXPECT_EQ(got, frames[i].events) << "frame " << i;
        for (const char* k : {"W", "A", "Escape"}) {
            bool want = std::count(frames[i].down.begin(), frames[i].down.end(), k) > 0;
            EXPECT_EQ(xr.is_key_down(k), want) << "frame " << i << " key " << k;
        }
    }
    EXPECT_TRUE(xr.drain_key_events().empty());
}

// Checks that taps work across a loop restart, then that a reader who stops draining does not make
// the queue grow without end.
TEST(SimulatedHeadset, LoopedTapsRepeatEachPassAndAnUndrainedQueueStaysBounded) {
    SimulatedHeadset xr = make("loop=1\nt=0 key=Space\nt=1\n");
    std::vector<bool> presses;
    for (int i = 0; i < 5; ++i) {
        xr.process(0.25);
        for (const XRKeyEvent& e : xr.drain_key_events()) presses.push_back(e.pressed);
    }
    // Down on the first frame, up on the next, down again when the pass restarts at t=1.
    EXPECT_EQ(presses, (std::vector<bool>{true, false, true, false}));

    // These frames cover 250 s, or about 250 passes with a press and a release each, which is
    // roughly 500 events and enough to fill the queue to its limit.
    for (int i = 0; i < 1000; ++i) xr.process(0.25);
    std::vector<XRKeyEvent> left = xr.drain_key_events();
    ASSERT_EQ(left.size(), XRInterface::MAX_KEY_EVENTS);
    EXPECT_EQ(left.back().pressed, xr.is_key_down("Space"));  // the newest are kept
}

// A pinch belongs to a tracked hand and a stick click to a controller. Input scripted for the
// wrong kind of device reads as zero instead of leaking through.
TEST(SimulatedHeadset, PinchReachesTrackedHandsAndStickClickTheController) {
    SimulatedHeadset xr =
        make("t=0 track_l=hands pinch_l=0.5 track_r=controller pinch_r=1 stick_click_r=1\n");
    xr.process(0.0);
    XRControllerState l = xr.controller(XRHand::LEFT), r = xr.controller(XRHand::RIGHT);
    EXPECT_FLOAT_EQ(l.get_float("pinch"), 0.5f);
    // A half pinch is reported as a value but does not click, unlike the full pinch in the
    // tracking modes test.
    EXPECT_FALSE(l.is_pressed("trigger_click"));
    EXPECT_FLOAT_EQ(r.get_float("pinch"), 0.0f);  // a controller has no pinch
    EXPECT_TRUE(r.is_pressed("primary_click"));
    EXPECT_FALSE(l.is_pressed("primary_click"));
}

// Joint positions in the script are not enough: without body=1 there is no tracker and nothing is
// tracked.
TEST(SimulatedHeadset, ABodyTrackerWhenTheScriptAsksForOne) {
    SimulatedHeadset plain = xr_test::make("t=0 hips=0,1,0\n");
    plain.process(0.0);
    EXPECT_FALSE(plain.has_body_tracker());
    EXPECT_FALSE(plain.body_joints().tracked);

    SimulatedHeadset h = xr_test::make(
        "body=1\nt=0 hips=0,1,0 hips_rot=0,0,0 foot_l=-0.1,0,0 foot_l_rot=0,90,0 knee_l=-0.1,0.5,0\n"
        "t=1 hips=0,0.8,0.2\n");
    h.process(0.5);
    ASSERT_TRUE(h.has_body_tracker());
    const XRBodyJoints& b = h.body_joints();
    EXPECT_TRUE(b.tracked);
    // Halfway between the two entries, y goes from 1 to 0.9 on its way to 0.8, and z from 0 to 0.1
    // on its way to 0.2.
    xr_test::expect_vec(b[BodyJoint::HIPS].pose.origin, Vec3(0, 0.9f, 0.1f));
    EXPECT_TRUE(b[BodyJoint::HIPS].orientation_valid);
    EXPECT_TRUE(b[BodyJoint::LEFT_LOWER_LEG].position_valid);
    // Position and orientation are valid separately. The knee was given a place but no rotation,
    // and the chest was not scripted at all, so readers must check the flag for the part they use.
    EXPECT_FALSE(b[BodyJoint::LEFT_LOWER_LEG].orientation_valid);
    EXPECT_FALSE(b[BodyJoint::CHEST].position_valid);
    // Reported in the tracker's reference convention: a foot facing -z at rest has its +y (along
    // the foot) pointing forward; turned 90 degrees to the left it points along -x.
    xr_test::expect_vec(b[BodyJoint::LEFT_FOOT].pose.basis.y(), Vec3(-1, 0, 0));
    // With a rotation of zero, the hips' +z points forward along -z, so the reported axes are not
    // those of an unrotated transform.
    xr_test::expect_vec(b[BodyJoint::HIPS].pose.basis.z(), Vec3(0, 0, -1));
}
