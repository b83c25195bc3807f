// SkinnedMeshInstance: a MeshInstance whose vertices follow the bones of a Skeleton3D (four
// weights per vertex, skinned on the GPU). It is drawn in the skeleton's space: its own local
// transform is ignored, as the bones place the vertices. Joint j of the mesh follows bone
// skin[j].bone with its inverse bind transform; without a skin list, joint j is bone j bound at
// the skeleton's rest pose. Without a skeleton set, the nearest Skeleton3D ancestor is used.
// Owned by its parent node. Main thread, or a worker thread outside the rendered scene.
#pragma once

#include <vector>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/skeleton_3d.h"

namespace vq {

class SkinnedMeshInstance : public MeshInstance {
public:
    struct Joint {
        int bone = -1;
        Transform inverse_bind;
    };

    using MeshInstance::MeshInstance;

    DrawableKind drawable_kind() const override { return DrawableKind::SKINNED_MESH; }

    // The skeleton must outlive its use here or be detected gone (a destroyed skeleton is
    // treated as none).
    void set_skeleton(Skeleton3D* skeleton);
    Skeleton3D* skeleton() const;
    void set_skin(std::vector<Joint> joints) {
        _skin = std::move(joints);
        ++_skin_version;
    }
    const std::vector<Joint>& skin() const { return _skin; }
    uint64_t skin_version() const { return _skin_version; }

    // Joint matrices (bone global pose times inverse bind) for the current pose, in the
    // skeleton's space; at most Skeleton3D::MAX_BONES.
    void compute_joint_matrices(std::vector<glm::mat4>& out) const;

private:
    Skeleton3D* _skeleton = nullptr;
    std::weak_ptr<void> _skeleton_alive;
    std::vector<Joint> _skin;
    uint64_t _skin_version = 1;
};

}  // namespace vq
