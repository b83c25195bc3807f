// WebLiveKitTransport against a bridge that records its calls and hands out queued event records,
// as the page's VarquelLK does (the browser tests drive the real one).
#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "transport/web_livekit_transport.h"

using namespace vq;

namespace {

// Shared between a test and its bridge: the bridge appends to the log and takes from events, while
// the test reads the log and fills events. The bridge keeps only a reference, so this must outlive
// it.
struct Calls {
    std::vector<std::string> log;
    Json events = Json::array();
    float local = 0.5f;
};

// Commands add one text entry each, in call order, so a test can compare the whole log and also
// catch an unwanted call. Level queries and drains leave no entry.
class FakeBridge : public LkBridge {
public:
    explicit FakeBridge(Calls& c) : _c(c) {}
    void join(const std::string& url, const std::string& token) override {
        _c.log.push_back("join " + url + " " + token);
    }
    void leave() override { _c.log.push_back("leave"); }
    void set_mic_enabled(bool on) override { _c.log.push_back(on ? "mic on" : "mic off"); }
    // The payload is logged decoded, so the channel byte shows up in the entry. With an empty
    // recipient the entry ends in a space, as in "send \2V lossy ".
    void send_data(const std::string& b64, bool reliable, const std::string& to) override {
        _c.log.push_back("send " + *base64_decode(b64) + (reliable ? " reliable " : " lossy ") + to);
    }
    void set_peer_volume(const std::string& id, float g) override {
        _c.log.push_back("volume " + id + " " + std::to_string(g));
    }
    float peer_level(const std::string&) override { return 0.25f; }
    float local_level() override { return _c.local; }
    // Hands the queue over once: the next drain returns an empty array unless the test has queued
    // more.
    std::string drain_events() override {
        std::string t = _c.events.dump();
        _c.events = Json::array();
        return t;
    }
    void set_listener(const Vec3& p, const Vec3& f, const Vec3&) override {
        _c.log.push_back("listener " + std::to_string(int(p.z)) + " " + std::to_string(int(f.z)));
    }
    void set_peer_position(const std::string& id, const Vec3& p) override {
        _c.log.push_back("peer " + id + " " + std::to_string(int(p.x)));
    }

private:
    Calls& _c;
};

Json config(const std::string& url = "ws://relay:7880") {
    return Json{{"type", "livekit"}, {"url", url}, {"token", "tok"}, {"self_id", "me"}};
}

// Records each signal of the transport as plain values. The handlers capture this, so a fixture
// has to stay at its address while they are connected.
struct Fixture {
    // Declared before the transport, so it is destroyed after the transport and the bridge that
    // refers to it.
    Calls calls;
    std::unique_ptr<WebLiveKitTransport> t;
    std::vector<int> disconnects;
    std::vector<std::string> ready, lost, poses, data;
    std::vector<Connection> links;
    explicit Fixture(const std::string& origin = "http://127.0.0.1:7350") {
        t = std::make_unique<WebLiveKitTransport>(std::make_unique<FakeBridge>(calls), origin);
        links.push_back(
            t->transport_disconnected.connect([this](DisconnectReason r) { disconnects.push_back(int(r)); }));
        links.push_back(t->peer_media_ready.connect([this](const std::string& id) { ready.push_back(id); }));
        links.push_back(t->peer_media_lost.connect([this](const std::string& id) { lost.push_back(id); }));
        links.push_back(t->pose_received.connect(
            [this](const std::string& id, const std::string& p) { poses.push_back(id + ":" + p); }));
        links.push_back(t->data_received.connect([this](const std::string& id, int ch, const std::string& p) {
            data.push_back(id + ":" + std::to_string(ch) + ":" + p);
        }));
    }
    // Replaces the queue and runs one update, which handles the records before returning, so the
    // recorded signals can be checked right away. Records not yet drained are overwritten.
    void events(Json list) {
        calls.events = std::move(list);
        t->update(0.016);
    }
    // A failed ASSERT leaves only this helper; the calling test would carry on.
    void connect() {
        ASSERT_EQ(t->join(config()), Error::OK);
        events(Json::array({{{"t", "connected"}}}));
    }
};

TEST(WebLiveKitTransport, JoinsPublishesAndFramesPackets) {
    Fixture f;
    // The refused config must leave no trace: the join inside connect() still succeeds, and the
    // log below starts with that join.
    ASSERT_EQ(f.t->join(Json{{"type", "mesh"}}), Error::INVALID_PARAMETER);
    f.connect();
    EXPECT_EQ(f.t->join(config()), Error::BUSY);
    EXPECT_EQ(f.t->get_state(), TransportState::CONNECTED);
    EXPECT_TRUE(f.t->is_publishing());
    f.t->send_pose("P");
    f.t->send_data(Channel::BULK, "CHATv1:hi", "bob");
    f.t->send_data(Channel::EPHEMERAL, "V");
    // The second join, answered with BUSY, adds no entry. The microphone is switched on without a
    // call from the test. The pose entry needs its length of 14 because its channel byte is NUL.
    EXPECT_EQ(f.calls.log, (std::vector<std::string>{"join ws://relay:7880 tok", "mic on",
                                                     std::string("send \0P lossy ", 14),
                                                     "send \3CHATv1:hi reliable bob", "send \2V lossy "}));
    // The record for "me" matches self_id and is ignored, as are bob's repeated join and leave.
    // Eve never joined, so her data is dropped, and so is bob's empty packet. His first packet
    // starts with channel 0 and becomes a pose; the one starting with 7 arrives as data on channel
    // 7.
    f.events(Json::array({{{"t", "peer_joined"}, {"id", "me"}},
                          {{"t", "peer_joined"}, {"id", "bob"}},
                          {{"t", "peer_joined"}, {"id", "bob"}},
                          {{"t", "data"}, {"from", "bob"}, {"b64", base64_encode(std::string("\0pose", 5))}},
                          {{"t", "data"}, {"from", "bob"}, {"b64", base64_encode("\7x")}},
                          {{"t", "data"}, {"from", "eve"}, {"b64", base64_encode("\3hi")}},
                          {{"t", "data"}, {"from", "bob"}, {"b64", ""}},
                          {{"t", "peer_left"}, {"id", "bob"}},
                          {{"t", "peer_left"}, {"id", "bob"}}}));
    EXPECT_EQ(f.ready, std::vector<std::string>{"bob"});
    EXPECT_EQ(f.poses, std::vector<std::string>{"bob:pose"});
    EXPECT_EQ(f.data, std::vector<std::string>{"bob:7:x"});
    EXPECT_EQ(f.lost, std::vector<std::string>{"bob"});
}

TEST(WebLiveKitTransport, DisconnectCodesMapToReasons) {
    const std::pair<Json, DisconnectReason> cases[] = {
        {4, DisconnectReason::EJECTED},         {5, DisconnectReason::SESSION_CLOSED},
        {10, DisconnectReason::SESSION_CLOSED}, {1, DisconnectReason::LOCAL_LEAVE},
        {2, DisconnectReason::LOCAL_LEAVE},     {3, DisconnectReason::NETWORK_LOST},
        {99, DisconnectReason::NETWORK_LOST},   {nullptr, DisconnectReason::NETWORK_LOST}};
    // Each code gets a fresh fixture, because one transport reports only its first disconnect. The
    // second record in the batch, with reason 4, must add nothing.
    for (const auto& [code, reason] : cases) {
        Fixture f;
        ASSERT_EQ(f.t->join(config()), Error::OK);
        Json ev = {{"t", "disconnected"}};
        // The null case sends a record with no reason field at all, which counts as a lost
        // network.
        if (!code.is_null()) ev["reason"] = code;
        // Still connecting: the mapped reason, not ERROR.
        f.events(Json::array({ev, {{"t", "disconnected"}, {"reason", 4}}}));
        EXPECT_EQ(f.disconnects, std::vector<int>{int(reason)}) << code.dump();
        EXPECT_EQ(f.t->get_state(), TransportState::DISCONNECTED);
    }
    Fixture f;
    LogCapture cap;
    ASSERT_EQ(f.t->join(config()), Error::OK);
    // A connect_failed record gives ERROR, whereas a disconnected record during connecting keeps
    // its mapped reason.
    f.events(Json::array({{{"t", "connect_failed"}, {"error", "token refused"}}}));
    EXPECT_EQ(f.disconnects, std::vector<int>{int(DisconnectReason::ERROR)});
    EXPECT_TRUE(cap.contains("LiveKit web connect failed: token refused"));
}

TEST(WebLiveKitTransport, LevelsMicAndLeave) {
    Fixture f;
    // The bridge would report 0.5 here, so the zero comes from the transport, which hides the
    // level before connecting and again while the microphone is off.
    EXPECT_EQ(f.t->get_local_audio_level(), 0.0f);
    f.connect();
    EXPECT_EQ(f.t->get_local_audio_level(), 0.5f);
    f.t->set_mic_enabled(false);
    EXPECT_EQ(f.t->get_local_audio_level(), 0.0f);
    // Likewise the bridge answers 0.25 for any id, but an unknown peer reads as zero.
    EXPECT_EQ(f.t->get_peer_audio_level("nobody"), 0.0f);
    EXPECT_EQ(f.t->attach_peer_audio("nobody", nullptr), Error::DOES_NOT_EXIST);
    f.t->leave();
    // The second leave must not signal again; the list below holds a single entry.
    f.t->leave();
    EXPECT_EQ(f.disconnects, std::vector<int>{int(DisconnectReason::LOCAL_LEAVE)});
    // Events after leave are never drained.
    f.events(Json::array({{{"t", "peer_joined"}, {"id", "bob"}}}));
    EXPECT_TRUE(f.ready.empty());
    LogCapture cap;
    f.calls.events = Json::array();
    Fixture g;
    ASSERT_EQ(g.t->join(config()), Error::OK);
    // dump() puts quotes around this string, so the transport receives a JSON string instead of an
    // array of records, and the same message is expected. No connected record has come yet, so
    // events are drained while still connecting.
    g.calls.events = "not json";
    g.t->update(0.016);
    EXPECT_TRUE(cap.contains("VarquelLK event JSON unparsable"));
}

TEST(WebLiveKitTransport, SameOriginRuleAndNoBridgeOutsideABrowser) {
    // Browsers block plain ws connections from an https page, so such a URL is replaced by the
    // page's own origin, port included. A wss URL, or a page served over http, leaves the URL as
    // it is.
    EXPECT_EQ(same_origin_media_url("ws://10.0.0.1:7880", "https://example.org:8443"),
              "wss://example.org:8443");
    EXPECT_EQ(same_origin_media_url("wss://media.example.org", "https://example.org"),
              "wss://media.example.org");
    EXPECT_EQ(same_origin_media_url("ws://10.0.0.1:7880", "http://127.0.0.1:7350"), "ws://10.0.0.1:7880");
    Fixture f("https://example.org:8443");
    ASSERT_EQ(f.t->join(config()), Error::OK);
    // Shows that join() applies the rule itself, before the bridge sees the URL.
    EXPECT_EQ(f.calls.log.front(), "join wss://example.org:8443 tok");

    LogCapture cap;
    // Built without a bridge, so join() has nothing to connect through: it returns UNAVAILABLE and
    // logs why.
    WebLiveKitTransport native;
    EXPECT_EQ(native.join(config()), Error::UNAVAILABLE);
    EXPECT_TRUE(cap.contains("WebLiveKitTransport only runs in web exports"));
}

}  // namespace
