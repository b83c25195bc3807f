// LiveKitTransport without a relay: refusals, the publishing gate, a failing connection, leave,
// and the statistics window on a hand-driven clock.
#include "transport/livekit_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"

namespace vq {
namespace {

// Every event of a transport, as text lines.
struct EventLog {
    std::vector<std::string> lines;
    // Declared after lines, so the connections are destroyed before the list their handlers write
    // to.
    std::vector<Connection> conns;
    // The handlers capture this, so an EventLog must stay where it was built: a copy would leave
    // them writing to the old object.
    explicit EventLog(SessionTransport& t) {
        conns.push_back(t.transport_connected.connect([this] { lines.push_back("connected"); }));
        conns.push_back(t.transport_disconnected.connect([this](DisconnectReason r) {
            lines.push_back(std::string("disconnected ") + disconnect_reason_name(r));
        }));
        conns.push_back(
            t.peer_media_ready.connect([this](const std::string& p) { lines.push_back("ready " + p); }));
        conns.push_back(
            t.peer_media_lost.connect([this](const std::string& p) { lines.push_back("lost " + p); }));
        conns.push_back(t.pose_received.connect(
            [this](const std::string& p, const std::string& d) { lines.push_back("pose " + p + " " + d); }));
        // The channel appears as its number: "hi" from bob on channel 3 becomes "data bob 3 hi".
        conns.push_back(t.data_received.connect([this](const std::string& p, int c, const std::string& d) {
            lines.push_back("data " + p + " " + std::to_string(c) + " " + d);
        }));
        conns.push_back(
            t.transport_stats.connect([this](const Json& s) { lines.push_back("stats " + s.dump()); }));
    }
};

// A loopback port with nobody listening.
int closed_port() {
    // The port in addr stays 0, so bind lets the system choose a free one and getsockname tells
    // which. The socket never listens and is closed before the return, so a connection to the port
    // is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The token is not empty, so join gets as far as connecting. Its odd text is also easy to look for
// in the log.
Json livekit_config(const std::string& url) {
    return Json{{"type", "livekit"}, {"url", url}, {"token", "not-a-token"}, {"self_id", "me"}};
}

TEST(LiveKitTransport, NeverJoinedDoesNothing) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    EventLog events(t);
    LogCapture cap;
    t.send_pose("x");
    t.send_data(Channel::BULK, "hi", "bob");
    t.leave();
    t.update(0.016);
    EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
    EXPECT_TRUE(events.lines.empty());
    // Calls before a join must not even log, since a frame loop may make them many times a second.
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(t.attach_peer_audio("bob", nullptr), Error::DOES_NOT_EXIST);
    t.detach_peer_audio("bob");
    EXPECT_EQ(t.get_peer_audio_level("bob"), 0.0f);
    EXPECT_TRUE(t.get_connected_peers().empty());
    // The microphone flag starts on here, unlike in MeshTransport.
    EXPECT_TRUE(t.is_mic_enabled());
}

TEST(LiveKitTransport, JoinRefusals) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    EXPECT_EQ(t.join(Json{{"type", "mesh"}, {"self_id", "me"}}), Error::INVALID_PARAMETER);
    EXPECT_EQ(t.join(Json::array()), Error::INVALID_PARAMETER);
    EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);

    {
        LogCapture cap;
        // The switch is static and so shared by every transport in the process. It must be turned
        // back before the next join, here or in another test.
        LiveKitTransport::debug_set_plugin_missing(true);
        EXPECT_EQ(t.join(livekit_config("ws://127.0.0.1:1")), Error::UNAVAILABLE);
        LiveKitTransport::debug_set_plugin_missing(false);
        EXPECT_TRUE(cap.contains("extension not loaded (class LiveKitRoom missing)"));
        EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
    }

    {
        // The plug-in refuses to start (no token): cannot connect, back to DISCONNECTED, no event.
        EventLog events(t);
        Json config = livekit_config("ws://127.0.0.1:1");
        config["token"] = "";
        EXPECT_EQ(t.join(config), Error::CANT_CONNECT);
        EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
        // An event that the failed join had left waiting would come out in this update.
        t.update(0.01);
        EXPECT_TRUE(events.lines.empty());
    }

    for (TransportState busy : {TransportState::CONNECTING, TransportState::CONNECTED}) {
        // The second argument sets the publishing flag; the state changes without any connection
        // behind it.
        t.debug_force_state(busy, false);
        EXPECT_EQ(t.join(livekit_config("ws://127.0.0.1:1")), Error::BUSY);
        EXPECT_EQ(t.get_state(), busy);
    }
}

TEST(LiveKitTransport, ForcedConnectedWithoutARoomSendsNothing) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    EventLog events(t);
    LogCapture cap;
    // Both the state and the publishing flag say that sending is allowed, yet no room exists. The
    // calls below must therefore check for the room itself.
    t.debug_force_state(TransportState::CONNECTED, true);
    t.send_pose("pose");
    t.send_data(Channel::BULK, "CHATv1:hi");
    t.send_data(Channel::EPHEMERAL, "VIDEOv1:{}", "bob");
    t.set_mic_enabled(false);
    t.start_publishing();  // already publishing: nothing
    EXPECT_FALSE(t.is_mic_enabled());
    EXPECT_TRUE(t.is_publishing());
    EXPECT_TRUE(events.lines.empty());
    EXPECT_EQ(cap.text(), "");
    // Forcing the state sets up no audio, and start_publishing returned early, so nothing has
    // created the microphone bus.
    EXPECT_EQ(mixer.find_bus(LiveKitTransport::MIC_BUS_NAME), -1);
}

