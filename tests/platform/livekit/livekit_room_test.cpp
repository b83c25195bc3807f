// LiveKitRoom and its tracks and streams against the real relay on a loopback port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/core/jwt.h"
#include "platform/livekit/livekit.h"
#include "server/media/media_relay.h"
#include "tests/support/server_process.h"

using namespace vq;

namespace {

// Relay and tokens share this pair: the relay is started with it, and a token must name KEY as its
// issuer and carry a signature made with SECRET to be let in.
const char* KEY = "devkey";
const char* SECRET = "livekit-test-secret";

// Signs a join token valid from ten seconds ago, so that a small clock difference does not make it
// too new, until ttl seconds from now. Passing another secret yields a well-formed token whose
// signature the relay refuses.
std::string token_for(const std::string& identity, const std::string& room = "lobby", int64_t ttl = 3600,
                      const std::string& secret = SECRET) {
    int64_t now = unix_now();
    Json video = {{"room", room},
                  {"roomJoin", true},
                  {"canPublish", true},
                  {"canSubscribe", true},
                  {"canPublishData", true}};
    return jwt_sign_hs256(
        {{"iss", KEY}, {"sub", identity}, {"nbf", now - 10}, {"exp", now + ttl}, {"video", video}}, secret);
}

// Records every event of one room.
struct Client {
    std::shared_ptr<LiveKitRoom> room = LiveKitRoom::create();
    int connected = 0, disconnected = 0, reconnecting = 0, reconnected = 0;
    std::vector<std::string> failures, joined, left, subscribed, unsubscribed;
    struct Packet {
        std::string bytes, from, topic;
        int kind;
    };
    std::vector<Packet> data;
    LiveKitRoom::TrackPtr last_track;
    // The handlers capture this, so a Client must stay at one address while connected. Being
    // declared last, conns is destroyed first, before the lists that the handlers write to.
    std::vector<Connection> conns;

