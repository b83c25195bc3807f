// MainScene: the composition root of the running application. It owns the services (audio, the
// HTTP client, XR, the scene root, the control-plane client and the session controller) and one
// component per concern of the shell, builds them in the start-up sequence, wires each to what it
// uses, and runs the frame in a fixed order. The components carry the shell's operations; this
// class only creates, connects and steps them. Created once by main(); main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/screen_overlay.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/math/transform.h"
#include "world_ui/chat_gesture.h"

namespace vq {

class AccountShell;
class AudioLevels;
class AudioServer;
class AvatarUploadGlue;
class BodyTracking;
class AvatarModels;
class AvatarRepo;
class AvatarSelection;
class Mirror;
class ChatEntry;
class ChatHistory;
class ChatLink;
class Camera3D;
class ControlPlaneClient;
class DevConnection;
class EventSounds;
class HomePlacement;
class HomeSpace;
class HttpClient;
class LocalPose;
class MediaLink;
class MenuHost;
class MenuPort;
class NavRose;
class Node3D;
struct InputEvent;
class PeerTagActions;
struct PointerRay;
class PeopleShell;
class PointerRouter;
class Renderer;
class RemoteAvatars;
class Roster;
class ScriptedActions;
class SelfAvatar;
class SessionController;
class SessionTransport;
class SessionWiring;
class VideoGlue;
class VoiceFilePump;
class WorldSpinner;
class XRUpkeep;
class XRInterface;

constexpr const char* ROOM_DEFAULT = "lobby";

class MainScene : public Guarded {
public:
    using TransportFactory = std::function<std::unique_ptr<SessionTransport>(const Json& config)>;
    struct HomeOption {
        float x = 0, z = 0, yaw_deg = 0;
    };

    MainScene(Scheduler& scheduler, Json args);
    ~MainScene();

    // Before boot(): what replaces the defaults (tests, and later the real menu).
    void set_display_available(bool available) { _display = available; }
    void set_menu(std::unique_ptr<MenuPort> menu);
    void set_event_sounds(std::unique_ptr<EventSounds> sounds);
    void set_transport_factory(TransportFactory factory) { _transport_factory = std::move(factory); }
    // What draws the scene (panels need it to draw their canvases), and the window's size in
    // pixels; none on a client that renders nothing.
    void set_renderer(Renderer* renderer) { _renderer = renderer; }
    void set_viewport(int width, int height);

    // The start-up sequence. Everything up to the menu runs before the first frame.
    Task<void> boot();
    // One frame of the shell: advances the shell clock by dt seconds.
    void frame(double dt);
    // A key, text or pointer event of the window.
    void handle_input(const InputEvent& event);
    // The text over the flat view this frame, laid out for a window of `window` pixels: the status
    // (while the menu, which shows it too, is hidden) and the statistics line when it is on.
    ScreenOverlay screen_overlay(Vec2 window) const;
    // The statistics line on or off (Settings and F3), kept in the settings.
    void set_show_stats(bool on);
    // Before the program quits: leaves the room, so the others see the user go at once instead
    // of holding the seat for the reconnect grace. Completes when the server has confirmed.
    Task<void> leave_before_quit();

    // Services.
    Node3D& root() { return *_root; }
    Camera3D* flat_camera() { return _flat_camera; }
    Camera3D* active_camera() { return _flat_camera; }  // the camera the view shows this frame
    HomeSpace* home() { return _home; }
    HomePlacement* home_placement() { return _placement.get(); }
    AudioServer* audio() { return _audio.get(); }
    XRInterface* xr() { return _xr.get(); }
    ControlPlaneClient* control() { return _control.get(); }
    SessionController* session() { return _session.get(); }

    // Components; the control-plane ones exist while a control plane does.
    StatusLine& status() { return _status; }
    RemoteAvatars* avatars() { return _avatars.get(); }
    const Roster& roster() const { return *_roster; }
    MediaLink* media() { return _media.get(); }
    SessionTransport* transport() const;
    LocalPose* local_pose() { return _local_pose.get(); }
    BodyTracking* body_tracking() { return _body.get(); }
    SelfAvatar* self_avatar() { return _self.get(); }
    AvatarRepo* avatar_repo() { return _repo.get(); }
    AvatarSelection* avatar_selection() { return _selection.get(); }
    Mirror* mirror() { return _mirror.get(); }
    NavRose* nav_rose() { return _nav; }
    ChatLink* chat() { return _chat.get(); }
    ChatEntry* chat_entry() { return _chat_entry.get(); }
    ChatHistory* chat_history() { return _chat_history.get(); }
    MenuHost* menu_host() { return _menu_host.get(); }
    AudioLevels* levels() { return _levels.get(); }
    AccountShell* account() { return _account.get(); }
    PeopleShell* people() { return _people.get(); }
    AvatarUploadGlue* upload_glue() { return _upload_glue.get(); }
    VideoGlue* video() { return _video.get(); }

    // What boot read.
    const Json& args() const { return _args; }
    AppSettings& settings() { return _settings; }
    PeerPrefs& peer_prefs() { return _peer_prefs; }
    const std::string& identity() const { return _identity; }
    const std::string& room() const { return _room; }
    const std::string& livekit_url() const { return _media_url; }
    const Json& boot_env() const { return _boot_env; }
    bool flat_audio() const { return _flat_audio; }
    bool chatty() const { return _chatty; }
    bool xr_active() const;
    uint64_t poses_sent() const;
    double shell_time() const { return _clock.t; }
    bool booted() const { return _booted; }
    const std::optional<HomeOption>& home_option() const { return _home_option; }

