// Camera3D: a perspective camera node. It looks along its -z axis; the view matrix is the inverse
// of its world transform. The renderer draws from the camera it is given, or from the first
// camera marked current in the tree. Owned by its parent node. Main thread.
#pragma once

#include <glm/mat4x4.hpp>

#include "platform/scene/node_3d.h"

namespace vq {

class Camera3D : public Node3D {
public:
    explicit Camera3D(std::string name = "Camera3D") : Node3D(std::move(name)) {}

    float fov_deg = 75.0f;  // vertical field of view
    float near = 0.05f;
    float far = 4000.0f;
    bool current = false;
    // A projection given from outside (an XR runtime's per-eye frustum) instead of fov/near/far.
    bool use_custom_projection = false;
    glm::mat4 custom_projection{1.0f};

    glm::mat4 projection(float aspect) const;
    glm::mat4 view() const;
    Vec3 forward() const { return -glm::normalize(global_transform().basis.z()); }

    // World-space ray through a pixel (origin at the top-left corner) of a viewport.
    struct Ray {
        Vec3 origin;
        Vec3 direction;
    };
    Ray project_ray(Vec2 pixel, Vec2 viewport) const;
    // Pixel position (top-left origin) of a world point; behind is true when it is behind the camera.
    Vec2 unproject_position(const Vec3& world, Vec2 viewport, bool* behind = nullptr) const;
};

// The first visible Camera3D marked current (depth first), or nullptr.
Camera3D* find_current_camera(Node3D& root);

}  // namespace vq