    Client() {
        room->set_auto_poll(true);
        conns.push_back(room->connected.connect([this] { ++connected; }));
        conns.push_back(room->disconnected.connect([this] { ++disconnected; }));
        conns.push_back(room->reconnecting.connect([this] { ++reconnecting; }));
        conns.push_back(room->reconnected.connect([this] { ++reconnected; }));
        conns.push_back(
            room->connection_failed.connect([this](const std::string& e) { failures.push_back(e); }));
        conns.push_back(room->participant_connected.connect(
            [this](const LiveKitRoom::RemotePtr& p) { joined.push_back(p->get_identity()); }));
        conns.push_back(room->participant_disconnected.connect(
            [this](const LiveKitRoom::RemotePtr& p) { left.push_back(p->get_identity()); }));
        conns.push_back(room->track_subscribed.connect([this](const LiveKitRoom::TrackPtr& t,
                                                              const LiveKitRoom::PublicationPtr&,
                                                              const LiveKitRoom::RemotePtr& p) {
            subscribed.push_back(p->get_identity());
            last_track = t;
        }));
        conns.push_back(room->track_unsubscribed.connect(
            [this](const LiveKitRoom::TrackPtr&, const LiveKitRoom::PublicationPtr&,
                   const LiveKitRoom::RemotePtr& p) { unsubscribed.push_back(p->get_identity()); }));
        conns.push_back(
            room->data_received.connect([this](const std::string& bytes, const LiveKitRoom::RemotePtr& p,
                                               int kind, const std::string& topic) {
                data.push_back({bytes, p ? p->get_identity() : "", topic, kind});
            }));
    }
};

// Drives the rooms from the test's own thread: feed, poll, then ask done, so events raised by a
// poll count at once. The deadline is looked at after done, which means that done is asked at
// least once. A done that returns false turns the call into a fixed wait, used to give unwanted
// events time to show up; the result is then ignored. The clients' rooms must not be null.
bool pump(std::vector<Client*> clients, std::function<bool()> done, double seconds = 5.0,
          std::function<void()> each = {}) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    for (;;) {
        if (each) each();
        for (auto* c : clients) c->room->poll();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

struct Sink : AudioPushTarget {
    std::vector<float> left;
    // 1 << 20 is 1048576 frames, nearly 22 seconds at 48 kHz, so the tests do not run out of room
    // although nothing is taken out.
    int capacity = 1 << 20;
    int frames_available() const override { return capacity - static_cast<int>(left.size()); }
    void push_frames(const float* stereo, int frames) override {
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(stereo[2 * i], stereo[2 * i + 1]);
            left.push_back(stereo[2 * i]);
        }
    }
};

class LiveKitFixture : public ::testing::Test {
protected:
    void SetUp() override { start_relay(0); }
    void start_relay(uint16_t port) { ASSERT_EQ(try_start_relay(port), Error::OK); }
    // Returns the error instead of asserting so that a caller can try another port; ASSERT macros
    // need a function returning void. Port 0 lets the system choose, which is why the url is built
    // from relay->port(). Assigning to relay destroys the previous one, and url keeps its old
    // value if the start fails.
    Error try_start_relay(uint16_t port) {
        relay = std::make_unique<server::MediaRelay>();
        server::MediaRelayOptions o;
        o.port = port;
        o.api_key = KEY;
        o.api_secret = SECRET;
        Error e = relay->start(o);
        if (e == Error::OK) url = "ws://127.0.0.1:" + std::to_string(relay->port());
        return e;
    }
    // A relay on a port below the kernel's ephemeral range, so that no other test's connection can
    // take the port while the relay is away and the test brings it back on the same one.
    void start_relay_on_a_fixed_port() {
        // The process id spreads parallel test runs over 20000 to 27999: id 12345 gives 12345 %
        // 8000 = 4345 and thus base 24345. With 200 tries the highest port is 28198.
        uint16_t base = static_cast<uint16_t>(20000 + ::getpid() % 8000);
        for (uint16_t port = base; port < base + 200; ++port)
            if (try_start_relay(port) == Error::OK) return;
        FAIL() << "no free port from " << base;
    }
    // Waits for either outcome, so a refusal shows its reason at once instead of running into the
    // timeout. The state is checked before the first poll, while the attempt is still open. An
    // ASSERT that fails in here ends this helper but not the calling test.
    void connect(Client& c, const std::string& identity, LiveKitRoom::ConnectOptions o = {}) {
        ASSERT_TRUE(c.room->connect_to_room(url, token_for(identity), o));
        EXPECT_EQ(c.room->get_connection_state(), LiveKitRoom::STATE_CONNECTING);
        ASSERT_TRUE(pump({&c}, [&] { return c.connected || !c.failures.empty(); })) << identity;
        ASSERT_EQ(c.connected, 1) << (c.failures.empty() ? "" : c.failures[0]);
    }

    std::unique_ptr<server::MediaRelay> relay;
    std::string url;
};

}  // namespace

