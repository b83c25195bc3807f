// Two clients in one process meet in a room on a real server (control plane and media relay).
#include <gtest/gtest.h>

#include <cstdio>

#include "app/chat_link.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/self_avatar.h"
#include "avatar/avatar_rig.h"
#include "world_ui/chat_bubble.h"
#include "control/control_plane_client.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/node_3d.h"
#include "world_ui/xr_ui_panel.h"
#include "control/session_controller.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

struct SessionE2E : ServerTest {
    std::vector<std::string> args(const std::string& identity, const std::string& room) {
        return room_args(server, identity, room);
    }
};

}  // namespace

TEST_F(SessionE2E, TwoClientsMeetInAListedRoomAndLeaveInOrder) {
    SceneUnderTest& host = harness->add("host", args("host", "e2e-room"));
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }))
        << ::testing::PrintToString(host.statuses);
    SceneUnderTest& guest = harness->add("guest", args("guest", "e2e-room"));
    ASSERT_TRUE(harness->run_until([&] {
        return guest.in_session() && host.scene->roster().members().size() >= 2;
    })) << ::testing::PrintToString(guest.statuses);

    // Both ended up in the same room: the second found the first one's listed room.
    EXPECT_EQ(host.scene->session()->session_id, guest.scene->session()->session_id);
    EXPECT_TRUE(host.scene->session()->is_host());
    EXPECT_FALSE(guest.scene->session()->is_host());
    EXPECT_TRUE(host.scene->roster().contains(guest.scene->identity()));
    EXPECT_TRUE(host.saw("session: IN_SESSION"));
    ASSERT_TRUE(harness->run_until([&] {
        return guest.find("CONNECTED as " + guest.scene->identity() + " — mic on") >= 0;
    })) << ::testing::PrintToString(guest.statuses);

    // Leaving: LEAVING, IDLE, the session end, and the transport's disconnect last.
    size_t before = guest.statuses.size();
    guest.scene->session()->leave_session();
    ASSERT_TRUE(harness->run_until([&] { return guest.find("disconnected (reason 0)", before) >= 0; }))
        << ::testing::PrintToString(guest.statuses);
    int leaving = guest.find("session: LEAVING", before);
    int idle = guest.find("session: IDLE", before);
    int ended = guest.find("session ended (reason 0)", before);
    int disconnected = guest.find("disconnected (reason 0)", before);
    EXPECT_GE(leaving, 0);
    EXPECT_LT(leaving, idle);
    EXPECT_LT(idle, ended);
    EXPECT_LT(ended, disconnected);
    EXPECT_TRUE(harness->run_until([&] { return !host.scene->roster().contains(guest.scene->identity()); }));
}

// A chat line goes to everyone in the room on the bulk channel; what arrives is checked first.
TEST_F(SessionE2E, ChatReachesTheRoomAndHostileTextIsDropped) {
    auto display = Display::open_offscreen();
    ASSERT_NE(display, nullptr);
    SceneUnderTest& host = harness->add("host", args("host", "chat-room"), &display->renderer());
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }));
    std::vector<std::pair<std::string, std::string>> shown;
    Connection c = host.scene->chat()->message_shown.connect(
        [&](const std::string& peer, const std::string& text, double) { shown.emplace_back(peer, text); });
    auto guest_args = args("guest", "chat-room");
    guest_args.push_back("--chat-after=1");
    LogCapture log;
    SceneUnderTest& guest = harness->add("guest", guest_args);
    ASSERT_TRUE(harness->run_until([&] { return !shown.empty(); }, 15.0)) << log.text();
    const std::string guest_id = guest.scene->identity();
    const std::string line = "hello from " + utf8_prefix(guest_id, 8);
    EXPECT_EQ(shown[0], std::make_pair(guest_id, line));
    EXPECT_TRUE(guest.saw("chat sent: \"" + line + "\""));
    EXPECT_TRUE(log.contains("[varquel] chat from " + utf8_prefix(guest_id, 8) + ": " + line));
    // The host sees it in a bubble over the guest's name tag.
    const PeerAvatar* avatar = host.scene->avatars()->get(guest_id);
    ASSERT_NE(avatar, nullptr);
    ASSERT_NE(avatar->bubble, nullptr);
    EXPECT_EQ(avatar->bubble->parent(), static_cast<Node3D*>(avatar->tag_panel));
    EXPECT_TRUE(avatar->bubble->showing());
    EXPECT_EQ(avatar->bubble->text(), line);

    guest.scene->transport()->send_data(Channel::BULK, "CHATv1:two\nlines");
    guest.scene->transport()->send_data(Channel::BULK, "CHATv1:   ");
    guest.scene->transport()->send_data(Channel::BULK, "CHATv1:last");
    ASSERT_TRUE(harness->run_until([&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].second, "last");
    EXPECT_TRUE(log.contains("chat from " + utf8_prefix(guest_id, 8) + " dropped: control characters"));

    // Outside a room nothing is sent, and the user is told so.
    guest.scene->session()->leave_session();
    ASSERT_TRUE(harness->run_until([&] { return guest.saw("session: IDLE"); }));
    EXPECT_FALSE(guest.scene->chat()->send("anyone?"));
    EXPECT_TRUE(guest.saw("chat: not in a room — nobody heard \"anyone?\""));
}

TEST_F(SessionE2E, AKickedGuestSeesTheEjectionAndANonHostHasTheMenuHidden) {
    SceneUnderTest& host = harness->add("host", args("host", "kick-room"));
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }));
    SceneUnderTest& guest = harness->add("guest", args("guest", "kick-room"));
    ASSERT_TRUE(
        harness->run_until([&] { return guest.in_session() && host.scene->roster().members().size() >= 2; }));
    EXPECT_FALSE(guest.menu->visible) << "a non-host entering a room has the menu hidden";
    host.scene->session()->kick_member(guest.scene->identity());
    ASSERT_TRUE(harness->run_until([&] { return guest.saw("session ended (reason 2)"); }))
        << ::testing::PrintToString(guest.statuses);
    ASSERT_FALSE(guest.menu->notices.empty());
    EXPECT_EQ(guest.menu->notices.back(), "You were removed from the room by the host.");
    EXPECT_TRUE(guest.menu->visible);
}

