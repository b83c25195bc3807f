// PointerRouter: the shell's pointers and where they go. On a headset each hand becomes a ray
// with a click level: a controller's aim ray and trigger, a hand driven through the hand-
// interaction profile with its trigger as a filtered click, or a bare tracked hand pointing from
// its palm and clicking by pinching (with hysteresis and a refractory time). On a flat screen the
// mouse becomes the "m" ray. Every frame the rays are offered to the pointable surfaces in their
// fixed order until one takes each; a key without a ray is withdrawn from every surface. The
// menu-summon gesture (left menu button, or a long left pinch with the palm toward the eyes)
// raises summon_toggled. Owned by the main scene; main thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/math/transform.h"

namespace vq {

class Camera3D;
class PointerSurface;
class XRInterface;
class XRUiPanel;

struct PointerRay {
    std::string key;  // "l", "r" or "m"
    Vec3 origin{0.0f}, dir{0.0f, 0.0f, -1.0f};
    bool clicked = false;
    float scroll = 0.0f;  // thumbstick y, -1..1
};

class PointerRouter {
public:
    static constexpr float PINCH_DIST_M = 0.005f;
    static constexpr float PINCH_RELEASE_M = 0.015f;
    static constexpr double PINCH_REFRACTORY_S = 0.25;
    static constexpr float PINCH_FACING_DEG = 30.0f;
    static constexpr double MENU_SUMMON_HOLD_S = 0.75;
    static constexpr double MENU_SUMMON_GRACE_S = 0.25;
    static constexpr std::array<const char*, 3> KEYS = {"l", "r", "m"};

    enum class Mode { CONTROLLERS, ACTION_HANDS, JOINT_HANDS };

    // The headset's rays, left before right (a hand without tracking gives none). Also steps
    // the menu-summon gesture; `head` is the head camera's world position.
    std::vector<PointerRay> xr_rays(const XRInterface& xr, const Vec3& head, double t, double delta);
    // The mouse as a ray from the flat camera through `pixel` of a `viewport`-sized view.
    static PointerRay mouse_ray(const Camera3D& camera, Vec2 pixel, Vec2 viewport, bool left_held);

    // A surface offered after the fixed ones, by its distance from the ray's origin.
    struct PlacedSurface {
        PointerSurface* surface;
        Vec3 position;
    };

    // Offers each ray to `surfaces` in order, then to `nearest_first` nearest to the ray's origin
    // first (name tags: the one in front answers), until one takes it (true); the surfaces after
    // that one are withdrawn from for that key, and every key without a ray from `everyone`.
    // Returns, per ray, the surface that took it (or null).
    std::vector<PointerSurface*> route(const std::vector<PointerRay>& rays,
                                       const std::vector<PointerSurface*>& surfaces,
                                       const std::vector<PointerSurface*>& everyone, float delta,
                                       const std::vector<PlacedSurface>& nearest_first = {});

    Mode mode() const { return _mode; }
    // The left ray was taken by a panel last frame (a pinch aimed at a panel never summons).
    void set_left_ray_on_panel(bool on) { _left_on_panel = on; }
    Signal<> summon_toggled;

private:
    std::optional<PointerRay> _hand_ray(const XRInterface& xr, int side);
    bool _filter_click(int side, bool raw, double t);
    bool _palm_faces_view(const XRInterface& xr, int side, const Vec3& head) const;
    void _step_summon(bool level_from_button, bool raw_pinch, bool may_start, bool use_hold, double delta);

    Mode _mode = Mode::CONTROLLERS;
    std::array<bool, 2> _pinch_hyst{}, _click_state{};
    std::array<double, 2> _click_press_t{-10.0, -10.0};
    double _pinch_hold_s = 0.0, _pinch_gap_s = 0.0;
    bool _toggle_prev = false, _left_on_panel = false;
};

}  // namespace vq
