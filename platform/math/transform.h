// Rigid-body math on GLM with the system's conventions: +y up, forward along -z, metres.
// Basis is a 3x3 matrix whose columns are the local x, y and z axes; Transform is a basis and an
// origin. Euler angles are (pitch about x, yaw about y, roll about z), applied as yaw, then pitch,
// then roll (YXZ). Value types, any thread.
#pragma once

#define GLM_FORCE_XYZW_ONLY
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace vq {

using Vec3 = glm::vec3;
using Vec2 = glm::vec2;
using Quat = glm::quat;

constexpr float PI = 3.14159265358979323846f;
inline float deg_to_rad(float d) {
    return d * PI / 180.0f;
}
inline float rad_to_deg(float r) {
    return r * 180.0f / PI;
}

struct Basis {
    glm::mat3 m{1.0f};  // columns are the axes

    Basis() = default;
    explicit Basis(const glm::mat3& mat) : m(mat) {}
    Basis(const Vec3& x, const Vec3& y, const Vec3& z) : m(x, y, z) {}
    explicit Basis(const Quat& q) : m(glm::mat3_cast(q)) {}
    static Basis from_axis_angle(const Vec3& axis, float angle);
    static Basis from_euler(const Vec3& euler);  // YXZ
    static Basis from_scale(const Vec3& s);
    // A basis whose -z looks along `forward` with +y as close to `up` as possible.
    static Basis looking_at(const Vec3& forward, const Vec3& up = Vec3(0, 1, 0));

    Vec3 x() const { return m[0]; }
    Vec3 y() const { return m[1]; }
    Vec3 z() const { return m[2]; }
    // Row r, column c (the file format stores the rotation row by row).
    float at(int r, int c) const { return m[c][r]; }
    void set(int r, int c, float v) { m[c][r] = v; }

    Vec3 xform(const Vec3& v) const { return m * v; }
    Vec3 xform_inv(const Vec3& v) const { return glm::transpose(m) * v; }
    Basis operator*(const Basis& o) const { return Basis(m * o.m); }
    bool operator==(const Basis& o) const { return m == o.m; }

    Basis inverse() const { return Basis(glm::inverse(m)); }
    Basis transposed() const { return Basis(glm::transpose(m)); }
    Basis orthonormalized() const;                       // Gram-Schmidt in x, y, z order
    Basis rotated(const Vec3& axis, float angle) const;  // rotated in the parent frame
    Basis scaled(const Vec3& s) const { return from_scale(s) * *this; }
    Vec3 get_scale() const { return Vec3(glm::length(m[0]), glm::length(m[1]), glm::length(m[2])); }
    Vec3 get_euler() const;  // YXZ, of the orthonormalised basis
    Quat get_quat() const;   // of the orthonormalised basis
    Basis slerp(const Basis& to, float t) const;
    bool is_equal_approx(const Basis& o, float eps = 1e-4f) const;
};

struct Transform {
    Basis basis;
    Vec3 origin{0.0f};

    Transform() = default;
    Transform(const Basis& b, const Vec3& o) : basis(b), origin(o) {}
    static Transform from_translation(const Vec3& o) { return Transform(Basis(), o); }
    // At `eye`, -z pointing at `target`.
    static Transform looking_at(const Vec3& eye, const Vec3& target, const Vec3& up = Vec3(0, 1, 0));

    Vec3 xform(const Vec3& v) const { return basis.xform(v) + origin; }
    Vec3 xform_inv(const Vec3& v) const { return basis.xform_inv(v - origin); }  // rigid only
    Transform operator*(const Transform& o) const { return Transform(basis * o.basis, xform(o.origin)); }
    bool operator==(const Transform& o) const { return basis == o.basis && origin == o.origin; }

    Transform inverse() const;         // rigid transforms (orthonormal basis)
    Transform affine_inverse() const;  // any invertible basis
    Transform orthonormalized() const { return Transform(basis.orthonormalized(), origin); }
    Transform rotated(const Vec3& axis, float angle) const;  // about the parent origin
    Transform translated(const Vec3& offset) const { return Transform(basis, origin + offset); }
    Transform interpolate_with(const Transform& to, float t) const;
    bool is_equal_approx(const Transform& o, float eps = 1e-4f) const;

    glm::mat4 to_mat4() const;
    static Transform from_mat4(const glm::mat4& m);
};

}  // namespace vq
