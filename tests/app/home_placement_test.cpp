/*
 * Drives the placement logic through its public handlers and reads the result from the status
 * line, the home node, the saved settings and the remote avatars. A fixture wires real settings,
 * preferences, avatars and home to a transport without a network and a scripted headset, so each
 * test only feeds pointer rays, heights or peer poses. The tests cover placing the home with two
 * floor taps, scaling by the ratio of avatar height to real height, and what happens to peers when
 * the home moves. Pointer input depends on its history: a tap is a press that follows a release,
 * so the order of calls matters throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "app/home_placement.h"
#include "app/remote_avatars.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/xr/simulated_headset.h"
#include "pose/pose_codec.h"
#include "tests/support/null_transport.h"

using namespace vq;

namespace {

bool near(Vec3 a, Vec3 b, float eps = 1e-3f) {
    // The tolerance applies to each axis on its own, not to the distance between the points.
    return glm::all(glm::epsilonEqual(a, b, eps));
}

// Always reports a connection, with whatever ids a test has put in `peers`.
struct PeersTransport : NullTransport {
    std::vector<std::string> peers;
    TransportState get_state() const override { return TransportState::CONNECTED; }
    std::vector<std::string> get_connected_peers() const override { return peers; }
};

struct PlacementFixture : ::testing::Test {
    PeersTransport transport;
    // The process id keeps test processes running at the same time out of each other's settings;
    // tests within one process reuse the path, which TearDown empties.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vq-placement-" + std::to_string(::getpid()));
    Scheduler scheduler;
    Node3D root{"Main"};
    // The root owns the home; this is a plain pointer into the tree. Members are destroyed in
    // reverse order, so the placement and the avatars go before the nodes, settings and transport
    // they were given.
    HomeSpace* home = root.add_child(std::make_unique<HomeSpace>());
    AppSettings settings;
    PeerPrefs prefs = PeerPrefs::load_or_create_at("/nonexistent/varquel_peers.cfg");
    StatusLine status;
    ShellClock clock;
    std::unique_ptr<SimulatedHeadset> xr;
    std::unique_ptr<RemoteAvatars> avatars;
    std::unique_ptr<HomePlacement> placement;
    std::vector<std::string> statuses;
    // Records the status texts in the order they are emitted, so a test can check the latest one.
    Connection c = status.changed.connect([this](const std::string& s) { statuses.push_back(s); });

    // The order matters: the settings are loaded before the home is established from them, the
    // headset has processed its first pose, and the avatars exist before the placement that takes
    // a reference to them.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        settings = AppSettings::load_or_create_at((dir / "varquel.cfg").string());
        XRSimScript script;
        std::string why;
        // The single line holds the head at 1.7 m for the whole test, the height that the
        // automatic measurement later has to find.
        ASSERT_EQ(XRSimScript::parse("t=0 head=0,1.7,0\n", script, why), Error::OK) << why;
        xr = std::make_unique<SimulatedHeadset>(std::move(script));
        xr->process(0.0);
        home->establish(settings);
        RemoteAvatars::Context a;
        a.home = home;
        a.scene_root = &root;
        a.settings = &settings;
        a.peer_prefs = &prefs;
        avatars = std::make_unique<RemoteAvatars>(a);
        avatars->set_transport(&transport);
        make(true);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void make(bool headset) {
        // Drops the old placement first; otherwise it would live on until the new one had been
        // built, and both would share the same home and settings for a moment.
        placement.reset();
        placement = std::make_unique<HomePlacement>(HomePlacement::Context{root,
                                                                           *home,
                                                                           settings,
                                                                           prefs,
                                                                           status,
                                                                           *avatars,
                                                                           clock,
                                                                           headset ? xr.get() : nullptr,
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {}});
    }
    // Needs at least one recorded status, since back() on an empty vector is undefined.
    const std::string& last() const { return statuses.back(); }
    // A pointer of the right hand at 1.2 m aiming at the floor point `at` (or along `dir`).
    void tap(const Vec3& at, bool clicked = true, bool on_panel = false) {
        const Vec3 origin(0, 1.2f, 0);
        placement->pointer("r", origin, glm::normalize(at - origin), clicked, on_panel);
    }
    // Lists the id with the transport before announcing the peer, ticks the scheduler to run the
    // spawned setup, and then delivers a pose stamped `t` in encoded form, as the network would.
    void peer(const std::string& id, const Transform& head, double t = 0) {
        transport.peers.push_back(id);
        scheduler.spawn(avatars->on_peer_ready(id));
        scheduler.tick();
        scheduler.tick();
        PoseRecord p;
        p.head = head;
        avatars->on_pose(id, PoseCodec::encode(p), t);
    }
};

}  // namespace

// placing() is 0 when idle, 1 while waiting for the position and 2 while waiting for the heading.
TEST_F(PlacementFixture, TwoFloorTapsPlaceTheHome) {
    placement->on_home_place_toggled(true);
    EXPECT_EQ(last(), "home place: tap the floor where your home goes (right hand)");
    Node3D* marker = home->find_child("HomeMarker", false);
    EXPECT_EQ(marker, nullptr) << "the shell makes the own marker; this fixture has none";

    // The press that switched placing on is still down: it is no tap.
    tap(Vec3(1, 0, -2), true);
    EXPECT_EQ(placement->placing(), 1);
    // The release arms the next press.
    tap(Vec3(1, 0, -2), false);
    ASSERT_NE(placement->place_ray(), nullptr);
    EXPECT_TRUE(placement->place_ray()->visible());
    // The ray reaches the floor point.
    const Transform ray = placement->place_ray()->global_transform();
    // The ray's node sits at the middle of the beam: halfway from (0, 1.2, 0) to (1, 0, -2) is
    // (0.5, 0.6, -1).
    EXPECT_TRUE(near(ray.origin, Vec3(0.5f, 0.6f, -1.0f), 1e-3f));

    // Up, level and too far: a 2 m ray and no tap.
    struct Miss {
        Vec3 dir;
    };
    // The third direction does meet the floor, but 9 m ahead, which is beyond reach.
    for (Miss m : {Miss{{0, 1, -1}}, Miss{{0, 0, -1}}, Miss{{0, -1.2f, -9.0f}}}) {
        placement->pointer("r", Vec3(0, 1.2f, 0), glm::normalize(m.dir), true, false);
        // Releasing after each miss makes the next press a new one; without it a later case would
        // pass merely because the button was still held.
        placement->pointer("r", Vec3(0, 1.2f, 0), glm::normalize(m.dir), false, false);
        EXPECT_EQ(placement->placing(), 1);
        // The length of the z axis carries the length of the beam.
        EXPECT_NEAR(glm::length(placement->place_ray()->global_transform().basis.z()), 2.0f, 1e-3f);
    }
    // On the menu: the ray hides and the press never places.
    tap(Vec3(1, 0, -2), true, true);
    EXPECT_FALSE(placement->place_ray()->visible());
    tap(Vec3(1, 0, -2), false, true);
    EXPECT_EQ(placement->placing(), 1);
    // The other hand does not place.
    placement->pointer("l", Vec3(0, 1.2f, 0), glm::normalize(Vec3(1, -1.2f, -2)), true, false);
    EXPECT_EQ(placement->placing(), 1);

    tap(Vec3(1, 0, -2));
    EXPECT_EQ(placement->placing(), 2);
    EXPECT_EQ(last(), "home place: tap again toward where home should FACE — farther = truer");
    tap(Vec3(1, 0, -2), false);
    // Only 0.2 m from the first point: the tap is refused, yet the chosen position is kept and the
    // step stays at 2.
    tap(Vec3(1.2f, 0, -2));
    EXPECT_EQ(last(), "home place: too close — tap farther out for a true heading");
    EXPECT_EQ(placement->placing(), 2);
    tap(Vec3(1.2f, 0, -2), false);
    tap(Vec3(1.5f, 0, -2));
    EXPECT_EQ(last(), "home placed — baseline 0.5 m");
    EXPECT_EQ(placement->placing(), 0);
    EXPECT_TRUE(near(home->global_position(), Vec3(1, 0, -2)));
    // Forward is -z, and the second tap lies 0.5 m along +x from the first, so home must face +x.
    EXPECT_TRUE(near(-home->global_transform().basis.z(), Vec3(1, 0, 0)));
    EXPECT_FALSE(placement->place_ray()->visible());
    // Loading the file afresh shows that the offset was written to disk and not just held in
    // memory.
    EXPECT_TRUE(near(AppSettings::load_or_create_at(settings.path()).home_offset.origin, Vec3(1, 0, -2)));
}

TEST_F(PlacementFixture, PlacingNeedsTheHeadsetAndCanBeCancelled) {
    make(false);
    placement->on_home_place_toggled(true);
    EXPECT_EQ(last(), "home place: needs the headset (no floor ray on desktop)");
    EXPECT_EQ(placement->placing(), 0);
    make(true);
    // The hand is chosen before placing starts; both the prompt and place_hand() then follow it.
    placement->set_pointer_processing_key("l");
    placement->on_home_place_toggled(true);
    EXPECT_EQ(last(), "home place: tap the floor where your home goes (left hand)");
    EXPECT_EQ(placement->place_hand(), "l");
    placement->on_home_place_toggled(false);
    EXPECT_EQ(last(), "home place: cancelled");
    EXPECT_EQ(placement->placing(), 0);
}

TEST_F(PlacementFixture, ScaleHeightFactorAndHeights) {
    struct Case {
        float avatar, real;
        bool feet;
        float factor;
    };
    // The factor is avatar height over real height: 3.2 / 1.6 = 2 and 2.08 / 1.6 = 1.3. A ratio of
    // 0.0625 is raised to 0.1. A real height of 0.4 or 0 gives 1 instead of 8 or a division by
    // zero, and so does switching the feet anchor off.
    for (Case c :
         {Case{3.2f, 1.6f, true, 2.0f}, Case{0.1f, 1.6f, true, 0.1f}, Case{2.08f, 1.6f, true, 1.3f},
          Case{3.2f, 0.4f, true, 1.0f}, Case{3.2f, 0.0f, true, 1.0f}, Case{3.2f, 1.6f, false, 1.0f}}) {
        settings.real_height_m = c.real;
        settings.anchor_feet = c.feet;
        placement->on_height_changed(c.avatar);
        EXPECT_NEAR(placement->scale(), c.factor, 1e-4f) << c.avatar << " / " << c.real;
    }
    settings.real_height_m = 1.6;
    settings.anchor_feet = true;
    placement->on_height_changed(3.2f);
    // Peers are shrunk by the factor of 2, so 1.5 becomes 0.75; the user's own 3.2 m avatar
    // likewise fits to 1.6.
    EXPECT_NEAR(placement->peer_fit_y(1.5f), 0.75f, 1e-5f);
    EXPECT_NEAR(placement->self_fit_y(), 1.6f, 1e-5f) << "the own rig stays at the real height";

    // Heights no one has are ignored, one log line each.
    for (float bad : {0.0f, -1.0f, 100.0f, float(NAN)}) {
        LogCapture log;
        placement->on_height_changed(bad);
        const std::string text = log.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("HomePlacement: height "), std::string::npos);
    }
    // The rejected values left both the stored height and the factor as they were.
    EXPECT_DOUBLE_EQ(settings.avatar_height_m, 3.2f);
    EXPECT_NEAR(placement->scale(), 2.0f, 1e-5f);

    // Auto measures the headset: 1.7 m over the home floor.
    placement->on_height_reset();
    EXPECT_NEAR(settings.real_height_m, 1.7, 1e-5);
    EXPECT_NEAR(settings.avatar_height_m, 1.7, 1e-5);
    // Auto sets both heights to the measured 1.7, so their ratio is 1.
    EXPECT_NEAR(placement->scale(), 1.0f, 1e-5f);
    placement->on_anchor_feet_toggled(false);
    placement->on_anchor_feet_toggled(true);
    EXPECT_EQ(last(), "scale height: set the Height slider to scale (Auto = your real height)");

    Transform t(Basis::from_euler(Vec3(0, 1, 0)), Vec3(1, 1.6f, 1));
    // Scaling is about the pivot on the floor: the point 1.6 above it moves to 3.2, x and z stay
    // because they match the pivot, and the rotation is untouched.
    Transform s = HomePlacement::scale_target(t, 2.0f, Vec3(1, 0, 1));
    EXPECT_TRUE(near(s.origin, Vec3(1, 3.2f, 1)));
    EXPECT_TRUE(s.basis.is_equal_approx(t.basis));
    EXPECT_TRUE(HomePlacement::scale_fingers({}, 2.0f).empty());
    // Finger points are scaled as plain offsets, with no pivot.
    EXPECT_TRUE(near(HomePlacement::scale_fingers({Vec3(0.01f, 0.02f, 0)}, 2.0f)[0], Vec3(0.02f, 0.04f, 0)));
}

TEST_F(PlacementFixture, MovingTheHomeKeepsRemotePeersInTheRoomAndCarriesLocalOnes) {
    // Set before the peer joins, so its first pose is already treated as local.
    prefs.set_local("local", LOCAL_ON);
    peer("remote", Transform::from_translation(Vec3(0, 1.7f, 0)));
    peer("local", Transform::from_translation(Vec3(0.5f, 1.7f, 1)));
    avatars->advance(0.2, 0.0, Transform::from_translation(Vec3(0, 1.7f, 0)), Vec3(0, 1.7f, 0));
    const PeerAvatar* r = avatars->get("remote");
    const PeerAvatar* l = avatars->get("local");
    ASSERT_TRUE(r && l);
    // Copies the positions, since the heads move once the home does.
    const Vec3 remote_before = r->head->global_position(), local_before = l->head->global_position();
    // The peer's own pose is at the origin, but a remote peer is stood 2 m in front of the user.
    EXPECT_TRUE(near(remote_before, Vec3(0, 1.7f, -2)));

    placement->on_home_adjust_toggled(true);
    EXPECT_EQ(last(), "home adjust: D-pads walk/turn your anchor");
    home->nudge(Vec2(0, 1), 0, 2.5);  // 1 m forward
    placement->on_home_adjust_toggled(false);
    EXPECT_EQ(last(), "home adjust: locked in");
    // A later pose (outside the alignment window) keeps the remote peer where it stood.
    avatars->on_pose(
        "remote",
        [] {
            PoseRecord p;
            p.head = Transform::from_translation(Vec3(0, 1.7f, 0));
            return PoseCodec::encode(p);
        }(),
        5.0);
    // The home went 1 m toward -z, so a user who stayed put in the room is now at z = 1 in home
    // coordinates.
    avatars->advance(0.2, 5.0, Transform::from_translation(Vec3(0, 1.7f, 1)), Vec3(0, 1.7f, 0));
    EXPECT_TRUE(near(r->head->global_position(), remote_before)) << r->head->global_position().z;
    // A local peer is tied to the home and moves the same 1 m with it.
    EXPECT_TRUE(near(l->head->global_position(), local_before + Vec3(0, 0, -1)));

    // Bring to you: the remote peer is placed in front of the user again.
    placement->bring_peer_to_me("remote");
    EXPECT_EQ(last(), "bringing " + avatars->display_name("remote") + " in front of you");
    const Transform user_in_home = Transform::from_translation(Vec3(1, 1.7f, 0));
    // Tells the avatars where the user now stands before the next pose arrives, with no time
    // passing.
    avatars->advance(0.0, 5.5, user_in_home, Vec3(0));
    PoseRecord p;
    p.head = Transform::from_translation(Vec3(0, 1.7f, 0));
    avatars->on_pose("remote", PoseCodec::encode(p), 5.5);
    avatars->advance(0.2, 5.5, user_in_home, Vec3(0));
    // Two metres ahead of the user at x = 1, measured in the parent's coordinates rather than the
    // world's.
    EXPECT_TRUE(near(r->head->position(), Vec3(1, 1.7f, -2)));
    placement->bring_peer_to_me("nobody");
    // An unknown id changes nothing, so the previous status is still the last one.
    EXPECT_EQ(last(), "bringing " + avatars->display_name("remote") + " in front of you");

    // The placement default reaches peers without a choice of their own.
    placement->on_anchor_placement_toggled(true);
    EXPECT_EQ(last(), "new-user placement default: local (home anchors)");
    // This test stored a choice only for the other peer, so this one follows the default, even
    // though it joined before the switch.
    EXPECT_TRUE(avatars->is_local("remote"));
}