TEST_F(LiveKitFixture, TwoRoomsSeeEachOtherAndExchangeData) {
    EXPECT_TRUE(livekit_plugin_available());
    Client a, b, c;
    connect(a, "alice");
    EXPECT_EQ(a.room->get_connection_state(), LiveKitRoom::STATE_CONNECTED);
    ASSERT_TRUE(a.room->get_local_participant());
    EXPECT_EQ(a.room->get_local_participant()->get_identity(), "alice");
    EXPECT_EQ(a.room->get_name(), "lobby");
    connect(b, "bob");
    // Participants present at connect are read from the room, not announced.
    EXPECT_TRUE(b.joined.empty());
    ASSERT_EQ(b.room->get_remote_participants().count("alice"), 1u);
    // alice was there first, so she learns of bob through the event, while bob finds her in the
    // participant list.
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.joined.size() == 1; }));
    EXPECT_EQ(a.joined[0], "bob");
    connect(c, "carol");

    auto lp = a.room->get_local_participant();
    EXPECT_EQ(lp->publish_data("\x00pose", false), Error::OK);
    // Naming bob as the destination keeps this one from carol, so bob ends with two packets and
    // carol with one.
    EXPECT_EQ(lp->publish_data(std::string("\x03hi bob", 7), true, {"bob"}, "chat"), Error::OK);
    ASSERT_TRUE(pump({&a, &b, &c}, [&] { return b.data.size() == 2 && c.data.size() == 1; }));
    // Gives a stray copy for carol 50 ms to arrive before her count is checked again.
    pump(
        {&a, &b, &c}, [] { return false; }, 0.05);
    EXPECT_EQ(c.data.size(), 1u);
    // Lossy packets may take the UDP path, so they keep no order with reliable ones.
    if (b.data[0].kind == LiveKitRoom::DATA_RELIABLE) std::swap(b.data[0], b.data[1]);
    EXPECT_EQ(b.data[0].from, "alice");
    EXPECT_EQ(b.data[0].kind, LiveKitRoom::DATA_LOSSY);
    EXPECT_EQ(b.data[1].bytes, std::string("\x03hi bob", 7));
    EXPECT_EQ(b.data[1].kind, LiveKitRoom::DATA_RELIABLE);
    EXPECT_EQ(b.data[1].topic, "chat");
    EXPECT_EQ(lp->publish_data(std::string(70000, 'x'), true), Error::INVALID_PARAMETER);

    b.room->disconnect_from_room();
    EXPECT_EQ(b.disconnected, 1);  // raised synchronously
    EXPECT_EQ(b.room->get_connection_state(), LiveKitRoom::STATE_DISCONNECTED);
    EXPECT_EQ(b.room->get_local_participant()->publish_data("late", true), Error::UNAVAILABLE);
    ASSERT_TRUE(pump({&a, &c}, [&] { return a.left.size() == 1 && c.left.size() == 1; }));
    EXPECT_EQ(a.left[0], "bob");
    EXPECT_EQ(a.room->get_remote_participants().count("bob"), 0u);
    pump(
        {&b}, [] { return false; }, 0.05);
    EXPECT_EQ(b.disconnected, 1);
}

TEST_F(LiveKitFixture, RefusedTokenRaisesConnectionFailedWithTheReason) {
    Client c;
    // The call succeeds because the signature is judged by the relay; the refusal arrives later as
    // connection_failed.
    ASSERT_TRUE(c.room->connect_to_room(url, token_for("eve", "lobby", 3600, "wrong-secret")));
    ASSERT_TRUE(pump({&c}, [&] { return !c.failures.empty(); }));
    EXPECT_NE(c.failures[0].find("invalid token"), std::string::npos) << c.failures[0];
    // An attempt that did not get as far as connected ends in connection_failed alone, with no
    // disconnected to go with it.
    EXPECT_EQ(c.connected + c.disconnected, 0);
    EXPECT_EQ(c.room->get_connection_state(), LiveKitRoom::STATE_DISCONNECTED);

    Client wrong_room;
    // The token grants lobby while the address asks for vip, and the reason must name the room
    // asked for.
    ASSERT_TRUE(wrong_room.room->connect_to_room(url + "/?room=vip", token_for("eve")));
    ASSERT_TRUE(pump({&wrong_room}, [&] { return !wrong_room.failures.empty(); }));
    EXPECT_NE(wrong_room.failures[0].find("vip"), std::string::npos);

    Client nowhere;
    // A wrong scheme or an empty token is refused by the call itself, and the room remains usable
    // for the attempt below, which starts and then fails on its own.
    EXPECT_FALSE(nowhere.room->connect_to_room("http://127.0.0.1:1", token_for("eve")));
    EXPECT_FALSE(nowhere.room->connect_to_room(url, ""));
    LiveKitRoom::ConnectOptions quick;
    quick.connect_timeout = 1.0;
    ASSERT_TRUE(nowhere.room->connect_to_room("ws://127.0.0.1:1", token_for("eve"), quick));
    ASSERT_TRUE(pump({&nowhere}, [&] { return !nowhere.failures.empty(); }));
    EXPECT_EQ(nowhere.disconnected, 0);
}

