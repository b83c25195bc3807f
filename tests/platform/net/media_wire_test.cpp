// The relay's binary frames: round trips and the malformed frames the relay must refuse.
#include <gtest/gtest.h>

#include "platform/net/media_wire.h"

using namespace vq::media_wire;

TEST(MediaWire, FramesRoundTrip) {
    std::string payload("\x00\x03hi", 4);
    std::string f = encode_data_out({true, "chat", {"bob", "carol"}, payload});
    DataOut d;
    ASSERT_TRUE(decode_data_out(f, d));
    EXPECT_TRUE(d.reliable);
    EXPECT_EQ(d.topic, "chat");
    ASSERT_EQ(d.destinations.size(), 2u);
    EXPECT_EQ(d.destinations[1], "carol");
    EXPECT_EQ(d.payload, payload);

    DataIn in;
    std::string fin = encode_data_in(false, "alice", "", payload);
    ASSERT_TRUE(decode_data_in(fin, in));
    EXPECT_FALSE(in.reliable);
    EXPECT_EQ(in.sender, "alice");
    EXPECT_EQ(in.payload, payload);

    AudioOut a;
    std::string fa = encode_audio_out({3, 65535, "opus"});
    ASSERT_TRUE(decode_audio_out(fa, a));
    EXPECT_EQ(a.track, 3);
    EXPECT_EQ(a.seq, 65535);
    EXPECT_EQ(a.opus, "opus");
    AudioIn ai;
    std::string fai = encode_audio_in("bob", 1, 258, "");
    ASSERT_TRUE(decode_audio_in(fai, ai));
    EXPECT_EQ(ai.sender, "bob");
    EXPECT_EQ(ai.seq, 258);
    EXPECT_TRUE(ai.opus.empty());
}

TEST(MediaWire, MalformedFramesAreRefused) {
    DataOut d;
    AudioOut a;
    const std::string cases[] = {
        std::string(),           // empty
        std::string("\x01", 1),  // no flags
        std::string("\x01\x00\x05"
                    "ab",
                    5),                           // topic longer than the frame
        std::string("\x01\x00\x00\x02\x01x", 6),  // second destination missing
        std::string("\x01\x80\x00\x00", 4),       // unknown flag
        std::string("\x02\x00", 2),               // audio without a sequence number
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_data_out(c, d)) << testing::PrintToString(c);
    }
    EXPECT_FALSE(decode_audio_out(std::string("\x02\x00", 2), a));
    EXPECT_FALSE(decode_audio_out(std::string("\x01\x00\x00\x00", 4), a));
    EXPECT_EQ(encode_data_out({false, std::string(256, 't'), {}, "x"}), "");
}

TEST(MediaWire, BatchesSplitBackIntoTheirFrames) {
    std::string batch;
    batch_begin(batch);
    ASSERT_TRUE(batch_append(batch, encode_data_in(true, "a", "", "one")));
    ASSERT_TRUE(batch_append(batch, ""));
    ASSERT_TRUE(batch_append(batch, encode_audio_in("b", 0, 7, "two")));
    EXPECT_FALSE(batch_append(batch, std::string(70000, 'x')));
    std::vector<std::string_view> frames;
    ASSERT_TRUE(split_batch(batch, frames));
    ASSERT_EQ(frames.size(), 3u);
    DataIn d;
    ASSERT_TRUE(decode_data_in(frames[0], d));
    EXPECT_EQ(d.payload, "one");
    EXPECT_TRUE(frames[1].empty());
    AudioIn a;
    ASSERT_TRUE(decode_audio_in(frames[2], a));
    EXPECT_EQ(a.seq, 7);
    batch.pop_back();  // the last frame is now cut short
    EXPECT_FALSE(split_batch(batch, frames));
}

