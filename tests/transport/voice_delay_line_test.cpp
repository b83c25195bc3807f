#include "transport/voice_delay_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

// Collects what the delay line releases, frame by frame (left channel).
struct Sink : AudioPushTarget {
    int room = 1 << 20;
    std::vector<float> left;
    int frames_available() const override { return room; }
    void push_frames(const float* stereo, int frames) override {
        for (int i = 0; i < frames; ++i) left.push_back(stereo[2 * i]);
        room -= frames;
    }
};

std::vector<float> packet(float value, int frames = VoiceDelayLine::CHUNK_FRAMES) {
    return std::vector<float>(2 * static_cast<size_t>(frames), value);
}

TEST(VoiceDelayLine, HoldsEachPacketForItsDelayInOrder) {
    std::vector<double> delays = {0.030, 0.0, 0.010};
    size_t next = 0;
    VoiceDelayLine line([&] { return delays[next++]; });
    Sink sink;
    const float values[] = {1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 3; ++i) {
        line.set_now(0.02 * i);
        auto p = packet(values[i]);
        line.push_frames(p.data(), VoiceDelayLine::CHUNK_FRAMES);
    }
    EXPECT_EQ(line.frames_held(), 3 * VoiceDelayLine::CHUNK_FRAMES);
    // The second packet is due at 0.02 but waits behind the first (0.03); the third at 0.05.
    EXPECT_EQ(line.release(sink, 0.029), 0);
    EXPECT_EQ(line.release(sink, 0.030), 2 * VoiceDelayLine::CHUNK_FRAMES);
    EXPECT_EQ(line.release(sink, 0.049), 0);
    EXPECT_EQ(line.release(sink, 0.050), VoiceDelayLine::CHUNK_FRAMES);
    ASSERT_EQ(sink.left.size(), 3u * VoiceDelayLine::CHUNK_FRAMES);
    EXPECT_EQ(sink.left.front(), 1.0f);
    EXPECT_EQ(sink.left[VoiceDelayLine::CHUNK_FRAMES], 2.0f);
    EXPECT_EQ(sink.left.back(), 3.0f);
    EXPECT_EQ(line.frames_held(), 0);
}

TEST(VoiceDelayLine, SplitsPollsIntoPacketsAndWaitsForRoom) {
    int calls = 0;
    VoiceDelayLine line([&] { return 0.01 * ++calls; });
    // One poll of two and a half packets: three chunks, each with its own delay.
    auto p = packet(0.5f, 2 * VoiceDelayLine::CHUNK_FRAMES + 480);
    line.set_now(1.0);
    line.push_frames(p.data(), 2 * VoiceDelayLine::CHUNK_FRAMES + 480);
    EXPECT_EQ(calls, 3);
    Sink sink;
    sink.room = 1000;  // a full playback buffer takes part of the first packet only
    EXPECT_EQ(line.release(sink, 2.0), 1000);
    sink.room = 1 << 20;
    EXPECT_EQ(line.release(sink, 2.0), 2 * VoiceDelayLine::CHUNK_FRAMES + 480 - 1000);
    EXPECT_EQ(line.frames_held(), 0);
}

}  // namespace
}  // namespace vq
