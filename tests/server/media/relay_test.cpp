// The media relay in-process on a loopback port, driven by raw protocol clients.
#include <gtest/gtest.h>

#include "server/media/media_relay.h"
#include "server/service.h"
#include "tests/server/media/relay_peer.h"
#include "tests/support/websocket_rules.h"

using namespace vq;
using namespace vq::test;
using vq::server::MediaRelay;
using vq::server::MediaRelayOptions;

namespace {

// Gives each test a relay of its own on a loopback port. Clients are locals of the test body, so
// they are destroyed before the relay member is. Nothing here is synchronous: a test sends, then
// pumps its peers until a condition holds or the time runs out, and a peer left out of a pump call
// is not polled during it.
class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        MediaRelayOptions o;
        // Port 0 lets the system pick a free port, read back below through relay.port(), so tests
        // running side by side do not collide.
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        // Small limits bring the overflow tests within reach: 2000 reliable packets of 1000 bytes
        // are about 2 MB, well past a 512 KiB queue and a 64 KiB send buffer.
        o.max_queue_bytes = 512 * 1024;
        o.send_buffer_bytes = 64 * 1024;
        // A fatal failure in SetUp keeps the test body from running, so no test starts without a
        // relay.
        ASSERT_EQ(relay.start(o), Error::OK);
        port = relay.port();
    }

    // Joins and waits for the relay's answer.
    void join(Peer& p, const std::string& identity, const std::string& room = "lobby") {
        p.join(port, make_token(identity, room));
        // Waiting for either outcome ends the wait as soon as the relay refuses, and the next
        // assertion can then print the close reason. A fatal assertion here returns from join
        // alone; the calling test runs on.
        ASSERT_TRUE(pump({&p}, [&] { return p.find("joined") || p.closed; })) << identity;
        ASSERT_TRUE(p.find("joined")) << identity << " " << p.close_reason;
    }

    MediaRelay relay;
    uint16_t port = 0;
};

}  // namespace

TEST_F(RelayFixture, ParticipantsSeeEachOtherJoinAndLeave) {
    Peer a, b;
    join(a, "alice");
    // The answer lists those already in the room and leaves out the one joining, so the first to
    // arrive sees an empty list.
    EXPECT_TRUE((*a.find("joined"))["participants"].empty());
    join(b, "bob");
    const Json& bj = *b.find("joined");
    ASSERT_EQ(bj["participants"].size(), 1u);
    EXPECT_EQ(bj["participants"][0]["identity"], "alice");
    EXPECT_EQ(bj["identity"], "bob");
    EXPECT_EQ(bj["room"], "lobby");
    // Those already present learn of bob through a message of its own, which may arrive after bob
    // has his answer, hence the separate wait.
    ASSERT_TRUE(pump({&a}, [&] { return a.find("participant_joined"); }));
    EXPECT_EQ((*a.find("participant_joined"))["participant"]["identity"], "bob");

    // Carol's room checks separation in both directions: she sees no participants on joining, and
    // alice's count of joins below stays at one.
    Peer other_room;
    join(other_room, "carol", "elsewhere");
    EXPECT_TRUE((*other_room.find("joined"))["participants"].empty());

    b.ws.close();
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.find("participant_left"); }));
    EXPECT_EQ((*a.find("participant_left"))["identity"], "bob");
    EXPECT_EQ(a.count("participant_joined"), 1u);  // carol is in another room
    // The counters may lag behind the messages, so they are polled. Alice and carol remain, which
    // makes two participants in two rooms.
    pump({&a}, [&] { return relay.stats().participants == 2; });
    EXPECT_EQ(relay.stats().rooms, 2);
}

// Claims as make_token writes them, with `change` applied (a null value removes the claim).
std::string token_with(const Json& change) {
    // Starting from the claims of a good token means each case differs from a valid one in the
    // changed claim alone.
    Json claims = jwt_peek_claims(make_token("eve", "lobby")).value();
    for (auto& [k, v] : change.items()) {
        if (v.is_null())
            claims.erase(k);
        else
            claims[k] = v;
    }
    // Signed again with the right secret, so the signature check passes and the altered claim is
    // what gets judged.
    return jwt_sign_hs256(claims, SECRET);
}

