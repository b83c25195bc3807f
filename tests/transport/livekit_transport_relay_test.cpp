// Three LiveKitTransports in one process, in one room of a real media relay (varquel-server on a
// loopback port chosen at run time), each with its own mixer stepped by hand: peers, poses, data
// routing, voice from a pushed microphone tone, leave, and the loss of the relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/server_process.h"
#include "platform/audio/audio_mixer.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "pose/pose_codec.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"

namespace vq {
namespace {

constexpr const char* API_KEY = vq::testing::ServerProcess::API_KEY;
constexpr const char* API_SECRET = vq::testing::ServerProcess::API_SECRET;
constexpr int BLOCK = 480;  // 10 ms at 48 kHz

// The relay alone (no control plane) as a child process; killed by the test or at the end.
class Relay {
public:
    // "" on success, else why the relay is not available. Port 0: any free port.
    std::string start(int64_t port = 0) {
        if (!_server.start(/*media=*/true, /*control=*/false, {"--media-port=" + std::to_string(port)}))
            return "varquel-server did not start: " + _server.log();
        return "";
    }
    void kill_now() { _server.kill_now(); }
    std::string url() const { return _server.media_url(); }
    int64_t port() const { return _server.media_port(); }

private:
    vq::testing::ServerProcess _server;
};

struct Client {
    std::string id;
    AudioMixer mixer{48000};
    LiveKitTransport transport;
    int64_t clock_ms = 0;  // the statistics clock: 40 ms per frame, so windows pass quickly
    std::vector<Json> stats;
    std::vector<std::string> ready, lost;
    std::vector<DisconnectReason> disconnects;
    int connected = 0;
    std::vector<std::pair<std::string, std::string>> poses;
    std::vector<std::string> data;  // "sender channel payload"
    std::vector<Connection> conns;
    std::map<std::string, std::unique_ptr<AudioPlayer>> voices;
    std::vector<float> out = std::vector<float>(BLOCK * 2);
    float peak_heard = 0.0f;

    explicit Client(std::string identity, bool audio_input = true)
        : id(std::move(identity)), transport(mixer, audio_input) {
        transport.set_clock([this] { return clock_ms; });
        conns.push_back(transport.transport_stats.connect([this](const Json& s) { stats.push_back(s); }));
        conns.push_back(transport.transport_connected.connect([this] { ++connected; }));
        conns.push_back(transport.transport_disconnected.connect(
            [this](DisconnectReason r) { disconnects.push_back(r); }));
        conns.push_back(transport.peer_media_ready.connect([this](const std::string& p) {
            ready.push_back(p);
            // As the shell does: the avatar head's positional player, attached once the peer is ready.
            auto player = mixer.create_positional_player();
            player->set_position(Vec3(0, 0, -1));
            EXPECT_EQ(transport.attach_peer_audio(p, player.get()), Error::OK);
            voices[p] = std::move(player);
        }));
        conns.push_back(transport.peer_media_lost.connect([this](const std::string& p) {
            lost.push_back(p);
            transport.detach_peer_audio(p);
            voices.erase(p);
        }));
        conns.push_back(transport.pose_received.connect(
            [this](const std::string& p, const std::string& d) { poses.emplace_back(p, d); }));
        conns.push_back(
            transport.data_received.connect([this](const std::string& p, int c, const std::string& d) {
                data.push_back(p + " " + std::to_string(c) + " " + d);
            }));
        transport.debug_set_reconnect_policy(1, 0.1);  // a lost relay is reported at once
    }

    Error join(const Relay& relay) {
        std::string token =
            DevLiveKitToken::mint(API_KEY, API_SECRET, id, DevLiveKitToken::room_grants("den"));
        return transport.join(Json{
            {"type", "livekit"}, {"url", relay.url()}, {"token", token}, {"self_id", id}, {"publish", true}});
    }

    // One frame: the audio device pulls a block, then the frame loop updates the transport.
    void frame() {
        mixer.mix(out.data(), BLOCK);
        clock_ms += 40;
        transport.update(0.01);
    }
};

class LiveKitRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = relay.start();
        if (!why.empty()) GTEST_SKIP() << "media relay not available: " << why;
    }

