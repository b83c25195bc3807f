// WorldSpinner: the small busy indicator in front of the eyes while something slow runs (an
// avatar being set up, a room being joined). A 5 cm square drawn over everything, 13 cm below and
// 55 cm ahead of the current camera, showing a soft ring arc that turns 1.2 times a second
// (animated on the GPU from the frame time). Owned by the scene it sits in; main thread.
#pragma once

#include "platform/scene/mesh_instance.h"

namespace vq {

class Camera3D;

class WorldSpinner : public MeshInstance {
public:
    static constexpr float SIZE_M = 0.05f;
    static constexpr Vec3 OFFSET{0.0f, -0.13f, -0.55f};
    static constexpr int RENDER_PRIORITY = 120;

    WorldSpinner();

    // Shows the spinner under `camera` while busy (moving it there when the camera changed);
    // hides it otherwise.
    void update(bool busy, Camera3D* camera);
};

}  // namespace vq
