// Body tracking across the room, against a real server: SlimeVR trackers played by the OSC sender
// drive one client's hips and feet, and the other client sees them move in that client's rig; a
// simulated headset's body tracker travels the same way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/body_tracking.h"
#include "app/local_pose.h"
#include "app/remote_avatars.h"
#include "avatar/avatar_rig.h"
#include "menu/varquel_menu.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/skeleton_3d.h"
#include "pose/slimevr_source.h"
#include "platform/render/display.h"
#include "tests/e2e/scene_harness.h"
#include "tests/support/menu_driver.h"
#include "tools/osc_motion.h"

using namespace vq;
using namespace vq::testing;

namespace {

// A UDP port that nothing listens on right now.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Range {
    float lo = 1e9f, hi = -1e9f;
    void add(float v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    float span() const { return hi - lo; }
};

struct BodyE2E : ServerTest {
    // Runs frames until `viewer` has a rig for `peer` whose body carries `keys`.
    const PeerAvatar* wait_for_body(SceneUnderTest& viewer, const std::string& peer,
                                    std::initializer_list<const char*> keys,
                                    const std::function<void()>& each_frame = {}) {
        const PeerAvatar* a = nullptr;
        harness->run_until(
            [&] {
                if (each_frame) each_frame();
                a = viewer.scene->avatars()->get(peer);
                if (!a || !a->rig) return false;
                for (const char* k : keys)
                    if (!a->body_lerp.xform(k)) return false;
                return true;
            },
            30.0);
        return a;
    }
};

TEST_F(BodyE2E, TheOscSenderDrivesAClientsHipsAndFeetAndThePeerSeesThemMove) {
    const int port = free_udp_port();
    LogCapture log;
    SceneUnderTest& tracked = harness->add(
        "tracked", room_args(server, "tracked", "body-room", {"--slimevr=" + std::to_string(port)}));
    ASSERT_TRUE(harness->run_until([&] { return tracked.in_session(); }))
        << ::testing::PrintToString(tracked.statuses);
    SceneUnderTest& viewer = harness->add("viewer", room_args(server, "viewer", "body-room"));
    ASSERT_TRUE(harness->run_until([&] { return viewer.in_session(); }));
    ASSERT_TRUE(tracked.scene->body_tracking()->assembly().slimevr_source());
    EXPECT_TRUE(log.contains(strf("[varquel] slimevr: listening on UDP %d", port)));

    OscPlayer player;
    ASSERT_EQ(player.open("127.0.0.1", port), Error::OK);
    tracked.scene->settings().slimevr_hmd_port = player.listen_port();
    const OscMotion walk = *OscMotion::generate("walk", 4.0);
    const double start = harness->now();
    auto play = [&] { player.send(walk.sample(harness->now() - start)); };

    const std::string id = tracked.scene->identity();
    const PeerAvatar* a = wait_for_body(viewer, id, {"hips", "foot_l", "foot_r"}, play);
    ASSERT_TRUE(a) << log.text();
    EXPECT_TRUE(log.contains("[varquel] body points flowing from " + id));

    // Over a few steps the feet lift in turn on the viewer's side: in the targets and the bones.
    AvatarRig& rig = *a->rig;
    Skeleton3D& skel = *rig.skeleton();
    const int foot_bone = skel.find_bone("LeftFoot"), hips_bone = skel.find_bone("Hips");
    ASSERT_GE(foot_bone, 0);
    Range target_l, target_r, bone_l, hips_y;
    const double until = harness->now() + 3.0;
    harness->run_until([&] {
        play();
        target_l.add(rig.foot_l_target->position().y);
        target_r.add(rig.foot_r_target->position().y);
        bone_l.add(skel.bone_global_pose(foot_bone).origin.y);
        hips_y.add(rig.hip_target->position().y);
        return harness->now() > until;
    });
    EXPECT_GT(target_l.span(), 0.08f);
    EXPECT_GT(target_r.span(), 0.08f);
    EXPECT_GT(bone_l.span(), 0.03f);
    // The hips hang below the head as far as SlimeVR measured (the walk holds them 0.67 m below).
    const float head_y = a->head->position().y;
    EXPECT_NEAR(head_y - hips_y.hi, 0.67f, 0.1f);
    (void)hips_bone;

    // Settings changes restart the source on the new port; the old one goes quiet.
    const int port2 = free_udp_port();
    tracked.scene->body_tracking()->on_slimevr_config_changed("auto", port2, player.listen_port());
    EXPECT_TRUE(tracked.saw(strf("SlimeVR: auto, in :%d, out :%d", port2, player.listen_port())));
    ASSERT_TRUE(tracked.scene->body_tracking()->assembly().slimevr_source());
    EXPECT_EQ(tracked.scene->body_tracking()->assembly().slimevr_source()->port(), port2);
    harness->run_for(0.8);  // the old trackers time out
    EXPECT_TRUE(tracked.scene->local_pose()->pose().body.empty());
    player.set_target_port(port2);
    ASSERT_TRUE(harness->run_until([&] {
        play();
        return tracked.scene->local_pose()->pose().body.xform("hips") != nullptr;
    }));
    // The head pose goes back to the sender.
    ASSERT_TRUE(harness->run_until([&] { return !player.receive_head_poses().empty(); }, 5.0));

    // Switched off, the body stops and the viewer's rig goes back to its own placement.
    tracked.scene->body_tracking()->on_slimevr_toggled(false);
    EXPECT_TRUE(tracked.saw("SlimeVR trackers off"));
    EXPECT_FALSE(tracked.scene->settings().slimevr);
    EXPECT_TRUE(harness->run_until(
        [&] {
            play();
            const PeerAvatar* p = viewer.scene->avatars()->get(id);
            return p && p->body_lerp.empty();
        },
        10.0));
}

TEST_F(BodyE2E, ASimulatedHeadsetsBodyTrackerTravelsToThePeer) {
    TempFolder scripts("body-script");
    const std::string script = scripts.path + "/body.txt";
    ASSERT_EQ(
        write_file_atomic(script,
                          "body=1\nloop=1\n"
                          "t=0 head=0,1.6,0 hips=0,0.95,0 hips_rot=0,0,0 foot_l=-0.1,0.08,0 foot_l_rot=0,0,0 "
                          "foot_r=0.1,0.08,0 foot_r_rot=0,0,0\n"
                          "t=1 foot_l=-0.1,0.25,-0.1\nt=2 foot_l=-0.1,0.08,0\n"),
        Error::OK);
    SceneUnderTest& bot =
        harness->add("bot", room_args(server, "bot", "body-xr", {"--bot", "--xr-sim=" + script}));
    ASSERT_TRUE(harness->run_until([&] { return bot.in_session(); }));
    SceneUnderTest& viewer = harness->add("viewer", room_args(server, "viewer", "body-xr"));
    ASSERT_TRUE(harness->run_until([&] { return viewer.in_session(); }));
    ASSERT_TRUE(bot.scene->xr_active());
    bot.scene->body_tracking()->on_body_tracking_toggled(true);
    EXPECT_TRUE(bot.saw("body tracking on"));
    EXPECT_TRUE(bot.scene->settings().body_tracking);

    const PeerAvatar* a = wait_for_body(viewer, bot.scene->identity(), {"hips", "foot_l", "foot_r"});
    ASSERT_TRUE(a);
    Range foot;
    const double until = harness->now() + 2.5;
    harness->run_until([&] {
        foot.add(a->rig->foot_l_target->position().y);
        return harness->now() > until;
    });
    EXPECT_GT(foot.span(), 0.1f);
}

// The body switches of the menu's Setup page, clicked as a user does, and their state after a restart.
struct BodyMenuE2E : ServerTest {
    static void SetUpTestSuite() { display() = Display::open_offscreen(1280, 800); }
    static void TearDownTestSuite() { display().reset(); }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }
    std::vector<std::string> argv() {
        return {"--server=" + server.control_url(), "--identity=menu", "--flat"};
    }
    SceneUnderTest& add() {
        SceneUnderTest& s = harness->add_with_menu("menu", argv(), display()->renderer(), Vec2(1280, 800));
        EXPECT_TRUE(harness->run_until([&] { return s.scene->booted(); }));
        return s;
    }
    MenuDriver driver(SceneUnderTest& s) {
        return MenuDriver(*s.scene, [this] {
            for (int i = 0; i < 3; ++i) harness->step();
        });
    }
    // A switch's check button, found by the label beside it.
    static CheckBox* toggle(MenuDriver& d, const std::string& label) {
        Button* b = d.button(label);
        if (!b || !b->parent()) return nullptr;
        for (auto& c : b->parent()->children())
            if (auto* check = dynamic_cast<CheckBox*>(c.get())) return check;
        return nullptr;
    }
    static void open_setup(MenuDriver& d) {
        d.open_menu();
        ASSERT_TRUE(d.click_tab("Avatars"));
        ASSERT_TRUE(d.click_button("Setup"));
    }
};

