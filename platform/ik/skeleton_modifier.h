// SkeletonModifier: a node, attached as a child of a Skeleton3D, that changes the skeleton's bone
// poses once per frame. apply_skeleton_modifiers runs the skeleton's modifier children in the order
// in which they were attached, so each works on the poses left by those before it (spine, then
// arms, then fingers, then legs). Owned by the skeleton like any child node. Main thread.
#pragma once

#include "platform/scene/skeleton_3d.h"

namespace vq {

class SkeletonModifier : public Node3D {
public:
    explicit SkeletonModifier(std::string name) : Node3D(std::move(name)) {}

    bool active() const { return _active; }
    void set_active(bool a) { _active = a; }

    // Called by apply_skeleton_modifiers with the skeleton this modifier is attached to.
    virtual void process_modification(Skeleton3D& skeleton) = 0;

private:
    bool _active = true;
};

// Runs every active SkeletonModifier among the skeleton's direct children, in child order.
void apply_skeleton_modifiers(Skeleton3D& skeleton);

// A target node's transform in the skeleton's own space, with the basis orthonormalised (the model
// may be scaled; bones want pure rotations). Nullptr gives the identity.
Transform to_skeleton_space(const Skeleton3D& skeleton, const Node3D* node);

}  // namespace vq
