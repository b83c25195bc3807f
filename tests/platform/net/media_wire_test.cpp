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
