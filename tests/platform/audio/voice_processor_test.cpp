/*
 * Checks noise suppression, plain pass-through and echo cancellation by comparing signal energy
 * before and after. process_capture works in place, so each test keeps an untouched copy of the
 * microphone signal. It takes blocks of varying length, while the processing delays the voice by
 * 10 ms. For echo, the played audio goes in through feed_render ahead of the matching capture
 * block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/audio/voice_processor.h"

namespace vq {
namespace {

// Mean square per sample over [from, to), so ranges of different length compare directly. The
// range must not be empty, as its length is the divisor.
double energy(const std::vector<float>& s, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += s[i] * s[i];
    return e / static_cast<double>(to - from);
}

TEST(VoiceProcessor, SuppressesSteadyNoise) {
    VoiceProcessor vp;
    EXPECT_EQ(vp.init(44100), Error::INVALID_PARAMETER);
    ASSERT_EQ(vp.init(48000), Error::OK);
    vp.set_noise_suppression(true);
    // A fixed seed gives the same noise on each run.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const int total = 48000 * 3;
    std::vector<float> in(total), out(total);
    for (int i = 0; i < total; ++i) in[i] = out[i] = noise(rng);
    // The capture device hands over blocks that are not 10 ms long.
    for (int off = 0; off < total; off += 256) vp.process_capture(&out[off], std::min(256, total - off));
    // Just the last of three seconds is measured, after the suppressor has had two to learn the
    // noise.
    double before = energy(in, total - 48000, total);
    double after = energy(out, total - 48000, total);
    EXPECT_LT(after, before * 0.5);  // at least 3 dB quieter once it has adapted
}

TEST(VoiceProcessor, WithEverythingOffTheVoicePassesOneBlockLate) {
    VoiceProcessor vp;
    ASSERT_EQ(vp.init(16000), Error::OK);
    std::vector<float> s(16000);
    for (int i = 0; i < 16000; ++i) s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 500.0 * i / 16000));
    std::vector<float> out = s;
    vp.process_capture(out.data(), 16000);
    // 160 samples are 10 ms at 16 kHz. The energy check below moves the input range back by the
    // same 160 to line it up.
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], 0.0f);
    // The high-pass filter stays on; a 500 Hz tone passes nearly unchanged.
    EXPECT_NEAR(energy(out, 8000, 16000), energy(s, 8000 - 160, 16000 - 160), energy(s, 0, 16000) * 0.1);
}

TEST(VoiceProcessor, CancelsTheEchoOfWhatTheSpeakersPlay) {
    struct Case {
        int rate;
        int delay_ms;
    };
    // 16 kHz with a 60 ms delay makes the canceller emit non-finite blocks now and then; those
    // must never leave the processor.
    for (Case c : {Case{48000, 40}, Case{48000, 100}, Case{16000, 60}}) {
        // The sums 48040, 48100 and 16060 tell the cases apart in a failure message.
        SCOPED_TRACE(c.rate + c.delay_ms);
        VoiceProcessor vp;
        ASSERT_EQ(vp.init(c.rate, c.delay_ms), Error::OK);
        vp.set_echo_cancellation(true);
        // At 48000 Hz and 40 ms the delay is 1920 samples and a block is 480.
        const int n = c.rate * 6, delay = c.rate * c.delay_ms / 1000, block = c.rate / 100;
        std::mt19937 rng(3);
        std::normal_distribution<float> nd(0.0f, 0.1f);
        std::vector<float> far(n), mic(n, 0.0f);
        // The loudness swings slowly between nothing and full, so the canceller meets quiet
        // stretches as well as loud ones.
        for (int i = 0; i < n; ++i) far[i] = nd(rng) * (0.5f + 0.5f * std::sin(i * 0.0005f));
        // The microphone hears nothing but the echo at half amplitude, so whatever remains in the
        // output is uncancelled echo.
        for (int i = delay; i < n; ++i) mic[i] = 0.5f * far[i - delay];
        std::vector<float> out = mic, played(2 * block);
        for (int off = 0; off < n; off += block) {
            for (int k = 0; k < block; ++k) played[2 * k] = played[2 * k + 1] = far[off + k];
            vp.feed_render(played.data(), block);
            vp.process_capture(&out[off], block);
        }
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        // The first four of six seconds are left out as time to adapt.
        EXPECT_LT(energy(out, n - 2 * c.rate, n), energy(mic, n - 2 * c.rate, n) / 3.0);  // > 5 dB
    }
}

}  // namespace
}  // namespace vq
