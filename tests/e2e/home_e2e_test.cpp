// Simulated headsets against a real server: the home placed by two taps on the floor comes back
// from its stored anchor after a restart; a peer marked local stands where its own home-relative
// pose says; with "Scale Height" the poses are scaled up on the way out and down on the way in,
// and every rig keeps its feet on the floor; the mirror's clone shows the avatar at its chosen
// height while the own rig stays at the real one.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/home_placement.h"
#include "app/local_pose.h"
#include "app/mirror.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/self_avatar.h"
#include "avatar/avatar_rig.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "platform/core/files.h"
#include "platform/core/text.h"
#include "platform/scene/skeleton_3d.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

// Where a ray of the aim pose at `hand` turned by pitch and yaw (degrees) meets the floor.
Vec3 floor_hit(const Vec3& hand, float pitch_deg, float yaw_deg) {
    const Vec3 dir =
        Basis::from_euler(Vec3(deg_to_rad(pitch_deg), deg_to_rad(yaw_deg), 0)).xform(Vec3(0, 0, -1));
    return hand + dir * (-hand.y / dir.y);
}

// The lower of the two ankles (foot bones) of a rig, in world space: on the floor it is a few
// centimetres up, more on a taller avatar; a rig fitted to the wrong height floats or sinks by
// tens of centimetres.
constexpr float ANKLE_MIN_M = -0.03f, ANKLE_MAX_M = 0.15f;
float lowest_foot_y(const AvatarRig& rig) {
    const Skeleton3D& sk = *rig.skeleton();
    float y = 1e9f;
    for (const char* bone : {"LeftFoot", "RightFoot"}) {
        int b = sk.find_bone(bone);
        EXPECT_GE(b, 0) << bone;
        if (b >= 0) y = std::min(y, sk.global_transform().xform(sk.bone_global_pose(b).origin).y);
    }
    return y;
}

struct HomeE2E : ServerTest {
    TempFolder scripts{"home-scripts"};
    std::string script(const std::string& name, const std::string& text) {
        const std::string path = scripts.path + "/" + name;
        EXPECT_EQ(write_file_atomic(path, text), Error::OK);
        return path;
    }
};

TEST_F(HomeE2E, TwoFloorTapsPlaceTheHomeThatTheStoredAnchorBringsBack) {
    const Vec3 hand(0.2f, 1.2f, -0.3f);
    const Vec3 spot = floor_hit(hand, -40, 0), toward = floor_hit(hand, -30, -20);
    // Taps from 4 s on, well after the anchor is up: the first at `spot`, the second toward it.
    const std::string path = script("place.txt", strf(R"(anchors=1
anchor_store=%s/anchors.txt
t=0 head=0,1.6,0 hand_r=0.2,1.2,-0.3 rot_r=-40,0,0 trigger_r=0
t=4 trigger_r=0
t=4.1 trigger_r=1 rot_r=-40,0,0
t=4.4 trigger_r=1
t=4.5 trigger_r=0 rot_r=-40,0,0
t=5 rot_r=-30,-20,0
t=5.5 trigger_r=0
t=5.6 trigger_r=1
t=5.9 trigger_r=1
t=6 trigger_r=0
t=60 trigger_r=0
)",
                                                      scripts.path.c_str()));
    auto args = room_args(server, "placer", "home-room", {"--xr-sim=" + path});
    SceneUnderTest& s = harness->add("placer", args);
    ASSERT_TRUE(harness->run_until([&] { return s.scene->home() && s.scene->home()->has_anchor(); }, 10.0))
        << ::testing::PrintToString(s.statuses);
    const std::string uuid = s.scene->settings().home_anchor_uuid;
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(s.saw("home anchor created (" + uuid.substr(0, 8) + ")"));

    HomePlacement& placement = *s.scene->home_placement();
    placement.on_home_place_toggled(true);
    EXPECT_TRUE(s.saw("home place: tap the floor where your home goes (right hand)"));
    ASSERT_TRUE(harness->run_until([&] { return placement.placing() == 0; }, 15.0))
        << ::testing::PrintToString(s.statuses);
    const float baseline = glm::length(Vec2(toward.x - spot.x, toward.z - spot.z));
    EXPECT_TRUE(s.saw(strf("home placed — baseline %.1f m", baseline)))
        << ::testing::PrintToString(s.statuses);
    const Transform placed = s.scene->home()->global_transform();
    EXPECT_LT(glm::length(placed.origin - spot), 0.02f);
    EXPECT_GT(glm::dot(-placed.basis.z(), glm::normalize(Vec3(toward.x - spot.x, 0, toward.z - spot.z))),
              0.999f);

    // The program starts again: the home comes back from the stored anchor, at the same place.
    harness->restart(s, args);
    ASSERT_TRUE(
        harness->run_until([&] { return s.saw("home anchor restored (" + uuid.substr(0, 8) + ")"); }, 10.0))
        << ::testing::PrintToString(s.statuses);
    EXPECT_TRUE(s.saw("home: loading anchor " + uuid.substr(0, 8) + "..."));
    harness->run_for(0.2);
    const Transform back = s.scene->home()->global_transform();
    EXPECT_LT(glm::length(back.origin - placed.origin), 0.01f);
    EXPECT_TRUE(back.basis.is_equal_approx(placed.basis, 1e-3f));
}

