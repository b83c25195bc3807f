/*
 * Builds a plane whose fragment shader computes a grid from world x and z, with both colours
 * passed in as material parameters.
 */
#include "platform/render/floor.h"

#include "platform/scene/primitive_meshes.h"

namespace vq {

namespace {

// grid_line() takes the distance to the nearest multiple of the spacing, in cells; fwidth turns
// the pixel width into cells, so lines keep their thickness on screen. At x = 5.2 with spacing 5,
// q is 1.04 and d is 0.04. The fade is 0.5 at a view distance of 30 and 0 from 60 on.
const char* GRID_FRAGMENT = R"GLSL(
in vec3 v_world_position;
in vec3 v_world_normal;
in vec3 v_view_position;
in vec2 v_uv;
in vec4 v_color;

uniform vec4 base_color;
uniform vec4 line_color;

float grid_line(vec2 p, float spacing, float width_px) {
    vec2 q = p / spacing;
    vec2 w = fwidth(q) * width_px;
    vec2 d = abs(fract(q - 0.5) - 0.5);
    vec2 l = 1.0 - smoothstep(w * 0.5, w, d);
    return max(l.x, l.y);
}

void fragment() {
    vec2 p = v_world_position.xz;
    float minor = grid_line(p, 1.0, 1.5) * 0.6;
    float major = grid_line(p, 5.0, 2.5);
    // Fade the lines out in the distance where they would only shimmer.
    float fade = clamp(1.0 - length(v_view_position) / 60.0, 0.0, 1.0);
    float light = max(dot(normalize(v_world_normal), -LIGHT_DIRECTION), 0.0);
    vec3 base = base_color.rgb * (AMBIENT_COLOR + LIGHT_COLOR * light);
    FRAG_COLOR = vec4(mix(base, line_color.rgb, max(minor, major) * fade), 1.0);
}

void main() { fragment(); }
)GLSL";

}  // namespace

std::shared_ptr<Material> make_grid_material(Color base, Color lines) {
    auto m = Material::shader("", GRID_FRAGMENT);
    // Both names must match uniforms in GRID_FRAGMENT, since the renderer looks parameters up by
    // uniform name.
    m->set_param("base_color", base);
    m->set_param("line_color", lines);
    return m;
}

std::unique_ptr<MeshInstance> make_floor(float size_m, Color base, Color lines) {
    return std::make_unique<MeshInstance>("Floor", make_plane_mesh(Vec2(size_m, size_m)),
                                          make_grid_material(base, lines));
}

}  // namespace vq
