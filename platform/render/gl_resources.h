// Internal to platform/render: the tables behind GpuHandles. A pool keeps one record of GL state per
// bound handle, indexed by the handle's slot. Handles can be released on any thread (a mesh freed on
// a worker), so releases only queue the slot; the pool's owner frees the GL objects on the main
// thread, with the context current, when it drains the queue (the renderer does at each frame).
// Records stay where they are while the pool grows. Not part of the public API.
#pragma once

#include "platform/render/gl_api.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/scene/gpu_handle.h"

namespace vq {

class GlReleaseQueue : public GpuHandleOwner {
public:
    void release(uint32_t slot) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _slots.push_back(slot);
    }
    std::vector<uint32_t> take() {
        std::vector<uint32_t> out;
        std::lock_guard<std::mutex> lock(_mutex);
        out.swap(_slots);
        return out;
    }

private:
    std::mutex _mutex;
    std::vector<uint32_t> _slots;
};

template <typename T>
class GpuPool {
public:
    // The record behind a handle bound to this pool, or nullptr.
    T* find(const GpuHandle& h) {
        return h.owner() == _queue.get() && h.slot() < _records.size() ? &_records[h.slot()] : nullptr;
    }
    // Binds the handle to a fresh record (releasing what it was bound to before).
    T& bind(GpuHandle& h) {
        uint32_t slot;
        if (!_free.empty()) {
            slot = _free.back();
            _free.pop_back();
        } else {
            slot = uint32_t(_records.size());
            _records.emplace_back();
            _live.push_back(false);
        }
        _records[slot] = T{};
        _live[slot] = true;
        ++_count;
        h.bind(_queue, slot);
        return _records[slot];
    }
    // Hands each released record to `free_gl` and recycles its slot.
    template <typename F>
    void drain(F&& free_gl) {
        for (uint32_t slot : _queue->take()) {
            if (slot >= _records.size() || !_live[slot]) continue;
            free_gl(_records[slot]);
            _records[slot] = T{};
            _live[slot] = false;
            --_count;
            _free.push_back(slot);
        }
    }
    // Every record still bound (the pool's owner is going away).
    template <typename F>
    void for_each_live(F&& fn) {
        for (size_t i = 0; i < _records.size(); ++i)
            if (_live[i]) fn(_records[i]);
    }
    size_t size() const { return _count; }

private:
    std::shared_ptr<GlReleaseQueue> _queue = std::make_shared<GlReleaseQueue>();
    std::deque<T> _records;
    std::vector<bool> _live;
    std::vector<uint32_t> _free;
    size_t _count = 0;
};

// The colour textures of render targets, which materials reach through Texture handles. The
// targets own the GL textures; a target binds its Texture here and resets it when it lets the
// texture go. Main thread.
struct TargetTexture {
    GLuint name = 0;
};
GpuPool<TargetTexture>& target_textures();

}  // namespace vq
