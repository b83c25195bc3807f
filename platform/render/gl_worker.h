// GlWorker: a thread with a GL context of its own that shares objects with the renderer's, for the
// GL work that would stall a frame on a software driver without being any use to it: allocating
// large texture storage (the driver clears it, touching every fresh page) and freeing large
// blocks. Jobs run in the order posted; a job that makes objects for the main thread ends with a
// fence it hands back, which the main thread checks before using them. The thread runs at idle
// priority: its jobs fill the time between frames, never a frame's own. Made only where the
// current context is EGL and can share with a surfaceless one; elsewhere the renderer does this
// work itself. Internal to platform/render; owned by the Renderer, post() from the main thread.
#pragma once

#include <functional>
#include <memory>

namespace vq {

class GlWorker {
public:
    // Shares with the context current on the calling thread; nullptr when it cannot.
    static std::unique_ptr<GlWorker> create();
    ~GlWorker();
    GlWorker(const GlWorker&) = delete;
    GlWorker& operator=(const GlWorker&) = delete;

    void post(std::function<void()> job);

private:
    GlWorker() = default;
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace vq