// A watcher sits in the room while each bad token is tried on a fresh connection. Every refusal
// has to arrive twice, as a `refused` message with the full reason and as a close with code 4001,
// and must leave no trace in the room.
TEST_F(RelayFixture, BadTokensAreRefusedWithAReasonAndChangeNoRoom) {
    Peer watcher;
    join(watcher, "watcher");
    // `room` is what the join message asks for and `query` what the URL asks for; either may
    // disagree with the token's grant.
    struct Case {
        const char* what;
        std::string token;
        std::string room;
        std::string reason;
        std::string query = "";
    };
    // Makes a reason longer than a close frame holds. The text before the name takes 29 bytes, so
    // the cut at 123 falls after 94 of the r's, while the `refused` message must still carry all
    // 302 bytes of the name with its two-byte last character whole.
    const std::string long_room = std::string(300, 'r') + "\xc3\xa9";
    // The range cases go beyond a signed 64-bit integer: 2^63 is one more than its maximum and
    // 1e300 is far past it. They must be reported as out of range, not as expired or not yet
    // valid.
    const Case cases[] = {
        {"bad signature", make_token("eve", "lobby", {}, 3600, "other-secret"), "",
         "invalid token: bad signature"},
        {"expired", make_token("eve", "lobby", {}, -60), "", "invalid token: expired"},
        {"not yet valid", token_with({{"nbf", unix_now() + 600}}), "", "invalid token: not yet valid"},
        {"no exp", token_with({{"exp", nullptr}}), "", "invalid token: no expiry"},
        {"huge exp", token_with({{"exp", 1e300}}), "", "invalid token: exp or nbf out of range"},
        {"exp 2^63", token_with({{"exp", uint64_t(1) << 63}}), "", "invalid token: exp or nbf out of range"},
        {"huge negative nbf", token_with({{"nbf", -1e300}}), "", "invalid token: exp or nbf out of range"},
        {"exp as text", token_with({{"exp", "tomorrow"}}), "", "invalid token: malformed"},
        {"wrong key", make_token("eve", "lobby", {}, 3600, SECRET, "otherkey"), "",
         "invalid token: unknown API key"},
        {"no identity", make_token("", "lobby"), "", "invalid token: no identity"},
        {"long identity", make_token(std::string(256, 'i'), "lobby"), "", "invalid token: identity too long"},
        {"wrong room", make_token("eve", "lobby"), "secret-room",
         "token is not valid for room \"secret-room\""},
        {"wrong long room", make_token("eve", "lobby"), long_room,
         "token is not valid for room \"" + long_room + "\""},
        {"wrong room in the URL", make_token("eve", "lobby"), "",
         "token is not valid for room \"secret room\"", "?room=secret%20room"},
        {"URL and message disagree", make_token("eve", "lobby"), "lobby",
         "token is not valid for room \"other\"", "?room=other"},
        {"no roomJoin", make_token("eve", "lobby", {{"roomJoin", false}}), "",
         "token does not grant roomJoin"},
        {"no room", make_token("eve", ""), "", "token names no room"},
        {"garbage", "not.a.token", "", "invalid token: malformed"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.join(port, c.token, c.room, c.query);
        ASSERT_TRUE(pump({&p}, [&] { return p.closed > 0; })) << c.what;
        // The message comes ahead of the close, so a client can read a reason that the close frame
        // would cut short.
        const Json* refused = p.find("refused");
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ((*refused)["reason"], c.reason) << c.what;
        // 4001 marks a refused join. A connection replaced by a newer one gets 4000 and broken
        // input gets 1007, so a client can tell the three apart.
        EXPECT_EQ(p.close_code, 4001) << c.what;
        // A close frame holds at most 123 bytes of reason.
        EXPECT_EQ(p.close_reason, c.reason.substr(0, 123)) << c.what;
        EXPECT_FALSE(p.find("joined")) << c.what;
    }
    // An absence cannot be waited for. A condition that is never true keeps the pump going for the
    // full 50 ms, giving a wrongly sent message time to arrive before the count is checked.
    pump(
        {&watcher}, [] { return false; }, 0.05);
    EXPECT_EQ(watcher.count("participant_joined"), 0u);
    EXPECT_EQ(relay.stats().participants, 1);
    // Each case adds exactly one refusal, and the watcher is still the sole participant.
    EXPECT_EQ(relay.stats().refused, std::size(cases));

    // The room in the URL only has to agree with the token's grant.
    Peer url_ok;
    // The extra `other=1` shows that an unrelated query parameter does not disturb the room check.
    url_ok.join(port, make_token("urlie", "lobby"), "", "?room=lobby&other=1");
    ASSERT_TRUE(pump({&url_ok}, [&] { return url_ok.find("joined") || url_ok.closed; }));
    EXPECT_TRUE(url_ok.find("joined")) << url_ok.close_reason;
}

TEST_F(RelayFixture, DataGoesToEveryoneOrOnlyToTheNamedIdentityReliableInOrder) {
    Peer a, b, c;
    join(a, "alice");
    join(b, "bob");
    join(c, "carol");
    a.send_data("to-all", false);
    // The list repeats carol, names the sender and names someone absent. Carol must get one copy,
    // alice none, and the unknown name must not hold up the others.
    a.send_data("to-carol", true, {"carol", "carol", "alice", "nobody"});
    for (int i = 0; i < 300; ++i) a.send_data("r" + std::to_string(i), true, {"bob"});
    // Bob expects the broadcast plus 300 addressed packets, 301 in all; carol expects the
    // broadcast and her own, two in all.
    ASSERT_TRUE(pump({&a, &b, &c}, [&] { return b.bins.size() == 301 && c.bins.size() == 2; }));
    // Runs on after the counts are reached, so that a duplicate or a stray echo to alice would
    // show up in the checks below.
    pump(
        {&a, &b, &c}, [] { return false; }, 0.05);

    auto bd = b.data();
    ASSERT_EQ(bd.size(), 301u);
    EXPECT_EQ(bd[0].payload, "to-all");
    EXPECT_EQ(bd[0].sender, "alice");
    EXPECT_FALSE(bd[0].reliable);
    // Offset by one because the broadcast came first: "r0" is at index 1 and "r299" at index 300.
    // ASSERT stops at the first packet out of order instead of reporting hundreds.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(bd[1 + i].payload, "r" + std::to_string(i));
    auto cd = c.data();
    ASSERT_EQ(cd.size(), 2u);  // the repeated name counts once
    EXPECT_EQ(cd[1].payload, "to-carol");
    EXPECT_TRUE(cd[1].reliable);
    EXPECT_TRUE(a.bins.empty());  // never back to the sender
}

TEST_F(RelayFixture, AudioFramesReachSubscribersOfPublishedTracksOnly) {
    Peer a, b, listener_off;
    join(a, "alice");
    join(b, "bob");
    // Joined by hand because the fixture's join has no way to pass grants.
    listener_off.join(port, make_token("deaf", "lobby", {{"canSubscribe", false}}));
    ASSERT_TRUE(pump({&listener_off}, [&] { return listener_off.find("joined"); }));

    // Frames of an unpublished track go nowhere.
    a.ws.send_binary(media_wire::encode_audio_out({0, 1, "early"}));
    // Sent on the same connection right after the early frame, so the relay judges that frame
    // before the track exists.
    a.ws.send_text(
        R"({"type":"publish","track":0,"name":"microphone","kind":"audio","source":"microphone"})");
    // Waits for the publisher's confirmation and for the notice to bob, which travel on different
    // connections and may come in either order.
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.find("published") && b.find("track_published"); }));
    EXPECT_EQ((*b.find("track_published"))["identity"], "alice");
    EXPECT_EQ((*b.find("track_published"))["track"]["source"], "microphone");
    // Five frames, numbered 2 to 6; number 1 was the early one.
    for (uint16_t s = 2; s < 7; ++s)
        a.ws.send_binary(media_wire::encode_audio_out({0, s, "opus" + std::to_string(s)}));
    ASSERT_TRUE(pump({&a, &b, &listener_off}, [&] { return b.bins.size() == 5; }));
    media_wire::AudioIn in;
    ASSERT_TRUE(media_wire::decode_audio_in(b.bins[0], in));
    EXPECT_EQ(in.sender, "alice");
    // The first frame bob holds is number 2, which shows that number 1 was dropped and not merely
    // delayed.
    EXPECT_EQ(in.seq, 2);
    EXPECT_EQ(in.opus, "opus2");

    // A muted track is not forwarded, and the others hear of the mute.
    a.ws.send_text(R"({"type":"mute","track":0,"muted":true})");
    a.ws.send_binary(media_wire::encode_audio_out({0, 9, "muted"}));
    // The muted frame followed the mute on one connection, so the mute was in force when the relay
    // reached it. Bob's count must stay at five.
    ASSERT_TRUE(pump({&a, &b, &listener_off}, [&] { return b.find("track_muted"); }));
    pump(
        {&a, &b, &listener_off}, [] { return false; }, 0.05);
    EXPECT_EQ(b.bins.size(), 5u);
    // The listener was pumped in each wait since the first frame was forwarded, so an empty list
    // means nothing was sent to it, not that nothing was read.
    EXPECT_TRUE(listener_off.bins.empty());
}