TEST(MediaWire, DatagramsOpenOnlyUnderTheirKeyAndUntouched) {
    KeyPair client = generate_key_pair(), relay = generate_key_pair();
    ASSERT_EQ(client.public_key.size(), KEY_BYTES);
    SessionKeys ck, rk;
    ASSERT_TRUE(derive_session_keys(client, relay.public_key, true, ck));
    ASSERT_TRUE(derive_session_keys(relay, client.public_key, false, rk));
    EXPECT_EQ(ck.to_relay, rk.to_relay);
    EXPECT_EQ(ck.to_client, rk.to_client);
    EXPECT_NE(ck.to_relay, ck.to_client);
    // A low-order or short peer key gives no session.
    EXPECT_FALSE(derive_session_keys(client, std::string(32, '\0'), true, ck));
    EXPECT_FALSE(derive_session_keys(client, "short", true, ck));

    DatagramCipher seal, open, other;
    ASSERT_TRUE(seal.set_key(rk.to_relay));
    ASSERT_TRUE(open.set_key(rk.to_relay));
    ASSERT_TRUE(other.set_key(rk.to_client));
    std::string frame = encode_audio_out({1, 9, "opus bytes"});
    std::string d(frame.size() + DATAGRAM_OVERHEAD, '\0');
    ASSERT_EQ(seal.seal({DATAGRAM_TO_RELAY, 0xdeadbeef, 42}, frame, d.data()), d.size());
    DatagramHeader h;
    ASSERT_TRUE(read_datagram_header(d, h));
    EXPECT_EQ(h.session, 0xdeadbeefu);
    EXPECT_EQ(h.seq, 42u);
    EXPECT_EQ(d.find("opus bytes"), std::string::npos);  // sealed, not just signed
    std::string plain(d.size(), '\0');
    ASSERT_EQ(open.open(d, plain.data()), static_cast<long>(frame.size()));
    EXPECT_EQ(plain.substr(0, frame.size()), frame);

    EXPECT_EQ(other.open(d, plain.data()), -1);  // the other direction's key
    for (size_t at : {size_t{0}, size_t{4}, size_t{12}, size_t{13}, d.size() - 1}) {
        std::string bad = d;  // header, sequence number, body and tag are all covered
        bad[at] ^= 1;
        EXPECT_EQ(open.open(bad, plain.data()), -1) << at;
    }
    EXPECT_EQ(open.open(d.substr(0, DATAGRAM_OVERHEAD - 1), plain.data()), -1);
    DatagramCipher unkeyed;
    EXPECT_EQ(unkeyed.open(d, plain.data()), -1);
}

TEST(MediaWire, ReplayWindowTakesEachNumberOnceAndRefusesTheTooOld) {
    ReplayWindow w;
    EXPECT_FALSE(w.accept(0));
    EXPECT_TRUE(w.accept(1));
    EXPECT_FALSE(w.accept(1));
    EXPECT_TRUE(w.accept(5));
    EXPECT_TRUE(w.accept(3));  // late but inside the window
    EXPECT_FALSE(w.accept(3));
    EXPECT_TRUE(w.accept(2000));
    EXPECT_FALSE(w.accept(5));    // far behind the newest
    EXPECT_TRUE(w.accept(1100));  // 900 behind: still in
    EXPECT_FALSE(w.accept(1100));
    EXPECT_FALSE(w.accept(1000));  // 1000 behind: out
    EXPECT_TRUE(w.accept(2001));
    // A jump past the whole window forgets what it held, without taking old numbers again.
    EXPECT_TRUE(w.accept(1000000));
    EXPECT_FALSE(w.accept(2001));
    EXPECT_TRUE(w.accept(999999));
    EXPECT_FALSE(w.accept(999999));
    // Numbers in the word the window slid onto were cleared.
    ReplayWindow s;
    EXPECT_TRUE(s.accept(64 * 5 + 1));
    EXPECT_TRUE(s.accept(64 * 16 + 1));  // same slot of the ring as 64*0+1 and 64*16+1
    EXPECT_TRUE(s.accept(64 * 16 + 2));
    EXPECT_TRUE(s.accept(64 * 5 + 2));
}
