// Sound sources for audio players. An AudioStream is the shareable description (a loaded WAV, a
// generator's format, the microphone); each player instantiates its own AudioStreamPlayback,
// which the mixing thread reads. Streams are created and configured on the main thread.
#pragma once

#include <memory>

namespace vq {

class AudioStreamPlayback {
public:
    virtual ~AudioStreamPlayback() = default;
    virtual int sample_rate() const = 0;
    // Live sources (generators, the microphone) never finish; a short read is an underrun.
    virtual bool is_live() const { return false; }
    // Main thread, before the mixing thread has seen the playback: starts at `from_s` seconds
    // (recorded sources only).
    virtual void seek(double from_s) {}
    // Mixing thread: fills up to `frames` interleaved stereo frames and returns how many it wrote.
    // A recorded source returns fewer only at its end.
    virtual int read(float* stereo, int frames) = 0;
};

class AudioStream {
public:
    virtual ~AudioStream() = default;
    // `mix_rate` is the mixer's rate, for sources that have none of their own.
    virtual std::shared_ptr<AudioStreamPlayback> instantiate_playback(int mix_rate) const = 0;
};

}  // namespace vq