TEST_F(RelayFixture, PublishGrantsAreEnforced) {
    Peer mute, b;
    // Turning off both grants lets one client try the track path and the data path.
    mute.join(port, make_token("quiet", "lobby", {{"canPublish", false}, {"canPublishData", false}}));
    join(b, "bob");
    ASSERT_TRUE(pump({&mute, &b}, [&] { return mute.find("joined"); }));
    mute.ws.send_text(R"({"type":"publish","track":0,"kind":"audio"})");
    mute.ws.send_binary(media_wire::encode_audio_out({0, 1, "x"}));
    mute.send_data("hello", true);
    ASSERT_TRUE(pump({&mute, &b}, [&] { return mute.count("error") == 2; }));
    pump(
        {&mute, &b}, [] { return false; }, 0.05);
    // Bob must see no effect of the refused actions: no frames, and no notice of a track.
    EXPECT_TRUE(b.bins.empty());
    EXPECT_FALSE(b.find("track_published"));
    EXPECT_EQ(mute.closed, 0);  // refused actions, not a broken client
}

TEST_F(RelayFixture, NewerConnectionOfAnIdentityReplacesTheOlder) {
    Peer a1, a2, b;
    join(a1, "alice");
    join(b, "bob");
    // Gives the older connection a published track, so replacing it has something to clean up. The
    // track belongs to the connection and must be withdrawn even though the identity stays.
    a1.ws.send_text(R"({"type":"publish","track":0,"kind":"audio"})");
    ASSERT_TRUE(pump({&a1, &b}, [&] { return b.find("track_published"); }));
    join(a2, "alice");
    // The old socket's close and bob's notice arrive on separate connections, so both are awaited
    // together.
    ASSERT_TRUE(pump({&a1, &a2, &b}, [&] { return a1.closed == 1 && b.find("track_unpublished"); }));
    EXPECT_EQ(a1.close_code, 4000);
    EXPECT_EQ((*a2.find("joined"))["participants"].size(), 1u);  // bob only
    // One message each way shows that the new connection has fully taken over: bob's reaches it,
    // and its own reaches bob under the same identity.
    b.send_data("hi", true);
    a2.send_data("from-new", true);
    ASSERT_TRUE(pump({&a2, &b}, [&] { return a2.bins.size() == 1 && b.bins.size() == 1; }));
    EXPECT_EQ(b.data()[0].sender, "alice");
    pump(
        {&a2, &b}, [] { return false; }, 0.05);
    EXPECT_FALSE(b.find("participant_left"));  // alice never left
    // The replaced connection is no longer counted, which leaves the newer alice and bob.
    EXPECT_EQ(relay.stats().participants, 2);
}

