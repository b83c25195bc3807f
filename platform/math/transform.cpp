/*
 * Builds rotation bases from angles, directions and scales, takes them apart again, and uses them
 * to invert, turn and blend transforms. The Euler builder composes three axis rotations, and
 * get_euler undoes exactly that order. Anything that reads angles or a quaternion first goes
 * through orthonormalized(), so scale and skew drop out there and interpolate_with has to carry
 * scale separately.
 */
#include "platform/math/transform.h"

#include <cmath>

namespace vq {

Basis Basis::from_axis_angle(const Vec3& axis, float angle) {
    return Basis(glm::angleAxis(angle, glm::normalize(axis)));
}

Basis Basis::from_euler(const Vec3& e) {
    Basis yaw = from_axis_angle(Vec3(0, 1, 0), e.y);
    Basis pitch = from_axis_angle(Vec3(1, 0, 0), e.x);
    Basis roll = from_axis_angle(Vec3(0, 0, 1), e.z);
    return yaw * pitch * roll;
}

Basis Basis::from_scale(const Vec3& s) {
    return Basis(Vec3(s.x, 0, 0), Vec3(0, s.y, 0), Vec3(0, 0, s.z));
}

Basis Basis::looking_at(const Vec3& forward, const Vec3& up) {
    Vec3 z = -glm::normalize(forward);
    Vec3 x = glm::cross(up, z);
    // When up is parallel to forward the cross product vanishes, so another axis stands in.
    // Looking along (0, -1, 0) with up +y gives z = (0, 1, 0), so +x is used and x becomes (0, 0,
    // 1).
    if (glm::dot(x, x) < 1e-12f) x = glm::cross(std::abs(z.y) < 0.9f ? Vec3(0, 1, 0) : Vec3(1, 0, 0), z);
    x = glm::normalize(x);
    Vec3 y = glm::cross(z, x);
    return Basis(x, y, z);
}

Basis Basis::orthonormalized() const {
    Vec3 x = glm::normalize(m[0]);
    Vec3 y = m[1] - x * glm::dot(x, m[1]);
    y = glm::normalize(y);
    Vec3 z = m[2] - x * glm::dot(x, m[2]) - y * glm::dot(y, m[2]);
    z = glm::normalize(z);
    return Basis(x, y, z);
}

Basis Basis::rotated(const Vec3& axis, float angle) const {
    return from_axis_angle(axis, angle) * *this;
}

Vec3 Basis::get_euler() const {
    Basis b = orthonormalized();
    // For R = Ry(yaw) Rx(pitch) Rz(roll): row 1, column 2 is -sin(pitch).
    float m12 = b.at(1, 2);
    Vec3 e;
    if (m12 < 0.99999f && m12 > -0.99999f) {
        e.x = std::asin(-m12);
        e.y = std::atan2(b.at(0, 2), b.at(2, 2));
        e.z = std::atan2(b.at(1, 0), b.at(1, 1));
    } else {  // gimbal lock: pitch at +-90 degrees, put everything into yaw
        e.x = m12 <= -0.99999f ? PI * 0.5f : -PI * 0.5f;
        // With roll taken as 0, column 0 is (cos yaw, 0, -sin yaw), so these two entries still
        // give the yaw.
        e.y = std::atan2(-b.at(2, 0), b.at(0, 0));
        e.z = 0;
    }
    return e;
}

Quat Basis::get_quat() const {
    return glm::normalize(glm::quat_cast(orthonormalized().m));
}

Basis Basis::slerp(const Basis& to, float t) const {
    return Basis(glm::slerp(get_quat(), to.get_quat(), t));
}

bool Basis::is_equal_approx(const Basis& o, float eps) const {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            if (std::abs(m[c][r] - o.m[c][r]) > eps) return false;
    return true;
}

Transform Transform::looking_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
    return Transform(Basis::looking_at(target - eye, up), eye);
}

Transform Transform::inverse() const {
    Basis inv = basis.transposed();
    // From p = B*v + o follows v = inv*p - inv*o, which is why the origin is negated and turned by
    // the inverse basis.
    return Transform(inv, inv.xform(-origin));
}

Transform Transform::affine_inverse() const {
    Basis inv = basis.inverse();
    return Transform(inv, inv.xform(-origin));
}

Transform Transform::rotated(const Vec3& axis, float angle) const {
    Basis r = Basis::from_axis_angle(axis, angle);
    // The origin is turned too, so the position swings around the parent's origin.
    return Transform(r * basis, r.xform(origin));
}

Transform Transform::interpolate_with(const Transform& to, float t) const {
    Vec3 s = glm::mix(basis.get_scale(), to.basis.get_scale(), t);
    Basis rot = basis.slerp(to.basis, t);
    // slerp returns a pure rotation, so the blended scale is put back on the right, along the
    // local axes.
    return Transform(rot * Basis::from_scale(s), glm::mix(origin, to.origin, t));
}

bool Transform::is_equal_approx(const Transform& o, float eps) const {
    return basis.is_equal_approx(o.basis, eps) &&
           glm::all(glm::lessThanEqual(glm::abs(origin - o.origin), Vec3(eps)));
}

glm::mat4 Transform::to_mat4() const {
    glm::mat4 out(basis.m);
    out[3] = glm::vec4(origin, 1.0f);
    return out;
}

Transform Transform::from_mat4(const glm::mat4& m) {
    return Transform(Basis(glm::mat3(m)), Vec3(m[3]));
}

}  // namespace vq
