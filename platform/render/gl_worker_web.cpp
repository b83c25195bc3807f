// The browser form of GlWorker: a WebGL context cannot be shared with another thread, so there is
// never a worker and the renderer allocates all storage on the main thread.
#include "platform/render/gl_worker.h"

namespace vq {

struct GlWorker::State {};

std::unique_ptr<GlWorker> GlWorker::create() {
    return nullptr;
}

GlWorker::~GlWorker() = default;

void GlWorker::post(std::function<void()> job) {
    if (job) job();
}

}  // namespace vq
