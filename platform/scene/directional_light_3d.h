// DirectionalLight3D: the sun-like light of a scene. Its light travels along the node's -z axis.
// The renderer uses the first visible one of its scene, in the order they entered it (one light
// is all it shades with). Owned by its parent node. Main thread.
#pragma once

#include "platform/scene/mesh.h"
#include "platform/scene/node_3d.h"

namespace vq {

class DirectionalLight3D : public Node3D {
public:
    explicit DirectionalLight3D(std::string name = "DirectionalLight3D") : Node3D(std::move(name)) {}

    DrawableKind drawable_kind() const override { return DrawableKind::LIGHT; }

    Color color{1.0f};
    float energy = 1.0f;

    Vec3 direction() const { return -glm::normalize(global_transform().basis.z()); }
};

}  // namespace vq
