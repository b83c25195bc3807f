// The roster and the media link against the real avatars, scene and mixer; the transport is a
// stand-in that raises its events on demand.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "app/event_sounds.h"
#include "app/local_pose.h"
#include "platform/xr/simulated_headset.h"
#include "app/session_wiring.h"
#include "home/home_space.h"
#include "platform/scene/camera_3d.h"
#include "app/media_link.h"
#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"
#include "platform/scene/node_3d.h"
#include "pose/pose_codec.h"
#include "tests/support/null_transport.h"
#include "transport/session_transport.h"

using namespace vq;

namespace {

// Tests set the fields and emit the inherited signals. The overrides read the fields at the moment
// they are asked, so a value must be changed before the event that makes the link look at it.
struct EventTransport : NullTransport {
    bool mic = true;
    std::string cause;
    std::string disconnect_cause() const override { return cause; }
    std::vector<std::string> poses;
    void send_pose(const std::string& data) override { poses.push_back(data); }
    TransportState state = TransportState::CONNECTED;
    TransportState get_state() const override { return state; }
    bool is_mic_enabled() const override { return mic; }
    Error attach_peer_audio(const std::string&, AudioPlayer*) override { return Error::OK; }
    std::vector<std::string> get_connected_peers() const override { return {"peer-a", "peer-b"}; }
    void send_data(Channel, const std::string&, const std::string&) override {}
};

// Holds the rows by user id, so setting a row again replaces it. Reading with rows[id] inserts an
// empty row when there is none; checks for absence therefore use count().
struct RowMenu : MenuPort {
    std::map<std::string, std::string> rows;
    int clears = 0;
    bool mic = false;
    void set_roster_row(const RosterEntry& e) override { rows[e.user_id] = e.name; }
    void remove_roster_row(const std::string& id) override { rows.erase(id); }
    void clear_roster() override {
        rows.clear();
        ++clears;
    }
    void set_mic_enabled(bool on) override { mic = on; }
};

struct CountingSounds : EventSounds {
    std::vector<EventSound> played;
    void play(EventSound s) override { played.push_back(s); }
    int count(EventSound s) const { return static_cast<int>(std::count(played.begin(), played.end(), s)); }
};

struct ShellFixture : ::testing::Test {
    Scheduler scheduler;
    double now = 0;
    Node3D root{"Main"};
    Node3D* home = root.make_child<Node3D>("HomeSpace");
    AudioMixer mixer;
    AppSettings settings;
    // The path is meant not to exist, so the preferences start empty and the friend count in a
    // test covers just what that test added.
    PeerPrefs prefs = PeerPrefs::load_or_create_at("/nonexistent/varquel_peers.cfg");
    ShellClock clock;
    StatusLine status;
    RowMenu menu;
    CountingSounds sounds;
    bool host = false;
    EventTransport transport;  // outlives the avatars, which detach their voices from it
    std::unique_ptr<RemoteAvatars> avatars;
    std::unique_ptr<Roster> roster;
    std::unique_ptr<MediaLink> media;
    std::vector<std::string> statuses;
    // Has to come after status and statuses: the initialiser connects to the one and the handler
    // appends to the other.
    Connection status_conn = status.changed.connect([this](const std::string& s) { statuses.push_back(s); });
    int roster_changes = 0;
    Connection roster_conn;

    void SetUp() override {
        scheduler.set_clock([this] { return now; });
        RemoteAvatars::Context c;
        c.home = home;
        c.scene_root = &root;
        c.mixer = &mixer;
        c.settings = &settings;
        c.peer_prefs = &prefs;
        c.set_status = [this](const std::string& s) { status.set(s); };
        c.is_host = [this] { return host; };
        // The avatars are built before the roster they ask for profiles, since the roster's
        // context needs them. The lambda reads the pointer only when called, so it must not be
        // called until SetUp has made the roster.
        c.roster = [this](const std::string& id) { return roster->profile(id); };
        avatars = std::make_unique<RemoteAvatars>(c);
        roster = std::make_unique<Roster>(
            Roster::Context{menu, prefs, *avatars, sounds, clock, [this] { return host; }});
        roster->set_identity("self-id");
        roster_conn = roster->changed.connect([this] { ++roster_changes; });
        media = std::make_unique<MediaLink>(scheduler, status, menu, *avatars, clock, false);
        media->set_identity("self-id");
    }
    static Json profile(const std::string& name, const std::string& avatar = "") {
        return Json{{"display_name", name}, {"avatar_url", avatar}};
    }
};

}  // namespace

