// The per-peer voice jitter buffer control of the LiveKit transport: how full a peer's playback
// buffer is, the target fill adapted to the jitter measured on the peer's arrivals, the
// playback-rate servo that steers the buffer's fill at arrival toward that target, and the drain
// hysteresis that throws audio away when it runs too far ahead. Pure functions and a fixed-size arrival
// window (no allocation); one estimator per peer, owned by the transport; main thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace vq {

struct VoiceJitterServo {
    static constexpr double LK_BUF_HIGH_WATER = 0.85;
    static constexpr double LK_BUF_LOW_WATER = 0.45;
    // The target before any jitter is measured, and the most the adapted target asks for.
    static constexpr double LK_BUF_TARGET = 0.45;
    static constexpr double LK_SERVO_GAIN = 0.04;
    static constexpr double LK_SERVO_MAX = 0.01;
    // Head room above the measured jitter for the scheduling noise of the frame loop and device;
    // also the least the adapted target asks for.
    static constexpr double LK_JITTER_MARGIN_S = 0.005;

    // Fraction of the generator's buffer that holds audio; 0 for a buffer without capacity.
    static double fill(int free_frames, double length_s, int mix_rate) {
        double capacity = length_s * mix_rate;
        if (capacity <= 0.0) return 0.0;
        return 1.0 - free_frames / capacity;
    }

    // The fill to steer the buffer's mean fill at arrival toward: the playback-rate servo is linear,
    // so it holds the mean there, and the latest arrivals of the window find that much less. The
    // target is how late those come after the mean arrival, plus the margin, so that they still
    // find audio left to play; no more, since every frame held is latency.
    static double target_fill(double lateness_s, double buffer_s) {
        if (buffer_s <= 0.0) return LK_BUF_TARGET;
        return std::min((std::max(lateness_s, 0.0) + LK_JITTER_MARGIN_S) / buffer_s, LK_BUF_TARGET);
    }

    // A fuller buffer plays up to 1 % faster, an emptier one up to 1 % slower.
    static double playback_rate(double fill, double target = LK_BUF_TARGET) {
        return 1.0 + std::clamp((fill - target) * LK_SERVO_GAIN, -LK_SERVO_MAX, LK_SERVO_MAX);
    }

    // Starts draining above the high water mark, stops below the low one, else keeps the flag.
    // Both marks move with the target, keeping their distances from it.
    static bool draining(bool was_draining, double fill, double target = LK_BUF_TARGET) {
        if (fill > target + (LK_BUF_HIGH_WATER - LK_BUF_TARGET)) return true;
        if (fill < target + (LK_BUF_LOW_WATER - LK_BUF_TARGET)) return false;
        return was_draining;
    }
};

// Arrival jitter of one voice stream. Each delivery (a poll that moved frames) is compared with
// the media clock: its arrival time minus the stream position it starts at. On a steady link that
// difference is constant; its spread over the recent window is the jitter the buffer must absorb.
// The few most delayed arrivals of the window are left out, so one scheduling hiccup does not
// hold the buffer high for the whole window. A pause longer than LK_JITTER_RESET_S (a muted or silent
// peer) starts a new window, as the media clock restarts with the voice.
class VoiceJitterEstimator {
public:
    static constexpr int WINDOW = 128;       // deliveries: about 2.5 s of 20 ms packets
    static constexpr int MIN_ARRIVALS = 25;  // before this many, the constant target applies
    static constexpr int OUTLIERS = 2;       // most delayed arrivals of the window not covered
    static constexpr double LK_JITTER_RESET_S = 0.5;

    void clear() {
        _count = 0;
        _next = 0;
        _media_frames = 0;
    }

    // A delivery of `frames` frames at `rate` Hz that arrived at `at_s` (a monotonic clock), the
    // first `concealed` of them made up for lost packets: the packet that came starts after them
    // on the media clock, so a loss does not pass for a late arrival.
    void add(double at_s, int frames, int rate, int concealed = 0) {
        if (frames <= 0 || rate <= 0) return;
        if (_count > 0 && at_s - _last_at_s > LK_JITTER_RESET_S) clear();
        if (_count == 0) {
            _origin_s = at_s;
            _rate = rate;
        }
        const double media_s = static_cast<double>(_media_frames + std::clamp(concealed, 0, frames)) / _rate;
        _offset[static_cast<size_t>(_next)] = (at_s - _origin_s) - media_s;
        _next = (_next + 1) % WINDOW;
        _count = std::min(_count + 1, WINDOW);
        _media_frames += frames;
        _last_at_s = at_s;
    }

    // A packet that came after its place was made up, `frames_behind` frames before the media
    // clock's present position: an arrival like any other for the spread, though it plays no part.
    void add_late(double at_s, int frames_behind) {
        if (_count == 0 || frames_behind <= 0) return;
        const double media_s = static_cast<double>(_media_frames - frames_behind) / _rate;
        _offset[static_cast<size_t>(_next)] = (at_s - _origin_s) - media_s;
        _next = (_next + 1) % WINDOW;
        _count = std::min(_count + 1, WINDOW);
        _last_at_s = at_s;
    }

    // Frames played in place of a packet that never came (no arrival to time): the media clock
    // moves on past them.
    void skip(int frames) {
        if (_count > 0 && frames > 0) _media_frames += frames;
    }

    int count() const { return _count; }

    // Spread of the arrival offsets over the window, without the OUTLIERS most delayed; 0 with
    // fewer than two deliveries.
    double jitter_s() const {
        if (_count < 2) return 0.0;
        return latest_covered() - *std::min_element(_offset.begin(), _offset.begin() + _count);
    }

    // How much later than the mean arrival of the window its latest arrivals come, without the
    // OUTLIERS most delayed; 0 with fewer than two deliveries.
    double lateness_s() const {
        if (_count < 2) return 0.0;
        double sum = 0.0;
        for (int i = 0; i < _count; ++i) sum += _offset[static_cast<size_t>(i)];
        return latest_covered() - sum / _count;
    }

    // The mean arrival fill to steer a buffer of `buffer_s` toward.
    double target_fill(double buffer_s) const {
        if (_count < MIN_ARRIVALS) return VoiceJitterServo::LK_BUF_TARGET;
        return VoiceJitterServo::target_fill(lateness_s(), buffer_s);
    }

private:
    // The most delayed arrival offset of the window that the buffer covers.
    double latest_covered() const {
        std::array<double, WINDOW> v = _offset;
        const int skip = std::min(OUTLIERS, (_count - 1) / 8);  // a short window keeps them all
        auto end = v.begin() + _count;
        auto kth = end - 1 - skip;
        std::nth_element(v.begin(), kth, end);
        return *kth;
    }

    std::array<double, WINDOW> _offset{};
    int _count = 0;
    int _next = 0;
    int _rate = 48000;
    int64_t _media_frames = 0;
    double _origin_s = 0.0;
    double _last_at_s = 0.0;
};

}  // namespace vq
