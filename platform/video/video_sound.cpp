/*
 * Plays decoded sound in step with the picture's clock. push fills a ring; each run of frames has
 * an id and two published values, the ring index where it starts and the media time of that first
 * frame. read turns its own ring position into a media time and compares that with the clock, and
 * it plays only while both values carry the same id and the clock runs. The threads share the
 * values as 64-bit atomics, so one load yields id and value together. A new run starts with
 * begin_epoch, then its pushes, with set_epoch_base once the time is known.
 */
#include "platform/video/video_sound.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vq {

namespace {
constexpr uint64_t LOW48 = (1ull << 48) - 1;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A 48-bit two's-complement field back to a signed value.
int64_t signed48(uint64_t v) {
    v &= LOW48;
    // Bit 47 is the field's sign: 0xFFFFFFFFFFFF comes back as -1, so a media time below zero
    // survives the packing.
    return (v & (1ull << 47)) ? int64_t(v | ~LOW48) : int64_t(v);
}
}  // namespace

VideoSoundPlayback::VideoSoundPlayback(int rate, double ring_s, int lag_ms)
    : _rate(rate), _lag_us(int64_t(lag_ms) * 1000), _ring(int(std::lround(ring_s * rate)), 2) {}

void VideoSoundPlayback::push(const float* stereo, int frames) {
    int n = _ring.write(stereo, frames);
    _written += uint64_t(n);
    if (n < frames) {
        // The mixer is not draining: count the lost frames into the epoch's start, so the frames
        // kept still map to their media times.
        uint64_t lost = uint64_t(frames - n);
        uint64_t e = _epoch.load(std::memory_order_relaxed);
        uint64_t start = e & LOW48;
        // With a start of 1000, ring index 1480 is media frame 480; after 200 lost frames the
        // start is 800 and the same index is frame 680.
        _epoch.store(pack(e >> 48, start - std::min(start, lost)), std::memory_order_release);
    }
}

void VideoSoundPlayback::begin_epoch() {
    ++_epoch_id;
    _epoch.store(pack(_epoch_id, _written), std::memory_order_release);
}

void VideoSoundPlayback::set_epoch_base(int64_t base_us) {
    _base.store(pack(_epoch_id, uint64_t(base_us)), std::memory_order_release);
}

void VideoSoundPlayback::set_clock(int64_t position_us, int64_t at_ns, bool running) {
    _clock.write(Clock{position_us, at_ns, running});
}

int VideoSoundPlayback::read(float* stereo, int frames) {
    std::memset(stereo, 0, sizeof(float) * 2 * size_t(frames));
    uint64_t e = _epoch.load(std::memory_order_acquire);
    bool new_epoch = (e >> 48) != _reader_epoch;
    _reader_epoch = e >> 48;
    _reader_start = e & LOW48;  // moves back when the producer lost frames to a full ring
    if (new_epoch) {
        // A seek or a new load: whatever came before its first frame is stale.
        if (_reader_start > _read) {
            int skip = int(std::min<uint64_t>(_reader_start - _read, uint64_t(_ring.available_to_read())));
            _read += uint64_t(_ring.read(nullptr, skip));
        }
    }
    uint64_t b = _base.load(std::memory_order_acquire);
    _clock.update();
    const Clock& c = _clock.read();
    // Epoch 0 means that nothing has begun yet. Returning before the ring is read keeps the
    // waiting frames for later.
    if ((b >> 48) != _reader_epoch || !c.running || _reader_epoch == 0) return frames;  // hold

    // A position of 2,000,000 us set 10 ms ago with a lag of 40 ms gives 1,970,000 us.
    int64_t target_us = c.position_us + (steady_ns() - c.at_ns) / 1000 - _lag_us;
    int64_t base_us = signed48(b);
    auto media_us = [&] { return base_us + int64_t(_read - _reader_start) * 1000000 / _rate; };
    const int64_t tol_us = int64_t(TOLERANCE_MS) * 1000;

    int64_t behind = target_us - media_us();
    if (behind > tol_us) {
        // 50 ms behind at 48000 Hz skips 2400 frames, or what the ring holds if that is less.
        int want = int(std::min<int64_t>(behind * _rate / 1000000, _ring.available_to_read()));
        int n = _ring.read(nullptr, want);
        _read += uint64_t(n);
        _dropped.fetch_add(n, std::memory_order_relaxed);
    }
    int offset = 0;
    int64_t ahead = media_us() - target_us;
    if (ahead > tol_us) {
        offset = int(std::min<int64_t>(ahead * _rate / 1000000, frames));
        _held.fetch_add(offset, std::memory_order_relaxed);
    }
    int n = _ring.read(stereo + 2 * offset, frames - offset);
    _read += uint64_t(n);
    return frames;
}

}  // namespace vq
