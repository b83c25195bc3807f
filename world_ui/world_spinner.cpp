#include "world_ui/world_spinner.h"

#include "platform/scene/camera_3d.h"
#include "platform/scene/material.h"
#include "platform/scene/primitive_meshes.h"

namespace vq {

namespace {

// A ring at radii 0.6..0.9 of the half-width with soft edges, of which 0.7 of a turn shows, with
// soft ends; the arc turns 1.2 times a second.
const char* const SPINNER_FRAGMENT = R"(
in vec2 v_uv;
void fragment() {
    vec2 p = v_uv * 2.0 - 1.0;
    float r = length(p);
    float ring = smoothstep(0.5, 0.6, r) * (1.0 - smoothstep(0.9, 1.0, r));
    float a = fract(atan(p.y, p.x) / 6.2831853 + TIME * 1.2);
    float arc = smoothstep(0.0, 0.05, a) * (1.0 - smoothstep(0.65, 0.7, a));
    FRAG_COLOR = vec4(0.55, 0.80, 1.0, 0.85 * ring * arc);
}

void main() { fragment(); }
)";

}  // namespace

WorldSpinner::WorldSpinner() : MeshInstance("WorldSpinner") {
    set_mesh(make_quad_mesh(Vec2(SIZE_M)));
    auto mat = Material::shader("", SPINNER_FRAGMENT);
    mat->set_transparent(true);
    mat->double_sided = true;
    mat->depth_test = false;
    mat->render_priority = RENDER_PRIORITY;
    set_material(std::move(mat));
    hide();
}

void WorldSpinner::update(bool busy, Camera3D* camera) {
    if (!busy || !camera) {
        hide();
        return;
    }
    if (parent() != camera) {
        std::unique_ptr<Node3D> self = parent() ? parent()->remove_child(this) : nullptr;
        if (self) camera->add_child(std::move(self));
        if (parent() != camera) return;  // the owner attaches it the first time
    }
    set_position(OFFSET);
    show();
}

}  // namespace vq
