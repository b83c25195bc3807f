// Internal to platform/ui: what a control's draw() gets during one ImGui frame of its canvas, and
// the scope every control draws its item in (id, font, position, disabled look, then tooltip and
// focus ring). Signals are posted and raised after the frame, so handlers may change the tree.
// Main thread.
#pragma once

#include <imgui.h>

#include <functional>
#include <vector>

#include "platform/ui/widget.h"

namespace vq {

class ModalLayer;
class Renderer;
class Texture;

// What lies over the ordinary layout, as the last frame drew it.
struct UiOverlays {
    Widget* popup = nullptr;  // the control whose pop-up list is open
    UiRect popup_rect;
    Widget* tooltip_owner = nullptr;
    UiRect tooltip_rect;
    ModalLayer* modal = nullptr;
};

struct UiPost {
    Widget* owner;
    std::function<void()> run;
};

struct UiFrame {
    UiCanvas& canvas;
    Renderer& renderer;
    Vec2 offset{0.0f};  // layout rect to canvas position (scrolling)
    UiOverlays overlays;
    std::vector<UiPost>& posts;
    bool again = false;  // something drawn this frame shows only on the next

    void post(Widget* owner, std::function<void()> run) { posts.push_back({owner, std::move(run)}); }
    ImVec2 pos(const Widget& c) const { return ImVec2(c.rect().pos.x + offset.x, c.rect().pos.y + offset.y); }
};

inline ImVec2 im(Vec2 v) {
    return ImVec2(v.x, v.y);
}
// How a widget names a texture to ImGui: the renderer reads the id back as the Texture.
inline ImTextureID texture_id(const Texture* t) {
    return (ImTextureID) const_cast<Texture*>(t);
}
inline ImU32 im_color(Color c) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c.x, c.y, c.z, c.w));
}

ImFont* ui_font(int px);

// Fills and outlines a box style's rectangle (pos, size in canvas pixels).
void draw_box_style(ImDrawList* dl, Vec2 pos, Vec2 size, const BoxStyle& style);

// Id, font, cursor at the control's position and the disabled look for the item drawn inside.
class ItemScope {
public:
    ItemScope(Widget& c, UiFrame& f) : _c(c), _f(f) {
        ImGui::PushID(&c);
        ImGui::PushFont(ui_font(c.effective_font_px()));
        ImGui::SetCursorScreenPos(f.pos(c));
        _disabled = c.effectively_disabled();
        ImGui::BeginDisabled(_disabled);
    }
    ~ItemScope();
    ItemScope(const ItemScope&) = delete;
    ItemScope& operator=(const ItemScope&) = delete;

private:
    Widget& _c;
    UiFrame& _f;
    bool _disabled = false;
};

}  // namespace vq