// Each case sends one bad message from a separate connection while alice and bob stay in the room.
// The close code and reason are compared case by case, and at the end the two bystanders must
// still be connected and able to talk.
TEST_F(RelayFixture, MalformedInputClosesOnlyThatConnection) {
    Peer a, b;
    join(a, "alice");
    join(b, "bob");
    struct Case {
        const char* what;
        bool join_first;
        bool binary;
        std::string bytes;
        int code = 1007;                         // 0: any but a normal close
        const char* reason = "malformed frame";  // nullptr: whatever the WebSocket layer says
    };
    // Frames containing zero bytes are built with an explicit length. Without it the string would
    // end at the first zero, and a three-byte truncated frame such as 01 00 09 would be sent as
    // one byte.
    const Case cases[] = {
        {"binary before join", false, true, media_wire::encode_data_out({true, "", {}, "x"}), 1007,
         "join first"},
        {"text before join", false, false, R"({"type":"publish","track":0})", 1007, "join first"},
        {"second join", true, false, R"({"type":"join","token":""})", 1007, "already joined"},
        {"not json", true, false, "{nope", 1007, "malformed message"},
        {"not an object", true, false, "[1]", 1007, "malformed message"},
        {"unknown message", true, false, R"({"type":"launch"})", 1007, "unknown message type"},
        {"unknown frame", true, true, std::string("\x09hello", 6), 1007, "unknown frame type"},
        {"invalid utf-8 text", true, false, "{\"type\":\"publish\",\"track\":1,\"name\":\"\xff\xfe\"}", 1007,
         nullptr},
        {"truncated data frame", true, true, std::string("\x01\x00\x09", 3)},
        {"truncated audio frame", true, true, std::string("\x02\x00\x01", 3)},
        {"unused data flag bit", true, true, std::string("\x01\x02\x00\x00hi", 6)},
        {"empty frame", true, true, std::string()},
        {"oversize", true, true, std::string(70000, '\x01'), 0, nullptr},
    };
    for (const auto& c : cases) {
        Peer bad;
        if (c.join_first) {
            // The same identity can be used for each case because the previous holder has been
            // closed by then.
            join(bad, "mallory");
        } else {
            // Connects without sending a join, so the case's own bytes are the first message the
            // relay gets on this connection.
            bad.ws.connect("ws://127.0.0.1:" + std::to_string(port) + "/rtc");
        }
        if (c.binary)
            bad.ws.send_binary(c.bytes);
        else
            bad.ws.send_text(c.bytes);
        // Alice and bob are pumped as well, so a close wrongly sent to them would be noticed and
        // counted at the end.
        ASSERT_TRUE(pump({&bad, &a, &b}, [&] { return bad.closed == 1; })) << c.what;
        // The oversize case has code 0 and accepts whichever error code is used, as long as it is
        // not 1000, the code for a normal close.
        if (c.code)
            EXPECT_EQ(bad.close_code, c.code) << c.what;
        else
            EXPECT_NE(bad.close_code, 1000) << c.what;
        if (c.reason) {
            EXPECT_EQ(bad.close_reason, c.reason) << c.what;
        }
    }
    a.send_data("still-fine", true);
    ASSERT_TRUE(pump({&a, &b}, [&] { return !b.bins.empty(); }));
    EXPECT_EQ(a.closed + b.closed, 0);
    // A lower bound for the thirteen cases, so the test does not settle which of them this counter
    // must include.
    EXPECT_GE(relay.stats().closed_bad_input, 7u);
}

