/*
 * Keeps a bounded queue of chat messages and mirrors it into a column of labels inside a scrolling
 * panel. The queue is the source of truth: each added message triggers a full rebuild of the
 * labels from it. The camera owns the panel and the panel owns the widgets, so the pointers held
 * here are borrowed. When no panel could be made they are null, and the display methods then do
 * nothing while messages are still stored.
 */
#include "app/chat_history.h"

#include <ctime>

#include "app/menu_host.h"
#include "menu/menu_widgets.h"
#include "platform/core/text.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

namespace {

constexpr int FONT_PX = 18;
const Color OWN_COLOR{0.62f, 0.82f, 1.0f, 1.0f};
const Color OTHERS_COLOR{0.92f, 0.92f, 0.94f, 1.0f};

}  // namespace

ChatHistory::ChatHistory(Camera3D& flat_camera, Renderer* renderer) : _camera(flat_camera) {
    if (!renderer) return;
    auto content = std::make_unique<Box>(Box::Axis::VERTICAL, "ChatHistory");
    content->set_background(
        flat_box(Color(0.08f, 0.09f, 0.12f, 0.85f), Color(0.28f, 0.33f, 0.5f, 1.0f), 1, 8, Vec2(10)));
    content->set_font_px(FONT_PX);
    content->set_spacing(6);
    content->make_child<Label>("Chat")->set_font_px(20);
    // _scroll and _rows stay valid after content moves into the panel, because the widgets are on
    // the heap and only ownership changes hands.
    _scroll = content->make_child<ScrollContainer>();
    _scroll->set_expand(true);
    _rows = _scroll->make_child<Box>(Box::Axis::VERTICAL);
    _rows->set_spacing(4);
    auto panel = std::make_unique<XRUiPanel>("ChatHistoryPanel");
    // On failure the panel and its content are destroyed on return, so both pointers are cleared
    // first; _rebuild() tests _rows and would otherwise write to freed widgets.
    if (!panel->setup(*renderer, std::move(content), glm::ivec2(PANEL_W_PX, PANEL_H_PX))) {
        _rows = nullptr;
        _scroll = nullptr;
        return;
    }
    panel->hide();
    panel->set_render_priority(RENDER_PRIORITY);
    panel->set_drawn_over_everything(true);
    _panel = _camera.add_child(std::move(panel));
    _rebuild();
}

ChatHistory::~ChatHistory() {
    // Reads the panel through a borrowed pointer, so the camera that owns it must still exist
    // here.
    if (_panel && _panel->parent()) _panel->parent()->delete_child(_panel);
}

std::string ChatHistory::line(const Message& m) {
    std::time_t t = std::time_t(m.unix_s);
    std::tm local{};
    localtime_r(&t, &local);
    return strf("%02d:%02d  %s: %s", local.tm_hour, local.tm_min, m.name.c_str(), m.text.c_str());
}

void ChatHistory::add(Message message) {
    _messages.push_back(std::move(message));
    while (_messages.size() > HISTORY_MAX) _messages.pop_front();
    _rebuild();
}

void ChatHistory::_rebuild() {
    if (!_rows) return;
    while (!_rows->children().empty()) _rows->remove_child(_rows->children().back().get());
    if (_messages.empty()) {
        auto* none = _rows->make_child<Label>("No messages yet — press Enter to chat.");
        none->set_color(Color(0.6f, 0.6f, 0.6f, 1.0f));
        none->set_wrap(true);
        none->set_fixed_size(Vec2(PANEL_W_PX - 40, 0));
    }
    for (const Message& m : _messages) {
        auto* row = _rows->make_child<Label>(line(m));
        row->set_wrap(true);
        row->set_fixed_size(Vec2(PANEL_W_PX - 40, 0));
        row->set_color(m.own ? OWN_COLOR : OTHERS_COLOR);
    }
    // The newest at the bottom, in view.
    _scroll->set_scroll_y(1e6f);
}

void ChatHistory::show(bool shown) {
    if (_panel) _panel->set_visible(shown);
}

bool ChatHistory::visible() const {
    return _panel && _panel->visible();
}

// Shrinks the panel to fit inside the margins but never enlarges it. A 270 by 600 window leaves
// 230 of 460 pixels in width, so the scale is 0.5 and the top left corner lands at (20, 450).
void ChatHistory::fit_to_window(Vec2 window) {
    if (!_panel || window.x <= 0 || window.y <= 0) return;
    _window = window;
    const Vec2 px(PANEL_W_PX, PANEL_H_PX);
    const float scale =
        std::min({1.0f, (window.x - 2 * MARGIN_PX) / px.x, (window.y - 2 * MARGIN_PX) / px.y});
    const Vec2 top_left = window - Vec2(MARGIN_PX) - px * scale;
    _panel->set_transform(
        flat_layer_transform(_camera.fov_deg, window, top_left, px, std::max(scale, 0.05f), DEPTH_M));
}

void ChatHistory::update(float delta) {
    if (_panel && _panel->visible()) _panel->update(delta);
}

}  // namespace vq