TEST_F(LiveKitFixture, ToneThroughOpusReachesTheSubscriberStream) {
    Client a, b;
    connect(a, "alice");
    connect(b, "bob");
    // The capture rate differs from the codec's, so the source resamples.
    const int RATE = 44100;
    auto source = LiveKitAudioSource::create(RATE, 1, 1000);
    auto track = LiveKitLocalAudioTrack::create("microphone", source);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->get_kind(), LiveKitTrack::KIND_AUDIO);
    LiveKitLocalParticipant::PublishOptions po;
    po.source = LiveKitTrack::SOURCE_MICROPHONE;
    po.dtx = false;
    ASSERT_EQ(a.room->get_local_participant()->publish_track(track, po), Error::OK);
    EXPECT_EQ(a.room->get_local_participant()->publish_track(track, po), Error::ALREADY_EXISTS);
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.subscribed.size() == 1; }));
    EXPECT_EQ(b.subscribed[0], "alice");
    ASSERT_EQ(b.last_track->get_kind(), LiveKitTrack::KIND_AUDIO);
    EXPECT_EQ(b.last_track->get_source(), LiveKitTrack::SOURCE_MICROPHONE);

    auto stream = LiveKitAudioStream::from_participant(b.room->get_remote_participants()["alice"],
                                                       LiveKitTrack::SOURCE_MICROPHONE);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->get_sample_rate(), 48000);
    EXPECT_EQ(stream->get_num_channels(), 1);
    EXPECT_FALSE(LiveKitAudioStream::from_track(track));  // a local track has no received voice

    const double FREQ = 440.0, AMP = 0.5;
    Sink sink;
    int captured = 0;
    // That is 441 frames per chunk and 52920 in total, or 120 chunks. Waiting for 48000 decoded
    // frames asks for one second out of the 1.2 captured, which leaves room for what is still
    // buffered.
    const int CHUNK = RATE / 100, TOTAL = RATE * 6 / 5;  // 10 ms chunks, 1.2 s
    std::vector<float> chunk(CHUNK);
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] {
            stream->poll(sink);
            return captured >= TOTAL && sink.left.size() >= 48000;
        },
        10.0,
        [&] {
            if (captured >= TOTAL) return;
            // The phase continues from captured + i. A 10 ms chunk holds 4.4 cycles of 440 Hz, so
            // starting again at zero would put a jump at each seam and spread energy away from the
            // tone.
            for (int i = 0; i < CHUNK; ++i)
                chunk[i] = static_cast<float>(AMP * std::sin(2 * M_PI * FREQ * (captured + i) / RATE));
            source->capture_frame(chunk, RATE, 1, CHUNK);
            captured += CHUNK;
        }))
        << sink.left.size();

    // Energy at the tone's frequency over half a second, after the codec has settled.
    const size_t from = 4800, n = 24000;
    // Correlating with both sine and cosine makes the result independent of the phase, which the
    // delay on the way shifts. The window of 24000 frames at 48 kHz is 0.5 s, exactly 220 cycles
    // of the tone.
    double ps = 0, pc = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = sink.left[from + i], w = 2 * M_PI * FREQ * static_cast<double>(i) / 48000.0;
        ps += x * std::sin(w);
        pc += x * std::cos(w);
        energy += x * x;
    }
    // For a pure sine of amplitude A, ps and pc squared add up to (A x n / 2) squared, so this
    // gives A x A x n / 2, the signal's whole energy, and the ratio is 1. With A = 0.5 that is
    // 3000.
    double tone = 2 * (ps * ps + pc * pc) / static_cast<double>(n);
    EXPECT_GT(tone / energy, 0.9);
    double rms = std::sqrt(energy / static_cast<double>(n));
    EXPECT_NEAR(rms, AMP / std::sqrt(2.0), 0.1);

    // Muted: the publication stays, nothing more is sent, and the other side sees the flag.
    track->mute();
    // Packets already under way at the mute are drained first, so that the count taken next is a
    // steady baseline.
    pump(
        {&a, &b}, [] { return false; }, 0.1, [&] { stream->poll(sink); });
    size_t before = sink.left.size();
    for (int k = 0; k < 20; ++k) source->capture_frame(chunk, RATE, 1, CHUNK);
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.last_track->get_muted(); }));
    pump(
        {&a, &b}, [] { return false; }, 0.1, [&] { stream->poll(sink); });
    EXPECT_EQ(sink.left.size(), before);
    // Captured audio does not pile up while muted: of the 200 ms offered, about one 20 ms packet
    // at most is left waiting, so unmuting does not begin with a backlog of old sound.
    EXPECT_LT(source->get_queued_duration(), 0.021);
    EXPECT_TRUE(b.unsubscribed.empty());
    // A listener about to run dry gets the packets due made up, four at most, then silence.
    const int64_t concealed_before = stream->concealed_frames();
    int made_up = 0;
    for (int k = 0; k < 10; ++k) made_up += stream->conceal_next(sink);
    // A packet is 960 frames, 20 ms at 48 kHz. Ten calls yield 4 x 960 = 3840 frames in total, so
    // the calls past the limit add 0.
    EXPECT_EQ(made_up, LiveKitAudioStream::MAX_CONCEALED_PACKETS * 960);
    EXPECT_EQ(stream->concealed_frames() - concealed_before, made_up);
    track->unmute();
    ASSERT_TRUE(pump({&a, &b}, [&] { return !b.last_track->get_muted(); }));
    // The voice after the pause is heard, not dropped as late for the places made up.
    before = sink.left.size();
    ASSERT_TRUE(pump(
        {&a, &b},
        [&] {
            stream->poll(sink);
            return sink.left.size() >= before + 4800;
        },
        5.0, [&] { source->capture_frame(chunk, RATE, 1, CHUNK); }));
    EXPECT_EQ(stream->late_frames_behind(), 0);

    stream->close();
    EXPECT_EQ(stream->poll(sink), 0);
}

