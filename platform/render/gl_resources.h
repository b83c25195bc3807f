// Internal to platform/render: GL objects that scene resources own through their GpuSlot. A slot
// can be destroyed on any thread (a mesh freed on a worker), so it queues its GL names and the
// renderer deletes them on the main thread at its next frame. Not part of the public API.
#pragma once

#include <epoxy/gl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/scene/mesh.h"

namespace vq {

struct GlDeletionQueue {
    std::mutex mutex;
    std::vector<GLuint> buffers, textures, vertex_arrays;

    void drain() {
        std::vector<GLuint> b, t, v;
        {
            std::lock_guard<std::mutex> lock(mutex);
            b.swap(buffers);
            t.swap(textures);
            v.swap(vertex_arrays);
        }
        if (!b.empty()) glDeleteBuffers(GLsizei(b.size()), b.data());
        if (!t.empty()) glDeleteTextures(GLsizei(t.size()), t.data());
        if (!v.empty()) glDeleteVertexArrays(GLsizei(v.size()), v.data());
    }
};

struct GlSlot : GpuSlot {
    std::shared_ptr<GlDeletionQueue> queue;
    std::vector<GLuint> buffers, textures, vertex_arrays;

    explicit GlSlot(std::shared_ptr<GlDeletionQueue> q) : queue(std::move(q)) {}
    ~GlSlot() override {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (GLuint b : buffers)
            if (b) queue->buffers.push_back(b);
        for (GLuint t : textures)
            if (t) queue->textures.push_back(t);
        for (GLuint v : vertex_arrays)
            if (v) queue->vertex_arrays.push_back(v);
    }
};

}  // namespace vq
