// Single-producer single-consumer ring of interleaved float frames, shared between the main
// thread and the mixing thread without a lock. Capacity is exact (not rounded), so callers can
// reason about "length in seconds x rate" frames. One producer thread, one consumer thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vq {

class AudioRing {
public:
    AudioRing(int capacity_frames, int channels)
        : _capacity(std::max(1, capacity_frames)),
          _channels(channels),
          _data(static_cast<size_t>(_capacity) * channels, 0.0f) {}

    int capacity() const { return _capacity; }
    int channels() const { return _channels; }
    int available_to_read() const {
        return static_cast<int>(_write.load(std::memory_order_acquire) -
                                _read.load(std::memory_order_acquire));
    }
    int available_to_write() const { return _capacity - available_to_read(); }

    // Producer side. Writes as many frames as fit; returns the count written.
    int write(const float* frames, int count) {
        uint64_t w = _write.load(std::memory_order_relaxed);
        uint64_t r = _read.load(std::memory_order_acquire);
        int free_frames = _capacity - static_cast<int>(w - r);
        int n = std::clamp(count, 0, free_frames);
        copy_in(w, frames, n);
        _write.store(w + static_cast<uint64_t>(n), std::memory_order_release);
        return n;
    }

    // Consumer side. Reads up to `count` frames into `out` (may be null to skip them).
    int read(float* out, int count) {
        uint64_t r = _read.load(std::memory_order_relaxed);
        uint64_t w = _write.load(std::memory_order_acquire);
        int n = std::clamp(count, 0, static_cast<int>(w - r));
        if (out) copy_out(r, out, n);
        _read.store(r + static_cast<uint64_t>(n), std::memory_order_release);
        return n;
    }

    // Consumer side: forgets everything written so far.
    void clear() { _read.store(_write.load(std::memory_order_acquire), std::memory_order_release); }

private:
    void copy_in(uint64_t pos, const float* src, int n) {
        int start = static_cast<int>(pos % static_cast<uint64_t>(_capacity));
        int first = std::min(n, _capacity - start);
        std::memcpy(&_data[static_cast<size_t>(start) * _channels], src, sizeof(float) * first * _channels);
        if (n > first)
            std::memcpy(_data.data(), src + static_cast<size_t>(first) * _channels,
                        sizeof(float) * (n - first) * _channels);
    }
    void copy_out(uint64_t pos, float* dst, int n) const {
        int start = static_cast<int>(pos % static_cast<uint64_t>(_capacity));
        int first = std::min(n, _capacity - start);
        std::memcpy(dst, &_data[static_cast<size_t>(start) * _channels], sizeof(float) * first * _channels);
        if (n > first)
            std::memcpy(dst + static_cast<size_t>(first) * _channels, _data.data(),
                        sizeof(float) * (n - first) * _channels);
    }

    const int _capacity;
    const int _channels;
    std::vector<float> _data;
    std::atomic<uint64_t> _write{0};
    std::atomic<uint64_t> _read{0};
};

}  // namespace vq