TEST_F(ShellFixture, MembersComeChangeAndGoWithRowsSoundsAndPreferences) {
    prefs.set_clock([] { return int64_t{1700000000}; });
    // Made a friend before joining, so the join has an entry to fill in. The other peer is never
    // made one, and the list stays at one friend.
    prefs.set_friend("peer-a-0123456789", true);
    roster->on_member_joined("peer-a-0123456789", profile("Ada"));
    roster->on_member_joined("peer-a-0123456789", profile("Ada"));  // a repeat rings no more
    roster->on_member_joined("peer-b-0123456789", profile(""));
    EXPECT_EQ(sounds.count(EventSound::PEER_JOINED), 2);
    EXPECT_EQ(menu.rows["peer-a-0123456789"], "Ada");
    EXPECT_EQ(menu.rows["peer-b-0123456789"], "peer-b-0");  // no name: the id's first 8 characters
    ASSERT_EQ(prefs.friends().size(), 1u);  // a friend's name and last sighting follow the roster
    EXPECT_EQ(prefs.friends()[0].name, "Ada");
    EXPECT_EQ(prefs.friends()[0].last_seen, 1700000000);

    roster->on_member_updated("peer-a-0123456789", profile("Ada L."));
    EXPECT_EQ(menu.rows["peer-a-0123456789"], "Ada L.");
    EXPECT_EQ(json_string(*roster->profile("peer-a-0123456789"), "display_name"), "Ada L.");
    EXPECT_EQ(sounds.count(EventSound::PEER_JOINED), 2);

    roster->on_member_left("nobody");  // not a member: no sound, no row
    EXPECT_EQ(sounds.count(EventSound::PEER_LEFT), 0);
    roster->on_member_left("peer-b-0123456789");
    EXPECT_EQ(sounds.count(EventSound::PEER_LEFT), 1);
    EXPECT_FALSE(menu.rows.count("peer-b-0123456789"));
    EXPECT_FALSE(roster->contains("peer-b-0123456789"));
    // Six roster calls have run by now but five changes are expected, so a listener can't take the
    // signal as a count of calls.
    EXPECT_EQ(roster_changes, 5);

    roster->clear();
    EXPECT_TRUE(roster->members().empty());
    EXPECT_TRUE(menu.rows.empty());
    EXPECT_EQ(menu.clears, 1);
}

TEST_F(ShellFixture, SpectatorsShowOnlyToTheHostAndThemselves) {
    const std::string spectator = "https://cdn.example/avatars/Spectator.vrm";
    roster->on_member_joined("watcher", profile("Watcher", spectator));
    roster->on_member_joined("self-id", profile("Me", spectator));
    EXPECT_FALSE(menu.rows.count("watcher"));
    EXPECT_EQ(menu.rows["self-id"], "Me");
    // The roster asks is_host through a lambda over this flag, and setting the flag notifies
    // nobody: the rows follow only after refresh_tag_authority() has run.
    host = true;
    roster->refresh_tag_authority();
    EXPECT_EQ(menu.rows["watcher"], "Watcher");
    host = false;
    roster->refresh_tag_authority();
    EXPECT_FALSE(menu.rows.count("watcher"));
}

TEST_F(ShellFixture, TheSweepDropsOnlyMembersTheResyncDidNotConfirm) {
    roster->on_member_joined("self-id", profile("Me"));
    roster->on_member_joined("stayed", profile("Stayed"));
    roster->on_member_joined("gone", profile("Gone"));
    clock.t = 10;  // the socket came back; the resync re-announces who is still there
    // An update is enough to confirm a member: "stayed" is now marked at time 10, while "gone" was
    // last heard of earlier.
    roster->on_member_updated("stayed", profile("Stayed"));
    // The limit is inclusive on the keeping side, since "stayed" was confirmed at exactly 10 and
    // must survive a sweep at 10. Our own entry survives too, although nothing confirmed it after
    // the reconnect.
    roster->sweep_unconfirmed(10);
    EXPECT_TRUE(roster->contains("self-id"));
    EXPECT_TRUE(roster->contains("stayed"));
    EXPECT_FALSE(roster->contains("gone"));
    EXPECT_FALSE(menu.rows.count("gone"));
}

