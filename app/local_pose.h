// LocalPose: the user's own pose each frame and the outgoing pose stream. On a headset it samples
// the head and both hands (palms and 25 finger joints) from the XR interface and recentres a few
// frames after start; on a flat screen the camera is the head (circling the origin when no display
// shows it; steered by the navigation rose and its keys when one does). Packets go out through the media link
// at up to POSE_HZ, in the home frame. Owned by the main scene; main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/pose_sender.h"
#include "platform/core/signal.h"
#include "platform/xr/xr_interface.h"
#include "pose/pose_codec.h"

namespace vq {

class AppSettings;
class BodyTracking;
class Camera3D;
class HandCapture;
class HomeSpace;
class MediaLink;
class NavRose;
class XRInterface;
struct ShellClock;

constexpr float EYE_HEIGHT_M = DEFAULT_EYE_HEIGHT_M;

class LocalPose {
public:
    struct Context {
        XRInterface* xr = nullptr;  // an initialised headset, or null for the flat view
        HomeSpace& home;
        Camera3D& flat_camera;
        AppSettings& settings;
        MediaLink& media;
        const ShellClock& clock;
        bool display = false;  // a window shows the flat camera
        bool chatty = false;
        NavRose* nav = nullptr;        // steers the flat camera (a flat screen with a display)
        BodyTracking* body = nullptr;  // this frame's body points
    };
    static constexpr float NAV_MOVE_MPS = 1.6f;
    static constexpr float NAV_TURN_DPS = 60.0f;
    static constexpr float LOOK_MAX_PITCH_DEG = 80.0f;

    explicit LocalPose(Context context);
    ~LocalPose();

    // This frame's pose (world space).
    void sample(double dt);
    // Turns the steered flat view (a drag of the mouse): heading by `yaw_rad` (positive: to the
    // left), pitch by `pitch_rad` (positive: up) within ±LOOK_MAX_PITCH_DEG; it never rolls.
    void look(float yaw_rad, float pitch_rad);
    // Sends a packet when one is due and the pose is ready.
    void send(double dt);
    // The recentring countdown of a headset session: recentres and re-establishes the home once.
    void tick_recentre();

    // The room-scaling factor outgoing poses are scaled by (about the floor under the head).
    void set_scale(float scale) { _scale = scale; }

    bool xr_active() const { return _c.xr != nullptr; }
    // The headset's recentring countdown has run out (always true on a flat screen).
    bool recentred() const { return _recentre_countdown <= 0; }
    const PoseRecord& pose() const { return _pose; }
    // The head in the home frame (the flat view stands at eye height at the home origin).
    Transform head_in_home() const;
    const PoseSender& sender() const { return _sender; }
    uint64_t poses_sent() const { return _sent; }

private:
    void _steer_flat_camera(float dt);
    void _start_nav();
    void _place_flat_camera(const Vec3& position);

    static constexpr int RECENTRE_AFTER_FRAMES = 5;
    static constexpr double HAND_LOG_EVERY_S = 5.0;

    Context _c;
    std::unique_ptr<HandCapture> _hands;
    std::vector<Connection> _xr_connections;
    int _recentre_countdown = RECENTRE_AFTER_FRAMES;
    PoseSender _sender;
    PoseRecord _pose;
    std::string _packet;
    uint64_t _sent = 0;
    float _scale = 1.0f;
    double _hand_log_t = -HAND_LOG_EVERY_S * 2;
    // Flat navigation: heading and the fixed pitch, from the flat camera's start pose.
    float _nav_yaw = 0.0f, _nav_pitch = 0.0f;
    bool _nav_started = false;
};

}  // namespace vq
