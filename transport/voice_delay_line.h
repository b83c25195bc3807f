// VoiceDelayLine: an artificial jittery link on a voice's receiving path, for benchmarks and
// tests. Decoded frames pushed into it are cut into packet-sized chunks; each chunk gets a random
// delay from the caller's source and is released in order, never before the chunk ahead of it,
// as an ordered stream (the relay's socket) delivers late packets. Owned by the LiveKit transport
// when a delay source is set (LiveKitTransport::debug_set_voice_delay); main thread.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "platform/audio/audio_push_target.h"

namespace vq {

class VoiceDelayLine : public AudioPushTarget {
public:
    static constexpr int CHUNK_FRAMES = 960;  // one 20 ms voice packet at 48 kHz
    static constexpr int CAPACITY_FRAMES = 48000;

    // `next_delay_s` gives the delay of each chunk in seconds.
    explicit VoiceDelayLine(std::function<double()> next_delay_s) : _next_delay_s(std::move(next_delay_s)) {}

    // The arrival time of the frames pushed next (a monotonic clock, seconds).
    void set_now(double now_s) { _now_s = now_s; }
    int frames_available() const override { return CAPACITY_FRAMES - _held; }
    void push_frames(const float* stereo, int frames) override;

    // Moves every chunk whose release time has come into `out` (as far as it has room); returns
    // the frames moved.
    int release(AudioPushTarget& out, double now_s);
    int frames_held() const { return _held; }

private:
    struct Chunk {
        double release_s;
        std::vector<float> stereo;
        size_t pos = 0;  // frames already released
    };
    std::function<double()> _next_delay_s;
    std::deque<Chunk> _chunks;
    double _now_s = 0.0;
    double _last_release_s = 0.0;
    int _held = 0;
};

}  // namespace vq
