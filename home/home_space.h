// HomeSpace: the user's home, a floor-level frame (position and heading, never tilted) in which
// remote avatars, their markers and the shared screen are placed, and relative to which the
// user's own pose is sent. Without a spatial-anchor runtime the home is the pose stored in the
// settings, moved only by nudging and placing, each move persisted. A child of the main scene
// object; main thread only.
#pragma once

#include <string>

#include "platform/core/signal.h"
#include "platform/scene/material.h"
#include "platform/scene/node_3d.h"

namespace vq {

class AppSettings;

class HomeSpace : public Node3D {
public:
    enum class Mode { INACTIVE, LOADING, CREATING, FOLLOWING };
    static constexpr float MOVE_M_PER_S = 0.4f;
    static constexpr float TURN_DEG_PER_S = 20.0f;

    HomeSpace();

    bool adjusting = false;

    Signal<const std::string&> home_status;
    Signal<const Transform& /*before*/, const Transform& /*after*/> adjusted;

    // `origin` is the XR origin, or nullptr without a headset (the only case handled so far:
    // the home is the stored pose).
    void establish(AppSettings& settings, Node3D* origin = nullptr);
    void nudge(const Vec2& move, float turn, double delta);
    void begin_adjust() { adjusting = true; }
    void end_adjust();
    void place_at(const Vec3& spot, const Vec3& toward);
    Mode mode() const { return _mode; }

    // Keeps the position; faces the forward direction without its vertical part (pitch and roll
    // dropped, yaw kept).
    static Transform flatten(const Transform& t);
    static std::unique_ptr<Node3D> make_marker(Color tint);
    static void set_marker_arrow_length(Node3D& marker, float length_m);

private:
    void _persist_home();
    AppSettings* _settings = nullptr;
    Mode _mode = Mode::INACTIVE;
};

}  // namespace vq
