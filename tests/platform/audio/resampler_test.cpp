/*
 * Checks sample rate conversion by its effects: output length, pitch and channel order. Pitch is
 * read by counting sign changes of a converted sine, which needs no knowledge of the filter's
 * delay. The resampler appends to the output vector and keeps its state between calls, so a signal
 * may be fed in pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/resampler.h"

namespace vq {
namespace {

std::vector<float> sine(int rate, double hz, int frames) {
    std::vector<float> s(frames);
    for (int i = 0; i < frames; ++i) s[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / rate));
    return s;
}

// Counts sign changes between neighbours inside [from, to). Zero counts as positive, so a sample
// of exactly 0 on the way up or down is not counted twice.
int zero_crossings(const std::vector<float>& s, size_t from, size_t to) {
    int n = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
    return n;
}

TEST(Resampler, ConvertsRateAndKeepsPitch) {
    struct Case {
        int in, out;
    };
    for (Case c : {Case{44100, 48000}, Case{48000, 16000}, Case{32000, 48000}}) {
        SCOPED_TRACE(c.in);
        Resampler r;
        ASSERT_EQ(r.init(1, c.in, c.out), Error::OK);
        auto in = sine(c.in, 1000.0, c.in);  // 1 s
        std::vector<float> out;
        // In uneven pieces, as audio arrives.
        for (int off = 0, step = 441; off < c.in; off += step)
            r.process(&in[off], std::min(step, c.in - off), out);
        // The 1% margin, 480 frames at 48000, leaves room for samples the filter still holds at
        // the end.
        EXPECT_NEAR(static_cast<double>(out.size()), c.out, c.out * 0.01);
        // 1 kHz: 2000 crossings per second, measured over the middle half second.
        EXPECT_NEAR(zero_crossings(out, out.size() / 4, out.size() * 3 / 4), 1000, 4);
    }
}

TEST(Resampler, EqualRatesCopyAndStereoStaysInterleaved) {
    Resampler same;
    ASSERT_EQ(same.init(2, 48000, 48000), Error::OK);
    std::vector<float> in = {0.1f, -0.1f, 0.2f, -0.2f}, out;
    EXPECT_EQ(same.process(in.data(), 2, out), 2);
    EXPECT_EQ(out, in);

    Resampler up;
    ASSERT_EQ(up.init(2, 24000, 48000), Error::OK);
    std::vector<float> st(2 * 2400);
    for (int i = 0; i < 2400; ++i) {
        st[2 * i] = 0.5f;
        st[2 * i + 1] = -0.5f;
    }
    // process() appends, so the four samples of the first case must go.
    out.clear();
    int n = up.process(st.data(), 2400, out);
    // 2400 frames doubled would be 4800; the lower bound allows for filter delay. n counts frames,
    // so 2 * (n / 2) below is a left sample, far from the edges.
    ASSERT_GT(n, 4000);
    EXPECT_NEAR(out[2 * (n / 2)], 0.5f, 0.02f);
    EXPECT_NEAR(out[2 * (n / 2) + 1], -0.5f, 0.02f);

    Resampler bad;
    EXPECT_EQ(bad.init(0, 48000, 44100), Error::INVALID_PARAMETER);
    EXPECT_EQ(bad.init(1, 0, 44100), Error::INVALID_PARAMETER);
}

}  // namespace
}  // namespace vq
