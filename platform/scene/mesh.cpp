/*
 * Grows bounding boxes and derives data from a mesh's arrays: the weight slots in use, blend shape
 * indices, bounds and normals. The bounds are cached against a version number, so code that edits
 * the arrays must call mark_changed() or aabb() keeps returning the old box; generate_normals()
 * does this itself.
 */
#include "platform/scene/mesh.h"

namespace vq {

void Aabb::expand(const Vec3& p) {
    // Without the flag the default zero corners would count: a first point of (5, 5, 5) must give
    // 5..5, not 0..5.
    if (empty) {
        min = max = p;
        empty = false;
        return;
    }
    min = glm::min(min, p);
    max = glm::max(max, p);
}

void Aabb::merge(const Aabb& o) {
    if (o.empty) return;
    expand(o.min);
    expand(o.max);
}

Aabb Aabb::transformed(const Transform& t) const {
    Aabb out;
    if (empty) return out;
    for (int i = 0; i < 8; ++i) {
        // The bits of i pick the corner: 5 (binary 101) takes max.x, min.y, max.z.
        Vec3 c((i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z);
        out.expand(t.xform(c));
    }
    return out;
}

int Mesh::skin_influences() const {
    if (!has_skin()) return 0;
    int used = 1;
    // Scans down only to `used`, so the result can only grow; weights (0.5, 0, 0.5, 0) give 3, the
    // gap included.
    for (const glm::vec4& w : bone_weights)
        for (int k = MAX_BONE_INFLUENCES - 1; k >= used; --k)
            if (w[k] != 0.0f) {
                used = k + 1;
                break;
            }
    return used;
}

int Mesh::find_blend_shape(std::string_view name) const {
    for (size_t i = 0; i < blend_shapes.size(); ++i)
        if (blend_shapes[i].name == name) return static_cast<int>(i);
    return -1;
}

const Aabb& Mesh::aabb() const {
    if (_aabb_version != _version) {
        _aabb = Aabb{};
        for (const Vec3& p : positions) _aabb.expand(p);
        _aabb_version = _version;
    }
    return _aabb;
}

void Mesh::generate_normals() {
    normals.assign(positions.size(), Vec3(0));
    size_t n = indices.empty() ? positions.size() : indices.size();
    for (size_t i = 0; i + 2 < n; i += 3) {
        uint32_t a = indices.empty() ? i : indices[i], b = indices.empty() ? i + 1 : indices[i + 1],
                 c = indices.empty() ? i + 2 : indices[i + 2];
        if (a >= positions.size() || b >= positions.size() || c >= positions.size()) continue;
        // Left unnormalized: its length is twice the triangle's area, so large triangles weigh
        // more in the sum.
        Vec3 fn = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
        normals[a] += fn;
        normals[b] += fn;
        normals[c] += fn;
    }
    for (Vec3& v : normals) v = glm::dot(v, v) > 0 ? glm::normalize(v) : Vec3(0, 1, 0);
    mark_changed();
}

void Mesh::mark_changed() {
    ++_version;
}

}  // namespace vq
