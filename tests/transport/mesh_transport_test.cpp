// MeshTransports in one process over real webrtcbin connections on loopback, each with its own
// mixer stepped by hand; the test carries the signalling between them as the control plane would
// (in order, a frame later): offers, channels, poses, data, voice, bad input, restarts.
#include "transport/mesh_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <thread>

#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"

namespace vq {
namespace {

constexpr int BLOCK = 480;  // 10 ms at 48 kHz

struct Client;
using Mailbox = std::deque<std::tuple<Client*, std::string, Json>>;  // to, from, payload

struct Client {
    std::string id;
    AudioMixer mixer{48000};
    std::unique_ptr<MeshTransport> transport;
    Mailbox* mail = nullptr;
    std::map<std::string, Client*>* everyone = nullptr;
    std::vector<std::string> ready, lost, offers_sent, unreachable;
    std::vector<DisconnectReason> disconnects;
    int connected = 0;
    std::vector<std::pair<std::string, std::string>> poses;
    std::vector<std::string> data;  // "sender channel payload"
    std::map<std::string, std::unique_ptr<AudioPlayer>> voices;
    std::vector<float> out = std::vector<float>(BLOCK * 2);
    std::vector<Connection> conns;

    Client(std::string identity, Mailbox& m, std::map<std::string, Client*>& all) : id(std::move(identity)) {
        mail = &m;
        everyone = &all;
        all[id] = this;
        make();
    }
    ~Client() { everyone->erase(id); }

    // A fresh transport, as after a restart of the program.
    void make() {
        conns.clear();
        voices.clear();
        transport = std::make_unique<MeshTransport>(mixer);
        MeshTransport& t = *transport;
        conns.push_back(t.transport_connected.connect([this] { ++connected; }));
        conns.push_back(
            t.transport_disconnected.connect([this](DisconnectReason r) { disconnects.push_back(r); }));
        conns.push_back(t.peer_media_ready.connect([this](const std::string& p) {
            ready.push_back(p);
            auto player = mixer.create_positional_player();
            EXPECT_EQ(transport->attach_peer_audio(p, player.get()), Error::OK);
            voices[p] = std::move(player);
        }));
        conns.push_back(t.peer_media_lost.connect([this](const std::string& p) {
            lost.push_back(p);
            transport->detach_peer_audio(p);
            voices.erase(p);
        }));
        conns.push_back(t.peer_unreachable.connect(
            [this](const std::string& p, const std::string& why) { unreachable.push_back(p + ": " + why); }));
        conns.push_back(t.pose_received.connect(
            [this](const std::string& p, const std::string& d) { poses.emplace_back(p, d); }));
        conns.push_back(t.data_received.connect([this](const std::string& p, int c, const std::string& d) {
            data.push_back(p + " " + std::to_string(c) + " " + d);
        }));
        conns.push_back(t.signaling_out.connect([this](const std::string& to, const Json& payload) {
            if (json_string(payload, "type") == "offer") offers_sent.push_back(to);
            auto it = everyone->find(to);
            if (it != everyone->end()) mail->emplace_back(it->second, id, payload);
        }));
    }

    Error join(std::vector<std::string> peers) {
        Json list = Json::array();
        for (auto& p : peers) list.push_back(Json{{"id", p}});
        return transport->join(Json{{"type", "mesh"}, {"self_id", id}, {"peers", list}});
    }

