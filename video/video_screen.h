// VideoScreen: the room's shared screen. A flat rectangle in the home frame that plays a video from
// a URL, kept in step with the position the room's video facts dictate (through a position
// provider), with overlay controls that appear while a pointer hovers: play/pause, a scrub bar with
// a time read-out, the placement lock, the distance handle and corner handles. Pointers move it by
// its face, resize it by a corner, push and pull it with the distance handle; moves of a shared
// screen are raised live (at most 15 a second) and committed when the drag ends.
//
// The player starts off the frame loop and is supervised: a start that fails is tried again after a
// cool-down, up to START_MAX_ATTEMPTS times; a stream that fails or stalls while playing starts
// over the same way; the reason shows on the screen and through playback_problem. A build without a
// video player shows the screen and its controls with "Video plays in headsets".
//
// Created by the shell's video glue as a child of the home space; main thread only, with the GL
// context current for update().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/scene/node_3d.h"
#include "world_ui/pointer_surface.h"

namespace vq {

class AudioMixer;
class Material;
class MeshInstance;
class TextMesh;
class VideoPlayer;
struct VideoPrepareResult;

class VideoScreen : public Node3D, public PointerSurface {
public:
    static constexpr double SYNC_CHECK_S = 8.0;
    static constexpr double SYNC_HARD_SEEK_MS = 850.0;
    static constexpr double SYNC_COARSE_SEEK_MS = 3500.0;
    // A paused screen shows the room's frame to within this (nothing plays that a seek disturbs).
    static constexpr double SYNC_PAUSED_MS = 40.0;
    static constexpr float DEFAULT_ASPECT = 9.0f / 16.0f;
    static constexpr float MIN_W = 0.6f, MAX_W = 8.0f;
    static constexpr double HOVER_LINGER_S = 0.25;
    static constexpr int START_MAX_ATTEMPTS = 4;
    static constexpr double START_RETRY_S = 2.5;
    static constexpr float DIST_DRAG_SCALE = 3.5f, DIST_MIN_M = 0.4f, DIST_MAX_M = 12.0f;
    static constexpr float CURSOR_Z = 0.022f;
    static constexpr float KNOB_GRAB_M = 0.045f;
    static constexpr double DRAG_EMIT_INTERVAL_S = 1.0 / 15.0;
    static constexpr int MODE_HOST = 0, MODE_PLACE = 1;

    static constexpr const char* TEXT_NO_PLAYER = "Video plays in headsets";
    static constexpr const char* TEXT_LOADING = "Loading…";
    static constexpr const char* TEXT_UNAVAILABLE = "Video unavailable";
    static constexpr const char* TEXT_ERROR = "Video error";

    struct Options {
        AudioMixer* mixer = nullptr;  // where the sound plays; none: silent
        bool playback = true;         // false: never plays (as a build without a player)
        double prepare_timeout_s = 20.0;
        double stall_timeout_s = 10.0;
    };

    explicit VideoScreen(Options options);
    VideoScreen() : VideoScreen(Options{}) {}
    ~VideoScreen() override;

    // Set by the owner before each apply_facts.
    bool can_drive = false;  // controls the room screen (solo, or the room's host)
    bool can_use = false;    // may play, pause and scrub
    int mode = MODE_HOST;
    bool placement_locked = false;

    Signal<const Vec3& /*pos*/, float /*yaw*/, float /*w*/> drag_transform;
    Signal<const Vec3& /*pos*/, float /*yaw*/, float /*w*/> drag_committed;
    Signal<bool /*playing*/> play_toggle_requested;
    Signal<double /*position_ms*/> seek_requested;
    // Why the stream does not play (for the status line); raised once per failure.
    Signal<const std::string&> playback_problem;

    void apply_facts(const Json& facts);
    void apply_live_transform(const Vec3& pos, float yaw, float w);
    void set_position_provider(std::function<double()> provider) { _provider = std::move(provider); }

