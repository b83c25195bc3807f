/*
 * Feeds synthetic vowels with known formants to the viseme analyzer and checks which mouth shape
 * wins. Each vowel is tried directly and after a trip through the voice codec, in pieces of
 * changing size. A second test follows a vowel with silence holding a NaN and an infinity, which
 * must neither keep the mouth open nor spoil the weights.
 */
#include "platform/audio/viseme_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/audio/opus_codec.h"

namespace vq {
namespace {

// A sung vowel made here: a 120 Hz glottal pulse train through three formant resonators.
std::vector<float> vowel(float f1, float f2, float f3, float seconds, float gain = 0.3f) {
    const int n = int(seconds * OPUS_RATE);
    std::vector<float> out(static_cast<size_t>(n));
    // Two-pole filter ringing at f with bandwidth bw. The pole radius r is below 1 for a positive
    // bandwidth, so the ringing dies away; a wider band makes r smaller and the decay faster.
    struct Resonator {
        float a1, a2, g, y1 = 0, y2 = 0;
        Resonator(float f, float bw) {
            const float r = std::exp(-float(M_PI) * bw / OPUS_RATE);
            a1 = 2 * r * std::cos(2 * float(M_PI) * f / OPUS_RATE);
            a2 = -r * r;
            g = 1 - r;
        }
        float step(float x) {
            float y = g * x + a1 * y1 + a2 * y2;
            // y2 must take the old y1 before y1 is overwritten.
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator r1(f1, 80), r2(f2, 100), r3(f3, 120);
    const int period = OPUS_RATE / 120;
    float peak = 0;
    for (int i = 0; i < n; ++i) {
        float x = i % period == 0 ? 1.0f : 0.0f;
        // The resonators run in series and keep their state, so a single pulse rings on until the
        // next one.
        out[size_t(i)] = r3.step(r2.step(r1.step(x)));
        peak = std::max(peak, std::abs(out[size_t(i)]));
    }
    // The pulse at i = 0 makes peak positive whenever n > 0, so the division holds for non-empty
    // output. The loudest sample ends at gain.
    for (float& s : out) s *= gain / peak;
    return out;
}

// Through the voice codec, as a listener receives it.
std::vector<float> through_opus(const std::vector<float>& in) {
    // One encoder and one decoder serve the whole signal, because both carry state from frame to
    // frame. EXPECT is used since gtest's ASSERT cannot be used in a function that returns a
    // value.
    OpusVoiceEncoder enc;
    OpusVoiceDecoder dec;
    EXPECT_EQ(enc.init(), Error::OK);
    EXPECT_EQ(dec.init(), Error::OK);
    std::vector<float> out;
    float frame[OPUS_FRAME_SAMPLES];
    // A tail shorter than a frame is dropped.
    for (size_t at = 0; at + OPUS_FRAME_SAMPLES <= in.size(); at += OPUS_FRAME_SAMPLES) {
        std::string packet;
        EXPECT_EQ(enc.encode(in.data() + at, packet), Error::OK);
        int got = dec.decode(packet, frame);
        // A failed decode returns -1, which must not become a negative length.
        out.insert(out.end(), frame, frame + std::max(got, 0));
    }
    return out;
}

TEST(VisemeAnalyzer, SyntheticVowelsGiveTheirVisemes) {
    struct Case {
        const char* name;
        float f1, f2, f3;
        int viseme;  // aa, ih, ou, ee, oh
    };
    const Case cases[] = {
        {"aa", 730, 1090, 2440, 0}, {"ih", 270, 2290, 3010, 1}, {"ou", 300, 870, 2240, 2},
        {"ee", 530, 1840, 2480, 3}, {"oh", 570, 840, 2410, 4},
    };
    for (const Case& c : cases)
        for (bool codec : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (codec ? " through the codec" : ""));
            std::vector<float> mono = vowel(c.f1, c.f2, c.f3, 0.6f);
            if (codec) mono = through_opus(mono);
            std::vector<float> stereo;
            for (float s : mono) stereo.insert(stereo.end(), {s, s});
            VisemeAnalyzer a;
            // In the uneven pieces a network delivers.
            for (size_t at = 0; at < mono.size();) {
                // Sizes run from 300 to 900 frames: at 0 gives 300, then 300 % 7 = 6 gives 900,
                // then 1200 % 7 = 3 gives 600. n counts frames, hence the 2 * at into the stereo
                // data.
                int n = std::min<int>(int(mono.size() - at), 300 + int(at % 7) * 100);
                a.feed_stereo(stereo.data() + 2 * at, n, OPUS_RATE);
                at += size_t(n);
            }
            const auto& w = a.weights();
            int top = int(std::max_element(w.begin(), w.end()) - w.begin());
            EXPECT_EQ(top, c.viseme) << "F1 " << a.last_f1() << " F2 " << a.last_f2();
            EXPECT_GT(w[size_t(c.viseme)], 0.5f);
        }
}

TEST(VisemeAnalyzer, SilenceClosesTheMouthAndBadSamplesAreIgnored) {
    VisemeAnalyzer a;
    std::vector<float> v = vowel(730, 1090, 2440, 0.3f);
    // The mouth has to be open first, or the silence below would prove nothing.
    a.feed_mono(v.data(), int(v.size()), OPUS_RATE);
    EXPECT_GT(a.weights()[0], 0.5f);
    std::vector<float> quiet(OPUS_RATE / 2, 0.0f);
    quiet[100] = std::nanf("");
    quiet[200] = INFINITY;
    a.feed_mono(quiet.data(), int(quiet.size()), OPUS_RATE);
    // Comparisons with NaN are false, so a NaN weight fails here as well.
    for (float w : a.weights()) EXPECT_LT(w, 0.01f);
    // Nothing is expected after these two calls; a null buffer and a rate of 0 just have to
    // return.
    a.feed_mono(nullptr, 100, OPUS_RATE);
    a.feed_mono(v.data(), int(v.size()), 0);
}

}  // namespace
}  // namespace vq