TEST_F(RelayFixture, SocketKeepsTheWebSocketRules) {
    vq::testing::check_websocket_rules(port, "/rtc");
    // Whatever connections the helper opens, none may be left behind as a participant.
    EXPECT_EQ(relay.stats().participants, 0);
}

// Pongs are queued like any other message: sockets that ping and never read are dropped once their
// queue is full, with a small queue before they join, rather than growing the relay's memory.
TEST_F(RelayFixture, SocketsThatPingAndNeverReadAreDropped) {
    using vq::testing::RawSocket;
    Peer watcher;
    join(watcher, "watcher");
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (int i = 0; i < 6; ++i) {
        auto s = std::make_unique<RawSocket>(port);
        ASSERT_TRUE(s->ok());
        // A small receive buffer keeps the client's side of the kernel from soaking up many pongs,
        // so the backlog soon reaches the relay.
        s->set_receive_buffer(4096);
        ASSERT_TRUE(s->send(vq::testing::handshake_request("/rtc")));
        std::string head;
        ASSERT_EQ(vq::testing::answer_status(*s, head), 101) << head;
        // Sockets 1, 3 and 5 join and 0, 2 and 4 do not, which covers the queue limit before and
        // after a join. The number in each identity keeps them from replacing one another.
        if (i % 2 == 1) {  // half of them joined first, and read their answer
            Json join = {{"type", "join"}, {"token", make_token("pinger" + std::to_string(i), "lobby")}};
            ASSERT_TRUE(s->send(vq::testing::client_frame(0x1, join.dump())));
            ASSERT_TRUE(s->read_until([&] { return s->in.find("\"joined\"") != std::string::npos; }, 5.0));
        }
        sockets.push_back(std::move(s));
    }
    // All three joins must be seen before the flood starts, or the departures counted later would
    // have no fixed starting point.
    ASSERT_TRUE(pump({&watcher}, [&] { return watcher.count("participant_joined") == 3; }));

    // Far more pongs than any queue limit and kernel buffers hold, unless the relay drops the socket.
    const std::string ping = vq::testing::client_frame(0x9, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += ping;
    const size_t cap = 32u << 20;
    std::vector<size_t> sent(sockets.size(), 0);
    std::vector<bool> dropped(sockets.size(), false);
    // Takes the sockets in turn, one burst each. A failed send means the relay has closed that
    // socket. The loop ends after a pass that sends nothing, when every socket is either dropped
    // or past 32 MiB; one that got past the cap is still marked open and fails the check below.
    for (bool any_open = true; any_open;) {
        any_open = false;
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (dropped[i] || sent[i] > cap) continue;
            if (!sockets[i]->send(burst)) {
                dropped[i] = true;
                continue;
            }
            sent[i] += burst.size();
            any_open = true;
        }
    }
    for (size_t i = 0; i < sockets.size(); ++i) EXPECT_TRUE(dropped[i]) << "socket " << i << " still open";
    // The watcher hears of the three that had joined; the others were never in the room, so their
    // end is not announced.
    ASSERT_TRUE(pump({&watcher}, [&] { return watcher.count("participant_left") == 3; }));
    EXPECT_EQ(relay.stats().participants, 1);
    // The relay must still answer a well-behaved client after the flood.
    watcher.ws.send_text(R"({"type":"ping"})");
    EXPECT_TRUE(pump({&watcher}, [&] { return watcher.find("pong"); }));
}

