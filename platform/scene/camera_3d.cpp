/*
 * Computes the matrices that carry world points to the screen, and the two mappings between pixels
 * and world space. Pixels grow downward while NDC y grows upward, so both mappings flip y.
 */
#include "platform/scene/camera_3d.h"

#include <glm/gtc/matrix_transform.hpp>

namespace vq {

glm::mat4 Camera3D::projection(float aspect) const {
    if (use_custom_projection) return custom_projection;
    return glm::perspective(deg_to_rad(fov_deg), aspect > 0 ? aspect : 1.0f, near, far);
}

glm::mat4 Camera3D::view() const {
    return global_transform().affine_inverse().to_mat4();
}

Camera3D::Ray Camera3D::project_ray(Vec2 pixel, Vec2 viewport) const {
    float aspect = viewport.y > 0 ? viewport.x / viewport.y : 1.0f;
    // In an 800 by 600 viewport, pixel (400, 300) gives NDC (0, 0), hence the local ray (0, 0,
    // -1), straight ahead.
    float ndc_x = viewport.x > 0 ? pixel.x / viewport.x * 2.0f - 1.0f : 0.0f;
    float ndc_y = viewport.y > 0 ? 1.0f - pixel.y / viewport.y * 2.0f : 0.0f;
    float t = std::tan(deg_to_rad(fov_deg) * 0.5f);
    Vec3 local(ndc_x * t * aspect, ndc_y * t, -1.0f);
    const Transform& g = global_transform();
    return Ray{g.origin, glm::normalize(g.basis.xform(local))};
}

Vec2 Camera3D::unproject_position(const Vec3& world, Vec2 viewport, bool* behind) const {
    float aspect = viewport.y > 0 ? viewport.x / viewport.y : 1.0f;
    glm::vec4 clip = projection(aspect) * view() * glm::vec4(world, 1.0f);
    if (behind) *behind = clip.w <= 0.0f;
    // The divide would blow up near w = 0; behind is already written here.
    if (std::abs(clip.w) < 1e-9f) return Vec2(0);
    Vec2 ndc(clip.x / clip.w, clip.y / clip.w);
    return Vec2((ndc.x + 1.0f) * 0.5f * viewport.x, (1.0f - ndc.y) * 0.5f * viewport.y);
}

Camera3D* find_current_camera(Node3D& root) {
    Camera3D* found = nullptr;
    root.visit([&](Node3D& n) {
        // After a match each further call returns false, so the first camera stays.
        if (found || !n.visible()) return false;
        if (auto* c = dynamic_cast<Camera3D*>(&n); c && c->current) found = c;
        return !found;
    });
    return found;
}

}  // namespace vq
