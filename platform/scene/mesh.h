// Mesh: triangle geometry in metres as plain arrays (positions, normals, uvs, optional colours,
// indices, optional skin weights and blend shapes), shared by every instance that draws it.
// Holds no GPU state of its own: `gpu` is the renderer's handle to its buffers, uploaded again
// after mark_changed(). Built on any thread; drawn from the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glm/gtc/type_precision.hpp>

#include "platform/math/transform.h"
#include "platform/scene/gpu_handle.h"

namespace vq {

using Color = glm::vec4;  // linear RGBA, 0..1

struct Aabb {
    Vec3 min{0.0f};
    Vec3 max{0.0f};
    bool empty = true;

    void expand(const Vec3& p);
    void merge(const Aabb& o);
    Vec3 size() const { return empty ? Vec3(0) : max - min; }
    Vec3 center() const { return (min + max) * 0.5f; }
    // The box around this box carried by `t` (its eight corners).
    Aabb transformed(const Transform& t) const;
};

struct BlendShape {
    std::string name;
    std::vector<Vec3> position_deltas;  // one per vertex
    std::vector<Vec3> normal_deltas;    // one per vertex, or empty
};

class Mesh {
public:
    static constexpr int MAX_BONE_INFLUENCES = 4;

    std::vector<Vec3> positions;
    std::vector<Vec3> normals;               // one per vertex, or empty (then flat up normals are used)
    std::vector<Vec2> uvs;                   // one per vertex, or empty
    std::vector<Color> colors;               // one per vertex, or empty (white)
    std::vector<uint32_t> indices;           // triangles; empty: the vertices are taken three by three
    std::vector<glm::u16vec4> bone_indices;  // four joints per vertex (skinned meshes)
    std::vector<glm::vec4> bone_weights;     // matching weights, summing to 1
    std::vector<BlendShape> blend_shapes;

    size_t vertex_count() const { return positions.size(); }
    size_t triangle_count() const { return (indices.empty() ? positions.size() : indices.size()) / 3; }
    bool has_skin() const {
        return !bone_indices.empty() && bone_indices.size() == positions.size() &&
               bone_weights.size() == positions.size();
    }
    // How many of the four weight slots any vertex uses: 1 + the last slot with a non-zero weight
    // anywhere (0 without a skin). Skinning reads only these.
    int skin_influences() const;
    int blend_shape_count() const { return static_cast<int>(blend_shapes.size()); }
    int find_blend_shape(std::string_view name) const;  // -1 when absent

    // Bounds of the rest positions (blend shapes and skinning not applied). Cached.
    const Aabb& aabb() const;
    // Face normals averaged per vertex from the triangles.
    void generate_normals();

    // Call after editing the arrays; the renderer uploads the new data on the next draw.
    void mark_changed();
    uint64_t version() const { return _version; }

    mutable GpuHandle gpu;  // renderer only

private:
    uint64_t _version = 1;
    mutable Aabb _aabb;
    mutable uint64_t _aabb_version = 0;
};

}  // namespace vq