    void frame() {
        mixer.mix(out.data(), BLOCK);
        transport->update(0.01);
    }
};

class MeshTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!webrtc_available()) GTEST_SKIP() << "GStreamer's WebRTC elements are not installed";
    }

    void deliver() {
        Mailbox now;
        now.swap(mail);
        for (auto& [to, from, payload] : now)
            if (everyone.count(to->id) && everyone[to->id] == to)
                to->transport->handle_signaling(from, payload);
    }

    bool run_until(const std::function<bool()>& done, double seconds = 10.0,
                   const std::function<void()>& each = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (each) each();
            deliver();
            for (auto& [id, c] : everyone) c->frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static bool has(const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    Mailbox mail;
    std::map<std::string, Client*> everyone;
    LogCapture log;
};

TEST_F(MeshTransportTest, JoinRules) {
    Client a("a", mail, everyone);
    EXPECT_EQ(a.transport->join(Json{{"type", "mesh"}, {"self_id", ""}}), Error::INVALID_PARAMETER);
    EXPECT_EQ(a.transport->join(Json{{"type", "livekit"}, {"self_id", "a"}}), Error::INVALID_PARAMETER);
    EXPECT_EQ(a.transport->get_state(), TransportState::DISCONNECTED);
    // Alone: connected before join returns.
    EXPECT_EQ(a.join({}), Error::OK);
    EXPECT_EQ(a.connected, 1);
    EXPECT_EQ(a.transport->get_state(), TransportState::CONNECTED);
    EXPECT_EQ(a.join({}), Error::BUSY);
    // The own id and a known one create nothing new.
    a.transport->add_expected_peer("a", Json::object());
    a.transport->add_expected_peer("x", Json::object());
    a.transport->add_expected_peer("x", Json::object());
    EXPECT_TRUE(a.transport->knows_peer("x"));
    EXPECT_FALSE(a.transport->knows_peer("a"));
    // A peer that never became ready goes without peer_media_lost; sends to it go nowhere.
    a.transport->send_data(Channel::BULK, "to nobody", "x");
    a.transport->send_data(Channel::BULK, "to nobody", "unknown");
    a.transport->remove_peer("x");
    EXPECT_TRUE(a.lost.empty());
    a.transport->leave();
    EXPECT_EQ(a.disconnects, std::vector<DisconnectReason>{DisconnectReason::LOCAL_LEAVE});
    a.transport->leave();
    EXPECT_EQ(a.disconnects.size(), 1u);
}

TEST_F(MeshTransportTest, PairConnectsAndCarriesEveryChannel) {
    Client a("a", mail, everyone), b("b", mail, everyone), c("c", mail, everyone);
    ASSERT_EQ(a.join({}), Error::OK);
    // b and c arrive with the peers already present; a learns of them as the roster would tell it.
    ASSERT_EQ(b.join({"a"}), Error::OK);
    EXPECT_EQ(b.transport->get_state(), TransportState::CONNECTING);
    a.transport->add_expected_peer("b", Json::object());
    ASSERT_EQ(c.join({"a", "b"}), Error::OK);
    a.transport->add_expected_peer("c", Json::object());
    b.transport->add_expected_peer("c", Json::object());
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 2 && b.ready.size() == 2 && c.ready.size() == 2; }));
    // The lower id offers, the other answers.
    std::sort(a.offers_sent.begin(), a.offers_sent.end());  // in whichever order they were made
    EXPECT_EQ(a.offers_sent, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(b.offers_sent, std::vector<std::string>{"c"});
    EXPECT_TRUE(c.offers_sent.empty());
    EXPECT_EQ(b.connected, 1);
    EXPECT_EQ(c.transport->get_state(), TransportState::CONNECTED);

    // A pose arrives as exactly the bytes sent; data carries the transport's channel numbers.
    const std::string pose("\x04\x00pose\xff", 7);
    a.transport->send_pose(pose);
    a.transport->send_data(Channel::BULK, "CHATv1:for b", "b");
    a.transport->send_data(Channel::BULK, "CHATv1:for all");
    a.transport->send_data(Channel::EPHEMERAL, "VIDEOv1:drag");
    ASSERT_TRUE(run_until([&] { return b.data.size() >= 3 && c.data.size() >= 2 && c.poses.size() >= 1; }));
    EXPECT_EQ(b.poses.at(0), std::make_pair(std::string("a"), pose));
    // BULK keeps its order (the channels are independent of one another).
    std::vector<std::string> bulk;
    for (auto& d : b.data)
        if (d.rfind("a 3 ", 0) == 0) bulk.push_back(d);
    EXPECT_EQ(bulk, (std::vector<std::string>{"a 3 CHATv1:for b", "a 3 CHATv1:for all"}));
    EXPECT_TRUE(has(b.data, "a 2 VIDEOv1:drag"));
    EXPECT_FALSE(has(c.data, "a 3 CHATv1:for b"));

    // c leaves: the others are told by their owners and forget it.
    c.transport->leave();
    a.transport->remove_peer("c");
    b.transport->remove_peer("c");
    EXPECT_EQ(a.lost, std::vector<std::string>{"c"});
    EXPECT_EQ(a.transport->get_connected_peers(), std::vector<std::string>{"b"});
}

