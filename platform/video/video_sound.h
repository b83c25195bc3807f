// The video's sound on its way into the mixer. The decoder writes raw stereo float PCM into a pipe
// as it plays; VideoSound's reader thread moves it into a ring that the mixing thread drains
// through VideoSoundPlayback. The decoder writes ahead of the picture by a burst after every start
// and seek and just in time after that, so the stream alone says nothing about when a sample is
// due: each run of samples (an epoch, begun at a load or seek) gets the media time of its first
// sample, and the mixing thread plays the sample that belongs to the picture's position now,
// minus a small lag that covers the decoder's write chunks. It holds samples that are early,
// drops those that are late, and is silent while the picture is paused. Internal to
// platform/video.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/audio_ring.h"
#include "platform/audio/audio_stream.h"
#include "platform/audio/triple_buffer.h"

namespace vq {

class VideoSoundPlayback : public AudioStreamPlayback {
public:
    // Samples within this many milliseconds of their due time play on untouched, so that the
    // two clocks' small disagreements never cut the sound.
    static constexpr int TOLERANCE_MS = 25;

    VideoSoundPlayback(int rate, double ring_s, int lag_ms);

    // Producer thread (one): appends frames (dropped when the ring is full, as when the mixer is
    // not running; the ones kept stay in step).
    void push(const float* stereo, int frames);
    // Producer thread: frames pushed from now on start a new epoch, whose base is unknown yet.
    void begin_epoch();
    // Producer thread: the media time of the current epoch's first frame.
    void set_epoch_base(int64_t base_us);

    // Main thread: the picture's position at steady-clock time `at_ns`, and whether it runs.
    void set_clock(int64_t position_us, int64_t at_ns, bool running);

    int sample_rate() const override { return _rate; }
    bool is_live() const override { return true; }
    // Mixing thread.
    int read(float* stereo, int frames) override;

    // Frames dropped as late and frames of silence put in for early ones (tests, statistics).
    int64_t frames_dropped() const { return _dropped.load(std::memory_order_relaxed); }
    int64_t frames_held() const { return _held.load(std::memory_order_relaxed); }

private:
    struct Clock {
        int64_t position_us = 0;
        int64_t at_ns = 0;
        bool running = false;
    };
    static uint64_t pack(uint64_t id, uint64_t value) { return (id << 48) | (value & ((1ull << 48) - 1)); }

    const int _rate;
    const int64_t _lag_us;
    AudioRing _ring;
    TripleBuffer<Clock> _clock;
    // Producer side.
    uint64_t _written = 0;   // frames pushed into the ring in all
    uint64_t _epoch_id = 0;  // the producer's current epoch
    // (epoch id << 48 | ring index of its first frame) and (epoch id << 48 | base in microseconds).
    std::atomic<uint64_t> _epoch{0};
    std::atomic<uint64_t> _base{~0ull};
    // Consumer side.
    uint64_t _read = 0;  // frames taken from the ring in all
    uint64_t _reader_epoch = 0;
    uint64_t _reader_start = 0;
    std::atomic<int64_t> _dropped{0}, _held{0};
};

// Hands the mixer the one playback (a video's sound has one player).
class VideoSoundStream : public AudioStream {
public:
    explicit VideoSoundStream(std::shared_ptr<VideoSoundPlayback> playback)
        : _playback(std::move(playback)) {}
    std::shared_ptr<AudioStreamPlayback> instantiate_playback(int) const override { return _playback; }

private:
    std::shared_ptr<VideoSoundPlayback> _playback;
};

}  // namespace vq
