/*
 * Builds the main menu's control tree, puts it on a panel in the world or before the flat camera,
 * and keeps that panel placed and updated. The constructor ends either with both the panel and the
 * menu or with both null, so the methods that use the panel test it first. An update advances the
 * menu, then matches the float panels to their overlays, then updates the panels that show.
 */
#include "app/menu_host.h"

#include <algorithm>
#include <cmath>

#include "menu/varquel_menu.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

MenuHost::MenuHost(Node3D& world, Camera3D& flat_camera, Renderer* renderer, bool xr)
    : _world(world), _camera(flat_camera), _xr(xr) {
    if (!renderer) return;
    auto content = std::make_unique<Box>(Box::Axis::VERTICAL, "VarquelMenu");
    auto menu = std::make_unique<VarquelMenu>(*content);
    auto panel = std::make_unique<XRUiPanel>("MenuPanel");
    if (!panel->setup(*renderer, std::move(content), glm::ivec2(PANEL_W_PX, PANEL_H_PX))) return;
    _menu = std::move(menu);
    panel->hide();
    if (xr) {
        _panel = _world.add_child(std::move(panel));
        // A priority is used up only after a layer's setup succeeds, so a skipped layer leaves no
        // gap.
        int priority = 1;
        for (VarquelMenu::FloatLayer& layer : _menu->detach_float_layers()) {
            auto float_panel = std::make_unique<XRUiPanel>("MenuFloat_" + layer.name);
            const glm::ivec2 px(int(layer.px.x), int(layer.px.y));
            if (!float_panel->setup(*renderer, std::move(layer.control), px)) continue;
            float_panel->hide();
            float_panel->set_render_priority(priority++);
            _floats.push_back({layer.name, layer.overlay, _panel->add_child(std::move(float_panel))});
        }
        return;
    }
    // The float layers are not detached here, so on a flat screen the overlays stay with the
    // menu's own content.
    _panel = _camera.add_child(std::move(panel));
    _panel->set_render_priority(FLAT_RENDER_PRIORITY);
    _panel->set_drawn_over_everything(true);
}

Transform flat_layer_transform(float fov_deg, Vec2 window, Vec2 top_left, Vec2 px, float scale, float depth) {
    // Metres per window pixel at the layer's depth.
    const float m_per_px = 2.0f * depth * std::tan(deg_to_rad(fov_deg) * 0.5f) / window.y;
    // With a 90 degree view, depth 0.5 and a 1000 x 1000 window, a pixel is 0.001 m. A 760 x 720
    // canvas at (20, 20) and scale 1 centres on pixel (400, 380), which gives x = -0.1 and y =
    // 0.12; window y grows downwards, so its sign flips.
    const Vec2 centre = top_left + px * (scale * 0.5f);
    const float k = scale * m_per_px * XRUiPanel::PX_PER_M;
    return Transform(
        Basis::from_scale(Vec3(k, k, 1.0f)),
        Vec3((centre.x - window.x * 0.5f) * m_per_px, (window.y * 0.5f - centre.y) * m_per_px, -depth));
}

void MenuHost::fit_to_window(Vec2 size) {
    if (_xr || !_panel || size.x <= 0 || size.y <= 0) return;
    const Vec2 px(PANEL_W_PX, PANEL_H_PX);
    _scale = std::min({1.0f, (size.x - 2 * FLAT_MARGIN_PX) / px.x, (size.y - 2 * FLAT_MARGIN_PX) / px.y});
    // An 800 x 600 window gives min(1, 760/760, 560/720), about 0.78. A side under 40 pixels would
    // make the scale negative, hence the floor.
    _scale = std::max(_scale, 0.05f);
    _panel->set_transform(
        flat_layer_transform(_camera.fov_deg, size, Vec2(FLAT_MARGIN_PX), px, _scale, FLAT_DEPTH_M));
}

MenuHost::~MenuHost() {
    if (_panel && _panel->parent()) _panel->parent()->delete_child(_panel);
    _menu.reset();
}

void MenuHost::show(bool shown, const Transform& head) {
    // Kept even without a panel, in which case the signal below is not raised.
    _visible = shown;
    if (!_panel) return;
    _panel->set_visible(shown);
    if (shown && _xr) _panel->place_in_front(head, MENU_DIST_M);
    if (shown) this->shown.emit();
}

std::vector<XRUiPanel*> MenuHost::float_panels() const {
    std::vector<XRUiPanel*> panels;
    for (const FloatPanel& f : _floats) panels.push_back(f.panel);
    return panels;
}

void MenuHost::_sync_float_layers() {
    float depth = 0.0f;
    _front = nullptr;
    for (FloatPanel& f : _floats) {
        const bool shown = f.overlay && f.overlay->visible();
        if (shown != f.panel->visible()) {
            log_info(strf("[varquel] menu float layer %s %s", f.name.c_str(), shown ? "shown" : "hidden"));
            f.panel->set_visible(shown);
        }
        if (!shown) continue;
        depth += FLOAT_STEP_M;
        f.panel->set_transform(Transform::from_translation(Vec3(0.0f, 0.0f, depth)));
        _front = f.panel;
    }
    // Needs its own loop, because the front panel is known only after the last layer has been
    // looked at.
    for (FloatPanel& f : _floats)
        if (f.panel != _front) {
            f.panel->clear_pointer("l");
            f.panel->clear_pointer("r");
        }
}

void MenuHost::update(float delta) {
    if (!_panel) return;
    _menu->advance(delta);
    if (!_floats.empty()) _sync_float_layers();
    // Tested this late so that the menu and its float layers keep advancing while the menu is
    // hidden.
    if (!_panel->visible()) return;
    _panel->update(delta);
    for (FloatPanel& f : _floats)
        if (f.panel->visible()) f.panel->update(delta);
}

}  // namespace vq
