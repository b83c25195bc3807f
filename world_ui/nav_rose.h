// NavRose: the steering control of the flat camera. It reads the keyboard (W A S D and the arrow
// keys, by key position) and, once its panel exists, the pointer on its six buttons: four arrow
// petals around an empty centre and two curved turn bands, on a small panel fixed to the camera
// that lies almost flat at the bottom of the view. nav_input() is what the frame loop turns into
// camera movement. The geometry of the petals and bands is here too, in panel pixels (y down), so
// drawing and hit-testing share it. A child of the flat camera; main thread only.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/scene/node_3d.h"
#include "world_ui/pointer_surface.h"

namespace vq {

class Camera3D;
class Renderer;
class XRUiPanel;
struct InputEvent;

struct NavInput {
    Vec2 move{0.0f};    // x: right (+) / left (-); y: forward (+) / back (-); each -1..1
    float turn = 0.0f;  // left (+) / right (-), -1..1
};

class NavRose : public Node3D, public PointerSurface {
public:
    static constexpr float PX_PER_M = 900.0f;
    static constexpr Vec2 PANEL_PX{660.0f, 450.0f};
    static constexpr float TILT_DEG = 15.0f;
    static constexpr float SCREEN_FRAC = 0.25f;
    static constexpr float BOTTOM_FRAC = 0.04f;
    static constexpr Vec2 CENTER{330.0f, 225.0f};
    static constexpr float CLEAR_R = 78.0f;
    static constexpr float TRI_GAP = 10.0f;
    static constexpr float TRI_LEN = 118.0f;
    static constexpr float TRI_HALF_W = 72.0f;
    static constexpr float TURN_R_IN = 214.0f, TURN_R_OUT = 288.0f;
    static constexpr float TURN_ARC_DEG = 25.0f;

    enum Action : int { FORWARD, BACK, LEFT, RIGHT, TURN_LEFT, TURN_RIGHT, ACTION_COUNT };
    static constexpr std::array<const char*, ACTION_COUNT> ACTION_NAMES = {
        "forward", "back", "left", "right", "turn_left", "turn_right"};

    explicit NavRose(std::string name = "NavRose") : Node3D(std::move(name)) {}
    ~NavRose() override;

    // Builds the panel "RosePanel" with the six buttons and the centre ring; without it the rose
    // has keys only. False when the panel cannot be made.
    bool build_panel(Renderer& renderer);
    XRUiPanel* panel() const { return _panel; }
    // Draws the panel when it changed; once per frame.
    void update(float delta);

    bool process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir, bool click,
                         float delta) override;
    void clear_pointer(const std::string& key) override;

    bool keys_enabled = true;

    // Places the rose in front of `camera` (its parent): its near edge BOTTOM_FRAC of the screen
    // height above the bottom, spanning SCREEN_FRAC of it, for any field of view.
    void fit_to_camera(const Camera3D& camera);
    static Transform pose_for_fov(float fov_deg);

    // Key presses and releases (others are ignored). Keys count while held, even with the rose hidden.
    void handle_key(const InputEvent& event);
    void release_keys() { _keys = {}; }
    // A button held by the pointer (the panel's buttons report here).
    void set_pressed(Action action, bool pressed) { _pressed[size_t(action)] = pressed; }
    bool pressed(Action action) const { return _pressed[size_t(action)]; }

    NavInput nav_input() const;

    // Shapes in panel pixels: a petal's triangle, a band's closed polygon, a band's arrow head.
    static std::array<Vec2, 3> petal(Vec2 dir);
    static std::vector<Vec2> arc_band(float a0_deg, float a1_deg, int steps = 20);
    static std::array<Vec2, 3> arc_head(float a_deg, float tangent_sign);
    // The button whose shape (or arrow head) holds the point, or ACTION_COUNT for none.
    static Action action_at(Vec2 px);

private:
    enum Key : int { KEY_W, KEY_A, KEY_S, KEY_D, KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_COUNT };
    std::array<bool, KEY_COUNT> _keys{};
    std::array<bool, ACTION_COUNT> _pressed{};
    XRUiPanel* _panel = nullptr;
    std::vector<Connection> _connections;
};

}  // namespace vq
