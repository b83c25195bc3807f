/*
 * Turns a voice into five smoothed mouth-shape weights. Both feed methods average the input down
 * to RATE and pass each result to _push(), which fills a ring and runs _analyse() every HOP
 * samples. That step measures loudness and the power at fixed frequencies, takes two peaks as
 * formants and moves the weights toward the nearest vowel. The averaging state carries over
 * between calls, so a stream may arrive in pieces of any size.
 */
#include "platform/audio/viseme_analyzer.h"

#include <algorithm>
#include <cmath>

namespace vq {

namespace {

constexpr int F1_BINS = 17;  // 200 … 1000 Hz by 50
constexpr int F2_BINS = 20;  // 700 … 2600 Hz by 100
// 37 bins are in use; the three padding bins keep a zero coefficient and are computed but never
// searched for a peak.
constexpr int BINS = 40;     // both, padded for the vector unit
constexpr float SILENCE_RMS = 0.01f;
constexpr float FOLLOW = 0.35f;  // per hop
// The first two formants of each vowel as adult voices shape them (Hz).
constexpr float VOWEL_F1[5] = {730, 280, 310, 530, 570};
constexpr float VOWEL_F2[5] = {1100, 2250, 870, 1840, 860};

struct Tables {
    std::array<float, VisemeAnalyzer::WINDOW> hann;
    std::array<float, BINS> coeff{}, freq{}, emphasis{};
    Tables() {
        for (int i = 0; i < VisemeAnalyzer::WINDOW; ++i)
            hann[size_t(i)] =
                0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / float(VisemeAnalyzer::WINDOW - 1));
        for (int b = 0; b < F1_BINS; ++b) freq[size_t(b)] = 200.0f + 50.0f * float(b);
        for (int b = 0; b < F2_BINS; ++b) freq[size_t(F1_BINS + b)] = 700.0f + 100.0f * float(b);
        for (int b = 0; b < F1_BINS + F2_BINS; ++b) {
            const float w = 2.0f * float(M_PI) * freq[size_t(b)] / float(VisemeAnalyzer::RATE);
            coeff[size_t(b)] = 2.0f * std::cos(w);
            // Power gain of the pre-emphasis filter 1 - 0.9z^-1 at this frequency. _analyse()
            // divides by it to undo the lift, so the 0.9 here and there must change together.
            emphasis[size_t(b)] =
                (1.0f - 0.9f * std::cos(w)) * (1.0f - 0.9f * std::cos(w)) + 0.81f * std::sin(w) * std::sin(w);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

void VisemeAnalyzer::feed_stereo(const float* stereo, int frames, int rate) {
    if (!stereo || rate <= 0) return;
    const double step = double(RATE) / double(rate);
    for (int i = 0; i < frames; ++i) {
        _decim_acc += 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
        ++_decim_n;
        _decim_phase += step;
        if (_decim_phase >= 1.0) {
            // Keeping the remainder holds the average rate exact when the ratio is not whole: at
            // 44100 Hz the step is about 0.363, so groups of two or three samples are averaged. At
            // 48000 Hz it is always three.
            _decim_phase -= 1.0;
            _push(_decim_acc / float(_decim_n));
            _decim_acc = 0.0f;
            _decim_n = 0;
        }
    }
}

void VisemeAnalyzer::feed_mono(const float* mono, int frames, int rate) {
    if (!mono || rate <= 0) return;
    const double step = double(RATE) / double(rate);
    for (int i = 0; i < frames; ++i) {
        _decim_acc += mono[i];
        ++_decim_n;
        _decim_phase += step;
        if (_decim_phase >= 1.0) {
            _decim_phase -= 1.0;
            _push(_decim_acc / float(_decim_n));
            _decim_acc = 0.0f;
            _decim_n = 0;
        }
    }
}

void VisemeAnalyzer::_push(float sample) {
    // A non-finite sample would otherwise stay in the ring for 256 samples and spoil the energy
    // sum of each hop that reads it.
    _ring[size_t(_ring_at)] = std::isfinite(sample) ? sample : 0.0f;
    _ring_at = (_ring_at + 1) % WINDOW;
    if (++_since_hop >= HOP) {
        _since_hop = 0;
        _analyse();
    }
}

void VisemeAnalyzer::_analyse() {
    const Tables& t = tables();
    float energy = 0.0f;
    float s1[BINS] = {}, s2[BINS] = {};
    // _push() has already advanced _ring_at, so it points at the oldest sample and the loop below
    // runs in time order.
    float prev = _ring[size_t(_ring_at)];
    for (int i = 0; i < WINDOW; ++i) {
        const float raw = _ring[size_t((_ring_at + i) % WINDOW)];
        energy += raw * raw;
        // Pre-emphasis lifts the second formant out of the first one's skirt.
        const float x = (raw - 0.9f * prev) * t.hann[size_t(i)];
        prev = raw;
        for (int b = 0; b < BINS; ++b) {
            // Goertzel recurrence: s1 and s2 hold the last two states of each bin, from which the
            // bin's power is computed after the window, without a full FFT.
            const float s0 = x + t.coeff[size_t(b)] * s1[b] - s2[b];
            s2[b] = s1[b];
            s1[b] = s0;
        }
    }
    const float rms = std::sqrt(energy / float(WINDOW));
    std::array<float, 5> target{};
    // Below the threshold the target stays zero, so the weights fade out while the last vowel and
    // formants keep their values.
    if (rms >= SILENCE_RMS) {
        float power[BINS];
        for (int b = 0; b < BINS; ++b)
            power[b] = s1[b] * s1[b] + s2[b] * s2[b] - t.coeff[size_t(b)] * s1[b] * s2[b];
        // The first formant is looked for in the spectrum as it was, without the lift.
        int p1 = 0;
        for (int b = 1; b < F1_BINS; ++b)
            if (power[b] / t.emphasis[size_t(b)] > power[p1] / t.emphasis[size_t(p1)]) p1 = b;
        _f1 = t.freq[size_t(p1)];
        int p2 = -1;
        // The two ranges overlap from 700 to 1000 Hz, so without the 150 Hz gap one peak could
        // serve as both formants. With _f1 at 700, the search starts at 900.
        for (int b = F1_BINS; b < F1_BINS + F2_BINS; ++b)
            if (t.freq[size_t(b)] > _f1 + 150.0f && (p2 < 0 || power[b] > power[p2])) p2 = b;
        _f2 = p2 >= 0 ? t.freq[size_t(p2)] : 2.0f * _f1;
        int best = 0;
        float best_d = 1e30f;
        for (int v = 0; v < 5; ++v) {
            // Log ratios compare formants by proportion, not by hertz, and the second formant
            // counts half. For 300 and 2200 Hz, entry 1 (280, 2250) gives a distance of about
            // 0.005.
            const float a = std::log(_f1 / VOWEL_F1[v]), b = std::log(_f2 / VOWEL_F2[v]);
            const float d = a * a + 0.5f * b * b;
            if (d < best_d) best_d = d, best = v;
        }
        _last_vowel = best;
        // Loud speech opens the mouth fully; quiet speech a little.
        target[size_t(best)] = std::clamp((20.0f * std::log10(rms) + 40.0f) / 25.0f, 0.2f, 1.0f);
    }
    // Each hop covers 35% of the remaining distance: toward a target of 1, a weight goes 0, 0.35,
    // 0.58, 0.73.
    for (size_t v = 0; v < 5; ++v) _weights[v] += (target[v] - _weights[v]) * FOLLOW;
}

}  // namespace vq
