// A sound source that code fills by pushing stereo frames: a ring buffer with its own mixing rate
// and a length in seconds. The player's AudioGeneratorPlayback is the push side (it is the
// AudioPushTarget that the voice transport fills); the mixing thread consumes it and counts an
// underrun for each mixed block it could not fill. Push from one thread (the main thread).
#pragma once

#include <atomic>
#include <memory>

#include "platform/audio/audio_ring.h"
#include "platform/audio/audio_stream.h"
#include "platform/audio/audio_push_target.h"

namespace vq {

class AudioGeneratorPlayback : public AudioStreamPlayback, public AudioPushTarget {
public:
    AudioGeneratorPlayback(int mix_rate, float buffer_length_s);

    int mix_rate() const { return _rate; }
    float buffer_length_s() const { return _length_s; }
    // The ring's capacity in frames: buffer length x mixing rate.
    int capacity_frames() const { return _ring.capacity(); }
    int frames_buffered() const { return _ring.available_to_read(); }
    // Mixed blocks that found the buffer short of frames.
    int underruns() const { return _underruns.load(std::memory_order_relaxed); }

    // AudioPushTarget (main thread). Frames beyond the free space are dropped.
    int frames_available() const override { return _ring.available_to_write(); }
    void push_frames(const float* stereo, int frames) override { _ring.write(stereo, frames); }
    // Returns false (pushing nothing) when the frame does not fit.
    bool push_frame(float left, float right);

    int sample_rate() const override { return _rate; }
    bool is_live() const override { return true; }
    int read(float* stereo, int frames) override;

private:
    int _rate;
    float _length_s;
    AudioRing _ring;
    std::atomic<int> _underruns{0};
};

class AudioStreamGenerator : public AudioStream {
public:
    // `mix_rate` 0 means the mixer's own rate.
    explicit AudioStreamGenerator(int mix_rate = 0, float buffer_length_s = 0.5f)
        : _mix_rate(mix_rate), _buffer_length_s(buffer_length_s) {}
    int mix_rate() const { return _mix_rate; }
    float buffer_length_s() const { return _buffer_length_s; }
    std::shared_ptr<AudioStreamPlayback> instantiate_playback(int mixer_rate) const override;

private:
    int _mix_rate;
    float _buffer_length_s;
};

}  // namespace vq
