// Orbit camera helper: places a camera on a horizontal circle around a point, at a fixed height,
// looking at that point. Used for the view of a run without a display or navigation (the camera
// circles the scene so screenshots show it from changing sides). Pure functions, any thread.
#pragma once

#include "platform/math/transform.h"

namespace vq {

class Camera3D;

// The camera transform at `angle` (radians) on the circle of `radius` around `target`'s vertical
// axis, `height` above the ground, looking at `target`. Angle 0 is on the +z side of the target;
// growing angles turn towards +x.
Transform orbit_transform(float radius, float height, float angle, const Vec3& target = Vec3(0));

// Moves `camera` there (as its global transform).
void place_orbit_camera(Camera3D& camera, float radius, float height, float angle,
                        const Vec3& target = Vec3(0));

}  // namespace vq