TEST_F(LiveKitFixture, SourceQueueIsBoundedAndTracksLeaveWithTheirParticipant) {
    auto source = LiveKitAudioSource::create(48000, 1, 100);
    std::vector<float> second(48000, 0.1f);
    // One second goes into a queue bounded at 100 ms, and 0.1 s remains queued instead of the
    // queue growing.
    source->capture_frame(second, 48000, 1, 48000);
    EXPECT_NEAR(source->get_queued_duration(), 0.1, 1e-6);
    std::vector<float> stereo(960 * 2, 0.2f);
    source->clear();
    // The duration counts frames, not samples: 960 stereo frames are 0.02 s although the vector
    // holds 1920 values, and the mono source accepts them.
    source->capture_frame(stereo, 48000, 2, 960);
    EXPECT_NEAR(source->get_queued_duration(), 0.02, 1e-6);

    Client a, b;
    connect(a, "alice");
    connect(b, "bob");
    auto track = LiveKitLocalAudioTrack::create("microphone", source);
    ASSERT_EQ(a.room->get_local_participant()->publish_track(track), Error::OK);
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.subscribed.size() == 1; }));
    a.room->disconnect_from_room();
    ASSERT_TRUE(pump({&b}, [&] { return b.left.size() == 1; }));
    EXPECT_EQ(b.unsubscribed.size(), 1u);  // the track goes before its participant
}

TEST_F(LiveKitFixture, RelayGoneGivesExactlyOneDisconnectedAfterReconnectAttempts) {
    Client a;
    LiveKitRoom::ConnectOptions o;
    o.reconnect_attempts = 2;
    o.reconnect_delay_s = 0.05;
    connect(a, "alice", o);
    // With the relay destroyed, both reconnect attempts fail as well. The reconnecting event is
    // raised once for the whole outage, not per attempt, and connection_failed stays silent
    // because the room had been connected.
    relay.reset();
    ASSERT_TRUE(pump(
        {&a}, [&] { return a.disconnected > 0; }, 10.0));
    pump(
        {&a}, [] { return false; }, 0.3);
    EXPECT_EQ(a.reconnecting, 1);
    EXPECT_EQ(a.reconnected, 0);
    EXPECT_EQ(a.disconnected, 1);
    EXPECT_TRUE(a.failures.empty());
    EXPECT_EQ(a.room->get_connection_state(), LiveKitRoom::STATE_DISCONNECTED);
}

