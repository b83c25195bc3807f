// VideoGlue: the shell's side of the shared screen. It keeps the room's video facts apart from the
// screen: in a room they are the session controller's (the server's, extrapolated by the server
// clock); out of one they are a local solo record merged by the same rules, so the screen works
// alone and a host carries it into the room. It applies the current record to the menu and the
// screen, turns the menu's URL requests into changes (with the Jellyfin rewrite), sends a host's
// live drags to the peers as VIDEOv1 messages and applies the host's ones received.
//
// Owned by the main scene; main thread only. The session controller and the transport come and go
// with the control plane, so they are asked for each time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/math/transform.h"

namespace vq {

class AppSettings;
class AudioMixer;
class HomeSpace;
class MenuPort;
class SessionController;
class SessionTransport;
class StatusLine;
class VideoScreen;

class VideoGlue {
public:
    struct Context {
        Scheduler& scheduler;
        StatusLine& status;
        MenuPort& menu;
        HomeSpace& home;
        AppSettings& settings;
        std::function<SessionController*()> session;
        std::function<SessionTransport*()> transport;
        // The viewer's head in world space, if there is a camera.
        std::function<std::optional<Transform>()> head;
        // The name tags show who may use the screen: refresh them after a change.
        std::function<void()> refresh_tags;
        AudioMixer* mixer = nullptr;
        // Whether the screen plays video at all (false: shows "Video plays in headsets").
        bool playback = true;
        // --video-url: as host, set the room's video to this once in the room.
        std::string auto_url;
    };

    static constexpr size_t MAX_URL_CHARS = 2048;
    static constexpr double DRAG_MESSAGES_PER_S = 15.0;

    explicit VideoGlue(Context context);
    ~VideoGlue();

    // Connects to a new session controller's events (the old connections go).
    void attach_session(SessionController* session);

    bool video_is_solo() const;
    const Json& current_video() const;
    double video_now_ms() const;
    static double video_position_of(const Json& v, double now_ms);
    double video_position_now_ms() const;
    void video_set(const Json& fields);
    void apply_video_state();
    void on_room_video_changed(bool enabled, const std::string& url);
    void hand_off_solo_video();
    static std::string jellyfin_hls_rewrite(const std::string& url);
    // A URL the screen may play: http(s) with a host, or a local file (absolute path or file://).
    static bool url_playable(const std::string& url);
    static bool url_is_local_file(const std::string& url);
    // A received VIDEOv1 payload (prefix included) from a peer.
    void on_video_message(const std::string& peer_id, const std::string& payload);

    // The solo merge on its own (tests): merges f into `record` at `now_ms`.
    static void solo_merge(Json& record, const Json& f, double now_ms);
    static Json new_solo_record(double now_ms);

    const Json& solo_record() const { return _solo; }
    VideoScreen* screen() const { return _screen; }
    // Once per frame, GL current: steps the screen.
    void update(double delta);

    // Local Unix milliseconds; tests replace it.
    void set_wall_clock(std::function<double()> unix_ms) { _wall_ms = std::move(unix_ms); }

private:
    double _local_now_ms() const { return _wall_ms(); }
    void _ensure_screen();
    void _send_drag(const Vec3& pos, float yaw, float w);
    Task<void> _set_remote(SessionController* session, Json fields);

    Context _c;
    Json _solo = Json::object();
    VideoScreen* _screen = nullptr;
    std::vector<Connection> _screen_connections;
    std::vector<Connection> _session_connections;
    SessionController* _session = nullptr;
    double _last_drag_sent_ms = -1e18;
    bool _auto_url_done = false;
    std::function<double()> _wall_ms;
};

}  // namespace vq