TEST_F(RelayFixture, SlowReaderLosesLossyPacketsWithoutStallingOthers) {
    Peer a, slow, fast;
    // Set before connecting, so the small buffer applies from the start of the connection.
    slow.ws.set_receive_buffer_bytes(16 * 1024);
    join(a, "alice");
    join(slow, "slow");
    join(fast, "fast");
    // Alice waits until she has seen both others join, so the first packet already has both as
    // receivers.
    ASSERT_TRUE(pump({&a, &slow, &fast}, [&] { return a.count("participant_joined") == 2; }));
    const int N = 3000;
    const std::string payload(1000, 'p');
    // `slow` is not polled from here on: its socket fills up and the relay stops queueing lossy
    // packets for it, while `fast` (which keeps up) gets every one.
    int sent = 0;
    // The condition doubles as the sender. It keeps at most 20 packets, about 20 KB, ahead of what
    // `fast` has received, so the queue for `fast` stays far below its limit and a lost packet
    // there would be a real fault. With no retries, a single loss means the count never reaches
    // 3000.
    ASSERT_TRUE(pump(
        {&a, &fast},
        [&] {
            while (sent < N && sent - static_cast<int>(fast.bins.size()) < 20) {
                a.send_data(payload, false);
                ++sent;
            }
            return fast.bins.size() == static_cast<size_t>(N);
        },
        20.0))
        << fast.bins.size();
    // About 3 MB was addressed to `slow`, which nobody was reading, so some of it must have been
    // dropped.
    EXPECT_GT(relay.stats().lossy_dropped, 0u);

    // Reliable traffic that cannot be delivered closes the slow socket rather than growing the queue.
    for (int i = 0; i < 2000; ++i) a.send_data(payload, true, {"slow"});
    // Reliable packets may not be dropped silently, so about 2 MB of them overruns the 512 KiB
    // queue and the relay has to give up the connection. Alice sees that as a departure while
    // `slow` is still unread.
    ASSERT_TRUE(pump(
        {&a, &fast}, [&] { return a.find("participant_left"); }, 20.0));
    EXPECT_EQ((*a.find("participant_left"))["identity"], "slow");
    // Polling `slow` at last lets it drain what was already on the way and then find the close.
    ASSERT_TRUE(pump(
        {&slow}, [&] { return slow.closed == 1; }, 20.0));
    // Fewer than 1500 of the 5000 packets sent its way arrived, so the backlog was shed and not
    // stored.
    EXPECT_LT(slow.bins.size(), static_cast<size_t>(N / 2));
    EXPECT_EQ(a.closed + fast.closed, 0);
}

