/*
 * Sorts nodes into the mesh or light bucket by drawable_kind, and closes the holes left by
 * removals at the next read.
 */
#include "platform/scene/drawable_list.h"

#include "platform/scene/directional_light_3d.h"
#include "platform/scene/mesh_instance.h"

namespace vq {

template <typename T>
const std::vector<T*>& DrawableList::Bucket<T>::compacted() {
    if (holes == 0) return items;
    std::erase(items, nullptr);
    // Erasing moved later items down, so their stored positions must follow, or remove would clear
    // the wrong slot.
    for (size_t i = 0; i < items.size(); ++i) pos[items[i]] = i;
    holes = 0;
    return items;
}

// The header calls compacted() but its body is here, so both instantiations must be too.
template struct DrawableList::Bucket<MeshInstance>;
template struct DrawableList::Bucket<DirectionalLight3D>;

void DrawableList::add(Node3D& node) {
    switch (node.drawable_kind()) {
        case DrawableKind::MESH:
        case DrawableKind::SKINNED_MESH:
            _meshes.add(static_cast<MeshInstance*>(&node), &node);
            break;
        case DrawableKind::LIGHT:
            _lights.add(static_cast<DirectionalLight3D*>(&node), &node);
            break;
        case DrawableKind::NONE:
            break;
    }
}

void DrawableList::remove(Node3D& node) {
    _meshes.remove(&node);
    _lights.remove(&node);
}

}  // namespace vq