TEST_F(HomeE2E, ALocalPeerStandsAtItsHomePoseAndScaleHeightKeepsFeetOnTheFloor) {
    // The host stands still; the guest walks to (1, 1.6, -1) of its home after recentring there.
    const std::string host_script = script("host.txt", "t=0 head=0,1.6,0\n");
    const std::string guest_script =
        script("guest.txt", "t=0 head=0,1.6,0\nt=1 head=0,1.6,0\nt=2 head=1,1.6,-1\n");
    SceneUnderTest& host = harness->add(
        "host", room_args(server, "host", "scale-room", {"--xr-sim=" + host_script, "--anchored"}));
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }, 20.0))
        << ::testing::PrintToString(host.statuses);
    SceneUnderTest& guest =
        harness->add("guest", room_args(server, "guest", "scale-room", {"--xr-sim=" + guest_script}));
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }, 20.0))
        << ::testing::PrintToString(guest.statuses);
    const std::string guest_id = guest.scene->identity(), host_id = host.scene->identity();

    auto head_of = [](SceneUnderTest& viewer, const std::string& id) -> std::optional<Vec3> {
        const PeerAvatar* a = viewer.scene->avatars()->get(id);
        if (!a || !a->got_pose || !a->head) return std::nullopt;
        return a->head->position();
    };
    // The host has every peer local (--anchored): the guest stands where its home-relative pose is.
    ASSERT_TRUE(harness->run_until(
        [&] {
            auto h = head_of(host, guest_id);
            return h && glm::length(*h - Vec3(1, 1.6f, -1)) < 0.03f;
        },
        20.0));
    EXPECT_TRUE(host.scene->avatars()->is_local(guest_id));

    // The host allows scaling; the guest's avatar is 1.3 times its real height, the host's 0.8 times.
    host.scene->home_placement()->on_room_scaling_toggled(true);
    ASSERT_TRUE(harness->run_until([&] { return guest.scene->session()->room_allow_scaling; }, 10.0));
    HomePlacement& gp = *guest.scene->home_placement();
    gp.on_anchor_feet_toggled(true);
    EXPECT_NEAR(guest.scene->settings().real_height_m, 1.6, 0.01);
    gp.on_height_changed(1.6f * 1.3f);
    EXPECT_NEAR(gp.scale(), 1.3f, 1e-3f);
    // The new height reaches the room, once the announcement's delay has passed.
    EXPECT_TRUE(harness->run_until(
        [&] {
            const Json* p = host.scene->roster().profile(guest_id);
            return p && std::abs(json_number(*p, "height_m") - 1.6 * 1.3) < 1e-3;
        },
        10.0));
    HomePlacement& hp = *host.scene->home_placement();
    hp.on_anchor_feet_toggled(true);
    hp.on_height_changed(1.6f * 0.8f);
    EXPECT_NEAR(hp.scale(), 0.8f, 1e-3f);

    // The guest sends its head at 1.3 times its eye height, feet where they are; the host, scaled
    // by 0.8 itself, sees it 1.3 / 0.8 times as tall. The other way round: 0.8 / 1.3.
    const Vec3 guest_seen(1, 1.6f * 1.3f / 0.8f, -1);
    ASSERT_TRUE(harness->run_until(
        [&] {
            auto h = head_of(host, guest_id);
            auto g = head_of(guest, host_id);
            return h && g && glm::length(*h - guest_seen) < 0.03f &&
                   std::abs(g->y - 1.6f * 0.8f / 1.3f) < 0.03f;
        },
        20.0))
        << "host sees guest at " << head_of(host, guest_id).value_or(Vec3(-1)).y << ", guest sees host at "
        << head_of(guest, host_id).value_or(Vec3(-1)).y;

    // The host brings the guest: for a local peer that reopens only the height learning, and the
    // guest's rig is fitted to its scaled height.
    hp.bring_peer_to_me(guest_id);
    harness->run_for(2.5);
    // Every rig stands on the floor with its eyes where its head is: the own ones at the real
    // height, the guest's as the host sees it at its scaled one.
    for (SceneUnderTest* s : {&host, &guest}) {
        AvatarRig* rig = s->scene->self_avatar()->rig();
        ASSERT_NE(rig, nullptr);
        EXPECT_NEAR(s->scene->self_avatar()->fit_y(), 1.6f, 0.01f);
        EXPECT_NEAR(rig->eye_rest_y() * rig->fit_factor(), 1.6f, 0.01f);
        const float ankle = lowest_foot_y(*rig);
        EXPECT_TRUE(ankle > ANKLE_MIN_M && ankle < ANKLE_MAX_M) << ankle;
    }
    // Each sees the other's rig fitted to the height the other announced, scaled by its own factor:
    // the guest's rig of the host comes down to it, below the host's real eye height.
    struct Seen {
        SceneUnderTest& viewer;
        const std::string& id;
        float announced, eye;
    };
    for (const Seen& seen : {Seen{host, guest_id, 1.6f * 1.3f, guest_seen.y},
                             Seen{guest, host_id, 1.6f * 0.8f, 1.6f * 0.8f / 1.3f}}) {
        const PeerAvatar* a = seen.viewer.scene->avatars()->get(seen.id);
        ASSERT_TRUE(a && a->rig) << seen.id;
        EXPECT_TRUE(a->height_override) << seen.id;
        EXPECT_NEAR(a->fit_head_y, seen.announced, 0.02f) << seen.id;
        EXPECT_NEAR(a->rig->eye_rest_y() * a->rig->fit_factor(), seen.eye, 0.03f) << seen.id;
        const float ankle = lowest_foot_y(*a->rig);
        EXPECT_TRUE(ankle > ANKLE_MIN_M && ankle < ANKLE_MAX_M) << seen.id << " " << ankle;
    }
}