TEST_F(RelayFixture, TrackNumbersMustBeIntegersFromZeroTo255) {
    // Any participant can send these; none may reach an integer cast unchecked.
    const char* bad_tracks[] = {
        "256",   "-1",   "1e300", "-1e300", "9223372036854775808", "18446744073709551616", "2.5",
        "\"3\"", "null", "true",  nullptr /* missing */};
    // Three message types with eleven values each, 33 connections in all. Each must end with the
    // same reason, even for an unpublish or mute of a track that was never published, so the
    // number is checked before the track is looked up.
    for (const char* type : {"publish", "unpublish", "mute"}) {
        for (const char* track : bad_tracks) {
            // The text is put together by hand so that literals such as 1e300 or
            // 18446744073709551616 go out exactly as written. A null entry leaves the field out,
            // and `muted` is always present so that the track is the one thing wrong.
            std::string msg = std::string(R"({"type":")") + type + "\"";
            if (track) msg += std::string(",\"track\":") + track;
            msg += ",\"muted\":true}";
            Peer bad;
            join(bad, "mallory");
            bad.ws.send_text(msg);
            ASSERT_TRUE(pump({&bad}, [&] { return bad.closed == 1; })) << msg;
            EXPECT_EQ(bad.close_code, 1007) << msg;
            EXPECT_EQ(bad.close_reason, "bad track number") << msg;
        }
    }
    Peer ok;
    join(ok, "alice");
    // 255 is the highest number allowed. 7.0 counts as an integer because its value is whole,
    // unlike 2.5, and is answered as 7. Neither message has a name or a kind, so those may be left
    // out.
    ok.ws.send_text(R"({"type":"publish","track":255})");
    ok.ws.send_text(R"({"type":"publish","track":7.0})");
    ASSERT_TRUE(pump({&ok}, [&] { return ok.count("published") == 2 || ok.closed; }));
    EXPECT_EQ(ok.texts.back()["track"]["track"], 7);
}