// One flat client and one bot on the simulated headset: each receives the other's poses, the
// flat client places the bot 2 m in front of it, facing it, at the bot's head height, renders
// its rig of the default avatar there, and each hears the other (the flat client speaks a file,
// as there is no microphone here). The bot, on a headset, wears its own rig; the flat client none.
TEST_F(SessionE2E, PosesPlacementAndVoiceBetweenAFlatClientAndAHeadsetBot) {
    TempFolder scripts("xr-script");
    std::string script = scripts.path + "/stand.xr";
    std::FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("t=0 head=0.5,1.7,1 yaw=30 hand_r=0.7,1.3,0.7\n", f);
    std::fclose(f);

    LogCapture log;
    auto flat_args = args("flat", "pose-room");
    flat_args.push_back("--voice=" + std::string(std::getenv("VARQUEL_BIN_DIR")) +
                        "/resources/media/cuckoo_clock.wav");
    SceneUnderTest& flat = harness->add("flat", flat_args);
    ASSERT_TRUE(harness->run_until([&] { return flat.in_session(); }))
        << ::testing::PrintToString(flat.statuses);
    auto bot_args = args("bot", "pose-room");
    bot_args.push_back("--bot");
    bot_args.push_back("--xr-sim=" + script);
    SceneUnderTest& bot = harness->add("bot", bot_args);
    std::string flat_id, bot_id;
    ASSERT_TRUE(harness->run_until([&] {
        if (!bot.in_session()) return false;
        flat_id = flat.scene->identity();
        bot_id = bot.scene->identity();
        return log.contains("[varquel] first pose from " + bot_id) &&
               log.contains("[varquel] first pose from " + flat_id);
    })) << log.text();
    EXPECT_TRUE(bot.scene->xr_active());
    EXPECT_TRUE(log.contains("[varquel] boot self rig: "));
    ASSERT_NE(bot.scene->self_avatar(), nullptr);
    EXPECT_NE(bot.scene->self_avatar()->rig(), nullptr);
    EXPECT_EQ(flat.scene->self_avatar(), nullptr);

    // Once the interpolation settles, the bot stands 2 m in front of the flat user.
    const PeerAvatar* avatar = nullptr;
    harness->run_until(
        [&] {
            avatar = flat.scene->avatars()->get(bot_id);
            return avatar && bot.scene->poses_sent() > 10u &&
                   glm::length(avatar->head->position() - Vec3(0, 1.7f, -2)) < 0.05f &&
                   -avatar->head->transform().basis.z().z > 0.95f;
        },
        10.0);
    ASSERT_NE(avatar, nullptr);
    Vec3 head = avatar->head->position();
    EXPECT_NEAR(head.x, 0.0f, 0.05f);
    EXPECT_NEAR(head.y, 1.7f, 0.05f);
    EXPECT_NEAR(head.z, -2.0f, 0.05f);
    Vec3 facing = -avatar->head->transform().basis.z();
    EXPECT_GT(facing.z, 0.95f) << "the bot faces the user";
    EXPECT_TRUE(avatar->hand_r->visible());
    ASSERT_NE(avatar->rig, nullptr) << "a rig of the default avatar, not a placeholder";
    // Fitted to the bot's eye height, the right hand reaching for the bot's hand.
    EXPECT_NEAR(avatar->rig->fit_factor() * avatar->rig->eye_rest_y(), 1.7f, 0.03f);

    // What the flat user sees straight ahead: the avatar's head in the middle of the view.
    auto display = Display::open_offscreen(160, 120);
    ASSERT_NE(display, nullptr);
    Camera3D eye("Eye");
    eye.set_transform(Transform::from_translation(Vec3(0, 1.6f, 0)));
    display->renderer().render(flat.scene->root(), &eye, display->view_target());
    Image image = display->view_target().read_pixels();
    auto pixel = [&](int x, int y) { return &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4]; };
    // The head 2 m ahead and 0.1 m above the eye covers the middle column above the centre; the
    // floor's dark grid does not reach there.
    const uint8_t* p = pixel(80, 52);
    EXPECT_GT(int(p[0]) + p[1] + p[2], 150) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);

    // The bot's voice reaches the flat client.
    float loudest = 0;
    harness->run_until(
        [&] {
            if (auto* t = flat.scene->transport())
                loudest = std::max(loudest, t->get_peer_audio_level(bot_id));
            return loudest > 0.02f;
        },
        10.0);
    EXPECT_GT(loudest, 0.02f);
    EXPECT_GT(bot.scene->poses_sent(), 10u);
}

// Quitting leaves the room first: the others see the member go at once, not after the grace.
TEST_F(SessionE2E, AQuittingMemberLeavesTheRoomAtOnce) {
    SceneUnderTest& host = harness->add("host", args("host", "quit-room"));
    ASSERT_TRUE(harness->run_until([&] { return host.in_session(); }));
    SceneUnderTest& guest = harness->add("guest", args("guest", "quit-room"));
    ASSERT_TRUE(
        harness->run_until([&] { return guest.in_session() && host.scene->roster().members().size() >= 2; }));
    const std::string guest_id = guest.scene->identity();
    ASSERT_TRUE(harness->quit(guest));
    EXPECT_TRUE(harness->run_until([&] { return !host.scene->roster().contains(guest_id); }, 5.0));
}
