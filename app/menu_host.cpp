#include "app/menu_host.h"

#include "platform/core/log.h"
#include "platform/ui/widgets.h"
#include "ui/xr_ui_panel.h"

namespace vq {

MenuHost::MenuHost(Node3D& world, Renderer* renderer, bool xr) : _world(world) {
    if (!xr || !renderer) return;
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
    _panel = _world.add_child(std::move(panel));
}

MenuHost::~MenuHost() {
    if (_panel && _panel->parent()) _panel->parent()->delete_child(_panel);
}

void MenuHost::show(bool shown, const Transform& head) {
    _visible = shown;
    if (!_panel) return;
    _panel->set_visible(shown);
    if (shown) _panel->place_in_front(head, MENU_DIST_M);
}

void MenuHost::update(float delta) {
    if (_panel && _panel->visible()) _panel->update(delta);
}

}  // namespace vq
