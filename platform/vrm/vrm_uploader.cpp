/*
 * Queues a model's textures, meshes and shader programs and creates their GPU state in
 * time-limited steps. Adding a model puts its textures first, then meshes and material variants as
 * the scene walk meets them; each step goes through the queue from the front, erases what is
 * finished and leaves waiting items in place. Measured times feed the estimates that decide
 * whether another item still fits.
 */
#include "platform/vrm/vrm_uploader.h"

#include <algorithm>
#include <set>

#include "platform/render/renderer.h"
#include "platform/scene/mesh_instance.h"

namespace vq {

namespace {

// Used to predict upload time. With 12-byte Vec3 and 8-byte Vec2, 1000 plain vertices and 3000
// indices give 1000 * 32 + 3000 * 4 = 44000 bytes.
size_t mesh_bytes(const Mesh& m) {
    size_t per_vertex = sizeof(Vec3) * 2 + sizeof(Vec2) + (m.colors.empty() ? 0 : sizeof(Color)) +
                        (m.has_skin() ? sizeof(glm::u16vec4) + sizeof(glm::vec4) : 0) +
                        m.blend_shapes.size() * sizeof(Vec3) * 2;
    return m.vertex_count() * per_vertex + m.indices.size() * sizeof(uint32_t);
}

}  // namespace

VrmUploader::VrmUploader(Renderer& renderer) : _renderer(renderer) {}

VrmUploader::~VrmUploader() = default;

void VrmUploader::add(const VrmModel& model) {
    // Shared resources are queued once per call, told apart by address. The set is local, so
    // adding the same model again queues it again.
    std::set<const void*> seen;
    for (const auto& t : model.textures)
        if (t && seen.insert(t.get()).second)
            _queue.push_back({t, nullptr, nullptr, 0, false, t->image().pixels.size(), 0});
    if (model.meta.thumbnail && seen.insert(model.meta.thumbnail.get()).second)
        _queue.push_back({model.meta.thumbnail, nullptr, nullptr, 0, false,
                          model.meta.thumbnail->image().pixels.size(), 0});
    // The same material needs a separate program for each number of influences and for blend
    // shapes, so the key holds all three.
    std::set<std::tuple<const void*, int, bool>> programs;
    if (!model.scene) return;
    model.scene->visit([&](Node3D& n) {
        auto* mi = dynamic_cast<MeshInstance*>(&n);
        if (!mi || !mi->mesh()) return true;
        const auto& mesh = mi->mesh();
        if (seen.insert(mesh.get()).second)
            _queue.push_back({nullptr, mesh, nullptr, 0, false, mesh_bytes(*mesh), 0});
        int influences = n.drawable_kind() == DrawableKind::SKINNED_MESH ? mesh->skin_influences() : 0;
        bool blend = mesh->blend_shape_count() > 0;
        for (auto mat = mi->material(); mat; mat = mat->next_pass)
            if (programs.insert({mat.get(), influences, blend}).second)
                _queue.push_back({nullptr, nullptr, mat, influences, blend, 0, 0});
        return true;
    });
}

// Only BUSY keeps an item queued. Other errors count as done, so a program that fails is not
// retried forever.
bool VrmUploader::_upload(const Item& item) {
    auto t0 = std::chrono::steady_clock::now();
    double* worst = item.mesh ? &_stats.worst_mesh_ms : &_stats.worst_program_ms;
    bool done = true;
    if (item.mesh)
        _renderer.upload_mesh(*item.mesh);
    else if (item.material)
        done = _renderer.warm_up_async(*item.material, item.influences > 0, item.blend_shapes,
                                       item.influences) != Error::BUSY;
    *worst = std::max(
        *worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return done;
}

bool VrmUploader::step(std::chrono::microseconds budget) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    const double budget_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count());
    auto elapsed_ns = [&](Clock::time_point since) {
        return double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
    };
    bool first = true;
    // Items whose storage is still being made are passed over, not waited for.
    for (size_t i = 0; i < _queue.size();) {
        Item& item = _queue[i];
        double room = budget_ns - elapsed_ns(start);
        if (item.texture) {
            // Quarter-budget slices: the rate varies from slice to slice (fresh pages, a busy
            // machine), and only the last slice of a step can overrun it.
            size_t slice = size_t(std::clamp(room, 0.0, budget_ns / 4) / _ns_per_byte);
            if (slice < MIN_SLICE_BYTES) {
                if (!first && (room <= 0 || double(MIN_SLICE_BYTES) * _ns_per_byte > room)) break;
                slice = MIN_SLICE_BYTES;
            }
            auto t0 = Clock::now();
            UploadProgress p = _renderer.upload_slice(*item.texture, slice);
            // `first` stays true here, so an item behind the waiting ones still gets this step's
            // guaranteed turn.
            if (p.waiting) {
                ++i;
                continue;
            }
            double took = elapsed_ns(t0);
            size_t did = p.done > item.done ? p.done - item.done : 0;
            item.done = p.done;
            // Small slices are left out because fixed call costs would distort the rate.
            if (did >= MIN_SLICE_BYTES) _ns_per_byte = 0.5 * _ns_per_byte + 0.5 * took / double(did);
            _stats.worst_texture_ms = std::max(_stats.worst_texture_ms, took / 1e6);
            first = false;
            // The index does not move: the same texture gets its next slice with the room measured
            // anew.
            if (!p.complete) continue;
        } else {
            double estimate = item.mesh ? double(item.bytes) * _mesh_ns_per_byte : _program_ns;
            if (!first && estimate > room) break;
            auto t0 = Clock::now();
            if (!_upload(item)) {  // compiling off the main thread
                ++i;
                continue;
            }
            double took = elapsed_ns(t0);
            // A slower rate counts at once and a faster one only by half: from 1.0, a measured 3.0
            // gives 3.0; from 3.0, a measured 1.0 gives 2.0.
            if (item.mesh && item.bytes > 65536)
                _mesh_ns_per_byte = std::max(0.5 * _mesh_ns_per_byte + 0.5 * took / double(item.bytes),
                                             took / double(item.bytes));
            else if (item.material)
                _program_ns = std::max(0.9 * _program_ns, took);
            first = false;
        }
        // The next item slides into index i, so i is not advanced. `item` is invalid from here on.
        _queue.erase(_queue.begin() + std::ptrdiff_t(i));
        ++_stats.items;
    }
    return _queue.empty();
}

}  // namespace vq