    // "x,z,yaw" → the home placement; nullopt unless there are exactly three numbers.
    static std::optional<HomeOption> parse_home_option(const std::string& value);

private:
    void _apply_settings_options();
    void _open_audio();
    void _build_world();
    void _setup_xr();
    void _route_pointers(double dt);
    void _offer_rays(const std::vector<PointerRay>& rays, double dt);
    bool _mouse_ray_wanted() const;
    PointerRay _mouse_ray() const;
    void _play_panel_input();
    void _wheel_panels(const InputEvent& event);
    void _update_spinner();
    void _build_menu();
    void _build_upload_glue();
    void _build_avatars();
    std::string _catalog_url() const;
    void _toggle_menu();
    void _update_mic_meter();
    void _open_chat_entry();
    void _process_chat_gesture(double dt);
    bool _speaks_voice_file() const;
    void _set_identity(const std::string& identity);
    std::unique_ptr<SessionTransport> _make_transport(const Json& config);
    Task<bool> _setup_control_plane(std::string media_url, Json env);
    // Sets up until it works, waiting the reconnect delays between attempts (server down, sign-in
    // refused, HTTP 500): the menu shows after the first failure.
    Task<void> _connect_control_plane();
    void _teardown_control_plane();
    Task<void> _rebuild_control_plane();

    Scheduler& _scheduler;
    Json _args;
    AppSettings _settings;
    PeerPrefs _peer_prefs;
    std::string _identity;
    bool _flat_audio = false;
    bool _chatty = false;
    bool _display = false;
    bool _booted = false;
    Json _boot_env = Json::object();
    std::string _media_url;
    std::string _room;
    std::optional<HomeOption> _home_option;
    ShellClock _clock;
    StatusLine _status;

    std::unique_ptr<MenuPort> _menu;
    std::unique_ptr<EventSounds> _sounds;
    TransportFactory _transport_factory;

    std::unique_ptr<AudioServer> _audio;
    std::unique_ptr<AudioLevels> _levels;
    std::unique_ptr<Node3D> _root;
    HomeSpace* _home = nullptr;
    Camera3D* _flat_camera = nullptr;
    NavRose* _nav = nullptr;  // a child of the flat camera, on a flat screen with a display
    std::unique_ptr<XRInterface> _xr;
    std::unique_ptr<HttpClient> _http;
    std::unique_ptr<ControlPlaneClient> _control;
    std::unique_ptr<SessionController> _session;
    std::vector<Connection> _control_connections;
    LifetimeGuard _connecting;  // the one set-up loop under way; a newer one replaces it

    std::unique_ptr<AvatarModels> _models;
    std::unique_ptr<AvatarRepo> _repo;
    std::unique_ptr<AvatarSelection> _selection;
    std::unique_ptr<Mirror> _mirror;
    std::vector<Connection> _avatar_connections;
    std::unique_ptr<SelfAvatar> _self;
    std::unique_ptr<RemoteAvatars> _avatars;
    std::unique_ptr<PeerTagActions> _tag_actions;  // what the avatars' name-tag menus do
    std::unique_ptr<Roster> _roster;
    std::unique_ptr<MediaLink> _media;
    std::unique_ptr<BodyTracking> _body;
    std::unique_ptr<LocalPose> _local_pose;
    std::unique_ptr<ChatLink> _chat;
    std::unique_ptr<VideoGlue> _video;  // after _root: its screen lives in the home space
    std::unique_ptr<ChatEntry> _chat_entry;
    std::unique_ptr<ChatHistory> _chat_history;
    ChatGesture _chat_gesture;
    std::unique_ptr<MenuHost> _menu_host;
    std::unique_ptr<XRUpkeep> _xr_upkeep;
    std::unique_ptr<HomePlacement> _placement;
    WorldSpinner* _spinner = nullptr;  // under the camera, made on first need
    std::unique_ptr<PointerRouter> _pointers;
    Connection _summon;
    Renderer* _renderer = nullptr;
    Vec2 _viewport{0.0f};
    Vec2 _mouse{-1.0f};
    bool _mouse_left = false, _mouse_seen = false;
    // A left press that no panel took turns the flat view while it is held.
    bool _mouse_left_routed = false, _looking = false;
    Connection _chat_received, _chat_shown, _own_chat;
    std::unique_ptr<VoiceFilePump> _voice_file;
    std::unique_ptr<DevConnection> _dev;
    std::unique_ptr<AccountShell> _account;
    std::unique_ptr<PeopleShell> _people;
    std::unique_ptr<AvatarUploadGlue> _upload_glue;
    std::unique_ptr<SessionWiring> _wiring;
    std::unique_ptr<ScriptedActions> _scripted;
    Connection _home_status;
    Connection _status_to_menu;
    Connection _menu_shown;
    std::vector<Connection> _menu_connections;
    double _gesture_log_t = -1e9;  // when the chat gesture last logged its diagnostic line
};

}  // namespace vq
