// The name-tag menu over another person's avatar, operated with the mouse as a flat-screen user
// does, on two clients in a room of a real server.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/remote_avatars.h"
#include "app/roster.h"
#include "control/session_controller.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "tests/e2e/scene_harness.h"
#include "transport/session_transport.h"
#include "world_ui/peer_menu.h"
#include "world_ui/xr_ui_panel.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr Vec2 VIEWPORT{640.0f, 480.0f};

struct PeerMenuE2E : ServerTest {
    std::unique_ptr<Display> display;

    void SetUp() override {
        display = Display::open_offscreen();
        ASSERT_NE(display, nullptr);
        ServerTest::SetUp();
    }

    std::vector<std::string> args(const std::string& identity, const std::string& room) {
        return room_args(server, identity, room);
    }
    SceneUnderTest& add(const std::string& identity, const std::string& room,
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = args(identity, room);
        argv.insert(argv.end(), extra.begin(), extra.end());
        return harness->add(identity, argv, &display->renderer(), on_screen);
    }
    // A flat client on a window: its camera stays where the user put it.
    static void on_screen(MainScene& scene) {
        scene.set_display_available(true);
        scene.set_viewport(int(VIEWPORT.x), int(VIEWPORT.y));
    }
    // The peer's avatar on `s`, once its first pose has placed it and it has settled there.
    const PeerAvatar* settled_avatar(SceneUnderTest& s, const std::string& peer_id) {
        const PeerAvatar* a = nullptr;
        EXPECT_TRUE(harness->run_until([&] {
            a = s.scene->avatars() ? s.scene->avatars()->get(peer_id) : nullptr;
            return a && a->got_pose && glm::length(a->head->position() - a->t_head.origin) < 1e-3f;
        })) << ::testing::PrintToString(s.statuses);
        harness->run_for(0.1);
        return a;
    }
    // A left click with the mouse on the control of the tag, where the flat camera shows it (at
    // `along` of its width; its middle by default).
    void click(SceneUnderTest& s, const PeerAvatar& a, const Widget& c, float along = 0.5f) {
        const XRUiPanel& panel = *a.tag_panel;
        const Vec2 px = c.rect().pos + c.rect().size * Vec2(along, 0.5f);
        const Vec2 m = panel.size_m();
        const Vec3 local((px.x / float(panel.px().x) - 0.5f) * m.x, (0.5f - px.y / float(panel.px().y)) * m.y,
                         0.0f);
        bool behind = false;
        const Vec2 at = s.scene->flat_camera()->unproject_position(panel.global_transform().xform(local),
                                                                   VIEWPORT, &behind);
        ASSERT_FALSE(behind);
        ASSERT_TRUE(at.x > 0 && at.y > 0 && at.x < VIEWPORT.x && at.y < VIEWPORT.y) << c.name();
        harness->click(s, at, 3);
    }
    float level(SceneUnderTest& s, const std::string& peer_id) {
        SessionTransport* t = s.scene->transport();
        return t ? t->get_peer_audio_level(peer_id) : 0.0f;
    }
    // The loudest the peer's voice bus gets over `seconds`.
    float loudest(SceneUnderTest& s, const std::string& peer_id, double seconds) {
        float peak = 0.0f;
        harness->run_until(
            [&] {
                peak = std::max(peak, level(s, peer_id));
                return false;
            },
            seconds);
        return peak;
    }
};

}  // namespace

