// MenuHost: where the main menu lives. On a headset it is a world panel that stands in front of
// the head whenever the menu is shown; on a flat screen it will be a 2D overlay on the window
// (not built yet: the flat menu shows nothing). Until the real menu exists it hosts a stand-in:
// one "Menu test" button whose press is logged, so pointing and clicking can be tried end to end.
// Owned by the main scene; main thread, with the renderer's context current.
#pragma once

#include <memory>

#include "platform/core/signal.h"
#include "platform/math/transform.h"

namespace vq {

class Node3D;
class Renderer;
class XRUiPanel;

class MenuHost {
public:
    static constexpr int PANEL_W_PX = 760, PANEL_H_PX = 720;
    static constexpr float MENU_DIST_M = 1.1f;
    static constexpr const char* TEST_BUTTON_LOG = "[varquel] menu test button pressed";

    // `world` holds the panel; without a renderer nothing can be drawn and there is no panel.
    MenuHost(Node3D& world, Renderer* renderer, bool xr);
    ~MenuHost();

    // Shows or hides the menu; shown in XR, the panel stands in front of `head`.
    void show(bool shown, const Transform& head);
    bool visible() const { return _visible; }
    // The panel hosting the menu in the world, or null (flat screen, or no renderer).
    XRUiPanel* panel() const { return _panel; }
    void update(float delta);

private:
    Node3D& _world;
    XRUiPanel* _panel = nullptr;
    bool _visible = false;
    Connection _pressed;
};

}  // namespace vq
