// The media relay in-process on a loopback port, driven by raw protocol clients.
#include <gtest/gtest.h>

#include "server/media/media_relay.h"
#include "server/service.h"
#include "tests/server/media/relay_peer.h"

using namespace vq;
using namespace vq::test;
using vq::server::MediaRelay;
using vq::server::MediaRelayOptions;

namespace {

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        MediaRelayOptions o;
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        o.max_queue_bytes = 512 * 1024;
        o.send_buffer_bytes = 64 * 1024;
        ASSERT_EQ(relay.start(o), Error::OK);
        port = relay.port();
    }

    // Joins and waits for the relay's answer.
    void join(Peer& p, const std::string& identity, const std::string& room = "lobby") {
        p.join(port, make_token(identity, room));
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
    EXPECT_TRUE((*a.find("joined"))["participants"].empty());
    join(b, "bob");
    const Json& bj = *b.find("joined");
    ASSERT_EQ(bj["participants"].size(), 1u);
    EXPECT_EQ(bj["participants"][0]["identity"], "alice");
    EXPECT_EQ(bj["identity"], "bob");
    EXPECT_EQ(bj["room"], "lobby");
    ASSERT_TRUE(pump({&a}, [&] { return a.find("participant_joined"); }));
    EXPECT_EQ((*a.find("participant_joined"))["participant"]["identity"], "bob");

    Peer other_room;
    join(other_room, "carol", "elsewhere");
    EXPECT_TRUE((*other_room.find("joined"))["participants"].empty());

    b.ws.close();
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.find("participant_left"); }));
    EXPECT_EQ((*a.find("participant_left"))["identity"], "bob");
    EXPECT_EQ(a.count("participant_joined"), 1u);  // carol is in another room
    pump({&a}, [&] { return relay.stats().participants == 2; });
    EXPECT_EQ(relay.stats().rooms, 2);
}

TEST_F(RelayFixture, BadTokensAreRefusedWithAReasonAndChangeNoRoom) {
    Peer watcher;
    join(watcher, "watcher");
    struct Case {
        const char* what;
        std::string token;
        std::string room;
        const char* reason;
    };
    const Case cases[] = {
        {"bad signature", make_token("eve", "lobby", {}, 3600, "other-secret"), "", "invalid token: "},
        {"expired", make_token("eve", "lobby", {}, -60), "", "invalid token: "},
        {"wrong key", make_token("eve", "lobby", {}, 3600, SECRET, "otherkey"), "", "unknown API key"},
        {"wrong room", make_token("eve", "lobby"), "secret-room", "not valid for room"},
        {"wrong long room", make_token("eve", "lobby"), std::string(300, 'r') + "\xc3\xa9",
         "not valid for room"},
        {"no roomJoin", make_token("eve", "lobby", {{"roomJoin", false}}), "", "roomJoin"},
        {"no room", make_token("eve", ""), "", "names no room"},
        {"garbage", "not.a.token", "", "invalid token: "},
    };
    for (const auto& c : cases) {
        Peer p;
        p.join(port, c.token, c.room);
        ASSERT_TRUE(pump({&p}, [&] { return p.closed > 0; })) << c.what;
        const Json* refused = p.find("refused");
        ASSERT_TRUE(refused) << c.what;
        EXPECT_NE((*refused)["reason"].get<std::string>().find(c.reason), std::string::npos)
            << c.what << ": " << (*refused)["reason"];
        EXPECT_EQ(p.close_code, 4001) << c.what;
        EXPECT_FALSE(p.find("joined")) << c.what;
    }
    pump(
        {&watcher}, [] { return false; }, 0.05);
    EXPECT_EQ(watcher.count("participant_joined"), 0u);
    EXPECT_EQ(relay.stats().participants, 1);
    EXPECT_EQ(relay.stats().refused, std::size(cases));
}

