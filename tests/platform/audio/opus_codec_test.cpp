/*
 * Runs the voice encoder and decoder back to back and checks what survives. A two-tone signal goes
 * through frame by frame and is compared by correlation, since a lossy codec shifts and alters
 * samples. The second test covers calls before init, a refused setting, a lost frame and a broken
 * packet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/audio/opus_codec.h"

namespace vq {
namespace {

// Highest normalised correlation of `b` against `a` over lags 0..max_lag (codec delay).
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
    // Stays -1 when either signal is all zeros, so silence from the decoder fails the check
    // instead of dividing by zero.
    double best = -1.0;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        // Both energies are summed over the same overlap as the product, so a change of gain does
        // not lower the result.
        for (size_t i = 0; i + lag < b.size() && i < a.size(); ++i) {
            ab += a[i] * b[i + lag];
            aa += a[i] * a[i];
            bb += b[i + lag] * b[i + lag];
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

TEST(OpusCodec, RoundTripKeepsATone) {
    OpusVoiceEncoder enc;
    OpusVoiceDecoder dec;
    ASSERT_EQ(enc.init(), Error::OK);
    ASSERT_EQ(dec.init(), Error::OK);
    const int frames = 50;  // one second
    std::vector<float> in(frames * OPUS_FRAME_SAMPLES), out;
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * std::sin(2.0 * 3.14159265358979 * 440.0 * i / OPUS_RATE) +
                0.2f * std::sin(2.0 * 3.14159265358979 * 1250.0 * i / OPUS_RATE);
    std::string packet;
    size_t bytes = 0;
    for (int f = 0; f < frames; ++f) {
        ASSERT_EQ(enc.encode(&in[f * OPUS_FRAME_SAMPLES], packet), Error::OK);
        bytes += packet.size();
        float buf[OPUS_FRAME_SAMPLES];
        ASSERT_EQ(dec.decode(packet, buf), OPUS_FRAME_SAMPLES);
        out.insert(out.end(), buf, buf + OPUS_FRAME_SAMPLES);
    }
    // Around the 32 kb/s asked for.
    EXPECT_LT(bytes, 32000 / 8 * 1.5);
    // Skip the decoder's warm-up, then compare allowing for the codec's delay.
    std::vector<float> a(in.begin() + 4800, in.end() - 2000), b(out.begin() + 4800, out.end());
    // `a` is 2000 samples shorter than `b`, so even at lag 960 all of `a` is compared.
    EXPECT_GT(best_correlation(a, b, 960), 0.9);
}

TEST(OpusCodec, LossConcealmentAndBadInput) {
    OpusVoiceEncoder enc;
    OpusVoiceDecoder dec;
    std::string packet;
    std::vector<float> silence(OPUS_FRAME_SAMPLES, 0.0f);
    float out[OPUS_FRAME_SAMPLES];
    EXPECT_EQ(enc.encode(silence.data(), packet), Error::UNAVAILABLE);
    EXPECT_EQ(dec.decode("x", out), -1);
    EXPECT_EQ(enc.init(100), Error::INVALID_PARAMETER);
    // The same encoder was just refused a value of 100, so a failed init must leave it able to
    // start.
    ASSERT_EQ(enc.init(24000), Error::OK);
    ASSERT_EQ(dec.init(), Error::OK);
    ASSERT_EQ(enc.encode(silence.data(), packet), Error::OK);
    EXPECT_EQ(dec.decode(packet, out), OPUS_FRAME_SAMPLES);
    EXPECT_EQ(dec.decode("", out), OPUS_FRAME_SAMPLES);  // a lost frame is concealed
    // Code 3 (arbitrary frame count) with its count byte missing.
    EXPECT_EQ(dec.decode(std::string(1, '\x03'), out), -1);
}

}  // namespace
}  // namespace vq