TEST_F(ShellFixture, TheMediaLinkTurnsTransportEventsIntoStatusAndAvatars) {
    media->attach(&transport);
    transport.transport_connected.emit();
    EXPECT_EQ(status.text(), "CONNECTED as self-id — mic on");
    EXPECT_TRUE(menu.mic);
    // The microphone state is asked for when the event arrives, so it is changed first and the
    // same event then gives a different text.
    transport.mic = false;
    transport.transport_connected.emit();
    EXPECT_EQ(status.text(), "CONNECTED as self-id — mic MUTED");

    media->set_microphone_available(false);  // nothing feeds the input: never claimed on
    // The transport says on while no microphone is available. The missing microphone wins in both
    // the text and the menu, and adds a second line to the label.
    transport.mic = true;
    transport.transport_connected.emit();
    EXPECT_EQ(status.label(), "CONNECTED as self-id — mic MUTED\nno microphone found");
    EXPECT_FALSE(menu.mic);

    const size_t reported = statuses.size();
    transport.transport_stats.emit(Json{{"fps", 60}});
    EXPECT_EQ(status.overlay_text(true),
              "CONNECTED as self-id — mic MUTED\nno microphone found\nfps=60 | mic=0Hz | disc=0 | srcq=0.00s "
              "| srcdrop=0");
    EXPECT_EQ(status.overlay_text(false), status.label());
    EXPECT_EQ(statuses.size(), reported) << "the statistics never reach the menu";

    transport.peer_media_ready.emit("peer-a");
    // Lets anything the event queued on the scheduler run before the avatars are counted.
    scheduler.tick();
    ASSERT_EQ(avatars->count(), 1u);
    PoseRecord pose;
    pose.head = Transform::from_translation(Vec3(0, 1.5f, 0));
    LogCapture log;
    transport.pose_received.emit("peer-a", PoseCodec::encode(pose));
    EXPECT_TRUE(log.contains("[varquel] first pose from peer-a ("));
    transport.peer_media_lost.emit("peer-a");
    EXPECT_EQ(avatars->count(), 0u);

    // A peer the mesh cannot reach is named, by its id's first 8 characters, with the cause.
    transport.peer_unreachable.emit("peer-b-0123456789", "DTLS handshake failed");
    EXPECT_EQ(status.text(), "cannot reach peer-b-0 directly: DTLS handshake failed");

    // Forgotten at the end of a session, the transport's own disconnect still shows.
    media->forget();
    // Forgetting clears the pointer but keeps the signals connected, which is how the next event
    // still changes the status.
    EXPECT_EQ(media->transport(), nullptr);
    // Read while the disconnect is handled, so it has to be set before the emit.
    transport.cause = "connection refused";
    transport.transport_disconnected.emit(DisconnectReason::NETWORK_LOST);
    EXPECT_EQ(status.text(), "disconnected (reason 4)");
    EXPECT_EQ(status.label(), "disconnected (reason 4)\nconnection refused");  // the number, then why
    // Detached, its events go nowhere.
    media->attach(nullptr);
    transport.transport_disconnected.emit(DisconnectReason::LOCAL_LEAVE);
    EXPECT_EQ(status.text(), "disconnected (reason 4)");
}

TEST_F(ShellFixture, AnAvatarGoesWithItsMemberEvenWhenTheRosterNeverHadIt) {
    media->attach(&transport);
    transport.peer_media_ready.emit("peer-a");
    scheduler.tick();
    ASSERT_EQ(avatars->count(), 1u);
    // The roster has no entry for peer-a, since only its media was announced, yet the departure
    // must still reach the avatars. The leaving sound is kept for known members, so none is
    // played.
    roster->on_member_left("peer-a");
    EXPECT_EQ(avatars->count(), 0u);
    EXPECT_EQ(sounds.count(EventSound::PEER_LEFT), 0);
}

TEST_F(ShellFixture, ThePeersStatusNamesPeopleByTheirDisplayNames) {
    roster->on_member_joined("peer-a", profile("Ada"));
    media->attach(&transport);
    transport.peer_media_ready.emit("peer-a");
    scheduler.tick();
    // peer-b is listed because the transport counts it as connected, though its media was never
    // announced. It is not in the roster, so it goes by its id.
    EXPECT_EQ(status.text(), "peers: Ada, peer-b");
}

