#include "home/home_space.h"

#include <algorithm>

#include "persistence/app_settings.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"

namespace vq {

HomeSpace::HomeSpace() : Node3D("HomeSpace") {}

Transform HomeSpace::flatten(const Transform& t) {
    Vec3 f = -t.basis.z();
    f.y = 0;
    if (glm::length(f) < 1e-6f) f = Vec3(0, 0, -1);
    return Transform(Basis::looking_at(glm::normalize(f)), t.origin);
}

void HomeSpace::establish(AppSettings& settings, Node3D* origin) {
    _settings = &settings;
    // No anchor runtime on this platform yet: the home is the stored pose, or the identity when
    // the stored offset is relative to an anchor we cannot load.
    (void)origin;
    if (settings.home_anchor_uuid.empty()) {
        set_global_transform(flatten(settings.home_offset));
        home_status.emit("home: no anchor runtime — restored saved offset");
    } else {
        home_status.emit("home: no anchor runtime — identity (saved offset is anchor-local)");
    }
}

void HomeSpace::nudge(const Vec2& move, float turn, double delta) {
    if (!adjusting || (move == Vec2(0) && turn == 0)) return;
    Transform before = global_transform();
    Transform t = before;
    float d = static_cast<float>(delta);
    t.origin += t.basis.xform(Vec3(move.x, 0, -move.y) * MOVE_M_PER_S * d);
    if (turn != 0)
        t.basis = t.basis * Basis::from_axis_angle(Vec3(0, 1, 0), -deg_to_rad(turn * TURN_DEG_PER_S * d));
    set_global_transform(t);
    adjusted.emit(before, t);
}

void HomeSpace::end_adjust() {
    adjusting = false;
    Transform before = global_transform();
    Transform flat = flatten(before);
    if (!flat.is_equal_approx(before, 1e-6f)) {
        set_global_transform(flat);
        adjusted.emit(before, flat);
    }
    _persist_home();
}

void HomeSpace::place_at(const Vec3& spot, const Vec3& toward) {
    Vec3 f = toward - spot;
    f.y = 0;
    if (glm::length(f) < 1e-6f) return;
    Transform before = global_transform();
    Transform after(Basis::looking_at(glm::normalize(f)), spot);
    if (!after.is_equal_approx(before, 1e-6f)) {
        set_global_transform(after);
        adjusted.emit(before, after);
    }
    _persist_home();
}

void HomeSpace::_persist_home() {
    if (!_settings || !_settings->home_anchor_uuid.empty()) return;
    _settings->home_offset = global_transform();
    _settings->save();
}

std::unique_ptr<Node3D> HomeSpace::make_marker(Color tint) {
    auto marker = std::make_unique<Node3D>("HomeMarker");
    auto material = Material::unshaded(tint);
    auto part = [&](const char* name, std::shared_ptr<Mesh> mesh, const Transform& t) {
        auto* m = marker->make_child<MeshInstance>(name);
        m->set_mesh(std::move(mesh));
        m->set_material(material);
        m->set_transform(t);
    };
    part("House", make_box_mesh(Vec3(0.16f, 0.13f, 0.13f)), Transform::from_translation(Vec3(0, 0.065f, 0)));
    part("Roof", make_prism_mesh(Vec3(0.2f, 0.12f, 0.16f)), Transform::from_translation(Vec3(0, 0.19f, 0)));
    part("ArrowLine", make_box_mesh(Vec3(0.02f, 0.02f, 1.82f)),
         Transform::from_translation(Vec3(0, 0.02f, -0.91f)));
    // The cone is built pointing up; turn it to point along -z.
    part("ArrowHead", make_cylinder_mesh(0.0f, 0.06f, 0.18f),
         Transform(Basis::from_axis_angle(Vec3(1, 0, 0), -PI / 2), Vec3(0, 0.02f, -1.91f)));
    return marker;
}

void HomeSpace::set_marker_arrow_length(Node3D& marker, float length_m) {
    float shaft = std::max(length_m - 0.18f, 0.02f);
    if (Node3D* line = marker.find_child("ArrowLine", false))
        line->set_transform(
            Transform(Basis::from_scale(Vec3(1, 1, shaft / 1.82f)), Vec3(0, 0.02f, -shaft / 2)));
    if (Node3D* head = marker.find_child("ArrowHead", false)) {
        Transform t = head->transform();
        t.origin = Vec3(0, 0.02f, -(shaft + 0.09f));
        head->set_transform(t);
    }
}

}  // namespace vq
