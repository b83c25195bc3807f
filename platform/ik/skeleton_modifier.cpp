/*
 * Runs a skeleton's child modifiers in turn and gives them target transforms in the skeleton's own
 * space.
 */
#include "platform/ik/skeleton_modifier.h"

namespace vq {

void apply_skeleton_modifiers(Skeleton3D& skeleton) {
    for (const auto& child : skeleton.children()) {
        auto* m = dynamic_cast<SkeletonModifier*>(child.get());
        if (m && m->active()) m->process_modification(skeleton);
    }
}

Transform to_skeleton_space(const Skeleton3D& skeleton, const Node3D* node) {
    if (!node) return Transform();
    // Undoing the skeleton's global transform leaves the node's placement relative to it.
    Transform t = skeleton.global_transform().affine_inverse() * node->global_transform();
    return t.orthonormalized();
}

}  // namespace vq
