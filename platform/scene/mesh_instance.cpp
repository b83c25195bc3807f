/*
 * Keeps per-instance blend weights in step with the shared mesh and builds the matrices that skin
 * a mesh to a skeleton. Setting a mesh or a different weight raises _blend_version, which lets a
 * reader spot a stale copy. For skinning, skeleton() picks the skeleton and
 * compute_joint_matrices() combines its current poses with inverse bind transforms; no skeleton
 * gives an empty result.
 */
#include "platform/scene/mesh_instance.h"

#include "platform/scene/skinned_mesh_instance.h"

namespace vq {

MeshInstance::MeshInstance(std::string name, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material)
    : Node3D(std::move(name)), _material(std::move(material)) {
    set_mesh(std::move(mesh));
}

MeshInstance::~MeshInstance() = default;

void MeshInstance::set_mesh(std::shared_ptr<Mesh> mesh) {
    _mesh = std::move(mesh);
    _blend_weights.assign(_mesh ? _mesh->blend_shapes.size() : 0, 0.0f);
    ++_blend_version;
}

void MeshInstance::set_blend_shape_weight(int index, float weight) {
    // The shared mesh may have gained or lost shapes since set_mesh(); weights that still fit are
    // kept.
    if (_mesh && _blend_weights.size() != _mesh->blend_shapes.size())
        _blend_weights.resize(_mesh->blend_shapes.size(), 0.0f);
    if (index < 0 || index >= static_cast<int>(_blend_weights.size())) return;
    if (_blend_weights[index] == weight) return;
    _blend_weights[index] = weight;
    ++_blend_version;
}

bool MeshInstance::set_blend_shape_weight(std::string_view name, float weight) {
    int i = _mesh ? _mesh->find_blend_shape(name) : -1;
    if (i < 0) return false;
    set_blend_shape_weight(i, weight);
    return true;
}

float MeshInstance::blend_shape_weight(int index) const {
    return index >= 0 && index < static_cast<int>(_blend_weights.size()) ? _blend_weights[index] : 0.0f;
}

void SkinnedMeshInstance::set_skeleton(Skeleton3D* skeleton) {
    _skeleton = skeleton;
    // The token expires with the skeleton, after which skeleton() ignores the plain pointer and
    // looks for the nearest Skeleton3D ancestor instead.
    _skeleton_alive = skeleton ? skeleton->lifetime_token() : std::weak_ptr<void>();
}

Skeleton3D* SkinnedMeshInstance::skeleton() const {
    if (_skeleton && !_skeleton_alive.expired()) return _skeleton;
    for (Node3D* p = parent(); p; p = p->parent())
        if (auto* s = dynamic_cast<Skeleton3D*>(p)) return s;
    return nullptr;
}

void SkinnedMeshInstance::compute_joint_matrices(std::vector<glm::mat4>& out) const {
    out.clear();
    Skeleton3D* s = skeleton();
    if (!s) return;
    const auto& poses = s->global_poses();
    if (_skin.empty()) {
        // Without a skin, joint i is simply bone i, and a bone in its rest pose gives the
        // identity.
        const auto& binds = s->global_rest_inverses();
        size_t n = std::min<size_t>(poses.size(), Skeleton3D::MAX_BONES);
        out.resize(n);
        for (size_t i = 0; i < n; ++i) out[i] = (poses[i] * binds[i]).to_mat4();
        return;
    }
    size_t n = std::min<size_t>(_skin.size(), Skeleton3D::MAX_BONES);
    out.resize(n);
    for (size_t j = 0; j < n; ++j) {
        // A joint with no valid bone gets the identity, which keeps the other joints at their own
        // index.
        int b = _skin[j].bone;
        out[j] = b >= 0 && b < static_cast<int>(poses.size()) ? (poses[b] * _skin[j].inverse_bind).to_mat4()
                                                              : glm::mat4(1.0f);
    }
}

}  // namespace vq
