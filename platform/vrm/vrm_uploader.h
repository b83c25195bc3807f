// VrmUploader: moves an imported model's GPU state (textures, mesh buffers, shader programs) onto
// the GPU a little at a time, so that showing a freshly imported avatar never stalls a frame. The
// renderer would create all of it on the model's first draw; step() does it ahead, stopping once
// the frame's time budget is spent. Textures go up in slices sized from the upload rate learnt so
// far (Renderer::upload_slice), so a step overruns its budget by at most one slice; a texture whose
// storage or smaller levels are still being made off the main thread is passed over until they are
// ready, as is a program being compiled there. Meshes are whole items. Each call does at least
// one slice or item unless every item left is waiting for such work, so it always progresses.
// Owned by whoever shows the model; main thread, with the renderer's context current.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

#include "platform/vrm/vrm_model.h"

namespace vq {

class Renderer;

class VrmUploader {
public:
    static constexpr std::chrono::microseconds DEFAULT_BUDGET{1200};
    // The smallest texture slice asked for, whatever is left of the budget.
    static constexpr size_t MIN_SLICE_BYTES = 64 * 1024;

    explicit VrmUploader(Renderer& renderer);
    ~VrmUploader();
    VrmUploader(const VrmUploader&) = delete;
    VrmUploader& operator=(const VrmUploader&) = delete;

    // Queues everything the model draws with; the queue keeps the resources alive.
    void add(const VrmModel& model);
    // Uploads queued items until `budget` would be exceeded; true when the queue is empty.
    bool step(std::chrono::microseconds budget = DEFAULT_BUDGET);
    size_t pending() const { return _queue.size(); }
    // The longest single slice (texture) or item (mesh, program) of each kind so far, milliseconds.
    struct Stats {
        double worst_texture_ms = 0, worst_mesh_ms = 0, worst_program_ms = 0;
        int items = 0;
    };
    const Stats& stats() const { return _stats; }
    bool done() const { return _queue.empty(); }

private:
    struct Item {
        std::shared_ptr<Texture> texture;
        std::shared_ptr<Mesh> mesh;
        std::shared_ptr<Material> material;
        int influences = 0;  // weight slots its skinned mesh uses (0: not skinned)
        bool blend_shapes = false;
        size_t bytes = 0;
        size_t done = 0;  // of a texture's upload work
    };
    bool _upload(const Item& item);  // false: not done yet, passed over until a later step

    Renderer& _renderer;
    std::deque<Item> _queue;
    // Costs learnt from the uploads done so far, per kind: an item waits for the next frame when
    // its estimate does not fit what is left of this one.
    double _ns_per_byte = 0.5;       // texture slices
    double _mesh_ns_per_byte = 1.0;  // mesh buffers
    double _program_ns = 1.0e6;      // one shader program (the slowest seen)
    Stats _stats;
};

}  // namespace vq