TEST_F(PeerMenuE2E, AMuteFromTheTagSilencesThePeerAndOutlivesARestart) {
    SceneUnderTest& host = add("host", "tag-mute-room");
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }))
        << ::testing::PrintToString(host.statuses);
    SceneUnderTest& guest = add("guest", "tag-mute-room");
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }));
    const std::string host_id = host.scene->identity();
    const PeerAvatar* a = settled_avatar(guest, host_id);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(harness->run_until([&] { return level(guest, host_id) > 0.02f; }, 10.0))
        << "the host is heard";

    PeerMenu& menu = *a->tag_menu;
    click(guest, *a, menu.name_button());
    ASSERT_TRUE(menu.is_expanded());
    harness->step();  // the unfolded menu is laid out
    click(guest, *a, menu.mute_switch());
    const std::string name = guest.scene->avatars()->display_name(host_id);
    EXPECT_TRUE(guest.saw(name + " muted (for you only)")) << ::testing::PrintToString(guest.statuses);
    EXPECT_TRUE(guest.scene->peer_prefs().is_muted(host_id));
    EXPECT_TRUE(menu.mute_switch().checked());
    harness->run_for(0.2);  // what was mixed before the mute drains
    EXPECT_LT(loudest(guest, host_id, 1.0), 0.001f);

    // Quit and start again: the mute comes back from the preferences file.
    ASSERT_TRUE(harness->quit(guest));
    harness->restart(guest, args("guest", "tag-mute-room"), &display->renderer(), on_screen);
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }))
        << ::testing::PrintToString(guest.statuses);
    EXPECT_TRUE(guest.scene->peer_prefs().is_muted(host_id));
    a = settled_avatar(guest, host_id);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->tag_menu->mute_switch().checked());
    ASSERT_NE(a->voice, nullptr);
    EXPECT_LT(a->voice->volume_db(), -60.0f);
    EXPECT_LT(loudest(guest, host_id, 1.5), 0.001f);
}

// While the host talks the ring round their name lights; the tag's volume slider turns their voice
// down for this user, is kept beside mute, and comes back after a restart.
TEST_F(PeerMenuE2E, TheTagShowsWhoSpeaksAndItsVolumeSliderIsKept) {
    SceneUnderTest& host = add("host", "tag-volume-room");
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }))
        << ::testing::PrintToString(host.statuses);
    SceneUnderTest& guest = add("guest", "tag-volume-room");
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }));
    const std::string host_id = host.scene->identity();
    const PeerAvatar* a = settled_avatar(guest, host_id);
    ASSERT_NE(a, nullptr);
    PeerMenu& menu = *a->tag_menu;
    ASSERT_TRUE(harness->run_until([&] { return menu.speaking(); }, 10.0)) << "the host talks";

    click(guest, *a, menu.name_button());
    ASSERT_TRUE(menu.is_expanded());
    harness->step();  // the unfolded menu is laid out
    Slider& volume = menu.volume_slider();
    click(guest, *a, volume, 0.25f);  // a quarter of the way: half as loud
    const double chosen = guest.scene->peer_prefs().volume(host_id);
    EXPECT_NEAR(chosen, 0.5, 0.1);
    EXPECT_DOUBLE_EQ(volume.value(), chosen);
    ASSERT_NE(a->voice, nullptr);
    EXPECT_NEAR(a->voice->volume_db(), linear_to_db(float(chosen)), 0.5f);

    ASSERT_TRUE(harness->quit(guest));
    harness->restart(guest, args("guest", "tag-volume-room"), &display->renderer(), on_screen);
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }))
        << ::testing::PrintToString(guest.statuses);
    EXPECT_DOUBLE_EQ(guest.scene->peer_prefs().volume(host_id), chosen);
    a = settled_avatar(guest, host_id);
    ASSERT_NE(a, nullptr);
    EXPECT_DOUBLE_EQ(a->tag_menu->volume_slider().value(), chosen);
    ASSERT_NE(a->voice, nullptr);
    EXPECT_NEAR(a->voice->volume_db(), linear_to_db(float(chosen)), 0.5f);
}