TEST_F(RelayFixture, DataGoesToEveryoneOrOnlyToTheNamedIdentityReliableInOrder) {
    Peer a, b, c;
    join(a, "alice");
    join(b, "bob");
    join(c, "carol");
    a.send_data("to-all", false);
    a.send_data("to-carol", true, {"carol", "carol", "alice", "nobody"});
    for (int i = 0; i < 300; ++i) a.send_data("r" + std::to_string(i), true, {"bob"});
    ASSERT_TRUE(pump({&a, &b, &c}, [&] { return b.bins.size() == 301 && c.bins.size() == 2; }));
    pump(
        {&a, &b, &c}, [] { return false; }, 0.05);

    auto bd = b.data();
    ASSERT_EQ(bd.size(), 301u);
    EXPECT_EQ(bd[0].payload, "to-all");
    EXPECT_EQ(bd[0].sender, "alice");
    EXPECT_FALSE(bd[0].reliable);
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
    listener_off.join(port, make_token("deaf", "lobby", {{"canSubscribe", false}}));
    ASSERT_TRUE(pump({&listener_off}, [&] { return listener_off.find("joined"); }));

    // Frames of an unpublished track go nowhere.
    a.ws.send_binary(media_wire::encode_audio_out({0, 1, "early"}));
    a.ws.send_text(
        R"({"type":"publish","track":0,"name":"microphone","kind":"audio","source":"microphone"})");
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.find("published") && b.find("track_published"); }));
    EXPECT_EQ((*b.find("track_published"))["identity"], "alice");
    EXPECT_EQ((*b.find("track_published"))["track"]["source"], "microphone");
    for (uint16_t s = 2; s < 7; ++s)
        a.ws.send_binary(media_wire::encode_audio_out({0, s, "opus" + std::to_string(s)}));
    ASSERT_TRUE(pump({&a, &b, &listener_off}, [&] { return b.bins.size() == 5; }));
    media_wire::AudioIn in;
    ASSERT_TRUE(media_wire::decode_audio_in(b.bins[0], in));
    EXPECT_EQ(in.sender, "alice");
    EXPECT_EQ(in.seq, 2);
    EXPECT_EQ(in.opus, "opus2");

    // A muted track is not forwarded, and the others hear of the mute.
    a.ws.send_text(R"({"type":"mute","track":0,"muted":true})");
    a.ws.send_binary(media_wire::encode_audio_out({0, 9, "muted"}));
    ASSERT_TRUE(pump({&a, &b, &listener_off}, [&] { return b.find("track_muted"); }));
    pump(
        {&a, &b, &listener_off}, [] { return false; }, 0.05);
    EXPECT_EQ(b.bins.size(), 5u);
    EXPECT_TRUE(listener_off.bins.empty());
}

TEST_F(RelayFixture, PublishGrantsAreEnforced) {
    Peer mute, b;
    mute.join(port, make_token("quiet", "lobby", {{"canPublish", false}, {"canPublishData", false}}));
    join(b, "bob");
    ASSERT_TRUE(pump({&mute, &b}, [&] { return mute.find("joined"); }));
    mute.ws.send_text(R"({"type":"publish","track":0,"kind":"audio"})");
    mute.ws.send_binary(media_wire::encode_audio_out({0, 1, "x"}));
    mute.send_data("hello", true);
    ASSERT_TRUE(pump({&mute, &b}, [&] { return mute.count("error") == 2; }));
    pump(
        {&mute, &b}, [] { return false; }, 0.05);
    EXPECT_TRUE(b.bins.empty());
    EXPECT_FALSE(b.find("track_published"));
    EXPECT_EQ(mute.closed, 0);  // refused actions, not a broken client
}

TEST_F(RelayFixture, NewerConnectionOfAnIdentityReplacesTheOlder) {
    Peer a1, a2, b;
    join(a1, "alice");
    join(b, "bob");
    a1.ws.send_text(R"({"type":"publish","track":0,"kind":"audio"})");
    ASSERT_TRUE(pump({&a1, &b}, [&] { return b.find("track_published"); }));
    join(a2, "alice");
    ASSERT_TRUE(pump({&a1, &a2, &b}, [&] { return a1.closed == 1 && b.find("track_unpublished"); }));
    EXPECT_EQ(a1.close_code, 4000);
    EXPECT_EQ((*a2.find("joined"))["participants"].size(), 1u);  // bob only
    b.send_data("hi", true);
    a2.send_data("from-new", true);
    ASSERT_TRUE(pump({&a2, &b}, [&] { return a2.bins.size() == 1 && b.bins.size() == 1; }));
    EXPECT_EQ(b.data()[0].sender, "alice");
    pump(
        {&a2, &b}, [] { return false; }, 0.05);
    EXPECT_FALSE(b.find("participant_left"));  // alice never left
    EXPECT_EQ(relay.stats().participants, 2);
}

