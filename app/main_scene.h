// MainScene: the root of the running application. It owns every long-lived object (settings,
// peer preferences, and later the home space, menu, rigs and peers), runs the start-up
// sequence as a suspending operation and the per-frame work, and owns the status line that
// every component reports through. Created once by main(); main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/menu_port.h"
#include "app/pose_sender.h"
#include "transport/session_transport.h"

#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AudioServer;
class AudioStreamWav;
class Camera3D;
class HandCapture;
class HomeSpace;
class Node3D;
class RemoteAvatars;
class XRInterface;
class ControlPlaneClient;
enum class SessionState;
class HttpClient;
class SessionController;
class EventSounds;

constexpr const char* ROOM_DEFAULT = "lobby";
constexpr double PRESENCE_HEARTBEAT_S = 30.0;
constexpr double PROFILE_NAME_PUSH_S = 2.0;
constexpr double ROSTER_SWEEP_DELAY_S = 3.0;

enum class EventSound { PEER_JOINED, PEER_LEFT, INVITE_RECEIVED, JOIN_REQUEST };

class MainScene : public Guarded {
public:
    struct HomeOption {
        float x = 0, z = 0, yaw_deg = 0;
    };

    MainScene(Scheduler& scheduler, Json args);
    ~MainScene();

    // The start-up sequence. Everything up to the menu runs before the first frame.
    Task<void> boot();
    // One frame of the shell: advances the shell clock by dt seconds.
    void frame(double dt);
    // Whether a display shows the flat camera (set by main before boot; false: headless).
    void set_display_available(bool available) { _display = available; }
    Node3D& root() { return *_root; }
    Camera3D* flat_camera() { return _flat_camera; }
    // The camera the view shows this frame.
    Camera3D* active_camera();
    HomeSpace* home() { return _home; }
    RemoteAvatars* avatars() { return _avatars.get(); }
    XRInterface* xr() { return _xr.get(); }
    bool xr_active() const { return _xr_active; }
    const PoseSender& pose_sender() const { return _pose_sender; }
    uint64_t poses_sent() const { return _poses_sent; }

    void _set_status(const std::string& text);

    // ---- control plane (account, presence and people) ----
    Task<bool> _setup_control_plane(std::string media_url, Json env);
    void _teardown_control_plane();
    Task<void> _rebuild_control_plane();
    static std::string _normalize_server_url(const std::string& text);
    // The control-plane base address from the option, the settings, the environment and the media URL.
    std::string _control_base_url(const std::string& media_url, const Json& env) const;
    // The guest device id: the settings' id, with the identity option "-" + value, cut to 100 characters.
    std::string _device_id() const;
    bool _account_actions_blocked();
    Task<void> _on_server_connect(std::string url);
    Task<void> _on_login_requested(std::string email, std::string password);
    Task<void> _on_register_requested(std::string email, std::string password);
    Task<void> _on_resend_requested();
    Task<void> _on_forgot_requested(std::string email);
    Task<void> _on_logout_requested();
    void _push_profile(const Json& fields);
    void _on_display_name_edited(const std::string& name);
    Task<void> _adopt_server_profile();
    Task<void> _push_auth_state();
    bool _standing_or_signup_prompt(const std::string& prompt = "");
    Task<void> _auto_join(std::string room_name);
    Task<void> _refresh_rooms();
    Task<void> _refresh_folks();
    void _refresh_friends();
    void _invite_user(const std::string& user_id);
    void _answer_invite(const std::string& invite_id, bool accept);
    void _on_room_access_changed(bool listed, bool open_join, bool allow_anon);
    void _on_room_renamed(const std::string& name);
    std::string _default_room_name() const;
    Json _presence_payload() const;
    void _sync_invite_pref();

    // ---- session wiring ----
    void _wire_transport(SessionTransport* transport);
    void _on_session_state(SessionState old_state, SessionState new_state);
    void _on_session_ended(DisconnectReason reason);
    void _on_join_failed(const std::string& reason);
    void _on_session_resynced();
    void _on_connected();
    void _on_disconnected(DisconnectReason reason);
    void _on_data(const std::string& peer_id, int channel, const std::string& data);
    void _on_stats(const Json& stats);
    void _announce_avatar_on_join();
    void _play_event_sound(EventSound sound);
    static std::string stats_line(const Json& stats);

    // ---- roster ----
    void _on_member_joined(const std::string& peer_id, const Json& profile);
    void _on_member_updated(const std::string& peer_id, const Json& profile);
    void _on_member_left(const std::string& peer_id);
    void _store_member(const std::string& peer_id, const Json& profile);
    void _menu_roster_sync(const std::string& peer_id);
    void _refresh_tag_authority();

    // ---- developer direct connection ----
    Task<void> _dev_connect(std::string url, std::string room, std::string identity);

