/*
 * Joins a pushing thread to the mixing thread through one stereo ring, where a read that finds too
 * few frames is topped up with silence.
 */
#include "platform/audio/audio_stream_generator.h"

#include <cmath>
#include <cstring>

namespace vq {

// The ring is sized in frames, rounded to the nearest: 0.5 s at 44100 Hz asks for 22050.
AudioGeneratorPlayback::AudioGeneratorPlayback(int mix_rate, float buffer_length_s)
    : _rate(mix_rate),
      _length_s(buffer_length_s),
      _ring(static_cast<int>(std::lround(static_cast<double>(buffer_length_s) * mix_rate)), 2) {}

bool AudioGeneratorPlayback::push_frame(float left, float right) {
    float f[2] = {left, right};
    return _ring.write(f, 1) == 1;
}

int AudioGeneratorPlayback::read(float* stereo, int frames) {
    int n = _ring.read(stereo, frames);
    if (n < frames) {
        _underruns.fetch_add(1, std::memory_order_relaxed);
        // With 100 frames read of 512, zeroes the last 412, starting at float 200.
        std::memset(stereo + 2 * n, 0, sizeof(float) * 2 * (frames - n));
    }
    // A live source always delivers the frames asked for; the missing ones are silence.
    return frames;
}

std::shared_ptr<AudioStreamPlayback> AudioStreamGenerator::instantiate_playback(int mixer_rate) const {
    int rate = _mix_rate > 0 ? _mix_rate : mixer_rate;
    float len = _buffer_length_s > 0.0f ? _buffer_length_s : 0.5f;
    return std::make_shared<AudioGeneratorPlayback>(rate, len);
}

}  // namespace vq
