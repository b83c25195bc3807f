// Builders of simple meshes, sizes in metres, centred on the origin unless said otherwise, with
// normals and uvs. Used for placeholders, markers, panels and tests. Pure functions, any thread.
#pragma once

#include <memory>

#include "platform/scene/mesh.h"

namespace vq {

std::shared_ptr<Mesh> make_box_mesh(const Vec3& size);
std::shared_ptr<Mesh> make_sphere_mesh(float radius, int segments = 24, int rings = 12);
// Total height, caps included (a height below twice the radius is raised to it); axis along y.
std::shared_ptr<Mesh> make_capsule_mesh(float radius, float height, int segments = 24, int rings = 8);
// Horizontal plane facing +y: size.x along x, size.y along z.
std::shared_ptr<Mesh> make_plane_mesh(const Vec2& size);
// Upright rectangle in the x-y plane facing +z; uv (0, 0) at the top-left corner.
std::shared_ptr<Mesh> make_quad_mesh(const Vec2& size);
// Axis along y; a top radius of 0 gives a cone pointing up.
std::shared_ptr<Mesh> make_cylinder_mesh(float top_radius, float bottom_radius, float height,
                                         int segments = 24);
// Triangular prism: a triangle in the x-y plane (apex at the top centre) extruded along z.
std::shared_ptr<Mesh> make_prism_mesh(const Vec3& size);
// Arrow from the origin along -z: a square shaft then a cone head; total length `length`.
std::shared_ptr<Mesh> make_arrow_mesh(float length, float shaft_width = 0.02f, float head_radius = 0.06f,
                                      float head_length = 0.18f);

// Appends `part` carried by `t` to `mesh` (positions, normals, uvs, colours, indices).
void append_mesh(Mesh& mesh, const Mesh& part, const Transform& t = Transform());

}  // namespace vq
