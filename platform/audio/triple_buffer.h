// The latest value of a small trivially copyable struct, handed from one writer thread to one
// reader thread without a lock and without allocation: three slots, one owned by the writer, one by
// the reader, and one in the middle that they exchange. The reader always sees a whole value (never
// half of two) and skips values it was too slow to see. Used by the mixer for voice parameters and
// the listener: the main thread writes, the mixing thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace vq {

template <typename T>
class TripleBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "slots are copied while the other side reads");

public:
    TripleBuffer() = default;
    explicit TripleBuffer(const T& initial) : _slots{initial, initial, initial} {}

    // Writer. The exchange releases the slot just written and acquires the one the reader gave
    // back, so the reader's last reads of it happen before we overwrite it. seq_cst rather than
    // acq_rel because the mixer's reclamation argues about the order of this exchange against its
    // mix counter (see audio_mixer_core.h).
    void write(const T& value) {
        _slots[_back] = value;
        _back = _middle.exchange(static_cast<uint8_t>(_back | FRESH), std::memory_order_seq_cst) & INDEX;
    }

    // Reader: takes the newest value if one arrived since the last call; returns whether it did.
    bool update() {
        if (!(_middle.load(std::memory_order_seq_cst) & FRESH)) return false;
        _front = _middle.exchange(_front, std::memory_order_seq_cst) & INDEX;
        return true;
    }
    // Reader: the value taken by the last update() (the initial value before any).
    const T& read() const { return _slots[_front]; }

private:
    static constexpr uint8_t INDEX = 0x3;
    static constexpr uint8_t FRESH = 0x4;

    T _slots[3]{};
    std::atomic<uint8_t> _middle{1};
    uint8_t _back = 0;   // writer only
    uint8_t _front = 2;  // reader only
};

}  // namespace vq
