// A capture effect on a mixing bus: the mixing thread copies every stereo frame that passes the
// bus (after its volume, before its mute) into a ring; the main thread reads them back. Frames
// that arrive while the ring is full are dropped and counted. Created by AudioMixer::add_capture.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/audio/audio_ring.h"

namespace vq {

class AudioCapture {
public:
    AudioCapture(int capacity_frames) : _ring(capacity_frames, 2) {}

    // Main thread.
    int frames_available() const { return _ring.available_to_read(); }
    // Reads up to `frames` interleaved stereo frames; returns how many it read.
    int get_buffer(float* stereo, int frames) { return _ring.read(stereo, frames); }
    void clear_buffer() { _ring.clear(); }
    int64_t discarded_frames() const { return _discarded.load(std::memory_order_relaxed); }
    int capacity_frames() const { return _ring.capacity(); }

    // Mixing thread.
    void feed(const float* stereo, int frames) {
        int n = _ring.write(stereo, frames);
        if (n < frames) _discarded.fetch_add(frames - n, std::memory_order_relaxed);
    }

private:
    AudioRing _ring;
    std::atomic<int64_t> _discarded{0};
};

}  // namespace vq
