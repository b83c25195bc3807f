// VisemeAnalyzer: which vowel a voice is shaping, from the decoded sound alone. Each 10 ms hop it
// takes the last 16 ms (brought down to 16 kHz), finds the first two formants as the strongest
// spectral peaks in their ranges and picks the nearest of aa, ih, ou, ee, oh; its weight follows
// the loudness, and all five are smoothed so the mouth moves without flicker. Silence closes the
// mouth. One per peer, fed on the thread that moves the peer's decoded frames (never the
// mixer's real-time thread); no allocation after construction.
#pragma once

#include <array>
#include <vector>

#include "platform/audio/audio_push_target.h"

namespace vq {

class VisemeAnalyzer {
public:
    static constexpr int RATE = 16000;
    static constexpr int WINDOW = 256;
    static constexpr int HOP = 160;

    // Interleaved stereo frames at `rate` Hz (mixed to mono).
    void feed_stereo(const float* stereo, int frames, int rate);
    // Mono samples at `rate` Hz.
    void feed_mono(const float* mono, int frames, int rate);

    // aa, ih, ou, ee, oh, 0..1.
    const std::array<float, 5>& weights() const { return _weights; }
    // The vowel of the last voiced hop (0..4), -1 before any.
    int last_vowel() const { return _last_vowel; }
    float last_f1() const { return _f1; }
    float last_f2() const { return _f2; }

private:
    void _push(float sample);
    void _analyse();

    std::array<float, WINDOW> _ring{};
    int _ring_at = 0;
    int _since_hop = 0;
    float _decim_acc = 0.0f;
    double _decim_phase = 0.0;
    int _decim_n = 0;
    std::array<float, 5> _weights{};
    int _last_vowel = -1;
    float _f1 = 0.0f, _f2 = 0.0f;
};

// Hands decoded frames on to `inner` and shows them to `analyzer` on the way.
class VisemeTap : public AudioPushTarget {
public:
    VisemeTap(AudioPushTarget& inner, VisemeAnalyzer& analyzer, int rate)
        : _inner(inner), _analyzer(analyzer), _rate(rate) {}
    int frames_available() const override { return _inner.frames_available(); }
    void push_frames(const float* stereo, int frames) override {
        _analyzer.feed_stereo(stereo, frames, _rate);
        _inner.push_frames(stereo, frames);
    }

private:
    AudioPushTarget& _inner;
    VisemeAnalyzer& _analyzer;
    int _rate;
};

}  // namespace vq