TEST_F(HomeE2E, WithScaleHeightTheMirrorShowsTheChosenHeightAndTheOwnRigTheRealOne) {
    const std::string path = script("mirror.txt", "t=0 head=0,1.6,0\n");
    SceneUnderTest& s =
        harness->add("mirror", {"--server=" + server.control_url(), "--url=" + server.media_url(),
                                "--identity=mirror", "--xr-sim=" + path});
    MainScene& scene = *s.scene;
    ASSERT_TRUE(harness->run_until([&] { return scene.booted(); }, 20.0));
    // The mirror shows from the start, before the own rig's first fit.
    Mirror& mirror = *scene.mirror();
    mirror.set_switch(true);
    SelfAvatar& self = *scene.self_avatar();
    ASSERT_TRUE(harness->run_until([&] { return mirror.clone() && self.fitted(); }, 20.0));
    auto eye = [](const AvatarRig* rig) { return rig ? rig->eye_rest_y() * rig->fit_factor() : -1.0f; };

    // "Scale Height" with the avatar twice the real height, then 1.5 times; then "Anchor Eyes".
    HomePlacement& hp = *scene.home_placement();
    hp.on_anchor_feet_toggled(true);
    ASSERT_NEAR(scene.settings().real_height_m, 1.6, 0.01);
    struct Case {
        float height, scale, own_eye;
        bool anchor_feet;
    };
    for (const Case& c :
         {Case{3.2f, 2.0f, 1.6f, true}, Case{2.4f, 1.5f, 1.6f, true}, Case{2.4f, 1.0f, 2.4f, false}}) {
        if (!c.anchor_feet) hp.on_anchor_feet_toggled(false);
        hp.on_height_changed(c.height);
        ASSERT_NEAR(hp.scale(), c.scale, 1e-3f);
        harness->run_for(0.5);
        // The clone shows the avatar as others see it, standing on the floor; the own rig the user.
        EXPECT_NEAR(eye(mirror.clone()), c.height, 0.01f) << c.height << " " << c.scale;
        EXPECT_NEAR(eye(self.rig()), c.own_eye, 0.01f) << c.height << " " << c.scale;
        // A 3.2 m avatar's ankles stand twice as high as a 1.6 m one's: measured as on the latter.
        for (const AvatarRig* rig : {mirror.clone(), self.rig()}) {
            const float ankle = lowest_foot_y(*rig) * 1.6f / eye(rig);
            EXPECT_TRUE(ankle > ANKLE_MIN_M && ankle < ANKLE_MAX_M)
                << c.height << " " << c.scale << " " << ankle;
        }
    }
}

}  // namespace