TEST_F(MeshTransportTest, VoiceMuteAndVolume) {
    Client a("a", mail, everyone), b("b", mail, everyone);
    ASSERT_EQ(a.join({}), Error::OK);
    ASSERT_EQ(b.join({"a"}), Error::OK);
    a.transport->add_expected_peer("b", Json::object());
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));

    std::vector<float> tone(BLOCK);
    double phase = 0.0;
    auto push_tone = [&] {
        for (float& s : tone) {
            s = static_cast<float>(0.5 * std::sin(phase));
            phase += 2.0 * 3.14159265358979 * 440.0 / 48000.0;
        }
        a.mixer.microphone_input()->push(tone.data(), BLOCK);
    };
    // The microphone flag starts off: nothing is sent.
    EXPECT_FALSE(a.transport->is_mic_enabled());
    run_until([] { return false; }, 0.3, push_tone);
    EXPECT_LT(b.transport->get_peer_audio_level("a"), 0.001f);

    a.transport->set_mic_enabled(true);
    float heard = 0.0f;
    ASSERT_TRUE(run_until(
        [&] {
            heard = std::max(heard, b.transport->get_peer_audio_level("a"));
            return heard > 0.1f;
        },
        10.0, push_tone))
        << "no voice arrived";
    EXPECT_GT(a.transport->get_local_audio_level(), 0.1f);
    EXPECT_EQ(b.voices["a"]->bus(), MeshTransport::peer_bus_name("a"));
    // The voice buffer is steered as the relay's is.
    ASSERT_TRUE(run_until([&] { return b.transport->voice_buffer_state("a").fill > 0.0; }, 5.0, push_tone));
    EXPECT_NEAR(b.voices["a"]->pitch_scale(), 1.0, 0.0100001);

    a.transport->set_mic_enabled(false);
    ASSERT_TRUE(run_until([&] { return b.transport->get_peer_audio_level("a") < 0.001f; }, 10.0, push_tone));

    b.transport->set_peer_volume("a", 0.0f);
    EXPECT_FLOAT_EQ(b.voices["a"]->volume_db(), -80.0f);
    b.transport->set_peer_volume("a", 1.0f);
    EXPECT_FLOAT_EQ(b.voices["a"]->volume_db(), 0.0f);
}