    // Runs frames on every client until `done` holds (true) or the time is up (false).
    bool run_until(const std::function<bool()>& done, double seconds = 10.0,
                   const std::function<void()>& each = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (each) each();
            for (Client* c : clients) c->frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Relay relay;
    LogCapture log;
    Client alice{"alice"}, bob{"bob"}, carol{"carol", false};  // carol's application captures no audio
    std::vector<Client*> clients{&alice, &bob, &carol};
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(LiveKitRelayTest, PeersPosesDataVoiceLeaveAndLoss) {
    alice.transport.set_verbose(true);  // only alice writes the audio wiring lines
    for (Client* c : clients) ASSERT_EQ(c->join(relay), Error::OK) << c->id;
    ASSERT_TRUE(run_until([&] {
        for (Client* c : clients)
            if (c->connected != 1 || c->ready.size() != 2) return false;
        return true;
    })) << "peers never became ready";
    for (Client* c : clients) {
        EXPECT_EQ(c->transport.get_state(), TransportState::CONNECTED);
        EXPECT_TRUE(c->transport.is_publishing());
        EXPECT_EQ(c->transport.get_connected_peers().size(), 2u);
        EXPECT_FALSE(contains(c->ready, c->id));
    }
    EXPECT_TRUE(contains(bob.ready, "alice") && contains(bob.ready, "carol"));
    // Without audio input carol publishes no microphone, and the rest of her session works.
    EXPECT_TRUE(log.contains("microphone capture needs audio input"));
    EXPECT_EQ(carol.mixer.find_bus(LiveKitTransport::MIC_BUS_NAME), -1);
    EXPECT_GE(alice.mixer.find_bus(LiveKitTransport::MIC_BUS_NAME), 0);
    EXPECT_TRUE(alice.mixer.is_bus_mute(LiveKitTransport::MIC_BUS_NAME));

    // Poses go to everyone, with the channel byte removed.
    PoseRecord pose;
    pose.timestamp_ms = 4242;
    pose.head = Transform::from_translation(Vec3(0.5f, 1.7f, -0.2f));
    pose.hand_l = Transform::from_translation(Vec3(-0.3f, 1.2f, -0.3f));
    pose.hand_r = Transform::from_translation(Vec3(0.3f, 1.2f, -0.3f));
    const std::string packet = PoseCodec::encode(pose);
    ASSERT_TRUE(run_until([&] { return !bob.poses.empty() && !carol.poses.empty(); }, 10.0,
                          [&] { alice.transport.send_pose(packet); }));
    EXPECT_EQ(bob.poses.front().first, "alice");
    EXPECT_EQ(bob.poses.front().second, packet);
    EXPECT_EQ(PoseCodec::decode(carol.poses.front().second)->timestamp_ms, 4242);
    EXPECT_TRUE(alice.poses.empty());

    // BULK to one identity reaches only that one; the broadcast after it reaches both, in order.
    alice.transport.send_data(Channel::BULK, "CHATv1:for bob", "bob");
    alice.transport.send_data(Channel::BULK, "CHATv1:for all");
    ASSERT_TRUE(run_until([&] { return bob.data.size() >= 2 && !carol.data.empty(); }));
    EXPECT_EQ(bob.data[0], "alice 3 CHATv1:for bob");
    EXPECT_EQ(bob.data[1], "alice 3 CHATv1:for all");
    EXPECT_EQ(carol.data, std::vector<std::string>{"alice 3 CHATv1:for all"});

    // A tone on alice's microphone plays from bob's player for alice, through the bus of alice.
    std::vector<float> tone(BLOCK);
    double phase = 0.0;
    auto push_tone = [&] {
        for (float& s : tone) {
            s = static_cast<float>(0.5 * std::sin(phase));
            phase += 2.0 * PI * 440.0 / 48000.0;
        }
        alice.mixer.microphone_input()->push(tone.data(), BLOCK);
    };
    ASSERT_TRUE(run_until(
        [&] {
            bob.peak_heard = std::max(bob.peak_heard, bob.transport.get_peer_audio_level("alice"));
            return bob.peak_heard > 0.1f;
        },
        10.0, push_tone))
        << "no voice arrived";
    EXPECT_GT(alice.transport.get_local_audio_level(), 0.1f);
    EXPECT_EQ(bob.mixer.find_bus("LKVoice_alice") >= 0, true);
    EXPECT_EQ(bob.voices["alice"]->bus(), "LKVoice_alice");
    EXPECT_TRUE(log.contains("[lk] wired audio for bob: rate=48000"));
    EXPECT_TRUE(log.contains("[lk] track_subscribed kind=0"));
    EXPECT_FALSE(log.contains("[lk] wired audio for alice"));

    // Statistics carry the peer's incoming rate and jitter-buffer state.
    ASSERT_TRUE(run_until(
        [&] {
            if (bob.stats.empty()) return false;
            const Json& peers = bob.stats.back()["peers"];
            return peers.contains("alice") && json_int(peers["alice"], "in_hz") > 0;
        },
        10.0, push_tone));
    const Json& seen = bob.stats.back()["peers"]["alice"];
    EXPECT_TRUE(seen.contains("buffer_fill") && seen.contains("underruns") && seen.contains("dropped"));
    EXPECT_NEAR(json_number(seen, "pitch"), 1.0, 0.0100001);
    ASSERT_TRUE(run_until([&] { return !alice.stats.empty() && json_int(alice.stats.back(), "mic_hz") > 0; },
                          10.0, push_tone))
        << "alice's statistics never showed her microphone rate";

    // Muting keeps the track but stops the voice: bob's level for alice falls to silence.
    alice.transport.set_mic_enabled(false);
    EXPECT_FALSE(alice.transport.is_mic_enabled());
    ASSERT_TRUE(
        run_until([&] { return bob.transport.get_peer_audio_level("alice") < 0.001f; }, 10.0, push_tone));

    bob.transport.set_peer_volume("alice", 0.0f);
    EXPECT_FLOAT_EQ(bob.voices["alice"]->volume_db(), -80.0f);

    // Carol leaves: she gets one LOCAL_LEAVE, the others see her media go.
    carol.transport.leave();
    EXPECT_EQ(carol.disconnects, std::vector<DisconnectReason>{DisconnectReason::LOCAL_LEAVE});
    EXPECT_TRUE(carol.lost.empty());  // a leave drops its peers without peer_media_lost
    EXPECT_EQ(carol.transport.get_state(), TransportState::DISCONNECTED);
    EXPECT_TRUE(carol.transport.get_connected_peers().empty());
    clients = {&alice, &bob};
    ASSERT_TRUE(run_until([&] { return contains(alice.lost, "carol") && contains(bob.lost, "carol"); }));
    EXPECT_EQ(alice.transport.get_connected_peers(), std::vector<std::string>{"bob"});
    EXPECT_EQ(alice.mixer.find_bus("LKVoice_carol"), -1);

    // The relay dies: each remaining transport reports the loss exactly once.
    relay.kill_now();
    ASSERT_TRUE(run_until([&] { return !alice.disconnects.empty() && !bob.disconnects.empty(); }, 20.0));
    run_until([] { return false; }, 0.3);
    for (Client* c : {&alice, &bob}) {
        EXPECT_EQ(c->disconnects, std::vector<DisconnectReason>{DisconnectReason::NETWORK_LOST}) << c->id;
        EXPECT_EQ(c->transport.get_state(), TransportState::DISCONNECTED);
        EXPECT_FALSE(c->transport.is_publishing());
        c->transport.send_pose(packet);  // dropped silently
    }
    EXPECT_EQ(alice.mixer.find_bus(LiveKitTransport::MIC_BUS_NAME), -1);
}

TEST_F(LiveKitRelayTest, ReconnectionKeepsPeersAndRewiresVoice) {
    clients = {&alice, &bob};
    for (Client* c : clients) {
        c->transport.debug_set_reconnect_policy(100, 0.05);
        ASSERT_EQ(c->join(relay), Error::OK);
    }
    ASSERT_TRUE(run_until([&] { return alice.ready.size() == 1 && bob.ready.size() == 1; }));
    std::vector<float> tone(BLOCK, 0.0f);
    double phase = 0.0;
    auto push_tone = [&] {
        for (float& s : tone) {
            s = static_cast<float>(0.5 * std::sin(phase));
            phase += 2.0 * PI * 330.0 / 48000.0;
        }
        alice.mixer.microphone_input()->push(tone.data(), BLOCK);
    };
    auto hears_alice = [&] { return bob.transport.get_peer_audio_level("alice") > 0.1f; };
    ASSERT_TRUE(run_until(hears_alice, 10.0, push_tone));

    // The relay restarts on the same port: the plug-in reconnects inside CONNECTED.
    const int64_t port = relay.port();
    relay.kill_now();
    ASSERT_TRUE(run_until([&] { return log.contains("LiveKit: reconnecting..."); }, 10.0));
    ASSERT_EQ(relay.start(port), "");
    ASSERT_TRUE(run_until([&] { return bob.transport.get_peer_audio_level("alice") < 0.001f; }, 10.0));
    ASSERT_TRUE(run_until(hears_alice, 15.0, push_tone)) << "voice did not come back after the reconnection";

    for (Client* c : clients) {
        EXPECT_TRUE(c->disconnects.empty()) << c->id;
        EXPECT_EQ(c->connected, 1) << c->id;
        // A restarted relay has forgotten the room, so a peer may be seen leaving and coming
        // back; every loss is followed by a new announcement.
        EXPECT_EQ(c->ready.size(), 1 + c->lost.size()) << c->id;
        EXPECT_EQ(c->transport.get_state(), TransportState::CONNECTED);
        EXPECT_EQ(c->transport.get_connected_peers().size(), 1u);
    }
    const std::string packet = PoseCodec::encode(PoseRecord{});
    ASSERT_TRUE(
        run_until([&] { return !alice.poses.empty(); }, 10.0, [&] { bob.transport.send_pose(packet); }));
    EXPECT_EQ(alice.poses.back().first, "bob");
}

}  // namespace
}  // namespace vq
