// Skeleton3D: a node holding a bone hierarchy. Each bone has a name, a parent index (parents come
// before their children), a rest transform and a pose transform, both relative to the parent bone
// (the pose replaces the rest; a fresh bone's pose equals its rest). Global poses are in the
// skeleton node's own space and are recomputed lazily after a pose change. Skinned meshes that
// use the skeleton are drawn in its space. Owned by its parent node. Main thread, or a worker
// thread while the subtree is outside the rendered scene.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/scene/node_3d.h"

namespace vq {

class Skeleton3D : public Node3D {
public:
    static constexpr int MAX_BONES = 256;

    explicit Skeleton3D(std::string name = "Skeleton3D") : Node3D(std::move(name)) {}

    // Returns the new bone's index, or -1 when the parent is not an earlier bone or the skeleton is full.
    int add_bone(std::string name, int parent, const Transform& rest);
    int bone_count() const { return static_cast<int>(_bones.size()); }
    int find_bone(std::string_view name) const;  // -1 when absent
    // Getters taking a bone index answer "" / -1 / the identity for an index that is not a bone
    // (such as find_bone's -1), so a missing bone in a model cannot take the program down.
    const std::string& bone_name(int i) const;
    int bone_parent(int i) const { return _valid(i) ? _bones[i].parent : -1; }

    const Transform& bone_rest(int i) const;
    void set_bone_rest(int i, const Transform& rest);
    const Transform& bone_pose(int i) const;
    void set_bone_pose(int i, const Transform& pose);
    void set_bone_pose_position(int i, const Vec3& p);
    void set_bone_pose_rotation(int i, const Quat& q);  // keeps the pose's scale
    void set_bone_pose_scale(int i, const Vec3& s);     // keeps the pose's rotation
    void reset_pose();                                  // every pose back to its rest

    // In the skeleton's space.
    const Transform& bone_global_pose(int i) const;
    const Transform& bone_global_rest(int i) const;
    const std::vector<Transform>& global_poses() const;
    const std::vector<Transform>& global_rests() const;
    // Inverses of the global rests: the default bind of skinned meshes.
    const std::vector<Transform>& global_rest_inverses() const;

    // Bumped by every pose change (renderers re-upload bone matrices only then).
    uint64_t pose_version() const { return _pose_version; }
    uint64_t rest_version() const { return _rest_version; }

private:
    struct Bone {
        std::string name;
        int parent;
        Transform rest;
        Transform pose;
    };
    bool _valid(int i) const { return i >= 0 && i < bone_count(); }

    std::vector<Bone> _bones;
    uint64_t _pose_version = 1, _rest_version = 1;
    mutable std::vector<Transform> _global_pose, _global_rest, _global_rest_inv;
    mutable uint64_t _global_pose_version = 0, _global_rest_version = 0;
};

}  // namespace vq
