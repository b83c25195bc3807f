// A client on a real OpenXR runtime (scripted through its remote driver) and a flat client meet in
// a room on a real server. Skipped, saying why, without XR_RUNTIME_JSON.
#include <gtest/gtest.h>

#include "app/home_placement.h"
#include "app/local_pose.h"
#include "app/remote_avatars.h"
#include "app/self_avatar.h"
#include "avatar/avatar_rig.h"
#include "avatar/rig_finger_modifier.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "platform/core/log.h"
#include "platform/render/display.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/xr/openxr_interface.h"
#include "tests/e2e/scene_harness.h"
#include "tests/platform/xr/openxr_runtime_fixture.h"

using namespace vq;
using namespace vq::testing;

namespace {

// The headset user stands at (0.3, 1.7, -0.2) turned 0.5 rad to the left, the left controller
// at (-0.2, 1.3, -0.5) in a fist, the right one at (0.25, 1.2, -0.4) open. After the headset's
// recentring the head is its home's origin facing -z, so (rotating by -0.5 rad about the head)
// the left hand is 0.295 m left of and 0.503 m ahead of the head, the right one 0.052 m right and
// 0.200 m ahead. The flat user places a peer 2 m in front of itself, facing it: the peer's left
// hand shows on the flat user's right.
TEST(XRE2E, AHeadsetClientOnTheRuntimeMeetsAFlatClient) {
    std::string why = openxr_runtime_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    openxr_headless_environment();
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    RemoteDriver driver;
    // The headset client's GL context, current when its boot hands it to the runtime.
    DisplayOptions o;
    o.force_headless = true;
    o.width = o.height = 64;
    auto display = Display::open(o);
    ASSERT_TRUE(display);

    Scheduler scheduler;
    SceneHarness harness(scheduler);
    LogCapture log;
    auto args = [&](const std::string& identity) { return room_args(server, identity, "xr-room"); };
    auto flat_args = args("flat");
    flat_args.push_back("--flat");
    SceneUnderTest& flat = harness.add("flat", flat_args);
    ASSERT_TRUE(harness.run_until([&] { return flat.in_session(); }))
        << ::testing::PrintToString(flat.statuses);
    SceneUnderTest& headset = harness.add("headset", args("headset"));
    ASSERT_TRUE(headset.scene->xr_active()) << log.text();
    EXPECT_TRUE(log.contains("[varquel] XR: OpenXR, runtime ")) << log.text();
    EXPECT_TRUE(log.contains("[varquel] XR: flat view (asked for)"));
    EXPECT_FALSE(flat.scene->xr_active());
    ASSERT_TRUE(driver.connect());

    RemoteState s;
    s.head = remote_pose(Vec3(0.3f, 1.7f, -0.2f), 0.5f);
    s.left.pose = remote_pose(Vec3(-0.2f, 1.3f, -0.5f));
    for (float& c : s.left.curl) c = 1.0f;
    s.right.pose = remote_pose(Vec3(0.25f, 1.2f, -0.4f));
    harness.poll_also([&] { driver.send(s); });

    std::string headset_id;
    ASSERT_TRUE(harness.run_until(
        [&] {
            if (!flat.in_session() || !headset.in_session()) return false;
            headset_id = headset.scene->identity();
            return log.contains("[varquel] first pose from " + headset_id);
        },
        30.0))
        << log.text();
    EXPECT_TRUE(log.contains("[varquel] xr session: focused"));

    const PeerAvatar* avatar = nullptr;
    auto settled = [&] {
        avatar = flat.scene->avatars()->get(headset_id);
        return avatar && headset.scene->poses_sent() > 10u && avatar->hand_l->visible() &&
               avatar->hand_r->visible() &&
               glm::length(avatar->head->position() - Vec3(0, 1.7f, -2)) < 0.05f &&
               glm::length(avatar->hand_l->global_transform().origin - Vec3(0.295f, 1.3f, -1.497f)) < 0.15f;
    };
    harness.run_until(settled, 10.0);
    ASSERT_NE(avatar, nullptr);
    EXPECT_GT(headset.scene->poses_sent(), 10u);
    const PoseRecord& sent = headset.scene->local_pose()->pose();
    EXPECT_EQ(sent.fingers_l.size(), 25u);
    EXPECT_EQ(sent.fingers_r.size(), 25u);

    Vec3 head = avatar->head->position();
    EXPECT_NEAR(head.x, 0.0f, 0.05f);
    EXPECT_NEAR(head.y, 1.7f, 0.05f);
    EXPECT_NEAR(head.z, -2.0f, 0.05f);
    EXPECT_GT(-avatar->head->transform().basis.z().z, 0.95f) << "the headset user faces the flat user";
    Vec3 hl = avatar->hand_l->global_transform().origin, hr = avatar->hand_r->global_transform().origin;
    EXPECT_LT(glm::length(hl - Vec3(0.295f, 1.3f, -1.497f)), 0.15f) << hl.x << "," << hl.y << "," << hl.z;
    EXPECT_LT(glm::length(hr - Vec3(-0.052f, 1.2f, -1.8f)), 0.15f) << hr.x << "," << hr.y << "," << hr.z;
    // The rig of the default avatar takes the hands (reaching toward them: this one is at the
    // arm's full stretch) and all 25 finger joints of each.
    ASSERT_NE(avatar->rig, nullptr);
    EXPECT_EQ(avatar->rig->fingers(true)->joints.size(), 25u);
    EXPECT_EQ(avatar->rig->fingers(false)->joints.size(), 25u);
    const Skeleton3D& sk = *avatar->rig->skeleton();
    Vec3 wrist = sk.global_transform().xform(sk.bone_global_pose(sk.find_bone("LeftHand")).origin);
    EXPECT_LT(glm::length(wrist - hl), 0.2f) << wrist.x << "," << wrist.y << "," << wrist.z;
    // The headset user wears an own rig.
    ASSERT_NE(headset.scene->self_avatar(), nullptr);
    EXPECT_NE(headset.scene->self_avatar()->rig(), nullptr);
}

// The runtime offers no spatial anchors: the headset client says so, the home keeps its saved
// pose, and the home group still works: two trigger taps of the right controller aimed at the
// floor place the home there, and its pose is saved.
TEST(XRE2E, TheHomeGroupWorksOnTheRuntimeWithoutAnchors) {
    std::string why = openxr_runtime_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    openxr_headless_environment();
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    RemoteDriver driver;
    DisplayOptions o;
    o.force_headless = true;
    o.width = o.height = 64;
    auto display = Display::open(o);
    ASSERT_TRUE(display);

    Scheduler scheduler;
    SceneHarness harness(scheduler);
    LogCapture log;
    SceneUnderTest& headset = harness.add("headset", room_args(server, "homer", "xr-home"));
    ASSERT_TRUE(headset.scene->xr_active()) << log.text();
    EXPECT_TRUE(
        log.contains("[varquel] XR: spatial anchors: unavailable (the runtime offers no spatial-anchor "
                     "extension; the home keeps its saved pose)"))
        << log.text();
    ASSERT_TRUE(driver.connect());
    RemoteState s;
    s.head = remote_pose(Vec3(0, 1.6f, 0));
    // The right controller at 1.2 m, pitched 40 degrees down.
    auto aim = [&](float yaw) {
        s.right.pose = remote_pose(Vec3(0.2f, 1.2f, -0.3f), yaw);
        const Quat q = Basis::from_euler(Vec3(deg_to_rad(-40.0f), yaw, 0)).get_quat();
        s.right.pose.qx = q.x, s.right.pose.qy = q.y, s.right.pose.qz = q.z, s.right.pose.qw = q.w;
    };
    aim(0);
    harness.poll_also([&] { driver.send(s); });
    ASSERT_TRUE(harness.run_until(
        [&] { return headset.saw("home: no anchor runtime — restored saved offset"); }, 20.0))
        << ::testing::PrintToString(headset.statuses);
    EXPECT_FALSE(headset.scene->home()->anchors_available());

    HomePlacement& placement = *headset.scene->home_placement();
    placement.on_home_place_toggled(true);
    auto press = [&](bool down) {
        s.right.trigger = down ? 1.0f : 0.0f;
        s.right.trigger_click = down;
        harness.run_for(0.4);
    };
    press(false);
    press(true);
    press(false);
    EXPECT_EQ(placement.placing(), 2) << ::testing::PrintToString(headset.statuses);
    aim(-0.6f);
    press(false);
    press(true);
    press(false);
    EXPECT_EQ(placement.placing(), 0) << ::testing::PrintToString(headset.statuses);
    bool placed = false;
    for (const std::string& st : headset.statuses) placed |= st.rfind("home placed — baseline ", 0) == 0;
    EXPECT_TRUE(placed) << ::testing::PrintToString(headset.statuses);
    const Transform home = headset.scene->home()->global_transform();
    EXPECT_NEAR(home.origin.y, 0.0f, 1e-4f);
    EXPECT_GT(glm::length(Vec2(home.origin.x, home.origin.z)), 0.5f)
        << "the home moved out to the tapped floor";
    EXPECT_LT(glm::length(Vec2(home.origin.x, home.origin.z)), HomePlacement::PLACE_MAX_REACH_M);
    EXPECT_TRUE(headset.scene->settings().home_offset.is_equal_approx(home, 1e-4f));
}

}  // namespace