TEST_F(LiveKitFixture, ReconnectsWhenTheRelayComesBack) {
    // Has to come before connecting, as it replaces the relay from SetUp and changes url.
    start_relay_on_a_fixed_port();
    Client a, b;
    LiveKitRoom::ConnectOptions o;
    o.reconnect_attempts = 20;
    o.reconnect_delay_s = 0.05;
    connect(a, "alice", o);
    connect(b, "bob", o);
    auto source = LiveKitAudioSource::create(48000, 1, 1000);
    auto track = LiveKitLocalAudioTrack::create("microphone", source);
    ASSERT_EQ(a.room->get_local_participant()->publish_track(track), Error::OK);
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.subscribed.size() == 1; }));

    // Read while the relay still exists. The rooms go back to the address they first used, so the
    // new relay must take this same port.
    uint16_t port = relay->port();
    relay.reset();
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.reconnecting == 1 && b.reconnecting == 1; }));
    start_relay(port);
    ASSERT_TRUE(pump(
        {&a, &b}, [&] { return a.reconnected == 1 && b.reconnected == 1; }, 10.0));
    // Both are back in the room, alice's track is published again and bob subscribes to it anew.
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.subscribed.size() == 2; }));
    EXPECT_EQ(a.room->get_remote_participants().count("bob"), 1u);
    EXPECT_EQ(b.room->get_remote_participants().count("alice"), 1u);
    EXPECT_EQ(a.disconnected + b.disconnected, 0);
    EXPECT_EQ(a.room->get_local_participant()->publish_data("again", true), Error::OK);
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.data.size() == 1; }));
}

TEST_F(LiveKitFixture, ReplacedConnectionDisconnectsWithoutReconnecting) {
    Client first, second;
    connect(first, "alice");
    // The same identity joins twice, and the newer connection wins. If the loser reconnected, it
    // would push out the winner in turn, and the two would go on replacing each other.
    connect(second, "alice");
    ASSERT_TRUE(pump({&first, &second}, [&] { return first.disconnected == 1; }));
    pump(
        {&first, &second}, [] { return false; }, 0.2);
    EXPECT_EQ(first.reconnecting, 0);
    EXPECT_NE(first.room->get_last_error().find("replaced"), std::string::npos);
    EXPECT_EQ(second.room->get_connection_state(), LiveKitRoom::STATE_CONNECTED);
}

