// Two real webrtcbin peer connections in one process, signalled by hand on loopback.
#include "platform/net/webrtc_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vq {
namespace {

using Kind = WebRtcPeer::EventKind;

// Connects two peers by carrying their signalling across in memory, then checks channels, refusals
// and closing. Each Side owns a peer and a log of the events polled from it. Nothing moves between
// the sides unless pump runs, so tests wait through pump_until, which pumps and rechecks a
// condition until a deadline. Channels are added in make_side, before any offer is created.
struct Side {
    std::unique_ptr<WebRtcPeer> peer;
    std::vector<WebRtcPeer::Event> seen;
};

// Moves descriptions and candidates between the two sides and keeps every other event.
void pump(Side& a, Side& b) {
    // Forwards in the order polled, so a description reaches the other side before any candidate
    // that was queued after it.
    auto drain = [](Side& from, Side& to) {
        WebRtcPeer::Event e;
        while (from.peer->poll(e)) {
            if (e.kind == Kind::LOCAL_DESCRIPTION)
                to.peer->set_remote_description(e.type, e.text);
            else if (e.kind == Kind::LOCAL_CANDIDATE)
                to.peer->add_ice_candidate(e.mline, e.text);
            // Descriptions and candidates are logged too, after being passed on; the offer and
            // answer check in the first test relies on this.
            from.seen.push_back(e);
        }
    };
    drain(a, b);
    drain(b, a);
}

// The condition is tested right after each pump, so it sees the newest events. Returns false once
// the time is up, which the callers turn into a test failure.
bool pump_until(Side& a, Side& b, const std::function<bool()>& done, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pump(a, b);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Both sides get this same list, so ids 1 and 4 name the same channel at either end.
std::vector<WebRtcPeer::ChannelSpec> channels() {
    return {{"pose", 1, false, 0}, {"bulk", 4, true, -1}};
}

Side make_side() {
    std::string error;
    Side s;
    s.peer = WebRtcPeer::create({}, error);
    EXPECT_TRUE(s.peer) << error;
    for (auto& c : channels()) EXPECT_EQ(s.peer->add_channel(c), Error::OK);
    return s;
}

class WebRtcPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp at once and keeps the test body from running, so no peer is
        // created without the elements.
        if (!webrtc_available()) GTEST_SKIP() << "GStreamer's WebRTC elements are not installed";
        webrtc_warm_up();
    }
};

TEST_F(WebRtcPeerTest, NegotiatedChannelsOpenAndCarryBytesBothWays) {
    Side a = make_side(), b = make_side();
    a.peer->create_offer();
    // Both channels must be open at both ends, because the sends below go in opposite directions
    // on different channels.
    ASSERT_TRUE(pump_until(a, b, [&] {
        return a.peer->channel_open(1) && a.peer->channel_open(4) && b.peer->channel_open(1) &&
               b.peer->channel_open(4);
    }));
    // The explicit length of 8 is needed because the text starts with a zero byte, where a plain C
    // string would end.
    const std::string binary("\x00\x01\xff pose", 8);
    EXPECT_TRUE(a.peer->send(1, binary));
    EXPECT_TRUE(b.peer->send(4, "hello"));
    EXPECT_FALSE(a.peer->send(9, "no such channel"));
    // One byte over the limit is refused, even though the channel is open.
    EXPECT_FALSE(a.peer->send(4, std::string(WebRtcPeer::MAX_MESSAGE_BYTES + 1, 'x')));
    auto got = [](Side& s, int channel, const std::string& text) {
        for (auto& e : s.seen)
            if (e.kind == Kind::MESSAGE && e.channel == channel && e.text == text) return true;
        return false;
    };
    ASSERT_TRUE(pump_until(a, b, [&] { return got(b, 1, binary) && got(a, 4, "hello"); }));
    // The offer and the answer went out as descriptions of their types.
    auto description = [](Side& s) {
        for (auto& e : s.seen)
            if (e.kind == Kind::LOCAL_DESCRIPTION) return e.type;
        // An empty string means no description was seen, which fails both comparisons below.
        return std::string();
    };
    EXPECT_EQ(description(a), "offer");
    EXPECT_EQ(description(b), "answer");
}

TEST_F(WebRtcPeerTest, MalformedDescriptionsAndCandidatesAreRefused) {
    Side a = make_side();
    struct Case {
        const char* type;
        const char* sdp;
    };
    for (const Case& c : {Case{"offer", "not sdp"}, Case{"offer", "v=0\r\n"},
                          Case{"pranswer", "v=0\r\nm=x\r\n"}, Case{"offer", ""}})
        EXPECT_EQ(a.peer->set_remote_description(c.type, c.sdp), Error::INVALID_DATA) << c.sdp;
    EXPECT_EQ(a.peer->add_ice_candidate(0, "garbage"), Error::INVALID_DATA);
    EXPECT_EQ(a.peer->add_ice_candidate(0, "candidate:1 1 UDP 1 127.0.0.1 9\n"), Error::INVALID_DATA);
    // The candidate text is complete this time, so the negative index is what gets it refused.
    EXPECT_EQ(a.peer->add_ice_candidate(-1, "candidate:1 1 UDP 1 127.0.0.1 9 typ host"), Error::INVALID_DATA);
    EXPECT_EQ(a.peer->add_ice_candidate(0, ""), Error::OK);  // end of candidates

    // A description that parses but that the connection cannot use is refused later, as an event,
    // and the connection still negotiates afterwards.
    EXPECT_EQ(
        a.peer->set_remote_description("answer",
                                       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 "
                                       "UDP/DTLS/SCTP webrtc-datachannel\r\n"),
        Error::OK);
    Side b = make_side();
    // The call above returned OK, so the refusal shows only once pumping has brought a FAILURE
    // event into the log.
    ASSERT_TRUE(pump_until(a, b, [&] {
        for (auto& e : a.seen)
            if (e.kind == Kind::FAILURE) return true;
        return false;
    }));
}

TEST_F(WebRtcPeerTest, CloseStopsEventsAndSends) {
    Side a = make_side(), b = make_side();
    a.peer->create_offer();
    ASSERT_TRUE(pump_until(a, b, [&] { return b.peer->channel_open(4) && a.peer->channel_open(4); }));
    a.peer->close();
    EXPECT_FALSE(a.peer->send(4, "after close"));
    WebRtcPeer::Event e;
    // Whatever was still waiting at the time of the close is no longer handed out.
    EXPECT_FALSE(a.peer->poll(e));
    // The other side is not told (the mesh learns of a leave from the control plane); its sends
    // into the void are harmless.
    b.peer->send(4, "into the void");
    // Goes one step further than close by destroying the peer. From here on the pair can't be
    // pumped, since pump uses both peers. The result of the last send is ignored: the call only
    // has to return.
    a.peer.reset();
    b.peer->send(4, "into the void");
}

}  // namespace
}  // namespace vq
