// The per-peer voice jitter buffer control of the LiveKit transport: how full a peer's playback
// buffer is, the playback-rate servo that steers it toward its target fill, and the drain
// hysteresis that throws audio away when it runs too far ahead. Pure functions; main thread.
#pragma once

#include <algorithm>

namespace vq {

struct VoiceJitterServo {
    static constexpr double LK_BUF_HIGH_WATER = 0.85;
    static constexpr double LK_BUF_LOW_WATER = 0.45;
    static constexpr double LK_BUF_TARGET = 0.45;
    static constexpr double LK_SERVO_GAIN = 0.04;
    static constexpr double LK_SERVO_MAX = 0.01;

    // Fraction of the generator's buffer that holds audio; 0 for a buffer without capacity.
    static double fill(int free_frames, double length_s, int mix_rate) {
        double capacity = length_s * mix_rate;
        if (capacity <= 0.0) return 0.0;
        return 1.0 - free_frames / capacity;
    }

    // A fuller buffer plays up to 1 % faster, an emptier one up to 1 % slower.
    static double playback_rate(double fill) {
        return 1.0 + std::clamp((fill - LK_BUF_TARGET) * LK_SERVO_GAIN, -LK_SERVO_MAX, LK_SERVO_MAX);
    }

    // Starts draining above the high water mark, stops below the low one, else keeps the flag.
    static bool draining(bool was_draining, double fill) {
        if (fill > LK_BUF_HIGH_WATER) return true;
        if (fill < LK_BUF_LOW_WATER) return false;
        return was_draining;
    }
};

}  // namespace vq