TEST(LiveKitTransport, ConnectionFailureWhileConnectingIsAnError) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    EventLog events(t);
    LogCapture cap;
    // OK only means that the attempt has begun. That nobody listens on the port shows later, while
    // update is being called.
    ASSERT_EQ(t.join(livekit_config("ws://127.0.0.1:" + std::to_string(closed_port()))), Error::OK);
    EXPECT_EQ(t.get_state(), TransportState::CONNECTING);
    EXPECT_EQ(t.join(livekit_config("ws://127.0.0.1:1")), Error::BUSY);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends at the first event, or after 10 s so that a lost report fails the test and does not
    // hang it.
    while (events.lines.empty() && std::chrono::steady_clock::now() < deadline) {
        t.update(0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Further updates give a second report of the same failure the chance to show itself.
    for (int i = 0; i < 20; ++i) t.update(0.01);
    // The reason is ERROR because the session never got as far as CONNECTED; losing an established
    // one gives NETWORK_LOST.
    EXPECT_EQ(events.lines, std::vector<std::string>{"disconnected ERROR"});
    EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
    EXPECT_FALSE(t.is_publishing());
    EXPECT_TRUE(cap.contains("LiveKit connection_failed: "));
    // The token is a credential, so a failure message must not carry it into the log.
    EXPECT_FALSE(cap.contains("not-a-token"));
    t.send_pose("x");  // after the loss: dropped silently
}

TEST(LiveKitTransport, LeaveWhileConnectingEmitsOnce) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    EventLog events(t);
    ASSERT_EQ(t.join(livekit_config("ws://127.0.0.1:" + std::to_string(closed_port()))), Error::OK);
    t.leave(DisconnectReason::MIGRATING);
    // The abandoned attempt may still fail during these updates, which must not add a second event
    // after MIGRATING.
    for (int i = 0; i < 20; ++i) t.update(0.01);
    t.leave();
    EXPECT_EQ(events.lines, std::vector<std::string>{"disconnected MIGRATING"});
    EXPECT_EQ(t.get_state(), TransportState::DISCONNECTED);
}

TEST(LiveKitTransport, StatisticsEveryWindowOfTwoSeconds) {
    AudioMixer mixer;
    LiveKitTransport t(mixer);
    // A start far from zero shows that the window is measured from the first update, not from
    // clock zero.
    int64_t now = 50000;
    t.set_clock([&] { return now; });
    std::vector<Json> stats;
    auto c = t.transport_stats.connect([&](const Json& s) { stats.push_back(s); });
    t.debug_force_state(TransportState::CONNECTED, true);

    t.update(0.02);  // the first pump only starts the window
    // 99 steps of 20 ms reach 1980 ms, just short of a full window.
    for (int i = 1; i < 100; ++i) {
        now += 20;
        t.update(0.02);
        ASSERT_TRUE(stats.empty()) << now;
    }
    now += 20;  // 2000 ms after the start
    t.update(0.02);
    ASSERT_EQ(stats.size(), 1u);
    const Json& s = stats[0];
    // 100 updates after the one that started the window, over 2000 ms, make 50 a second.
    EXPECT_EQ(s["fps"], 50);
    // With no room and no microphone the counters are still present, as zeros, so a reader needs
    // no check for missing keys.
    EXPECT_EQ(s["mic_hz"], 0);
    EXPECT_EQ(s["mic_discarded"], 0);
    EXPECT_EQ(s["src_queue_s"], 0.0);
    EXPECT_EQ(s["src_dropped"], 0);
    EXPECT_TRUE(s["peers"].is_object() && s["peers"].empty());

    // The next window starts at the last report, so 1999 ms is one short.
    now += 1999;
    t.update(0.02);
    EXPECT_EQ(stats.size(), 1u);
    now += 2;  // a late frame: the window is longer than 2000 ms
    t.update(0.02);
    ASSERT_EQ(stats.size(), 2u);
    // 2 * 1000 / 2001 is 0.9995, which is cut down to 0 and not rounded to 1.
    EXPECT_EQ(stats[1]["fps"], 0);  // two frames in 2001 ms

    // Not connected: no pump, no statistics.
    t.debug_force_state(TransportState::DISCONNECTED, false);
    // Longer than two windows, so a transport that still pumped would report here.
    now += 5000;
    t.update(0.02);
    EXPECT_EQ(stats.size(), 2u);
}

TEST(LiveKitTransport, PeerBusNames) {
    // The name takes the first eight characters of the id, so ids that share them share a bus
    // name. A shorter id is used whole.
    EXPECT_EQ(LiveKitTransport::peer_bus_name("0123456789abcdef"), "LKVoice_01234567");
    EXPECT_EQ(LiveKitTransport::peer_bus_name("bob"), "LKVoice_bob");
    // Characters, not bytes: a multi-byte character is never split.
    EXPECT_EQ(LiveKitTransport::peer_bus_name("\xc3\xa9t\xc3\xa9-ann\xc3\xa9"
                                              "e-x"),
              "LKVoice_\xc3\xa9t\xc3\xa9-ann\xc3\xa9");
}

}  // namespace
}  // namespace vq
