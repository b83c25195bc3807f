// The shell's levels on the real mixer, stepped by hand: the master volume reaches what the device
// gets, the microphone meter reads what the microphone captured (and is never heard), and a
// voice's speaking state holds across the gaps between words.
#include <gtest/gtest.h>

#include <vector>

#include "app/audio_levels.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_wav.h"

namespace vq {
namespace {

constexpr int RATE = 48000, BLOCK = 480;

std::vector<float> mix(AudioMixer& m) {
    std::vector<float> out(2 * BLOCK, 0.0f);
    m.mix(out.data(), BLOCK);
    return out;
}

TEST(AudioLevels, MasterVolumeScalesWhatTheDeviceGets) {
    AudioMixer m(RATE);
    AudioLevels levels(&m);
    auto wav = AudioStreamWav::from_samples(std::vector<float>(4800, 0.5f), 1, RATE);
    wav->set_loop(true);
    auto p = m.create_player();
    p->set_stream(wav);
    p->play();
    mix(m);
    EXPECT_NEAR(mix(m)[100], 0.5f, 1e-3f);
    levels.set_master_volume(0.25);
    mix(m);  // the volume glides during this block
    EXPECT_NEAR(mix(m)[100], 0.125f, 1e-3f);
    levels.set_master_volume(0.0);
    mix(m);
    EXPECT_NEAR(mix(m)[100], 0.0f, 1e-6f);
}

TEST(AudioLevels, TheMicrophoneMeterReadsTheCaptureAndIsNeverHeard) {
    AudioMixer m(RATE);
    AudioLevels levels(&m);
    EXPECT_EQ(levels.mic_peak_db(), SILENCE_DB) << "off: nothing metered";
    levels.set_mic_meter(true);
    EXPECT_GE(m.find_bus(AudioLevels::MIC_METER_BUS), 0);
    std::vector<float> voice(BLOCK * 4, 0.5f);
    m.microphone_input()->push(voice.data(), int(voice.size()));
    std::vector<float> out = mix(m);
    EXPECT_NEAR(levels.mic_peak_db(), linear_to_db(0.5f), 0.1f);
    for (float v : out) ASSERT_EQ(v, 0.0f) << "the user would hear themself";
    levels.set_mic_meter(false);
    EXPECT_LT(m.find_bus(AudioLevels::MIC_METER_BUS), 0);
    EXPECT_EQ(levels.mic_peak_db(), SILENCE_DB);
    EXPECT_EQ(m.microphone_input()->consumer_count(), 0);
}

TEST(AudioLevels, SpeakingHoldsThroughShortGapsAndEndsAfterTheHold) {
    AudioLevels levels(nullptr);
    const float dt = 0.05f;
    EXPECT_FALSE(levels.peer_speaking("bo", 0.0f, dt));
    EXPECT_TRUE(levels.peer_speaking("bo", 0.3f, dt)) << "on at once";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(levels.peer_speaking("bo", 0.001f, dt)) << "a gap of " << i;
    bool still = true;
    for (int i = 0; i < 4; ++i) still = levels.peer_speaking("bo", 0.001f, dt);
    EXPECT_FALSE(still) << "silent past the hold";
    EXPECT_FALSE(levels.peer_speaking("cy", 0.001f, dt)) << "each peer on its own";
}

}  // namespace
}  // namespace vq