    bool may_place() const { return mode == MODE_PLACE || can_drive; }
    bool can_manipulate() const { return may_place() && !placement_locked; }
    bool can_transport() const { return can_drive || can_use; }

    bool process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir, bool click,
                         float delta) override;
    void clear_pointer(const std::string& key) override;

    // Once per frame, GL context current.
    void update(double delta);

    // Reconciles the player with the provider's position; true when it seeked.
    bool reconcile(bool forced);

    // State for the shell and tests.
    const std::string& url() const { return _url; }
    bool playing() const { return _playing; }
    bool prepared() const { return _prepared; }
    float width() const { return _width; }
    float aspect() const { return _aspect; }
    float half_height() const { return _width * _aspect * 0.5f; }
    double duration_ms() const { return _duration_ms; }
    int start_attempts() const { return _attempts; }
    const std::string& status_text() const { return _status_text; }
    bool dragging() const { return _press.active && _press.drag; }
    bool overlay_shown() const;
    double progress() const;
    VideoPlayer* player() const { return _player.get(); }
    // The screen's rotation about the vertical axis relative to its parent, radians.
    float yaw_in_parent() const;
    bool playback_enabled() const { return _options.playback; }
    // The zone under a point of the screen's plane (local metres): "lock", "distance", "play",
    // "scrub", "scrub_track", "corner", "body" or "".
    std::string zone_at(float x, float y) const;

    static double sync_threshold_ms(bool precise_seek_works) {
        return precise_seek_works ? SYNC_HARD_SEEK_MS : SYNC_COARSE_SEEK_MS;
    }
    static float corner_radius(float w);
    static std::string clock_text(double ms);

private:
    struct Press {
        bool active = false;
        std::string key, zone;
        bool drag = false;
        float grab_dist = 0;
        Vec3 ref_dir{0.0f};
        float ref_len = 0, ref_vertical = 0;
    };
    struct Handles;

    void _build();
    void _layout();
    void _update_overlay();
    void _set_status(const std::string& text);
    void _request_start();
    void _start_player();
    void _on_prepared(uint64_t generation, const VideoPrepareResult& result);
    void _fail_start(const std::string& why);
    void _stop_player();
    void _apply_play_state(bool reconcile_after);
    void _seek(double ms);
    float _knob_x() const;
    float _bar_x0() const { return -_width / 2 + 0.16f; }
    float _bar_x1() const { return _width / 2 - 0.29f; }
    float _control_y() const { return -half_height() + 0.07f; }
    void _begin_press(const std::string& key, const std::string& zone, const Vec3& origin, const Vec3& dir,
                      const Vec3& hit_world, float hit_x);
    void _drive_press(const Vec3& origin, const Vec3& dir, float x, float y);
    void _end_press(bool hit, float x, float y);
    void _emit_live();
    void _face(const Vec3& world_centre, const Vec3& viewer);
    MeshInstance* _cursor(const std::string& key);

    Options _options;
    std::function<double()> _provider;
    std::unique_ptr<VideoPlayer> _player;
    std::vector<Connection> _player_connections;
    std::string _url;
    bool _playing = false;
    bool _prepared = false;
    uint64_t _generation = 0;  // every stop and failure moves it on: older results are stale
    uint64_t _prepare_generation = 0;
    int _attempts = 0;
    double _cooldown = 0;
    bool _start_wanted = false;
    double _duration_ms = 0;
    float _aspect = DEFAULT_ASPECT;
    float _width = 1.6f;
    double _sync_acc = 0;
    bool _skip_next_check = false;
    std::string _status_text;

    double _hover = 0, _scrub_hover = 0, _emit_cooldown = 0;
    float _scrub_fraction = -1;
    Press _press;
    std::map<std::string, bool> _was_clicking;
    std::map<std::string, MeshInstance*> _cursors;

    MeshInstance* _quad = nullptr;
    std::shared_ptr<Material> _picture, _blank;
    TextMesh* _status = nullptr;
    TextMesh* _time_label = nullptr;
    std::unique_ptr<Handles> _h;
};

}  // namespace vq