TEST_F(RelayFixture, AudioOrMuteOfAnUnpublishedTrackIsAnsweredOnceEach) {
    Peer a, b;
    join(a, "alice");
    join(b, "bob");
    // Five frames for a track that does not exist yet, but one error is expected for all of them:
    // audio comes many times a second, and an answer to each frame would flood the sender.
    for (uint16_t s = 0; s < 5; ++s) a.ws.send_binary(media_wire::encode_audio_out({3, s, "early"}));
    a.ws.send_text(R"({"type":"mute","track":3,"muted":true})");
    a.ws.send_text(R"({"type":"unpublish","track":4})");
    a.ws.send_text(R"({"type":"publish","track":3})");
    for (uint16_t s = 5; s < 8; ++s) a.ws.send_binary(media_wire::encode_audio_out({3, s, "late"}));
    // Track 3 has already had its audio error. This frame gets one as well, so the once-only rule
    // applies to each track separately.
    a.ws.send_binary(media_wire::encode_audio_out({4, 0, "other track"}));
    // Three late frames reach bob and four errors reach alice: audio on 3, mute of 3, unpublish of
    // 4 and audio on 4.
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.bins.size() == 3 && a.count("error") == 4; }));
    // Leaves time for a fifth error, which an answer to every early frame would cause.
    pump(
        {&a, &b}, [] { return false; }, 0.05);
    // Errors are gathered in order of arrival and compared as a list, so their order is checked
    // along with their text and track number.
    std::vector<std::pair<std::string, int>> errors;
    for (const auto& t : a.texts)
        if (t.value("type", "") == "error") errors.emplace_back(t.value("reason", ""), t.value("track", -1));
    const std::vector<std::pair<std::string, int>> want = {
        {"track not published", 3}, {"no such track", 3}, {"no such track", 4}, {"track not published", 4}};
    EXPECT_EQ(errors, want);
    EXPECT_EQ(a.closed, 0);
    media_wire::AudioIn in;
    ASSERT_TRUE(media_wire::decode_audio_in(b.bins[0], in));
    // Frames 0 to 4 came before the publish and are gone for good; they are not held back and
    // delivered once the track exists.
    EXPECT_EQ(in.seq, 5);
}

TEST_F(RelayFixture, AClosedSocketLeavesItsRoomAtOnce) {
    Peer a;
    join(a, "alice");
    struct Case {
        const char* what;
        bool binary;
        std::string bytes;
    };
    // Two ways to be closed for broken input and one orderly leave, which must all free the place
    // in the room equally fast.
    const Case cases[] = {
        {"malformed frame", true, std::string("\x01", 1)},
        {"malformed message", false, "{nope"},
        {"leave", false, R"({"type":"leave"})"},
    };
    // Departures alice has seen so far, two for each finished case. Everyone who joins also leaves
    // before the next one comes, so a new arrival always brings the join count to `left + 1`.
    size_t left = 0;
    for (const auto& c : cases) {
        Peer gone;
        join(gone, "mallory");
        ASSERT_TRUE(pump({&a}, [&] { return a.count("participant_joined") == left + 1; })) << c.what;
        if (c.binary)
            gone.ws.send_binary(c.bytes);
        else
            gone.ws.send_text(c.bytes);
        // Written, and then never polled again: the relay's close frame goes unanswered.
        ASSERT_TRUE(pump({&gone}, [&] { return gone.ws.buffered_amount() == 0; })) << c.what;
        // Alice must hear of the departure although the client never answers the close, so the
        // relay cannot be waiting for the closing handshake.
        ASSERT_TRUE(pump({&a}, [&] { return a.count("participant_left") == left + 1; })) << c.what;
        ++left;
        Peer next;
        join(next, "nina");
        EXPECT_EQ((*next.find("joined"))["participants"].size(), 1u) << c.what;  // alice only
        EXPECT_EQ(relay.stats().participants, 2) << c.what;
        next.ws.close();
        // Nina's departure is awaited so that the next case starts with alice alone again.
        ASSERT_TRUE(pump({&a, &next}, [&] { return a.count("participant_left") == left + 1; })) << c.what;
        ++left;
    }
}

// Starts the service through the entry point that takes ServerOptions, first without keys and then
// with them.
TEST(MediaService, NeedsAKeyPairAndPicksAFreePort) {
    server::ServerOptions o;
    o.media_port = 0;
    std::string error;
    EXPECT_EQ(server::start_media_service(o, error), nullptr);
    // The message has to name the setting that is missing, so an operator knows what to supply.
    EXPECT_NE(error.find("LIVEKIT_API_KEY"), std::string::npos);
    o.livekit_key = KEY;
    o.livekit_secret = SECRET;
    auto service = server::start_media_service(o, error);
    ASSERT_NE(service, nullptr) << error;
    // With port 0 requested, port() must return the one actually opened, or no client could find
    // it.
    EXPECT_NE(service->port(), 0);
    Peer p;
    p.join(service->port(), make_token("alice", "lobby"));
    ASSERT_TRUE(pump({&p}, [&] { return p.find("joined"); }));
    // Stopped while a client is still connected, so shutdown also has to cope with a live
    // connection.
    service->stop();
}
