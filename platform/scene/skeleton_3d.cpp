/*
 * Stores bones in a flat array and derives skeleton-space transforms from it on demand. Setters
 * change a bone's local transform and raise a version counter; global_poses and global_rests
 * compare that counter with the one they last computed for and rebuild the whole cache if it
 * differs. Both counters start at 1 and the caches at 0, so the first query computes.
 */
#include "platform/scene/skeleton_3d.h"

namespace vq {

int Skeleton3D::add_bone(std::string name, int parent, const Transform& rest) {
    // Requiring an existing parent, or -1 for a root, keeps parents ahead of children, which the
    // single-pass global transforms rely on.
    if (parent >= bone_count() || parent < -1 || bone_count() >= MAX_BONES) return -1;
    _bones.push_back(Bone{std::move(name), parent, rest, rest});
    ++_pose_version;
    ++_rest_version;
    return bone_count() - 1;
}

int Skeleton3D::find_bone(std::string_view name) const {
    // Names are not checked for duplicates when added; the lowest index wins.
    for (size_t i = 0; i < _bones.size(); ++i)
        if (_bones[i].name == name) return static_cast<int>(i);
    return -1;
}

// The pose is left as it is, so a new rest shows in it only after reset_pose.
void Skeleton3D::set_bone_rest(int i, const Transform& rest) {
    if (!_valid(i)) return;
    _bones[i].rest = rest;
    ++_rest_version;
}

void Skeleton3D::set_bone_pose(int i, const Transform& pose) {
    if (!_valid(i)) return;
    _bones[i].pose = pose;
    ++_pose_version;
}

void Skeleton3D::set_bone_pose_position(int i, const Vec3& p) {
    if (!_valid(i)) return;
    _bones[i].pose.origin = p;
    ++_pose_version;
}

void Skeleton3D::set_bone_pose_rotation(int i, const Quat& q) {
    if (!_valid(i)) return;
    Basis& b = _bones[i].pose.basis;
    // The old scale is read before the basis is overwritten, and it is applied before the
    // rotation, along the bone's own axes.
    b = Basis(q) * Basis::from_scale(b.get_scale());
    ++_pose_version;
}

void Skeleton3D::set_bone_pose_scale(int i, const Vec3& s) {
    if (!_valid(i)) return;
    Basis& b = _bones[i].pose.basis;
    // Orthonormalizing strips the old scale, so repeated calls do not multiply up.
    b = b.orthonormalized() * Basis::from_scale(s);
    ++_pose_version;
}

void Skeleton3D::reset_pose() {
    for (Bone& b : _bones) b.pose = b.rest;
    ++_pose_version;
}

const std::vector<Transform>& Skeleton3D::global_poses() const {
    if (_global_pose_version != _pose_version) {
        _global_pose.resize(_bones.size());
        for (size_t i = 0; i < _bones.size(); ++i) {
            int p = _bones[i].parent;
            // The parent's entry is already up to date, as its index is lower.
            _global_pose[i] = p < 0 ? _bones[i].pose : _global_pose[p] * _bones[i].pose;
        }
        _global_pose_version = _pose_version;
    }
    return _global_pose;
}

const std::vector<Transform>& Skeleton3D::global_rests() const {
    if (_global_rest_version != _rest_version) {
        _global_rest.resize(_bones.size());
        _global_rest_inv.resize(_bones.size());
        for (size_t i = 0; i < _bones.size(); ++i) {
            int p = _bones[i].parent;
            _global_rest[i] = p < 0 ? _bones[i].rest : _global_rest[p] * _bones[i].rest;
            _global_rest_inv[i] = _global_rest[i].affine_inverse();
        }
        _global_rest_version = _rest_version;
    }
    return _global_rest;
}

const std::vector<Transform>& Skeleton3D::global_rest_inverses() const {
    // Called for its effect: it refreshes the inverses along with the rests.
    global_rests();
    return _global_rest_inv;
}

namespace {
// The getters return references, so their fallback values need to outlive the call.
const Transform IDENTITY;
const std::string NO_NAME;
}  // namespace

const std::string& Skeleton3D::bone_name(int i) const {
    return _valid(i) ? _bones[i].name : NO_NAME;
}
const Transform& Skeleton3D::bone_rest(int i) const {
    return _valid(i) ? _bones[i].rest : IDENTITY;
}
const Transform& Skeleton3D::bone_pose(int i) const {
    return _valid(i) ? _bones[i].pose : IDENTITY;
}
const Transform& Skeleton3D::bone_global_pose(int i) const {
    return _valid(i) ? global_poses()[i] : IDENTITY;
}
const Transform& Skeleton3D::bone_global_rest(int i) const {
    return _valid(i) ? global_rests()[i] : IDENTITY;
}

}  // namespace vq
