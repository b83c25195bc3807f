// MenuHost: where the main menu lives. On a headset it is a world panel that stands in front of
// the head whenever the menu is shown. On a flat screen it is a 2D layer on the window, at (20, 20)
// and shrunk to fit the window (never enlarged): a panel fixed to the flat camera, drawn over
// everything, sized so that one canvas pixel covers its share of window pixels, so the mouse ray
// reaches its controls where they show. The panel's content is the main menu (VarquelMenu). Owned
// by the main scene; main thread, with the renderer's context current.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/math/transform.h"
#include "platform/ui/widget.h"

namespace vq {

class Camera3D;
class Widget;
class Node3D;
class Renderer;
class VarquelMenu;
class XRUiPanel;

// Where a flat layer fixed to the camera goes so that its canvas of `px` pixels shows at `scale`
// with its top-left corner at window pixel `top_left`, `depth` metres before a camera of `fov_deg`
// (vertical) on a window of `window` pixels.
Transform flat_layer_transform(float fov_deg, Vec2 window, Vec2 top_left, Vec2 px, float scale, float depth);

class MenuHost {
public:
    static constexpr int PANEL_W_PX = 760, PANEL_H_PX = 720;
    static constexpr float MENU_DIST_M = 1.1f;

    static constexpr float FLAT_MARGIN_PX = 20.0f;
    static constexpr float FLAT_DEPTH_M = 0.5f;  // how far before the flat camera the layer sits
    static constexpr int FLAT_RENDER_PRIORITY = 100;
    static constexpr float FLOAT_STEP_M = 0.03f;  // spacing of the float layers before the menu panel

    // On a headset `world` holds the panel; on a flat screen `flat_camera` does. Without a
    // renderer nothing can be drawn and there is no panel.
    MenuHost(Node3D& world, Camera3D& flat_camera, Renderer* renderer, bool xr);
    ~MenuHost();

    // Shows or hides the menu; shown in XR, the panel stands in front of `head`.
    void show(bool shown, const Transform& head);
    // Raised by every show(true), however the menu was opened.
    Signal<> shown;
    bool visible() const { return _visible; }
    // The panel hosting the menu, and the menu; both null without a renderer.
    XRUiPanel* panel() const { return _panel; }
    VarquelMenu* menu() const { return _menu.get(); }
    // On a headset the menu's overlays (upload dialog, keyboard, modal) float on panels of their
    // own before the menu panel, each shown while its overlay shows. The front one (the last shown)
    // takes the pointer before the menu; null when none shows.
    XRUiPanel* front_float_panel() const { return _front; }
    std::vector<XRUiPanel*> float_panels() const;
    // In the world on a headset (else a layer on the window).
    bool in_world() const { return _xr; }
    // Fits the flat layer to a window of `size` pixels (each time the window changes size).
    void fit_to_window(Vec2 size);
    // The window rectangle the flat layer covers, pixels (top-left, size).
    Vec2 flat_origin_px() const { return Vec2(FLAT_MARGIN_PX); }
    UiRect flat_rect_px() const {
        return UiRect{flat_origin_px(), Vec2(float(PANEL_W_PX), float(PANEL_H_PX)) * _scale};
    }
    float flat_scale() const { return _scale; }
    void update(float delta);

private:
    Node3D& _world;
    Camera3D& _camera;
    bool _xr = false;
    XRUiPanel* _panel = nullptr;
    float _scale = 1.0f;
    bool _visible = false;
    void _sync_float_layers();

    struct FloatPanel {
        std::string name;
        Widget* overlay = nullptr;
        XRUiPanel* panel = nullptr;
    };
    std::unique_ptr<VarquelMenu> _menu;  // its controls live in the panel's canvas
    std::vector<FloatPanel> _floats;
    XRUiPanel* _front = nullptr;
};

}  // namespace vq
