#include "app/menu_host.h"

#include <algorithm>
#include <cmath>

#include "platform/core/log.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "ui/xr_ui_panel.h"

namespace vq {

MenuHost::MenuHost(Node3D& world, Camera3D& flat_camera, Renderer* renderer, bool xr)
    : _world(world), _camera(flat_camera), _xr(xr) {
    if (!renderer) return;
    auto content = std::make_unique<Box>(Box::Axis::VERTICAL, "StandInMenu");
    content->set_margin(40);
    content->set_spacing(20);
    content->make_child<Label>("Varquel")->set_font_px(34);
    auto* button = content->make_child<Button>("Menu test");
    button->set_font_px(34);
    button->set_expand(true);
    _pressed = button->pressed.connect([] { log_info(TEST_BUTTON_LOG); });
    auto panel = std::make_unique<XRUiPanel>("MenuPanel");
    if (!panel->setup(*renderer, std::move(content), glm::ivec2(PANEL_W_PX, PANEL_H_PX))) return;
    panel->hide();
    if (xr) {
        _panel = _world.add_child(std::move(panel));
        return;
    }
    _panel = _camera.add_child(std::move(panel));
    _panel->set_render_priority(FLAT_RENDER_PRIORITY);
    _panel->set_drawn_over_everything(true);
}

void MenuHost::fit_to_window(Vec2 size) {
    if (_xr || !_panel || size.x <= 0 || size.y <= 0) return;
    const Vec2 px(PANEL_W_PX, PANEL_H_PX);
    _scale = std::min({1.0f, (size.x - 2 * FLAT_MARGIN_PX) / px.x, (size.y - 2 * FLAT_MARGIN_PX) / px.y});
    _scale = std::max(_scale, 0.05f);
    // Metres per window pixel at the layer's depth.
    const float m_per_px = 2.0f * FLAT_DEPTH_M * std::tan(deg_to_rad(_camera.fov_deg) * 0.5f) / size.y;
    const Vec2 centre = Vec2(FLAT_MARGIN_PX) + px * (_scale * 0.5f);
    const float k = _scale * m_per_px * XRUiPanel::PX_PER_M;
    _panel->set_transform(Transform(
        Basis::from_scale(Vec3(k, k, 1.0f)),
        Vec3((centre.x - size.x * 0.5f) * m_per_px, (size.y * 0.5f - centre.y) * m_per_px, -FLAT_DEPTH_M)));
}

MenuHost::~MenuHost() {
    if (_panel && _panel->parent()) _panel->parent()->delete_child(_panel);
}

void MenuHost::show(bool shown, const Transform& head) {
    _visible = shown;
    if (!_panel) return;
    _panel->set_visible(shown);
    if (shown && _xr) _panel->place_in_front(head, MENU_DIST_M);
}

void MenuHost::update(float delta) {
    if (_panel && _panel->visible()) _panel->update(delta);
}

}  // namespace vq
