#include "platform/scene/orbit_camera.h"

#include <cmath>

#include "platform/scene/camera_3d.h"

namespace vq {

Transform orbit_transform(float radius, float height, float angle, const Vec3& target) {
    Vec3 eye(target.x + radius * std::sin(angle), height, target.z + radius * std::cos(angle));
    Vec3 to = target - eye;
    if (glm::dot(to, to) < 1e-10f) return Transform(Basis(), eye);
    // Straight above or below the target the usual up vector is parallel to the view: take -z as up.
    bool vertical = to.x * to.x + to.z * to.z < 1e-10f;
    return Transform::looking_at(eye, target, vertical ? Vec3(0, 0, -1) : Vec3(0, 1, 0));
}

void place_orbit_camera(Camera3D& camera, float radius, float height, float angle, const Vec3& target) {
    camera.set_global_transform(orbit_transform(radius, height, angle, target));
}

}  // namespace vq