    // The transport for a configuration record (the session controller's factory).
    std::unique_ptr<SessionTransport> _make_transport(const Json& config);
    // Replaces how transports are made (tests).
    void set_transport_factory(std::function<std::unique_ptr<SessionTransport>(const Json&)> f) {
        _transport_factory = std::move(f);
    }
    void set_menu(std::unique_ptr<MenuPort> menu) { _menu = std::move(menu); }
    void set_event_sounds(std::unique_ptr<EventSounds> sounds);

    AudioServer* audio() { return _audio.get(); }
    ControlPlaneClient* control() { return _control.get(); }
    SessionController* session() { return _session.get(); }
    SessionTransport* transport() { return _transport; }
    const std::map<std::string, Json>& roster() const { return _roster; }
    const std::string& account_email() const { return _account_email; }
    bool account_verified() const { return _account_verified; }
    const std::string& pending_invite_uid() const { return _pending_invite_uid; }
    const std::string& pending_accept_invite() const { return _pending_accept_invite; }

    // State read by tests and the rest of the shell.
    const Json& args() const { return _args; }
    AppSettings& settings() { return _settings; }
    PeerPrefs& peer_prefs() { return _peer_prefs; }
    const std::string& status_text() const { return _status_text; }
    // What the status label shows: the status line, and the media statistics below it.
    std::string status_label() const {
        return _stats_line.empty() ? _status_text : _status_text + "\n" + _stats_line;
    }
    const std::string& identity() const { return _identity; }
    const std::string& room() const { return _room; }
    const std::string& livekit_url() const { return _boot_livekit_url; }
    const Json& boot_env() const { return _boot_env; }
    bool flat_audio() const { return _flat_audio; }
    bool chatty() const { return _chatty; }
    double shell_time() const { return _t; }
    bool booted() const { return _booted; }
    const std::optional<HomeOption>& home_option() const { return _home_option; }

    // Raised with every status text (the window's label and the menu listen).
    Signal<const std::string&> status_changed;

    // "x,z,yaw" → the home placement; nullopt unless there are exactly three numbers.
    static std::optional<HomeOption> parse_home_option(const std::string& value);

private:
    void _apply_settings_options();
    void _build_world();
    void _setup_xr();
    void _sample_local_pose(double dt);
    void _send_pose(double dt);
    void _pump_voice_file(double dt);
    bool _speaks_voice_file() const;
    void _on_peer_ready(const std::string& peer_id);
    void _arm_scripted_control_actions();
    Task<void> _presence_heartbeat();
    Task<void> _name_push_after(uint64_t seq);
    Task<void> _roster_sweep_after(double resync_t);
    Task<void> _after_delay(double seconds, std::function<void()> action);
    bool _own_avatar_is_spectator() const;

    Scheduler& _scheduler;
    Json _args;
    AppSettings _settings;
    PeerPrefs _peer_prefs;
    std::string _identity;
    bool _flat_audio = false;
    bool _chatty = false;
    Json _boot_env = Json::object();
    std::string _boot_livekit_url;
    std::string _room;
    bool _xr_active = false;
    bool _xr_focussed = true;
    int _recenter_countdown = 5;
    bool _boot_dom_done = false;
    double _self_fit_y = 1.6;
    std::optional<HomeOption> _home_option;

    std::unique_ptr<MenuPort> _menu = std::make_unique<MenuPort>();
    std::unique_ptr<AudioServer> _audio;
    std::unique_ptr<HttpClient> _http;
    std::unique_ptr<ControlPlaneClient> _control;
    std::unique_ptr<SessionController> _session;
    std::vector<Connection> _control_connections;
    LifetimeGuard _control_life;  // timers of the current control plane
    std::function<std::unique_ptr<SessionTransport>(const Json&)> _transport_factory;
    SessionTransport* _transport = nullptr;
    std::unique_ptr<SessionTransport> _dev_transport;  // owned here only on the developer path
    std::vector<Connection> _transport_connections;
    std::unique_ptr<EventSounds> _sounds;

    std::string _account_email;
    bool _account_verified = false;
    bool _adopting_profile = false;
    uint64_t _name_push_seq = 0;
    std::string _pending_invite_uid;
    std::string _pending_accept_invite;
    std::string _stats_line;

    std::map<std::string, Json> _roster;
    std::map<std::string, double> _roster_stamp;

    std::unique_ptr<Node3D> _root;
    HomeSpace* _home = nullptr;
    Node3D* _self_marker = nullptr;
    Camera3D* _flat_camera = nullptr;
    bool _display = false;
    std::unique_ptr<XRInterface> _xr;
    std::unique_ptr<HandCapture> _hand_capture;
    std::vector<Connection> _xr_connections;
    std::unique_ptr<RemoteAvatars> _avatars;
    PoseSender _pose_sender;
    PoseRecord _local_pose;  // world space, this frame
    std::string _pose_buffer;
    uint64_t _poses_sent = 0;
    double _hand_dbg_t = -10;
    float _scale_s = 1.0f;
    bool _seated = false;
    float _crouch_ratio = 0.0f;
    std::shared_ptr<AudioStreamWav> _voice_file;
    double _voice_file_pos = 0;

    std::string _status_text;
    double _t = 0;
    bool _booted = false;
};

}  // namespace vq
