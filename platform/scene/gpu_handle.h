// GpuHandle: the opaque reference that a scene resource (mesh, texture, material, mesh instance)
// holds to the GPU state a renderer keeps for it. The scene side sees only whether it is bound;
// the renderer binds it on first use and keeps everything else (buffers, programs, textures and
// the data version last uploaded) on its own side. Releasing the handle (destroying or resetting
// it) tells the owner, which frees the GPU state later, where its context is current. A handle
// may be released on any thread (a mesh freed on a worker); binding is the renderer's, on the
// main thread. Owned by the resource it sits in.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace vq {

// The renderer-side end of handles: told of each handle released. Thread-safe.
class GpuHandleOwner {
public:
    virtual ~GpuHandleOwner() = default;
    virtual void release(uint32_t slot) = 0;
};

class GpuHandle {
public:
    GpuHandle() = default;
    ~GpuHandle() { reset(); }
    GpuHandle(GpuHandle&& o) noexcept : _owner(std::move(o._owner)), _slot(o._slot) {}
    GpuHandle& operator=(GpuHandle&& o) noexcept {
        if (this != &o) {
            reset();
            _owner = std::move(o._owner);
            _slot = o._slot;
        }
        return *this;
    }
    // A copied resource gets GPU state of its own; one assigned to drops what it had, since the
    // renderer's record of what was uploaded no longer describes it.
    GpuHandle(const GpuHandle&) {}
    GpuHandle& operator=(const GpuHandle& o) {
        if (this != &o) reset();
        return *this;
    }

    bool bound() const { return _owner != nullptr; }
    // Lets the GPU state go; the resource is uploaded again if it is drawn later.
    void reset() {
        if (auto owner = std::move(_owner)) owner->release(_slot);
        _owner.reset();
    }

    // Renderer only.
    void bind(std::shared_ptr<GpuHandleOwner> owner, uint32_t slot) {
        reset();
        _owner = std::move(owner);
        _slot = slot;
    }
    const GpuHandleOwner* owner() const { return _owner.get(); }
    uint32_t slot() const { return _slot; }

private:
    std::shared_ptr<GpuHandleOwner> _owner;
    uint32_t _slot = 0;
};

}  // namespace vq
