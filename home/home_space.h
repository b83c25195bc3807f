// HomeSpace: the user's home, a floor-level frame (position and heading, never tilted) in which
// remote avatars, their markers and the shared screen are placed, and relative to which the
// user's own pose is sent. On a headset whose runtime keeps spatial anchors the home is pinned to
// a persistent anchor (at an offset stored in the settings) and follows it every frame, distrusting
// its poses for a while after the session resumes or the view is recentred. Without an anchor
// runtime the home is the pose stored in the settings, moved only by nudging and placing, each move
// persisted. A child of the main scene object; main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/scene/material.h"
#include "platform/scene/node_3d.h"

namespace vq {

class AppSettings;
class XRAnchorManager;
class XRInterface;

class HomeSpace : public Node3D {
public:
    enum class Mode { INACTIVE, LOADING, CREATING, FOLLOWING };
    static constexpr double LOAD_WATCHDOG_S = 15.0;
    static constexpr float MOVE_M_PER_S = 0.4f;
    static constexpr float TURN_DEG_PER_S = 20.0f;
    static constexpr int STORAGE_LOCAL = 0;
    static constexpr double RESUME_GRACE_S = 5.0;
    static constexpr double RESUME_WATCH_S = 2.0;
    static constexpr int MAX_RELOADS = 3;
    static constexpr float BOGUS_HEAD_XZ_M = 0.5f;
    static constexpr float BOGUS_HEAD_Y_M = 0.6f;
    static constexpr float JUMP_REPORT_M = 0.1f;
    static constexpr double CREATE_RETRY_S = 3.0;
    // An anchor reported farther than this from the play space's origin (or at a non-finite
    // place) has no usable pose this frame.
    static constexpr float IMPOSSIBLE_ANCHOR_M = 1000.0f;

    HomeSpace();
    ~HomeSpace() override;

    bool adjusting = false;

    Signal<const std::string&> home_status;
    Signal<const Transform& /*before*/, const Transform& /*after*/> adjusted;

    // Starts the home. `xr` is the headset (its anchors, head pose and session events), or nullptr
    // without one.
    void establish(AppSettings& settings, XRInterface* xr = nullptr);
    // Every frame: follows the anchor, runs the load watchdog and the resume checks.
    void process(double delta);
    void nudge(const Vec2& move, float turn, double delta);
    void begin_adjust() { adjusting = true; }
    void end_adjust();
    void place_at(const Vec3& spot, const Vec3& toward);

    Mode mode() const { return _mode; }
    bool has_anchor() const { return !_anchor_uuid.empty(); }
    bool watch_active() const { return _watch_until > 0; }
    // Anchors work on this run (an anchor runtime exists).
    bool anchors_available() const { return _manager != nullptr; }

    // Keeps the position; faces the forward direction without its vertical part (pitch and roll
    // dropped, yaw kept).
    static Transform flatten(const Transform& t);
    static std::unique_ptr<Node3D> make_marker(Color tint);
    static void set_marker_arrow_length(Node3D& marker, float length_m);

private:
    void _create_fresh();
    void _persist_home();
    void _arm_resume_watch(const std::string& reason);
    void _reload_saved_anchor();
    std::optional<Transform> _anchor_pose();
    bool _anchor_pose_bogus(const Transform& anchor) const;
    bool _anchor_trustworthy();
    std::string _positions();
    void _on_tracked(const std::string& uuid, bool is_new);
    void _on_load_failed(const std::string& uuid);
    void _on_create_failed();
    void _on_track_failed();
    void _on_untracked(const std::string& uuid);

    AppSettings* _settings = nullptr;
    XRInterface* _xr = nullptr;
    XRAnchorManager* _manager = nullptr;
    std::vector<Connection> _connections;
    std::string _anchor_uuid;  // the tracked anchor; "" when none
    Mode _mode = Mode::INACTIVE;
    double _watchdog = 0;
    Transform _offset;
    bool _latch_offset_on_track = false;
    int _create_retries = 1;
    double _create_at = -1;  // a retried creation is due at this time
    double _t = 0;
    bool _was_tracking = false;
    double _watch_until = -1;
    double _next_reload = -1;
    int _reload_attempts = 0;
    bool _bogus_logged = false;
    bool _impossible_logged = false;
};

}  // namespace vq