TEST_F(LiveKitFixture, HandlerThatDestroysTheRoomEndsItsPoll) {
    Client a, b;
    connect(a, "alice");
    connect(b, "bob");
    int delivered = 0;
    b.conns.push_back(b.room->data_received.connect(
        [&](const std::string&, const LiveKitRoom::RemotePtr&, int, const std::string&) {
            ++delivered;
            b.room.reset();  // the last owner: the room goes away inside its own poll()
        }));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(a.room->get_local_participant()->publish_data("p", true), Error::OK);
    pump(
        {&a}, [] { return false; }, 0.3);  // flushes alice's sends while bob is not polled
    // All three packets now wait in bob's socket and arrive in one poll; only the first is raised.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // b.room is tested before each poll because the handler empties it in the middle of one. The
    // poll under way must then return without raising the two remaining packets, or delivered
    // would exceed 1.
    while (b.room && std::chrono::steady_clock::now() < end) {
        b.room->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(b.room);
    EXPECT_EQ(delivered, 1);
}

// A relay that stops answering without closing anything (a paused process) is pinged and reported
// as stalled; a short pause is only reported, a long one is given up and reconnected from.
TEST(LiveKitKeepAlive, APausedRelayIsReportedThenGivenUpAndReconnectedTo) {
    // The relay needs a process of its own here, since pausing must freeze it while the client in
    // this process keeps polling.
    vq::testing::ServerProcess server;
    ASSERT_TRUE(server.start(/*media=*/true, /*control=*/false)) << server.log();
    Client a;
    std::vector<bool> stalls;
    a.conns.push_back(a.room->link_stalled.connect([&](bool stalled) { stalls.push_back(stalled); }));
    LiveKitRoom::ConnectOptions o;
    o.reconnect_attempts = 20;
    o.reconnect_delay_s = 0.05;
    o.keepalive = {0.2, 0.5, 3.0};
    Json video = {{"room", "lobby"}, {"roomJoin", true}};
    std::string token = jwt_sign_hs256({{"iss", vq::testing::ServerProcess::API_KEY},
                                        {"sub", "alice"},
                                        {"exp", unix_now() + 3600},
                                        {"video", video}},
                                       vq::testing::ServerProcess::API_SECRET);
    ASSERT_TRUE(a.room->connect_to_room(server.media_url(), token, o));
    ASSERT_TRUE(pump({&a}, [&] { return a.connected == 1; })) << server.log();

    ASSERT_TRUE(server.pause());
    ASSERT_TRUE(pump({&a}, [&] { return stalls.size() == 1; }));
    // Resumed as soon as the stall is reported, the link recovers: link_stalled fires again with
    // false, and no reconnect begins.
    server.resume();
    ASSERT_TRUE(pump({&a}, [&] { return stalls.size() == 2; }));
    EXPECT_EQ(a.reconnecting, 0);

    ASSERT_TRUE(server.pause());
    // This time the pause lasts until the client gives up, and the relay wakes while reconnect
    // attempts are still being made.
    ASSERT_TRUE(pump(
        {&a}, [&] { return a.reconnecting == 1; }, 10.0));
    server.resume();
    ASSERT_TRUE(pump(
        {&a}, [&] { return a.reconnected == 1; }, 15.0));
    // The second true is followed by a false as well, although that link was given up, so a
    // listener showing a warning gets told to clear it.
    EXPECT_EQ(stalls, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(a.disconnected, 0);
}

TEST_F(LiveKitFixture, LossyFramesTakeUdpWhereOfferedAndOldClientsStayOnTheWebSocket) {
    Client a, b, old;
    connect(a, "alice");
    connect(b, "bob");
    LiveKitRoom::ConnectOptions ws_only;
    // Plays the part of a client that does not offer UDP; it still exchanges lossy packets with
    // the others.
    ws_only.udp = false;
    connect(old, "olga", ws_only);
    ASSERT_TRUE(
        pump({&a, &b, &old}, [&] { return a.room->is_media_over_udp() && b.room->is_media_over_udp(); }));
    EXPECT_FALSE(old.room->is_media_over_udp());
    // Read after the UDP path is up, so the increase checked below comes from later datagrams.
    uint64_t before = relay->stats().datagrams_in;
    auto lp = a.room->get_local_participant();
    EXPECT_EQ(lp->publish_data(std::string("\x00pose", 5), false), Error::OK);
    EXPECT_EQ(lp->publish_data(std::string("\x03chat", 5), true), Error::OK);
    EXPECT_EQ(old.room->get_local_participant()->publish_data(std::string("\x00old", 4), false), Error::OK);
    // Senders do not get their own packets back: bob has two from alice and one from olga, olga
    // has two from alice, and alice has one from olga.
    ASSERT_TRUE(pump({&a, &b, &old},
                     [&] { return b.data.size() == 3 && old.data.size() == 2 && a.data.size() == 1; }));
    EXPECT_GT(relay->stats().datagrams_in, before);
    int lossy = 0;
    for (const auto& d : b.data) lossy += d.kind == LiveKitRoom::DATA_LOSSY;
    // One is from alice and one from olga, who has no UDP: the kind is kept whichever path a
    // packet took.
    EXPECT_EQ(lossy, 2);
    EXPECT_EQ(a.data[0].from, "olga");
}
