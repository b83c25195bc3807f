// MeshInstance: a node that draws a Mesh with a Material, and holds the blend-shape weights of
// this instance (the mesh itself is shared). Owned by its parent node. Main thread, or a worker
// thread while the subtree is outside the rendered scene.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/scene/material.h"
#include "platform/scene/mesh.h"
#include "platform/scene/node_3d.h"

namespace vq {

class MeshInstance : public Node3D {
public:
    explicit MeshInstance(std::string name = "MeshInstance", std::shared_ptr<Mesh> mesh = nullptr,
                          std::shared_ptr<Material> material = nullptr);
    ~MeshInstance() override;

    DrawableKind drawable_kind() const override { return DrawableKind::MESH; }

    const std::shared_ptr<Mesh>& mesh() const { return _mesh; }
    void set_mesh(std::shared_ptr<Mesh> mesh);
    // Null draws with the renderer's default material.
    const std::shared_ptr<Material>& material() const { return _material; }
    void set_material(std::shared_ptr<Material> material) { _material = std::move(material); }

    // Weights of the mesh's blend shapes; unknown names and indices are ignored.
    void set_blend_shape_weight(int index, float weight);
    bool set_blend_shape_weight(std::string_view name, float weight);
    float blend_shape_weight(int index) const;
    const std::vector<float>& blend_shape_weights() const { return _blend_weights; }
    uint64_t blend_version() const { return _blend_version; }

    // Bounds of the mesh in this node's local space.
    Aabb aabb() const { return _mesh ? _mesh->aabb() : Aabb{}; }

    mutable GpuHandle gpu;  // renderer only (per-instance buffers: bone matrices)

private:
    std::shared_ptr<Mesh> _mesh;
    std::shared_ptr<Material> _material;
    std::vector<float> _blend_weights;
    uint64_t _blend_version = 1;
};

}  // namespace vq