TEST_F(RelayFixture, MalformedInputClosesOnlyThatConnection) {
    Peer a, b;
    join(a, "alice");
    join(b, "bob");
    struct Case {
        const char* what;
        bool join_first;
        bool binary;
        std::string bytes;
    };
    const Case cases[] = {
        {"binary before join", false, true, media_wire::encode_data_out({true, "", {}, "x"})},
        {"text before join", false, false, R"({"type":"publish","track":0})"},
        {"not json", true, false, "{nope"},
        {"unknown message", true, false, R"({"type":"launch"})"},
        {"unknown frame", true, true, std::string("\x09hello", 6)},
        {"invalid utf-8 text", true, false, "{\"type\":\"publish\",\"track\":1,\"name\":\"\xff\xfe\"}"},
        {"truncated data frame", true, true, std::string("\x01\x00\x09", 3)},
        {"empty frame", true, true, std::string()},
        {"oversize", true, true, std::string(70000, '\x01')},
    };
    for (const auto& c : cases) {
        Peer bad;
        if (c.join_first) {
            join(bad, "mallory");
        } else {
            bad.ws.connect("ws://127.0.0.1:" + std::to_string(port) + "/rtc");
        }
        if (c.binary)
            bad.ws.send_binary(c.bytes);
        else
            bad.ws.send_text(c.bytes);
        ASSERT_TRUE(pump({&bad, &a, &b}, [&] { return bad.closed == 1; })) << c.what;
        EXPECT_NE(bad.close_code, 1000) << c.what;
    }
    a.send_data("still-fine", true);
    ASSERT_TRUE(pump({&a, &b}, [&] { return !b.bins.empty(); }));
    EXPECT_EQ(a.closed + b.closed, 0);
    EXPECT_GE(relay.stats().closed_bad_input, 7u);
}

TEST_F(RelayFixture, SlowReaderLosesLossyPacketsWithoutStallingOthers) {
    Peer a, slow, fast;
    slow.ws.set_receive_buffer_bytes(16 * 1024);
    join(a, "alice");
    join(slow, "slow");
    join(fast, "fast");
    ASSERT_TRUE(pump({&a, &slow, &fast}, [&] { return a.count("participant_joined") == 2; }));
    const int N = 3000;
    const std::string payload(1000, 'p');
    // `slow` is not polled from here on: its socket fills up and the relay stops queueing lossy
    // packets for it, while `fast` (which keeps up) gets every one.
    int sent = 0;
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
    EXPECT_GT(relay.stats().lossy_dropped, 0u);

    // Reliable traffic that cannot be delivered closes the slow socket rather than growing the queue.
    for (int i = 0; i < 2000; ++i) a.send_data(payload, true, {"slow"});
    ASSERT_TRUE(pump(
        {&a, &fast}, [&] { return a.find("participant_left"); }, 20.0));
    EXPECT_EQ((*a.find("participant_left"))["identity"], "slow");
    ASSERT_TRUE(pump(
        {&slow}, [&] { return slow.closed == 1; }, 20.0));
    EXPECT_LT(slow.bins.size(), static_cast<size_t>(N / 2));
    EXPECT_EQ(a.closed + fast.closed, 0);
}

TEST(MediaService, NeedsAKeyPairAndPicksAFreePort) {
    server::ServerOptions o;
    o.media_port = 0;
    std::string error;
    EXPECT_EQ(server::start_media_service(o, error), nullptr);
    EXPECT_NE(error.find("LIVEKIT_API_KEY"), std::string::npos);
    o.livekit_key = KEY;
    o.livekit_secret = SECRET;
    auto service = server::start_media_service(o, error);
    ASSERT_NE(service, nullptr) << error;
    EXPECT_NE(service->port(), 0);
    Peer p;
    p.join(service->port(), make_token("alice", "lobby"));
    ASSERT_TRUE(pump({&p}, [&] { return p.find("joined"); }));
    service->stop();
}