TEST_F(PeerMenuE2E, TheHostKicksFromTheTagWithTwoPresses) {
    SceneUnderTest& host = add("host", "tag-kick-room");
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }));
    SceneUnderTest& guest = add("guest", "tag-kick-room");
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }));
    const std::string guest_id = guest.scene->identity();
    const PeerAvatar* a = settled_avatar(host, guest_id);
    ASSERT_NE(a, nullptr);
    PeerMenu& menu = *a->tag_menu;
    ASSERT_TRUE(menu.kick_button().visible()) << "the host may kick";
    EXPECT_TRUE(menu.screen_button().visible()) << "and grant the screen";
    EXPECT_FALSE(guest.scene->avatars()->get(host.scene->identity()) &&
                 guest.scene->avatars()->get(host.scene->identity())->tag_menu->kick_button().visible());

    const std::string name = host.scene->avatars()->display_name(guest_id);
    click(host, *a, menu.name_button());
    harness->step();
    click(host, *a, menu.kick_button());
    EXPECT_EQ(menu.kick_button().text(), "Really kick?");
    harness->run_for(0.3);
    EXPECT_TRUE(guest.in_session()) << "one press only arms";
    click(host, *a, menu.kick_button());
    EXPECT_TRUE(host.saw("kicked " + name + " — they can't rejoin this room"))
        << ::testing::PrintToString(host.statuses);
    ASSERT_TRUE(harness->run_until([&] { return guest.saw("session ended (reason 2)"); }))
        << ::testing::PrintToString(guest.statuses);
    ASSERT_FALSE(guest.menu->notices.empty());
    EXPECT_EQ(guest.menu->notices.back(), "You were removed from the room by the host.");
}

// The switches store the user's decisions; blocking the room's host leaves the room.
TEST_F(PeerMenuE2E, FriendAndPlacementSwitchesAndBlockingTheHost) {
    SceneUnderTest& host = add("host", "tag-block-room");
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }));
    // The guest's home 3 m ahead of its seat: the host, standing on its own home, shows there as a
    // local peer, and 2 m beyond it (in front of the home's eye point) as a remote one.
    SceneUnderTest& guest = add("guest", "tag-block-room", {"--home=0,-3,0"});
    ASSERT_TRUE(harness->run_until([&] { return guest.in_session(); }));
    const std::string host_id = host.scene->identity();
    const PeerAvatar* a = settled_avatar(guest, host_id);
    ASSERT_NE(a, nullptr);
    PeerMenu& menu = *a->tag_menu;
    EXPECT_FALSE(menu.kick_button().visible());
    EXPECT_FALSE(menu.screen_button().visible());
    const std::string name = guest.scene->avatars()->display_name(host_id);
    PeerPrefs& prefs = guest.scene->peer_prefs();

    click(guest, *a, menu.name_button());
    harness->step();
    struct Case {
        Widget* control;
        std::string status;
        std::function<bool()> stored;
        float head_z;  // where the host then stands before the guest (world z)
    } cases[] = {
        {&menu.friend_switch(), name + " added to friends", [&] { return prefs.is_friend(host_id); }, -5.0f},
        {&menu.local_switch(), name + " is local (home-anchor pose)",
         [&] { return prefs.local_mode(host_id) == LOCAL_ON; }, -3.0f},
        {&menu.local_switch(), name + " is remote (face-to-face)",
         [&] { return prefs.local_mode(host_id) == LOCAL_REMOTE; }, -5.0f},
        {&menu.friend_switch(), name + " removed from friends", [&] { return !prefs.is_friend(host_id); },
         -5.0f},
    };
    for (const Case& c : cases) {
        click(guest, *a, *c.control);
        EXPECT_EQ(guest.scene->status().text(), c.status);
        EXPECT_TRUE(c.stored()) << c.status;
        // The new placement applies from the next pose received.
        EXPECT_TRUE(harness->run_until(
            [&] { return std::abs(a->head->global_position().z - c.head_z) < 0.01f; }, 5.0))
            << c.status << ": " << a->head->global_position().z;
        a = settled_avatar(guest, host_id);
        ASSERT_NE(a, nullptr);
    }

    ASSERT_EQ(menu.block_button().text(), "Block host (leaves room)");
    click(guest, *a, menu.block_button());
    EXPECT_EQ(menu.block_button().text(), "Really block?");
    click(guest, *a, menu.block_button());
    EXPECT_TRUE(guest.saw("blocked the host — leaving the room")) << ::testing::PrintToString(guest.statuses);
    EXPECT_TRUE(prefs.is_blocked(host_id));
    ASSERT_TRUE(harness->run_until([&] { return guest.saw("session: IDLE"); }));
    EXPECT_TRUE(
        harness->run_until([&] { return !host.scene->roster().contains(guest.scene->identity()); }, 5.0));
}