TEST_F(BodyMenuE2E, TheSwitchesActAndComeBackAfterARestart) {
    ASSERT_TRUE(display()) << "no headless GL context";
    SceneUnderTest& s = add();
    MenuDriver d = driver(s);
    open_setup(d);
    BodyTracking& body = *s.scene->body_tracking();

    ASSERT_TRUE(d.click_button("Body tracking"));
    EXPECT_TRUE(s.saw("body tracking on"));
    EXPECT_TRUE(body.assembly().body_tracking());

    // SlimeVR on, then its listening port changed: the source moves to the new port.
    const int port = free_udp_port();
    ASSERT_TRUE(d.click_button("SlimeVR / OSC trackers"));
    EXPECT_TRUE(s.saw("SlimeVR trackers on"));
    // The port fields commit through the same wiring (their normalising is the menu's own test).
    s.scene->menu_host()->menu()->events.slimevr_config_changed.emit("auto", port, 9001);
    EXPECT_TRUE(s.saw(strf("SlimeVR: auto, in :%d, out :9001", port)));
    ASSERT_TRUE(body.assembly().slimevr_source());
    EXPECT_EQ(body.assembly().slimevr_source()->port(), port);

    ASSERT_TRUE(d.click_button("Re-anchor"));
    EXPECT_TRUE(s.saw("foot anchoring reset — re-measuring floor"));

    // A restart turns both on again from the settings, with the menu showing them.
    harness->restart(s, argv(), &display()->renderer(), [this](MainScene& scene) {
        scene.set_menu(std::make_unique<MenuWiring>(scheduler));
        scene.set_display_available(true);
        scene.set_viewport(1280, 800);
    });
    s.menu = nullptr;
    ASSERT_TRUE(harness->run_until([&] { return s.scene->booted(); }));
    BodyAssembly& again = s.scene->body_tracking()->assembly();
    EXPECT_TRUE(again.body_tracking());
    ASSERT_TRUE(again.slimevr_source());
    EXPECT_EQ(again.slimevr_source()->port(), port);
    MenuDriver d2 = driver(s);
    open_setup(d2);
    ASSERT_TRUE(toggle(d2, "Body tracking") && toggle(d2, "SlimeVR / OSC trackers"));
    EXPECT_TRUE(toggle(d2, "Body tracking")->checked());
    EXPECT_TRUE(toggle(d2, "SlimeVR / OSC trackers")->checked());
    EXPECT_EQ(d2.field("9000")->text(), std::to_string(port));
}

}  // namespace