TEST_F(ShellFixture, PoseTimeStampsCountFromTheProgramsStart) {
    HomeSpace space;
    Camera3D camera("FlatCamera");
    LocalPose pose(LocalPose::Context{nullptr, space, camera, settings, *media, clock, true, false});
    media->attach(&transport);
    // A real wait: neither now nor clock.t moves in this test, so a stamp of 20 ms or more shows
    // that it counts real time from before the first packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pose.sample(0.05);
    pose.send(0.05);
    ASSERT_EQ(transport.poses.size(), 1u);
    PoseRecord first;
    ASSERT_TRUE(PoseCodec::decode_into(transport.poses[0], first));
    EXPECT_GE(first.timestamp_ms, 20);  // not 0: the clock did not start with the first packet
}

// The bot's head sways with a roll; its flat view (a screenshot) stands and looks with the head,
// level.
TEST_F(ShellFixture, TheFlatViewOfAHeadsetFollowsTheHeadWithoutRoll) {
    HomeSpace space;
    Camera3D camera("FlatCamera");
    SimulatedHeadset headset;
    LocalPose pose(LocalPose::Context{&headset, space, camera, settings, *media, clock, false, false});
    headset.seek(1.0);  // the script rolls the head by 2 degrees here
    headset.process(0.0);
    pose.sample(0.0);
    const Transform head = pose.pose().head;
    // Guards the test itself: sin(2 degrees) is about 0.035, over the 0.01 limit. With a level
    // head the checks below would pass even if the roll were copied to the view.
    ASSERT_GT(std::abs(head.basis.x().y), 0.01f) << "the head rolls";
    const Transform view = camera.global_transform();
    EXPECT_NEAR(view.basis.x().y, 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(view.origin - head.origin), 0.0f, 1e-5f);
    // Rolling turns the head about its own line of sight, -z, so both look the same way although
    // their x axes differ.
    EXPECT_NEAR(glm::dot(-view.basis.z(), -head.basis.z()), 1.0f, 1e-5f);
}

TEST(SessionWiring, OnlyTheAvatarFileNameMakesASpectator) {
    // The match ignores case and looks only at the last path segment: the word in the host name or
    // in a folder does not count, and an empty URL is no spectator.
    struct Case {
        const char* url;
        bool spectator;
    } cases[] = {
        {"https://cdn.example/avatars/Spectator.vrm", true},
        {"https://cdn.example/avatars/my_spectator_cam.vrm", true},
        {"https://spectator.example/avatars/Vadaderuvura Vev.vrm", false},
        {"https://cdn.example/spectators/robot.vrm", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(SessionWiring::own_avatar_is_spectator(c.url), c.spectator) << c.url;
}

TEST_F(ShellFixture, DataMessagesAreDispatchedByChannelAndPrefix) {
    media->attach(&transport);
    std::vector<std::pair<std::string, std::string>> chats;
    Connection chat = media->chat_received.connect(
        [&](const std::string& peer, const std::string& payload) { chats.emplace_back(peer, payload); });
    // Channel and prefix decide together. The CHATv1 text on EPHEMERAL is not a chat there and
    // drops to the general log line, with 7 characters of prefix and 19 of text making the 26
    // bytes.
    struct Case {
        Channel channel;
        const char* data;
        const char* logged;  // "" for nothing
    } cases[] = {
        {Channel::BULK, "CHATv1:hello there", ""},  // to the chat, which checks and logs it
        {Channel::EPHEMERAL, "VIDEOv1:{}", ""},
        {Channel::BULK, "bulk-hello from x", "[varquel] greeting from peer-a-0123\n"},
        {Channel::EPHEMERAL, "CHATv1:not on this channel",
         "[varquel] data ch=2 from peer-a-0123: 26 bytes\n"},
    };
    for (auto& c : cases) {
        LogCapture log;
        transport.data_received.emit("peer-a-0123", static_cast<int>(c.channel), c.data);
        if (*c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        else
            EXPECT_EQ(log.text(), "") << c.data;
    }
    // Two rows begin with CHATv1 but only one was on the right channel. The prefix is handed over
    // with the payload, not stripped.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0], std::make_pair(std::string("peer-a-0123"), std::string("CHATv1:hello there")));
}