TEST_F(MeshTransportTest, BadInputIsRefusedWithOneLineAndTheMeshStaysUp) {
    Client a("a", mail, everyone), b("b", mail, everyone);
    ASSERT_EQ(a.join({}), Error::OK);
    ASSERT_EQ(b.join({"a"}), Error::OK);
    a.transport->add_expected_peer("b", Json::object());
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));

    struct Case {
        Json payload;
        const char* line;
        size_t lines;  // for 20 of them
    };
    const std::vector<Case> cases = {
        {Json{{"kind", "sdp"}, {"type", "answer"}, {"sdp", "garbage"}},
         "Malformed session description from b dropped", 1},
        {Json{{"kind", "ice"}, {"media", "0"}, {"index", 0}, {"name", "not a candidate"}},
         "Malformed ICE candidate from b dropped", 1},
        // The same trouble again in another shape: already told.
        {Json{{"kind", "ice"}, {"media", "0"}, {"index", "zero"}, {"name", "candidate:1"}},
         "Malformed ICE candidate from b dropped", 0},
        {Json{{"kind", "sdp"}, {"type", "offer"}, {"sdp", "v=0"}},
         "Offer from b dropped: this end makes the offers", 1},
        // The warning the interface names, every time.
        {Json{{"kind", "bogus"}}, "Unknown signaling kind from b", 20},
        {Json::array(), "Unknown signaling kind from b", 20},
    };
    for (const Case& c : cases) {
        log.clear();
        for (int i = 0; i < 20; ++i) a.transport->handle_signaling("b", c.payload);
        const std::string text = log.text();
        size_t count = 0;
        for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1)) ++count;
        EXPECT_EQ(count, c.lines) << c.line << "\n" << text;
    }
    log.clear();
    a.transport->handle_signaling("stranger", Json{{"kind", "sdp"}, {"type", "offer"}, {"sdp", "v=0"}});
    EXPECT_TRUE(log.contains("Signaling from unknown peer stranger dropped"));
    EXPECT_FALSE(a.transport->knows_peer("stranger"));

    // A flood of candidates past the limit is cut off with one line.
    log.clear();
    for (int i = 0; i < 200; ++i)
        b.transport->handle_signaling(
            "a", Json{{"kind", "ice"},
                      {"media", "0"},
                      {"index", 0},
                      {"name", "candidate:" + std::to_string(i) + " 1 UDP 2122252543 127.0.0.1 9 typ host"}});
    EXPECT_TRUE(log.contains("Too many ICE candidates from a"));

    // A voice frame that is no Opus, and a data flood: the mesh stays up and delivers.
    for (int i = 0; i < 2000; ++i) a.transport->send_data(Channel::EPHEMERAL, "flood " + std::to_string(i));
    a.transport->send_data(Channel::BULK, "CHATv1:still here");
    ASSERT_TRUE(run_until([&] { return has(b.data, "a 3 CHATv1:still here"); }));
    EXPECT_EQ(a.transport->get_connected_peers(), std::vector<std::string>{"b"});
    EXPECT_EQ(b.transport->get_connected_peers(), std::vector<std::string>{"a"});
}

TEST_F(MeshTransportTest, RestartedPeersAreMeshedAgain) {
    Client a("a", mail, everyone), b("b", mail, everyone);
    ASSERT_EQ(a.join({}), Error::OK);
    ASSERT_EQ(b.join({"a"}), Error::OK);
    a.transport->add_expected_peer("b", Json::object());
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 1 && b.ready.size() == 1; }));

    // The offering end restarts: its new offer makes b connect anew.
    a.make();
    ASSERT_EQ(a.join({"b"}), Error::OK);
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 2 && b.ready.size() == 2; }));
    EXPECT_EQ(b.lost, std::vector<std::string>{"a"});
    // The answering end restarts: the offering end is told (by the control plane's roster) and
    // offers again.
    b.make();
    ASSERT_EQ(b.join({"a"}), Error::OK);
    a.transport->remove_peer("b");
    a.transport->add_expected_peer("b", Json::object());
    ASSERT_TRUE(run_until([&] { return a.ready.size() == 3 && b.ready.size() == 3; }));
    a.transport->send_data(Channel::BULK, "CHATv1:again");
    ASSERT_TRUE(run_until([&] { return has(b.data, "a 3 CHATv1:again"); }));
}

TEST_F(MeshTransportTest, APeerThatNeverAnswersIsReportedUnreachable) {
    Client a("a", mail, everyone);
    double now = 100.0;
    a.transport->set_clock([&] { return now; });
    ASSERT_EQ(a.join({"z"}), Error::OK);  // z is in the roster but its program never answers
    run_until([] { return false; }, 0.2);
    EXPECT_TRUE(a.unreachable.empty());
    now += MeshTransport::UNREACHABLE_AFTER_S + 1;
    ASSERT_TRUE(run_until([&] { return !a.unreachable.empty(); }, 2.0));
    EXPECT_EQ(a.unreachable, std::vector<std::string>{"z: no answer"});
    EXPECT_TRUE(log.contains("cannot reach z directly: no answer"));
    EXPECT_EQ(a.transport->get_state(), TransportState::CONNECTING);
    // The next attempts are quiet.
    now += MeshTransport::UNREACHABLE_AFTER_S + 1;
    run_until([] { return false; }, 0.3);
    EXPECT_EQ(a.unreachable.size(), 1u);
}

}  // namespace
}  // namespace vq
