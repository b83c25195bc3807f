/*
 * Drives the avatars of remote peers, and the chat shown for them, without a network or a headset.
 * A test announces a peer, ticks the scheduler until its avatar exists, feeds encoded poses
 * through on_pose() and calls advance() to move the nodes, then reads the scene tree, the tag menu
 * and the recorded sends and volumes. Stored preferences, the roster and the host flags are plain
 * fixture fields read through callbacks, so after changing one a test calls an apply method to
 * make the avatar follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/avatar_models.h"
#include "app/chat_link.h"
#include "app/peer_motion.h"
#include "app/remote_avatars.h"
#include "app/status_line.h"
#include "avatar/avatar_rig.h"
#include "avatar/rig_finger_modifier.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"
#include "platform/scene/node_3d.h"
#include "platform/ui/widgets.h"
#include "tests/support/null_transport.h"
#include "transport/session_transport.h"
#include "world_ui/peer_menu.h"
#include "world_ui/xr_ui_panel.h"

using namespace vq;

namespace {

// The media half is not under test here: a transport that knows its peers and records sends.
struct PeerListTransport : NullTransport {
    std::vector<std::string> peers;
    TransportState state = TransportState::CONNECTED;
    std::vector<std::pair<std::string, std::string>> sent;  // to, data
    // Last volume set for each peer; 0 is how muting, blocking and spectators show up here.
    std::map<std::string, float> volume;
    TransportState get_state() const override { return state; }
    std::vector<std::string> get_connected_peers() const override { return peers; }
    void send_data(Channel, const std::string& data, const std::string& to) override {
        sent.emplace_back(to, data);
    }
    Error attach_peer_audio(const std::string&, AudioPlayer*) override { return Error::OK; }
    void set_peer_volume(const std::string& id, float v) override { volume[id] = v; }
};

struct AvatarsFixture : ::testing::Test {
    Scheduler scheduler;
    // The scheduler's clock, moved by hand: a coroutine that waits for time to pass stays asleep
    // until a test raises this.
    double now = 0;
    Node3D root{"Main"};
    Node3D* home = root.make_child<Node3D>("HomeSpace");
    AudioMixer mixer;
    AppSettings settings;
    PeerPrefs prefs = PeerPrefs::load_or_create_at("/nonexistent/varquel_peers.cfg");
    std::map<std::string, Json> roster;
    bool host = false;
    std::string host_id;
    std::set<std::string> screen_users;
    std::vector<std::string> wired;  // peers whose tag menus were wired, in order
    std::vector<std::string> statuses;
    PeerListTransport transport;
    // Declared after the scheduler, nodes, mixer, settings, preferences and transport it works
    // with, so it is destroyed before them.
    std::unique_ptr<RemoteAvatars> avatars;

    std::unique_ptr<AvatarModels> models;

    void SetUp() override { make_avatars(false); }
    // With rigs, every peer gets a rig of the packaged default avatar, built on a worker.
    void make_avatars(bool rigs) {
        scheduler.set_clock([this] { return now; });
        RemoteAvatars::Context c;
        if (rigs) {
            const char* bin = std::getenv("VARQUEL_BIN_DIR");
            models = std::make_unique<AvatarModels>(std::string(bin ? bin : ".") + "/resources");
            // Set only with rigs. Without it an avatar is ready after a couple of ticks, which the
            // tests that don't care about the model rely on.
            c.build_rig = [this](std::string url, std::string name) {
                return models->build_rig(std::move(url), std::move(name));
            };
        }
        c.home = home;
        c.scene_root = &root;
        c.mixer = &mixer;
        c.settings = &settings;
        c.peer_prefs = &prefs;
        c.set_status = [this](const std::string& s) { statuses.push_back(s); };
        c.is_host = [this] { return host; };
        c.host_id = [this] { return host_id; };
        c.uses_screen = [this](const std::string& id) { return screen_users.count(id) > 0; };
        // Logs the wiring itself and any later mute event in the same list, so a test can tell
        // both that a menu was wired once and whether it emitted something.
        c.wire_tag_menu = [this](const std::string& id, PeerMenu& menu) {
            wired.push_back(id);
            std::vector<Connection> out;
            out.push_back(menu.mute_toggled.connect([this, id](bool) { wired.push_back(id + " muted"); }));
            return out;
        };
        // A peer missing from the roster gives nullptr. The pointer refers into a std::map, so
        // adding other peers does not invalidate it.
        c.roster = [this](const std::string& id) -> const Json* {
            auto it = roster.find(id);
            return it == roster.end() ? nullptr : &it->second;
        };
        // A second call replaces the avatars made by SetUp, which is how a test switches to rigs.
        avatars = std::make_unique<RemoteAvatars>(c);
        avatars->set_transport(&transport);
        avatars->set_identity("self-id");
    }
    // Lists the peer as connected before starting the coroutine, because a peer no longer listed
    // when its avatar is finished gets none. The check keeps a repeated event from listing it
    // twice.
    void ready(const std::string& id) {
        if (std::find(transport.peers.begin(), transport.peers.end(), id) == transport.peers.end())
            transport.peers.push_back(id);
        scheduler.spawn(avatars->on_peer_ready(id));
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) scheduler.tick();
    }
    // Ticks (letting worker jobs finish) until `done` or 10 s.
    bool tick_until(const std::function<bool()>& done) {
        // Sleeps in real time, since the worker thread does not follow the hand-moved clock: 1000
        // rounds of 10 ms make the 10 s.
        for (int i = 0; i < 1000 && !done(); ++i) {
            scheduler.tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Encodes a pose with a head and nothing else, so hands, fingers and body are absent on the
    // receiving side.
    static std::string packet(const Transform& head) {
        PoseRecord p;
        p.head = head;
        p.timestamp_ms = 1234;
        return PoseCodec::encode(p);
    }
};

bool near(Vec3 a, Vec3 b, float eps = 1e-3f) {
    return glm::all(glm::epsilonEqual(a, b, eps));
}

}  // namespace

TEST_F(AvatarsFixture, TwoReadyEventsLeaveOneAvatarAndAGreetingFollows) {
    // Both events arrive before the first tick, so two coroutines are under way for the same peer
    // and only one may leave an avatar.
    ready("peer-a");
    ready("peer-a");
    ticks(2);
    EXPECT_EQ(avatars->count(), 1u);
    // The avatar hangs under the home node but its tag under the scene root, so removing a peer
    // has to clean up in two places.
    EXPECT_EQ(home->find_child("Avatar_peer-a", false) != nullptr, true);
    EXPECT_NE(root.find_child("Nametag_peer-a", false), nullptr);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "peers: peer-a");
    // The greeting waits for a delay on the scheduler's clock; 1.5 is past it.
    now = 1.5;
    ticks(1);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0],
              std::make_pair(std::string("peer-a"), std::string("bulk-hello from self-id")));

    avatars->on_peer_lost("peer-a");
    EXPECT_EQ(avatars->count(), 0u);
    EXPECT_EQ(home->child_count(), 0u);
}

TEST_F(AvatarsFixture, PeersGetRigsOfTheDefaultAvatarPosedFromTheirPoses) {
    make_avatars(true);
    // A peer that leaves while its rig is being built gets no avatar.
    ready("peer-b");
    // Drops peer-b from the connected list without on_peer_lost(), so the finished build has to
    // look at the list itself.
    transport.peers.clear();
    ready("peer-a");
    ASSERT_TRUE(tick_until([&] { return avatars->count() == 1; }));
    // Leaves room for a late avatar of peer-b to appear before its absence is checked.
    ticks(5);
    EXPECT_EQ(avatars->get("peer-b"), nullptr);
    EXPECT_EQ(home->find_child("Avatar_peer-b", false), nullptr);

    const PeerAvatar& a = *avatars->get("peer-a");
    ASSERT_TRUE(a.rig);
    EXPECT_EQ(a.rig->parent(), a.root);
    EXPECT_EQ(a.head->name(), "HeadAnchor");
    EXPECT_EQ(a.hand_l->name(), "hand_l_anchor");
    // With a rig the hands are drawn by the model, so the separate finger dots are not made.
    EXPECT_TRUE(a.dots_hand_l.empty());

    // Posed from the interpolated pose: fitted to the highest eye seen, hands following, and
    // the tag above the rig's own head.
    PoseRecord p;
    p.head = Transform::from_translation(Vec3(0, 1.7f, 0));
    p.hand_l = Transform::from_translation(Vec3(-0.3f, 1.0f, -0.1f));  // hands travel in pairs
    p.hand_r = Transform::from_translation(Vec3(0.3f, 1.9f, -0.3f));
    p.fingers_r = std::vector<Vec3>(PoseCodec::FINGER_JOINT_COUNT, Vec3(0.01f));
    p.crouch = 0.5f;
    avatars->on_pose("peer-a", PoseCodec::encode(p), 0.1);
    // One second of frames at 60 per second, with the receive clock running on from the 0.1 at
    // which the pose arrived, lets the smoothing settle.
    for (int i = 0; i < 60; ++i) avatars->advance(1.0 / 60, 0.1 + i / 60.0, Transform(), Vec3(0, 1.6f, 0));
    // Fit factor times the rig's eye height at rest gives the height the eyes end up at, here the
    // 1.7 m of the pose.
    EXPECT_NEAR(a.rig->fit_factor() * a.rig->eye_rest_y(), 1.7f, 1e-3f);
    EXPECT_FLOAT_EQ(a.rig->crouch_standing(), 0.5f);
    EXPECT_EQ(a.rig->fingers(false)->joints.size(), size_t(PoseCodec::FINGER_JOINT_COUNT));
    EXPECT_TRUE(near(a.rig->hand_r_target->global_position(), a.hand_r->global_position()));
    EXPECT_TRUE(near(a.head->global_position(),
                     a.root->global_transform().xform(a.place.xform(p.head.origin)), 1e-2f));
    // The gap is measured to the tag's lower edge, so half its scaled height is added. The rig's
    // clearance above the head counts as at least 0.05 m.
    float tag_y = a.tag_panel->global_position().y - a.head->global_position().y;
    const float scale = name_tag_scale(a.head->global_position(), Vec3(0, 1.6f, 0));
    EXPECT_NEAR(tag_y, std::max(a.rig->head_clearance_m(), 0.05f) + TAG_GAP_M + TAG_HALF_H_M * scale, 1e-3f);
}

TEST_F(AvatarsFixture, NoGreetingWhenDisconnectedMeanwhile) {
    ready("peer-a");
    ticks(2);
    // The connection drops between the avatar's creation and the end of the greeting's delay, so
    // the state must be read again just before sending.
    transport.state = TransportState::DISCONNECTED;
    now = 2;
    ticks(1);
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(AvatarsFixture, RemotePeerIsPlacedFaceToFaceAndLocalPeerStaysPut) {
    ready("remote");
    ready("local");
    ticks(2);
    prefs.set_local("local", LOCAL_ON);
    avatars->apply_prefs("local");
    Transform behind(Basis::from_euler(Vec3(0, PI, 0)),
                     Vec3(0, 1.7f, 3));  // 3 m behind its home, facing away
    LogCapture log;
    avatars->on_pose("remote", packet(behind), 0.0);
    avatars->on_pose("local", packet(behind), 0.0);
    EXPECT_TRUE(log.contains(
        "[varquel] first pose from remote (21 bytes, ts=1234, hands=false, fingers=0/0, body=none)\n"))
        << log.text();
    // The user stands at the origin looking along -z. One step of 0.2 s is enough for the nodes to
    // reach their target, so exact positions can be compared.
    avatars->advance(0.2, 0.0, Transform::from_translation(Vec3(0, 1.6f, 0)), Vec3(0, 1.6f, 0));  // w = 1
    const PeerAvatar* r = avatars->get("remote");
    // Two metres in front of the user at the peer's own height. The peer already faced +z, towards
    // the user, so the placement is a plain shift of -5 in z: 3 - 5 = -2.
    EXPECT_TRUE(near(r->head->position(), Vec3(0, 1.7f, -2)));
    EXPECT_TRUE(near(flat_forward(r->head->transform().basis), Vec3(0, 0, 1)));
    const PeerAvatar* l = avatars->get("local");
    EXPECT_TRUE(near(l->head->position(), Vec3(0, 1.7f, 3)));
    EXPECT_TRUE(near(r->body->position(), Vec3(0, 0.95f, -2)));
    EXPECT_FALSE(r->hand_l->visible());

    // After the alignment window the placement stays fixed, so the peer's own movement shows.
    avatars->on_pose("remote", packet(Transform(behind.basis, Vec3(1, 1.7f, 3))), 3.0);
    // The same shift still applies at 3.0 s: (1, 1.7, 3) becomes (1, 1.7, -2). Aligning again
    // would have brought the peer back to x = 0.
    avatars->advance(0.2, 3.0, Transform::from_translation(Vec3(0, 1.6f, 0)), Vec3(0, 1.6f, 0));
    EXPECT_TRUE(near(r->head->position(), Vec3(1, 1.7f, -2)));
}

TEST_F(AvatarsFixture, SpectatorsAreInvisibleSilentAndTaggedForTheHostOnly) {
    // Nothing but the avatar URL marks this peer as a spectator; the display name is an ordinary
    // one.
    roster["spec"] = Json{{"display_name", "Watcher"}, {"avatar_url", "https://h/My_SpectatorCam.vrm"}};
    roster["plain"] = Json{{"display_name", ""}, {"avatar_url", "https://h/a.vrm"}};
    ready("spec");
    ready("plain-peer-id");
    ticks(2);
    const PeerAvatar* s = avatars->get("spec");
    EXPECT_FALSE(s->root->visible());
    EXPECT_EQ(transport.volume["spec"], 0.0f);
    EXPECT_FALSE(s->tag_panel->visible());
    host = true;
    // Becoming host does not update existing tags by itself; the tag is worked out again on this
    // call.
    avatars->apply_nametag("spec");
    EXPECT_TRUE(s->tag_panel->visible());
    EXPECT_EQ(s->tag_menu->name_button().text(), "Watcher  (spectator)");
    EXPECT_EQ(s->tag_text, "Watcher  (spectator)");
    // With an empty display name the tag falls back to the first eight characters of the peer id.
    EXPECT_EQ(avatars->get("plain-peer-id")->tag_text, "plain-pe");
    EXPECT_EQ(transport.volume["plain-peer-id"], 1.0f);
    prefs.set_muted("plain-peer-id", true);
    avatars->apply_prefs("plain-peer-id");
    EXPECT_EQ(transport.volume["plain-peer-id"], 0.0f);
}

TEST_F(AvatarsFixture, TheTagIsAPeerMenuFacingTheViewerThatFollowsRenames) {
    roster["peer-a"] = Json{{"display_name", "Zoë — “Z”"}, {"avatar_url", "https://h/a.vrm"}};
    ready("peer-a");
    ticks(2);
    const PeerAvatar* a = avatars->get("peer-a");
    ASSERT_TRUE(a && a->tag_panel && a->tag_menu);
    EXPECT_EQ(a->tag_panel->parent(), &root);
    EXPECT_EQ(a->tag_panel->name(), "Nametag_peer-a");
    EXPECT_EQ(a->tag_menu->name_button().text(), "Zoë — “Z”");
    EXPECT_EQ(wired, std::vector<std::string>{"peer-a"});

    // The panel shows its +z side: that side must face the viewer wherever the peer is, upright.
    const Vec3 viewer(0.3f, 1.6f, 0.4f);
    avatars->advance(0.1, 0.1, Transform::from_translation(Vec3(0, 1.6f, 0)), viewer);
    Transform g = a->tag_panel->global_transform();
    Vec3 to_viewer = viewer - g.origin;
    // The panel turns only about the vertical axis, so the height difference is left out of the
    // direction; the next check but one covers staying upright.
    to_viewer.y = 0;
    EXPECT_GT(glm::dot(glm::normalize(g.basis.z()), glm::normalize(to_viewer)), 0.99f);
    EXPECT_GT(g.basis.y().y, 0.99f);
    // Its +x runs to the viewer's right, so the text reads left to right.
    Vec3 to_tag = glm::normalize(g.origin - viewer);
    // The cross product of the view direction and up is the viewer's right: looking along (0, 0,
    // -1) it gives (1, 0, 0).
    EXPECT_GT(glm::dot(g.basis.x(), glm::cross(to_tag, Vec3(0, 1, 0))), 0.9f);

    roster["peer-a"]["display_name"] = "";
    // The name is read from the roster again. An id shorter than eight characters is shown whole.
    avatars->apply_nametag("peer-a");
    EXPECT_EQ(a->tag_menu->name_button().text(), "peer-a");

    // The tag's events reach the shell's wiring until the avatar goes.
    PeerMenu* menu = a->tag_menu;
    menu->mute_toggled.emit(true);
    EXPECT_EQ(wired.back(), "peer-a muted");
}

// What the tag shows is what the user decided and what the room allows, fed back without events.
TEST_F(AvatarsFixture, TheTagMenuShowsTheStoredStateAndTheHostsPowers) {
    ready("peer-a");
    ready("peer-b");
    ticks(2);
    PeerMenu& m = *avatars->get("peer-a")->tag_menu;
    EXPECT_FALSE(m.kick_button().visible());
    EXPECT_FALSE(m.screen_button().visible());
    EXPECT_EQ(m.block_button().text(), "Block");

    prefs.set_muted("peer-a", true);
    prefs.set_friend("peer-a", true);
    prefs.set_local("peer-a", LOCAL_ON);
    host = true;
    // Marks the peer as using the screen, which must turn the host's screen button on as well as
    // show it.
    screen_users = {"peer-a"};
    avatars->apply_prefs("peer-a");
    EXPECT_TRUE(m.mute_switch().checked());
    EXPECT_TRUE(m.friend_switch().checked());
    EXPECT_TRUE(m.local_switch().checked());
    EXPECT_TRUE(m.kick_button().visible());
    EXPECT_TRUE(m.screen_button().visible());
    EXPECT_TRUE(m.screen_button().on());
    EXPECT_EQ(transport.volume["peer-a"], 0.0f);

    // Someone else hosts, and it is this peer: blocking it would leave the room.
    host = false;
    // The block button's label depends on whether this very peer is the host, so peer-b keeps the
    // plain wording below.
    host_id = "peer-a";
    prefs.set_muted("peer-a", false);
    avatars->apply_prefs("peer-a");
    EXPECT_FALSE(m.mute_switch().checked());
    EXPECT_FALSE(m.kick_button().visible());
    EXPECT_FALSE(m.screen_button().visible());
    EXPECT_EQ(m.block_button().text(), "Block host (leaves room)");
    EXPECT_EQ(avatars->get("peer-b")->tag_menu->block_button().text(), "Block");
    EXPECT_EQ(transport.volume["peer-a"], 1.0f);
    // The person's own volume, kept beside mute, plays and shows on the tag's slider.
    prefs.set_volume("peer-a", 0.4);
    avatars->apply_prefs("peer-a");
    EXPECT_FLOAT_EQ(transport.volume["peer-a"], 0.4f);
    EXPECT_DOUBLE_EQ(m.volume_slider().value(), 0.4);
    // The predicate is asked about the peers by id, so one call updates every tag that is checked
    // here.
    avatars->show_speaking([](const std::string& id) { return id == "peer-a"; });
    EXPECT_TRUE(m.speaking());
    EXPECT_FALSE(avatars->get("peer-b")->tag_menu->speaking());

    // Blocking wins over the stored volume of 0.4: the peer is unmuted at this point, yet it must
    // be silent and hidden.
    prefs.set_blocked("peer-a", true);
    avatars->apply_prefs("peer-a");
    EXPECT_EQ(m.name_button().text(), "peer-a  (blocked)");
    EXPECT_EQ(m.block_button().text(), "Unblock");
    EXPECT_FALSE(avatars->get("peer-a")->root->visible());
    EXPECT_EQ(transport.volume["peer-a"], 0.0f);
    // No "peer-a muted" entry was added although the mute switch changed twice, so setting it from
    // stored state emits no event. Otherwise showing a preference would look like the user
    // changing it.
    EXPECT_EQ(wired, (std::vector<std::string>{"peer-a", "peer-b"}));
}

// What arrives on the chat's channel shows over the sender's tag only from a known, unblocked peer
// and only when it reads as a message; what the user sends goes to everyone in the room, or, outside
// one, nowhere with a status saying so.
TEST_F(AvatarsFixture, ChatShowsKnownPeersMessagesAndSendsToTheRoom) {
    StatusLine status;
    ChatLink chat(ChatLink::Context{status, *avatars, prefs, settings, [this] { return &transport; }});
    std::vector<std::string> shown;
    Connection c = chat.message_shown.connect([&](const std::string& peer, const std::string& text, double) {
        shown.push_back(peer + ": " + text);
    });
    ready("peer-a");
    ready("peer-b");
    ticks(2);
    // No apply_prefs() follows, so receive() has to look the block up in the preferences itself.
    prefs.set_blocked("peer-b", true);
    LogCapture log;
    struct Case {
        const char* peer;
        std::string payload;
        const char* log_line;  // nullptr: dropped without a word
    } cases[] = {
        {"peer-a", "CHATv1: hello ", "[varquel] chat from peer-a: hello"},
        {"stranger", "CHATv1:who am I", nullptr},
        {"peer-b", "CHATv1:blocked", nullptr},
        {"peer-a", "CHATv1:   ", nullptr},
        {"peer-a", "CHATv1:bell\x07", "[varquel] chat from peer-a dropped: "},
        {"peer-a", "CHATv1:" + std::string(201, 'z'), "[varquel] chat from peer-a: zzz"},
    };
    for (const Case& k : cases) {
        log.clear();
        chat.receive(k.peer, k.payload);
        if (k.log_line)
            EXPECT_TRUE(log.contains(k.log_line)) << k.payload << "\n" << log.text();
        else
            EXPECT_EQ(log.text(), "") << k.payload;
    }
    // Surrounding spaces are trimmed, and the text of 201 letters is cut to 200 rather than
    // dropped.
    EXPECT_EQ(shown, (std::vector<std::string>{"peer-a: hello", "peer-a: " + std::string(200, 'z')}));

    transport.sent.clear();
    EXPECT_TRUE(chat.send("  hi all "));
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].second, "CHATv1:hi all");
    EXPECT_EQ(status.text(), "chat sent: \"hi all\"");
    // Returns false like a failed send, but nothing goes to the transport, as the unchanged count
    // below confirms.
    EXPECT_FALSE(chat.send("   ")) << "an empty entry is abandoned";
    transport.state = TransportState::DISCONNECTED;
    EXPECT_FALSE(chat.send("anyone?"));
    EXPECT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(status.text(), "chat: not in a room — nobody heard \"anyone?\"");
}

TEST_F(AvatarsFixture, FaceToFacePeersTakeSlotsInJoinOrderThatStayWhileOthersComeAndGo) {
    const Transform user = Transform::from_translation(Vec3(0, 1.6f, 0));
    const Transform at_home = Transform::from_translation(Vec3(0, 1.6f, 0));
    // Feeds one pose at home, advances far enough to settle, and returns where the head ended up.
    auto place = [&](const std::string& id, double t) {
        avatars->on_pose(id, packet(at_home), t);
        avatars->advance(0.2, t, user, Vec3(0, 1.6f, 0));
        return avatars->get(id)->head->position();
    };
    // Works out the expected spot with the same placement function the avatars use, so the test
    // pins which slot a peer gets and not the layout of the slots.
    auto spot = [&](int slot) { return face_to_face_placement(user, at_home, slot).xform(at_home.origin); };
    // Each peer is finished before the next is announced, which fixes the join order. The ids are
    // not in alphabetical order, so slots handed out by sorted id would fail.
    for (const char* id : {"zed", "amy", "bob"}) {
        ready(id);
        ticks(2);
    }
    ready("local");
    ticks(2);
    prefs.set_local("local", LOCAL_ON);
    // The avatar exists before the preference takes effect, so this call has to leave it without a
    // slot; -1 means none.
    avatars->apply_prefs("local");
    EXPECT_TRUE(near(place("zed", 0.0), spot(0))) << "the first to come stands straight ahead";
    EXPECT_TRUE(near(place("amy", 0.0), spot(1)));
    EXPECT_TRUE(near(place("bob", 0.0), spot(2)));
    EXPECT_TRUE(near(place("local", 0.0), Vec3(0, 1.6f, 0))) << "a local peer keeps its own place";
    EXPECT_EQ(avatars->get("local")->slot, -1);

    // Amy goes: the others stay where they are; the next to come takes her place.
    avatars->on_peer_lost("amy");
    ready("cat");
    ticks(2);
    EXPECT_EQ(avatars->get("zed")->slot, 0);
    EXPECT_EQ(avatars->get("bob")->slot, 2);
    // Slot 1 is the lowest free one, between zed in 0 and bob in 2.
    EXPECT_TRUE(near(place("cat", 10.0), spot(1)));
    // A peer switched to local gives its slot up; switched back it takes a free one again.
    prefs.set_local("zed", LOCAL_ON);
    // The preference is stored first, then the live avatar is told, in both directions.
    avatars->set_local_placement("zed", true);
    EXPECT_EQ(avatars->get("zed")->slot, -1);
    ready("dan");
    ticks(2);
    EXPECT_EQ(avatars->get("dan")->slot, 0);
    prefs.set_local("zed", LOCAL_REMOTE);
    avatars->set_local_placement("zed", false);
    // By now dan has 0, cat has 1 and bob has 2, so zed does not get the old place back but takes
    // the next free one, 3.
    EXPECT_EQ(avatars->get("zed")->slot, 3);
}
