/*
 * Builds the client's scene and runs it frame by frame. boot() loads the settings, opens the
 * audio, has _build_world() create the components in dependency order, then connects: straight to
 * a media room with --dev, otherwise to the control plane, retrying until it answers. frame()
 * polls the network even during boot; once booted it samples the user's pose, routes pointers,
 * sends the pose and advances avatars, session and audio. Long-lived components reach the session,
 * account and control client mainly through callbacks that look them up at each call, because a
 * server change frees and rebuilds those objects.
 */
#include "app/main_scene.h"

#include "app/account_shell.h"
#include "app/avatar_upload_glue.h"
#include "app/audio_levels.h"
#include "app/audio_event_sounds.h"
#include "app/avatar_models.h"
#include "app/body_tracking.h"
#include "app/avatar_selection.h"
#include "app/mirror.h"
#include "avatar/avatar_repo.h"
#include "app/chat_entry.h"
#include "app/chat_history.h"
#include "app/chat_link.h"
#include "app/dev_connection.h"
#include "app/local_pose.h"
#include "app/media_link.h"
#include "app/menu_host.h"
#include "avatar/avatar_rig.h"
#include "app/menu_wiring.h"
#include "menu/varquel_menu.h"
#include "app/menu_port.h"
#include "app/peer_tag_actions.h"
#include "app/people_shell.h"
#include "app/pointer_router.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/scripted_actions.h"
#include "app/self_avatar.h"
#include "app/session_wiring.h"
#include "app/user_args.h"
#include "app/video_glue.h"
#include "app/voice_file_pump.h"
#include "app/xr_upkeep.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "app/home_placement.h"
#include "home/home_space.h"
#include "platform/audio/audio_server.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/file_dialog/file_dialog.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_client.h"
#include "platform/net/media_wire.h"
#include "platform/render/display.h"
#include "platform/render/floor.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/xr/openxr_interface.h"
#include "platform/xr/simulated_headset.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"
#include "video/video_screen.h"
#include "transport/mesh_transport.h"
#include "world_ui/nav_rose.h"
#include "world_ui/virtual_keyboard.h"
#include "world_ui/world_spinner.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

namespace {
// How far a drag of the mouse turns the flat view.
constexpr float LOOK_DEG_PER_PX = 0.25f;
// The last resort for the media URL, taken when neither --url nor LIVEKIT_URL in the environment
// file gives a non-empty value.
const std::string DEFAULT_LIVEKIT_URL =
    strf("ws://127.0.0.1:%d", static_cast<int>(media_wire::DEFAULT_MEDIA_PORT));
const Color SELF_COLOR(0.25f, 0.85f, 1.0f, 1.0f);
// Side length shared by the hidden floor slab and the drawn grid, so both end at the same place:
// 100 m from the home origin along each axis.
constexpr float FLOOR_SIZE_M = 200.0f;
}  // namespace

// Only stores what it is given. The default menu is a MenuWiring that has no panel until
// _build_menu() attaches it, and the components are not created before boot().
MainScene::MainScene(Scheduler& scheduler, Json args)
    : _scheduler(scheduler), _args(std::move(args)), _menu(std::make_unique<MenuWiring>(scheduler)) {}

MainScene::~MainScene() {
    // Components hold references to the services: they go first, the mixer last.
    _teardown_control_plane();
    // Signal connections are dropped ahead of the objects they lead to, here and further down, so
    // that nothing emitted during the teardown can run a handler on a component that is already
    // gone.
    _avatar_connections.clear();
    _mirror.reset();
    _selection.reset();
    _dev.reset();
    _local_pose.reset();
    _summon.disconnect();
    _pointers.reset();
    _xr_upkeep.reset();
    _chat_entry.reset();
    _chat_history.reset();
    _menu_connections.clear();
    _menu_host.reset();
    _chat_received.disconnect();
    _chat_shown.disconnect();
    _own_chat.disconnect();
    _chat.reset();
    _self.reset();
    _media.reset();
    _roster.reset();
    _avatars.reset();
    _tag_actions.reset();
    _models.reset();
    _repo.reset();
    // After the roster, which was handed a reference to these sounds, and before the audio server,
    // whose mixer the default sounds play on.
    _sounds.reset();
    _levels.reset();
    _audio.reset();
}

// Call it before boot(): the roster, media link, video and upload glue are built there with a
// reference to the menu, which a later swap would leave pointing at a freed object.
void MainScene::set_menu(std::unique_ptr<MenuPort> menu) {
    _menu = std::move(menu);
}

// Call it before boot(), too: _open_audio() creates the default sounds only when none are set, and
// the roster then keeps a reference to whichever object is there.
void MainScene::set_event_sounds(std::unique_ptr<EventSounds> sounds) {
    _sounds = std::move(sounds);
}

// Takes exactly three comma-separated numbers, with blanks around each allowed: "1, 2, 90" is
// accepted, while "1,2" or a part that does not parse gives no value. The home then stays where
// establish() puts it.
std::optional<MainScene::HomeOption> MainScene::parse_home_option(const std::string& value) {
    auto parts = split(value, ',');
    if (parts.size() != 3) return std::nullopt;
    double v[3];
    for (int i = 0; i < 3; ++i)
        if (!parse_double(trim_view(parts[i]), v[i])) return std::nullopt;
    return HomeOption{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Null before the world is built and while no transport is attached to the media link, so callers
// test the result each time instead of keeping it.
SessionTransport* MainScene::transport() const {
    return _media ? _media->transport() : nullptr;
}

// Answers false until _build_world() has created the local pose. Code that runs earlier in that
// method uses its own `xr_active` local instead.
bool MainScene::xr_active() const {
    return _local_pose && _local_pose->xr_active();
}

uint64_t MainScene::poses_sent() const {
    return _local_pose ? _local_pose->poses_sent() : 0;
}

// Lays command-line options over the loaded settings. boot() calls it after saving a newly made
// display name, so that this save does not write the options as well.
void MainScene::_apply_settings_options() {
    if (_args.contains("avatar")) _settings.avatar_url = arg_text(_args, "avatar");
    if (arg_flag(_args, "anchored")) _settings.anchor_placement = true;
    if (_args.contains("slimevr")) {
        // The option alone switches the tracking on. A port is taken only from a string that
        // parses to 1..65535: "7000" replaces the stored port, while a bare flag or "70000" leaves
        // it as it was.
        _settings.slimevr = true;
        const Json& v = _args["slimevr"];
        int64_t port;
        if (v.is_string() && v.get<std::string>() != "true" &&
            parse_int(trim_view(v.get<std::string>()), port) && port > 0 && port < 65536)
            _settings.slimevr_port = static_cast<int>(port);
    }
}

// Must run before _build_world(), which passes the mixer to several components and dereferences
// _sounds for the roster.
void MainScene::_open_audio() {
    _audio = std::make_unique<AudioServer>();
    _audio->open();
    if (!_speaks_voice_file()) _audio->start_input();  // otherwise the microphone is a voice file
    log_info(strf("[varquel] audio: mix_rate=%d output=%s input=%s flat=%s", _audio->mix_rate(),
                  _audio->output_device_name().c_str(), _audio->input_device_name().c_str(),
                  _flat_audio ? "true" : "false"));
    std::string inputs;
    for (auto& name : _audio->input_device_names()) inputs += (inputs.empty() ? "" : ", ") + name;
    log_info("[varquel] input devices: " + inputs);
    // Sounds set through set_event_sounds() are kept; only without them are the media files used.
    if (!_sounds)
        _sounds = std::make_unique<AudioEventSounds>(_audio->mixer(), path_join(resource_dir(), "media"));
}

// A coroutine that reaches its first wait only after _build_world() has returned. Whoever spawns
// it can therefore rely on the headset decision, the cameras and the input handlers' components as
// soon as spawn() returns.
Task<void> MainScene::boot() {
    // Settings and peer preferences.
    _settings = AppSettings::load_or_create();
    _peer_prefs = PeerPrefs::load_or_create();
    // A profile without a name gets a random one, saved at once so that the next start finds the
    // same name. It has to exist before the identity below, which falls back to it.
    if (_settings.display_name.empty()) {
        _settings.display_name = AppSettings::random_display_name();
        _settings.first_run = false;
        _settings.save();
    }
    _apply_settings_options();

    // Environment file and the run flags.
    _boot_env = DevLiveKitToken::load_env(path_join(resource_dir(), ".env"));
    _identity = _args.contains("identity") ? arg_text(_args, "identity") : _settings.display_name;
    _flat_audio = arg_flag(_args, "flat-audio");
    _chatty = arg_flag(_args, "chatty");
    _open_audio();

    // Build tag.
    std::string tag = trim(read_file(path_join(resource_dir(), "build_tag.txt")).value_or(""));
    log_info("[varquel] BUILD: " + (tag.empty() ? std::string("unstamped") : tag));
    _status.set(strf("build %s", tag.c_str()));
    for (const std::string* problem : {&_settings.load_problem(), &_peer_prefs.load_problem()})
        if (!problem->empty()) _status.set(*problem);

    // The home space, the floor, the cameras, XR and the components of the world.
    if (_args.contains("home")) _home_option = parse_home_option(arg_text(_args, "home"));
    // Reads the flags, the home option and the audio set up above, so it cannot move ahead of
    // them.
    _build_world();
    if (_self) co_await _self->build(*_models);

    // Media URL and room.
    _media_url = arg_text(_args, "url", json_string(_boot_env, "LIVEKIT_URL", DEFAULT_LIVEKIT_URL));
    // An option or environment entry that is present but empty counts as unset. The order of
    // choice is --url, then LIVEKIT_URL, then the local default.
    if (_media_url.empty()) _media_url = DEFAULT_LIVEKIT_URL;
    _room = arg_text(_args, "room", ROOM_DEFAULT);
    // Opens the gate in frame() before connecting, not after: the view, the menu and the pointers
    // then work while the server is still being tried.
    _booted = true;

    // A dev run has no control plane, so _control, _session and _people stay null for its whole
    // life. Code that can run in this mode has to test them.
    if (arg_flag(_args, "dev")) {
        _dev = std::make_unique<DevConnection>(
            _status, *_media, [this](const Json& config) { return _make_transport(config); });
        _dev->connect(_media_url, _room, _identity, _args.contains("mute"));
        co_return;
    }
    co_await _connect_control_plane();
    // Only now do the control client, the session and the people shell exist, all of which this
    // dereferences. It belongs to this first connection: the teardown frees it, and a rebuild
    // makes no new one.
    _scripted =
        std::make_unique<ScriptedActions>(ScriptedActions::Context{_scheduler, *_control, *_session, *_people,
                                                                   *_roster, *_chat, _identity, _room},
                                          _args);
    if (arg_flag(_args, "nakama"))
        co_await _people->auto_join(_room);
    else
        _menu->show();
}

// Leaves _xr null for the flat view and sets it only to a headset that was created successfully,
// so a failure at any step falls back to the window.
void MainScene::_setup_xr() {
    // The simulated headset only when asked for; else OpenXR when a runtime answers, unless the
    // flat view was asked for. Browser and Android builds add here their own entries: the WebXR
    // "Enter AR" session (XR then starts and ends with it, and MenuHost moves the menu between
    // the window and the world) and the Android focus reclaim after a system dialog.
    if (_args.contains("xr-sim") || arg_flag(_args, "bot")) {
        // A bot runs on a simulated headset even without --xr-sim; when both are given, the
        // explicit --xr-sim value decides its behaviour.
        std::string sim = _args.contains("xr-sim") ? arg_text(_args, "xr-sim") : "bot";
        std::string message;
        auto headset = SimulatedHeadset::from_option(sim, message);
        if (!headset) {
            // A value that cannot be read ends in the flat view with the message shown. It does
            // not go on to try a real headset.
            _status.set("xr-sim: " + message);
            return;
        }
        log_info("[varquel] XR: simulated headset");
        _xr = std::move(headset);
        return;
    }
    if (arg_flag(_args, "flat")) {
        log_info("[varquel] XR: flat view (asked for)");
        return;
    }
    // OpenXR shares the renderer's GL context, so a display has to be open, with its context
    // current, before boot() is spawned.
    OpenXRGraphics graphics = OpenXRGraphics::from_current_context();
    if (graphics.kind == OpenXRGraphics::Kind::NONE) {
        log_info("[varquel] XR: flat view (no GL context to share with OpenXR)");
        return;
    }
    auto xr = std::make_unique<OpenXRInterface>();
    Error e = xr->initialize(graphics);
    if (e == Error::OK) {
        log_info("[varquel] XR: OpenXR, runtime " + xr->runtime_name());
        log_info("[varquel] XR: spatial anchors: " + xr->anchor_support());
        _xr = std::move(xr);
        return;
    }
    // Having no runtime at all is the ordinary case on a desktop and is only logged. A runtime
    // that was found but failed to start goes to the status line below, where the user sees it.
    if (xr->runtime_name().empty() && e == Error::UNAVAILABLE) {
        log_info("[varquel] XR: flat view (no OpenXR runtime answered: " + xr->last_error() + ")");
        return;
    }
    _status.set("OpenXR failed, flat view: " + xr->last_error());
}

// Creates the components in the order of their references: each one handed over as an object must
// already exist. Where two need each other, one side gets a callback that reads the member when
// called, such as the avatars' callbacks to _tag_actions and _roster, which are created after
// them.
void MainScene::_build_world() {
    _root = std::make_unique<Node3D>("Main");
    _home = _root->add_child(std::make_unique<HomeSpace>());
    _home_status = _home->home_status.connect([this](const std::string& s) { _status.set(s); });

    auto marker = HomeSpace::make_marker(SELF_COLOR);
    marker->hide();  // the own marker shows only in the mirror
    _home->add_child(std::move(marker));

    // The static floor: a square slab whose top face is the home floor (the shape that pointer
    // rays stop at), drawn as a grid plane at height 0.
    auto* collider = _home->make_child<MeshInstance>("FloorCollider");
    collider->set_mesh(make_box_mesh(Vec3(FLOOR_SIZE_M, 0.1f, FLOOR_SIZE_M)));
    // The slab is 0.1 m thick and centred on its position, so it has to sit half of that lower: it
    // spans heights -0.1 to 0.
    collider->set_position(Vec3(0, -0.05f, 0));
    collider->hide();
    _home->add_child(make_floor(FLOOR_SIZE_M));

    _flat_camera = _root->make_child<Camera3D>("FlatCamera");
    _flat_camera->current = true;
    _flat_camera->set_position(Vec3(0, EYE_HEIGHT_M, 0));

    _setup_xr();
    // Decided once, here. Every component below that depends on the headset gets this same answer,
    // either as a flag or as a null interface pointer.
    bool xr_active = _xr && _xr->is_initialized();
    if (xr_active) {
        log_info("[varquel] XR active — using headset pose");
    } else {
        // Only the flat view places its home now. On a headset LocalPose::tick_recentre() does it
        // a few frames later, once the recentring has been requested, and the --home option is not
        // applied.
        _home->establish(_settings);
        if (_home_option) {
            Transform t(Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(_home_option->yaw_deg)),
                        Vec3(_home_option->x, 0, _home_option->z));
            _home->set_global_transform(t);
        }
    }

    // The rose steers the flat camera, so it needs a window that shows that camera. Without one
    // _nav stays null, which every later use tests, and the pointer is handed on to LocalPose in
    // that state.
    if (_display && !xr_active) {
        _nav = _flat_camera->make_child<NavRose>("NavRose");
        _nav->fit_to_camera(*_flat_camera);
        _nav->set_visible(_settings.nav_buttons);
        if (_renderer) _nav->build_panel(*_renderer);
    }
    _levels = std::make_unique<AudioLevels>(_audio ? &_audio->mixer() : nullptr);
    _levels->set_master_volume(_settings.master_volume);
    _models = std::make_unique<AvatarModels>(resource_dir());
    // The own avatar exists only with a headset; on a flat screen _self stays null, and so does
    // the rig that the menu's tuning asks for.
    if (xr_active) _self = std::make_unique<SelfAvatar>(SelfAvatar::Context{*_root, *_home, _settings});
    RemoteAvatars::Context c;
    c.build_rig = [this](std::string url, std::string name) {
        return _models->build_rig(std::move(url), std::move(name));
    };
    c.has_model = [this](const std::string& url) { return _models->has_model(url); };
    c.home = _home;
    c.scene_root = _root.get();
    c.mixer = _audio ? &_audio->mixer() : nullptr;
    c.settings = &_settings;
    c.peer_prefs = &_peer_prefs;
    c.set_status = [this](const std::string& s) { _status.set(s); };
    c.is_host = [this] { return _session && _session->is_host(); };
    // Empty unless the session is fully joined, so that an id left from joining or leaving is not
    // taken for the present host.
    c.host_id = [this] {
        return _session && _session->state == SessionController::IN_SESSION ? _session->host_id
                                                                            : std::string();
    };
    c.uses_screen = [this](const std::string& id) {
        return _session && video_controllers_include(_session->room_video, id);
    };
    c.wire_tag_menu = [this](const std::string& id, PeerMenu& menu) { return _tag_actions->wire(id, menu); };
    c.roster = [this](const std::string& id) { return _roster->profile(id); };
    c.flat_audio = _flat_audio;
    c.renderer = _renderer;
    _avatars = std::make_unique<RemoteAvatars>(std::move(c));
    // The session, the control client and the people shell come as callbacks because none of them
    // exists yet, and because each is replaced when the control plane is rebuilt.
    _tag_actions = std::make_unique<PeerTagActions>(
        PeerTagActions::Context{_scheduler, _peer_prefs, *_avatars, _status,
                                [this] { return _session.get(); }, [this] { return _control.get(); },
                                [this] {
                                    if (_people) _people->refresh_friends();
                                }});
    _roster = std::make_unique<Roster>(Roster::Context{*_menu, _peer_prefs, *_avatars, *_sounds, _clock,
                                                       [this] { return _session && _session->is_host(); }});
    _media = std::make_unique<MediaLink>(_scheduler, _status, *_menu, *_avatars, _clock, _chatty);
    _body = std::make_unique<BodyTracking>(
        BodyTracking::Context{_settings, _status, *_home, xr_active ? _xr.get() : nullptr});
    _body->start_from_settings();
    // Comes after the rose, the media link and the body tracking, whose pointers and references it
    // takes, and before the home placement, whose last callback asks it whether the headset has
    // recentred.
    _local_pose = std::make_unique<LocalPose>(LocalPose::Context{xr_active ? _xr.get() : nullptr, *_home,
                                                                 *_flat_camera, _settings, *_media, _clock,
                                                                 _display, _chatty, _nav, _body.get()});
    _placement = std::make_unique<HomePlacement>(HomePlacement::Context{
        *_root, *_home, _settings, _peer_prefs, _status, *_avatars, _clock, xr_active ? _xr.get() : nullptr,
        [this] { return _session.get(); }, [this] { return _control.get(); }, [this] { return _self.get(); },
        [this] { return _local_pose->recentred(); }});
    _menu_host = std::make_unique<MenuHost>(*_root, *_flat_camera, _renderer, xr_active);
    // Uses the size that set_viewport() stored. That call may have come before boot(), when there
    // was no menu host to pass it to; the chat history and chat entry are caught up in the same
    // way.
    _menu_host->fit_to_window(_viewport);
    _build_upload_glue();
    _chat_history = std::make_unique<ChatHistory>(*_flat_camera, xr_active ? nullptr : _renderer);
    _chat_history->fit_to_window(_viewport);
    _build_menu();
    if (xr_active) _xr_upkeep = std::make_unique<XRUpkeep>(*_xr);
    _pointers = std::make_unique<PointerRouter>();
    // The summon gesture is ignored while the chat entry shows, so the menu does not open over
    // someone who is typing.
    _summon = _pointers->summon_toggled.connect([this] {
        if (!_chat_entry->visible()) _toggle_menu();
    });
    _chat = std::make_unique<ChatLink>(
        ChatLink::Context{_status, *_avatars, _peer_prefs, _settings, [this] { return transport(); }});
    _chat_entry = std::make_unique<ChatEntry>(ChatEntry::Context{
        *_root, *_flat_camera, _renderer, xr_active, *_chat, _audio ? &_audio->mixer() : nullptr});
    _chat_entry->fit_to_window(_viewport);
    if (xr_active) _chat_entry->ensure();  // built with the menu's world panel
    _video = std::make_unique<VideoGlue>(VideoGlue::Context{
        _scheduler, _status, *_menu, *_home, _settings, [this] { return _session.get(); },
        [this] { return transport(); },
        [this] {
            return _flat_camera ? std::optional<Transform>(_flat_camera->global_transform()) : std::nullopt;
        },
        [this] {
            for (auto& [id, profile] : _roster->members()) _avatars->apply_nametag(id);
        },
        _audio ? &_audio->mixer() : nullptr, _renderer != nullptr, arg_text(_args, "video-url", "")});
    _media->set_message_handler(AppMessage::VIDEO_DRAG,
                                [this](const std::string& peer, const std::string& payload) {
                                    _video->on_video_message(peer, payload);
                                });
    // An incoming line takes two steps: the media link hands the raw payload to the chat link,
    // whose message_shown signal then feeds both the bubble over the peer and the history panel.
    _chat_received = _media->chat_received.connect(
        [this](const std::string& peer, const std::string& payload) { _chat->receive(peer, payload); });
    _chat_shown =
        _chat->message_shown.connect([this](const std::string& peer, const std::string& text, double s) {
            _avatars->show_chat(peer, text, s, _chat->bubble_font_px());
            _chat_history->add({unix_now(), _avatars->display_name(peer), text, false});
        });
    // Own lines go to the history only. One that reached nobody is marked there: "hi" is stored as
    // "hi  (nobody heard)".
    _own_chat = _chat->own_message.connect([this](const std::string& text, double, bool heard) {
        _chat_history->add(
            {unix_now(), _settings.display_name, heard ? text : text + "  (nobody heard)", true});
    });
    // Passes on the identity chosen in boot() now that the avatars, the roster and the media link
    // exist. After sign-in _setup_control_plane() replaces it with the server's user id.
    _set_identity(_identity);

    if (_speaks_voice_file())
        _voice_file = std::make_unique<VoiceFilePump>(
            arg_text(_args, "voice", path_join(resource_dir(), "media/bot_voice.wav")));
    // A voice file counts as a microphone, so a bot on a machine without an input device can still
    // speak.
    _media->set_microphone_available(_voice_file || (_audio && _audio->input_open()));
    _build_avatars();
}

bool MainScene::_speaks_voice_file() const {
    return arg_flag(_args, "bot") || _args.contains("voice");
}

// The single place where the identity changes: the three components and the scene's own copy must
// agree on which id is the user's own.
void MainScene::_set_identity(const std::string& identity) {
    _identity = identity;
    _avatars->set_identity(identity);
    _roster->set_identity(identity);
    _media->set_identity(identity);
}

// Picks the transport for a room from the config's "type". A factory set from outside takes
// precedence over everything. The result is null for an unknown type and when there is no audio
// server, since both built-in transports need its mixer.
std::unique_ptr<SessionTransport> MainScene::_make_transport(const Json& config) {
    if (_transport_factory) return _transport_factory(config);
    if (json_string(config, "type") == "livekit" && _audio) {
        auto transport = std::make_unique<LiveKitTransport>(_audio->mixer());
        transport->set_verbose(_chatty);
        return transport;
    }
    if (json_string(config, "type") == "mesh" && _audio)
        return std::make_unique<MeshTransport>(_audio->mixer());
    return nullptr;
}

// One attempt to connect: sign in, open the socket, then build what depends on the signed-in user.
// On failure it returns false and leaves the half-built objects in place; the caller must run
// _teardown_control_plane() before trying again.
Task<bool> MainScene::_setup_control_plane(std::string media_url, Json env) {
    webrtc_warm_up();  // a mesh room's first connection then finds its DTLS certificate made
    // Shared with the avatar uploads and kept across rebuilds: whichever of the two needs it first
    // creates it, and the teardown leaves it alone.
    if (!_http) _http = std::make_unique<HttpClient>();
    _control = std::make_unique<ControlPlaneClient>(_scheduler, *_http);
    ControlPlaneClient& client = *_control;
    std::string key = json_string(env, "NAKAMA_SERVER_KEY");
    if (key.empty()) key = VARQUEL_DEFAULT_SERVER_KEY;
    client.setup(control_base_url(_args, _settings, media_url, env), key);
    client.display_name = _settings.display_name;
    client.avatar_url = _settings.avatar_url;
    client.height_m = _settings.avatar_height_m;
    client.set_fallback_device(guest_device_id(_args, _settings));
    // The catalogue address may change with the server, so the repository is pointed at the new
    // one and the selection is allowed to fetch again.
    if (_repo) {
        _repo->set_catalog_url(_catalog_url());
        _selection->allow_catalog_refetch();
    }

    // Built before signing in because it does the signing in. Its third callback starts a full
    // rebuild, which frees this very object, hence the spawned task instead of a direct call.
    _account = std::make_unique<AccountShell>(AccountShell::Context{
        _scheduler, client, _settings, _status, *_menu, guest_device_id(_args, _settings),
        [this] { _scheduler.spawn(_rebuild_control_plane()); },
        [this](const std::string& url) { _selection->select(url); }});
    if (!co_await _account->sign_in()) co_return false;

    Error socket = co_await client.connect_socket();
    if (socket != Error::OK) {
        _status.set("nakama socket FAILED");
        _status.set_cause(client.failure_text());
        co_return false;
    }
    // Kept in a list of their own, which the teardown clears before it frees the client these
    // signals belong to.
    _control_connections.push_back(
        client.socket_closed.connect([this] { _status.set("server connection lost - reconnecting..."); }));
    _control_connections.push_back(
        client.socket_reconnected.connect([this] { _status.set("server connection reconnected"); }));
    _control_connections.push_back(client.socket_stalled.connect([this](bool stalled) {
        _status.set(stalled ? "server not answering..." : "server answering again");
    }));
    log_info(
        strf("[varquel] nakama user: %s (\"%s\")", client.user_id.c_str(), _settings.display_name.c_str()));
    _status.set(strf("online as \"%s\"%s", _settings.display_name.c_str(),
                     client.auth_mode == "email" ? " (signed in)" : ""));

    // Created only once the socket is up, as it is set up with the client and the user id that
    // signing in produced. The video, account and people objects below are given this same
    // session.
    _session = std::make_unique<SessionController>(
        _scheduler, [this](const Json& config) { return _make_transport(config); });
    _session->setup(client, client.user_id);
    _video->attach_session(_session.get());
    if (arg_flag(_args, "mesh")) _session->create_transport = "mesh";
    // Replaces the name used so far by the server's user id. This comes before the session wiring
    // is built, because that takes _identity too.
    _set_identity(client.user_id);
    _account->set_session(_session.get());
    _people = std::make_unique<PeopleShell>(
        PeopleShell::Context{_scheduler, client, *_session, *_account, *_roster, *_avatars, _settings,
                             _peer_prefs, _status, *_menu, *_sounds, arg_flag(_args, "auto-accept-invite")});
    _people->start_presence();
    _upload_glue->setup(&client);
    _wiring = std::make_unique<SessionWiring>(SessionWiring::Context{
        _scheduler, *_session, client, *_account, *_people, *_roster, *_avatars, *_media, _settings, _status,
        *_menu, _clock, _identity, _args.contains("mute")});
    co_await _account->push_auth_state();
    co_return true;
}

// Frees dependants before what they use: the scripted actions, wiring and people go first, then
// the lasting components are detached, and the session, account and client go last. Each step
// copes with a null member, so it also works after a failed attempt, in a dev run and from the
// destructor.
void MainScene::_teardown_control_plane() {
    _scripted.reset();
    _wiring.reset();
    _people.reset();
    _control_connections.clear();
    if (_upload_glue) _upload_glue->setup(nullptr);
    if (_avatars) {
        // The peers and their transport belong to the session that is about to end; both are let
        // go while that session still exists.
        _avatars->free_all();
        _avatars->set_transport(nullptr);
    }
    // A dev connection was given the media link as well, so the link is left as it is while one
    // exists.
    if (_media && !_dev) _media->attach(nullptr);
    if (_video) _video->attach_session(nullptr);
    _session.reset();
    _account.reset();
    if (_control) _control->auto_reconnect = false;
    _control.reset();
}

// Tries until _setup_control_plane() succeeds, with no limit on attempts. The token of an earlier
// run is invalidated before this run guards itself with a new one, so that two retry loops do not
// build and free the same members in turn.
Task<void> MainScene::_connect_control_plane() {
    _connecting.invalidate();
    co_await guard_with(_connecting.token());
    for (int attempt = 0;; ++attempt) {
        if (co_await _setup_control_plane(_media_url, _boot_env)) co_return;
        // Shown after the first failure only: the user can reach the account and server settings
        // during the retries, and a menu closed again by the user is not reopened by each further
        // failure.
        if (attempt == 0) _menu->show();
        double wait_s = ControlPlaneClient::reconnect_delay_s(attempt);
        std::string cause = _status.cause().empty() ? std::string() : _status.cause() + " — ";
        _status.set_cause(strf("%strying again in %.1f s", cause.c_str(), wait_s));
        co_await delay(wait_s);
        // After the wait, not before it: the account of the failed attempt stays available to the
        // menu until the next attempt replaces it.
        _teardown_control_plane();
    }
}

Task<void> MainScene::_rebuild_control_plane() {
    // A frame later: the request comes from inside a component that the teardown frees.
    co_await next_frame();
    _teardown_control_plane();
    co_await _connect_control_plane();
    if (_upload_glue) _upload_glue->uploads().fetch_community();
    // The new control plane may serve the catalogue the old one could not.
    if (_selection) _selection->ensure_catalog();
}

// Gives the glue callbacks for the account, the repository and the selection, since these may be
// null or replaced when it needs them.
void MainScene::_build_upload_glue() {
    if (!_http) _http = std::make_unique<HttpClient>();
    AvatarUploadGlue::Context c{_scheduler, *_http, _renderer, _status, _settings, *_menu};
    c.account = [this] { return _account.get(); };
    c.repo = [this] { return _repo.get(); };
    c.select_avatar = [this](const std::string& url) {
        if (_selection) _selection->select(url);
    };
    // Captures the option by value, so the glue can ask for a dialog at any later time. With
    // --pick-file the answer is always that path and no window opens, which lets a script run an
    // upload.
    c.make_file_dialog = [fixed = _args.contains("pick-file"),
                          path = arg_text(_args, "pick-file")]() -> std::unique_ptr<FileDialog> {
        return fixed ? make_fixed_file_dialog(path) : make_desktop_file_dialog();
    };
    c.reclaim_focus = [this] {
        if (_xr_upkeep) _xr_upkeep->schedule_focus_reclaim(_clock.t);
    };
    _upload_glue = std::make_unique<AvatarUploadGlue>(std::move(c));
}

// The frame loop has to keep running while this waits, because frame() polls the client that
// receives the answer. main() does so for at most two seconds. Outside a room it finishes without
// asking the server.
Task<void> MainScene::leave_before_quit() {
    if (_dev && _dev->transport()) _dev->transport()->leave();
    if (!_session || !_control || _session->state != SessionController::IN_SESSION) co_return;
    log_info("[varquel] leaving the room before quitting");
    // Built before leave_session(), while the session still holds the id of the room being left.
    Json payload = control_wire::one(control_wire::field::ROOM_ID, _session->session_id);
    _session->leave_session();
    // The socket's leave may not leave the machine before the process ends: this one is answered.
    co_await _control->rpc_call(control_wire::rpc::LEAVE, std::move(payload));
}

// Also valid before boot(): the size is stored first, and only components that already exist are
// refitted. _build_world() passes the stored size to the others.
void MainScene::set_viewport(int width, int height) {
    _viewport = Vec2(float(width), float(height));
    if (_menu_host) _menu_host->fit_to_window(_viewport);
    if (_chat_entry) _chat_entry->fit_to_window(_viewport);
    if (_chat_history) _chat_history->fit_to_window(_viewport);
}

// Connects the menu's controls to the scene. A menu of another type set through set_menu(), or a
// host without a menu, is left unwired, so nothing below may be relied on to have run.
void MainScene::_build_menu() {
    auto* wiring = dynamic_cast<MenuWiring*>(_menu.get());
    if (!wiring || !_menu_host->menu()) return;
    MenuWiring::Context c{_scheduler, _status, _settings, _peer_prefs};
    // This and the following getters are evaluated at each use. The session, account and people
    // come and go with the server connection, so a pointer stored in the wiring would go stale.
    c.session = [this] { return _session.get(); };
    c.transport = [this] { return transport(); };
    c.account = [this] { return _account.get(); };
    c.people = [this] { return _people.get(); };
    c.avatars = [this] { return _avatars.get(); };
    c.nav = [this] { return _nav; };
    c.xr_active = [this] { return xr_active(); };
    c.show_menu = [this](bool shown) { _menu_host->show(shown, _local_pose->pose().head); };
    c.menu_visible = [this] { return _menu_host->visible(); };
    c.tag_actions = [this] { return _tag_actions.get(); };
    c.upload_glue = [this] { return _upload_glue.get(); };
    c.body = [this] { return _body.get(); };
    c.video = [this] { return _video.get(); };
    // The selection takes the crouch ratio and seated state from the menu before it applies them.
    // The own rig's near fade is kept at 0.01 or more: a setting of 0 gives 0.01, and 0.3 stays
    // 0.3.
    c.apply_rig_tuning = [this, wiring] {
        if (_selection) {
            _selection->set_tuning(wiring->crouch_ratio(), wiring->seated());
            _selection->apply_rig_tuning();
        }
        if (AvatarRig* rig = _self ? _self->rig() : nullptr)
            rig->set_near_fade(std::max(float(_settings.self_fade_m), 0.01f));
    };
    c.selection = [this] { return _selection.get(); };
    c.mirror = [this] { return _mirror.get(); };
    wiring->attach(*_menu_host->menu(), std::move(c));
    VarquelMenu& menu = *_menu_host->menu();
    _placement->attach_menu(menu);
    menu.keyboard().play_click = [this] { _chat_entry->play_click(); };
    menu.set_on_headset(xr_active());
    _menu_connections.push_back(menu.events.master_volume_changed.connect([this](double v) {
        _levels->set_master_volume(v);
        _settings.save();
    }));
    _menu_connections.push_back(menu.events.show_stats_toggled.connect([this](bool) { _settings.save(); }));
    _menu_connections.push_back(
        menu.events.chat_history_toggled.connect([this](bool shown) { _chat_history->show(shown); }));
    _status_to_menu = _status.changed.connect([this](const std::string& label) { _menu->set_status(label); });
    // The room list is fresh whenever the menu opens: rooms others made show without a Refresh.
    _menu_shown = _menu_host->shown.connect([this] {
        if (_people) _scheduler.spawn(_people->refresh_rooms());
    });
}

// F3 comes through here. The menu is told as well, so that its own switch matches a change made by
// key.
void MainScene::set_show_stats(bool on) {
    _settings.show_stats = on;
    _settings.save();
    if (VarquelMenu* menu = _menu_host ? _menu_host->menu() : nullptr) menu->set_show_stats(on);
}

// With the menu open on the window the overlay shows only the statistics, or nothing when they are
// off, because the status line already goes to the menu. The menu's rectangle is passed along for
// the layout. A menu in the world does not count as open here.
ScreenOverlay MainScene::screen_overlay(Vec2 window) const {
    const bool menu_shown =
        _menu_host && _menu_host->panel() && _menu_host->visible() && !_menu_host->in_world();
    const std::string text = menu_shown ? (_settings.show_stats ? _status.stats() : std::string())
                                        : _status.overlay_text(_settings.show_stats);
    UiRect menu;
    if (menu_shown) menu = _menu_host->flat_rect_px();
    return ScreenOverlay::layout(text, window, menu_shown ? &menu : nullptr);
}

// The Settings tab's meter runs only while it shows: metering plays the microphone on the mixer.
void MainScene::_update_mic_meter() {
    VarquelMenu* menu = _menu_host->menu();
    // Set again every frame, so closing the menu or changing the tab stops the metering on the
    // next one.
    const bool shown = menu && _menu_host->visible() && menu->mic_meter_shown();
    _levels->set_mic_meter(shown);
    if (shown) menu->set_mic_level(_levels->mic_peak_db());
}

void MainScene::_toggle_menu() {
    _menu_host->show(!_menu_host->visible(), _local_pose->pose().head);
}

// Busy means that a room is being entered or left, an avatar is being built or warmed up, or the
// repository is working. The spinner is made the first time this is true and kept; from then on it
// receives the flag every frame, including the false that ends it.
void MainScene::_update_spinner() {
    const bool joining = _session && _session->state != SessionController::IDLE &&
                         _session->state != SessionController::IN_SESSION;
    const bool busy = joining || _models->building() > 0 || (_selection && _selection->warming() > 0) ||
                      (_repo && _repo->is_busy());
    if (VarquelMenu* menu = _menu_host->menu()) menu->set_busy(busy);
    if (busy && !_spinner) _spinner = _flat_camera->make_child<WorldSpinner>();
    if (_spinner) _spinner->update(busy, _flat_camera);
}

void MainScene::_open_chat_entry() {
    _chat_entry->open(_local_pose->pose().head);
}

// Offers each event to its takers in a fixed order and returns at the first that consumes it: the
// keyboard in the world, the shell keys, the flat chat field, Enter for a new chat line, then
// pointer, menu and rose. Moving a step changes who gets a key. Headset key events from frame()
// come through here as well.
void MainScene::handle_input(const InputEvent& event) {
    using T = InputEvent::Type;
    // Key repeat is left out, so holding F1 or F3 toggles once and does not flicker.
    const bool fresh_press = event.type == T::KEY_DOWN && !event.repeat;
    const bool key_event = event.type == T::KEY_DOWN || event.type == T::KEY_UP || event.type == T::TEXT;
    const bool button = event.type == T::MOUSE_DOWN || event.type == T::MOUSE_UP;
    // What the shell does itself with this event (send the chat line, toggle the menu, route a
    // click) must come after everything typed or clicked before it: the panels play their
    // queued input first.
    if (button ||
        (fresh_press && (event.is_enter_press() || event.key_name == "F1" || event.key_name == "Escape")))
        _play_panel_input();
    // The headset's keys go into the chat keyboard's panel while it shows.
    if (key_event && _chat_entry->in_world() && _chat_entry->handle_input(event)) return;
    if (fresh_press && (event.key_name == "F1" || event.key_name == "Escape")) {
        _toggle_menu();
        return;
    }
    if (fresh_press && event.key_name == "F3") {
        set_show_stats(!_settings.show_stats);
        return;
    }
    // Physical typing while the flat chat keyboard shows goes into its field, and Enter closes it
    // (which sends).
    if (key_event && _chat_entry->handle_input(event)) return;
    // Enter opens the chat entry; with the menu open it is the menu's.
    if (event.is_enter_press() && !_menu_host->visible()) {
        _open_chat_entry();
        return;
    }
    if (event.type == T::MOUSE_DOWN && event.button == 3 && !_menu_host->in_world() &&
        !_menu_host->visible()) {
        _menu_host->show(true, _local_pose->pose().head);
        return;
    }
    if (event.type == T::MOUSE_MOTION || button) {
        if (_looking && event.type == T::MOUSE_MOTION) {
            // Only the movement since the last event counts, which is why _mouse is updated
            // afterwards. At 0.25 degrees per pixel, 40 px to the right gives a yaw of -10
            // degrees, a turn to the right.
            const Vec2 moved = Vec2(event.x, event.y) - _mouse;
            _local_pose->look(-deg_to_rad(LOOK_DEG_PER_PX) * moved.x, -deg_to_rad(LOOK_DEG_PER_PX) * moved.y);
        }
        _mouse = Vec2(event.x, event.y);
        _mouse_seen = true;
    }
    if (button && event.button == 1) {
        // Set before the ray is made, since _mouse_ray() reads it. The time step of 0 passed along
        // keeps the frame's time from being counted twice; _route_pointers() passes the real one.
        _mouse_left = event.type == T::MOUSE_DOWN;
        // Each press and release reaches the panels when it happens: a quick click whose press
        // and release fall between two frames still clicks, before any key typed after it.
        if (!xr_active() && _mouse_ray_wanted()) _offer_rays({_mouse_ray()}, 0.0);
    }
    if (event.type == T::MOUSE_WHEEL) _wheel_panels(event);
    if (event.type == T::RESIZED) set_viewport(event.width, event.height);
    // The menu gets only the keys that nothing above has consumed, so F1, F3 and the chat's typing
    // do not end up in its fields.
    if (key_event && _menu_host->visible() && _menu_host->panel()) _menu_host->panel()->push_key_event(event);
    if (_nav) _nav->handle_key(event);
}

// The left thumb held against the ring or little fingertip opens the chat keyboard, or closes
// it (which sends); with the menu open it does nothing.
void MainScene::_process_chat_gesture(double dt) {
    // Both stay empty when the hand is missing, untracked or without a valid thumb tip. The
    // gesture is still updated with them, so it learns of a lost hand instead of keeping its last
    // distances.
    std::optional<float> ring, little;
    if (_xr->has_hand_tracker(XRHand::LEFT)) {
        const XRHandJoints& hand = _xr->hand_joints(XRHand::LEFT);
        const XRHandJoint& thumb = hand[HandJoint::THUMB_TIP];
        if (_chatty && hand.tracked && !thumb.valid && _clock.t - _gesture_log_t >= 2.0) {
            _gesture_log_t = _clock.t;
            log_info("[varquel] gest dbg: thumb tip has no POSITION_VALID");
        }
        if (hand.tracked && thumb.valid) {
            auto to = [&](HandJoint j) -> std::optional<float> {
                if (!hand[j].valid) return std::nullopt;
                return glm::length(hand[j].pose.origin - thumb.pose.origin);
            };
            ring = to(HandJoint::RING_TIP);
            little = to(HandJoint::LITTLE_TIP);
        }
    }
    const bool fired = _chat_gesture.update(ring, little, float(dt));
    if (_chatty && (ring || little)) {
        const float d = std::min(ring.value_or(INFINITY), little.value_or(INFINITY));
        // The debug line is limited by distance: once a second with a fingertip within 0.12 m of
        // the thumb, otherwise every five. At 0.05 m the user is trying the gesture and the
        // numbers matter more. The missing-thumb message shares the same timer.
        if (_clock.t - _gesture_log_t >= (d < 0.12f ? 1.0 : 5.0)) {
            _gesture_log_t = _clock.t;
            log_info(strf("[varquel] gest dbg: ring=%.3f pinky=%.3f on=%s t=%.2f/%.2f", ring.value_or(-1.0f),
                          little.value_or(-1.0f), _chat_gesture.engaged() ? "true" : "false",
                          _chat_gesture.held_s(), ChatGesture::HOLD_S));
        }
    }
    if (!fired) return;
    const bool open = _chat_entry->visible();
    log_info(
        strf("[varquel] chat gesture (thumb-%s), kb %s", _chat_gesture.last_tip(), open ? "open" : "closed"));
    // An open keyboard is closed whether or not the menu shows; only opening one depends on the
    // menu being hidden.
    if (open)
        _chat_entry->close();
    else if (!_menu_host->visible())
        _open_chat_entry();
}

// The wheel scrolls whichever flat panel the mouse points at.
void MainScene::_wheel_panels(const InputEvent& event) {
    // Rounded to whole notches, and the remainder is not carried over: 0.4 becomes 0 and is
    // dropped, 1.6 becomes 2.
    const int notches = int(std::lround(event.dy));
    if (notches == 0 || xr_active()) return;
    const std::string key = _mouse_ray().key;
    // The first panel that accepts the wheel ends the search, so the order matters: floating
    // panels come before the menu, then the chat entry and the history. A panel that does not
    // exist is null in this list and skipped.
    std::vector<XRUiPanel*> panels = _menu_host->float_panels();
    panels.push_back(_menu_host->panel());
    panels.push_back(_chat_entry->panel());
    panels.push_back(_chat_history->panel());
    for (XRUiPanel* p : panels)
        if (p && p->wheel(key, notches)) return;
}

// Brings the panels up to date before the shell acts on an event. Without it, Enter could send a
// chat line that lacks the letters typed just before it.
void MainScene::_play_panel_input() {
    if (XRUiPanel* menu = _menu_host->panel()) menu->play_input();
    for (XRUiPanel* f : _menu_host->float_panels()) f->play_input();
    if (XRUiPanel* chat_kb = _chat_entry->panel()) chat_kb->play_input();
}

// Saves the ray when there is nothing to point at. It also holds the ray back until the mouse has
// been seen and the window has a width, since a ray through the window needs both.
bool MainScene::_mouse_ray_wanted() const {
    return _mouse_seen && _viewport.x > 0 &&
           ((_nav && _nav->visible()) || _avatars->count() > 0 || _menu_host->visible() ||
            _chat_entry->visible() || _chat_history->visible() ||
            (_video->screen() && _video->screen()->visible()));
}

PointerRay MainScene::_mouse_ray() const {
    // While a drag turns the view the button is reported as not pressed, so panels that pass under
    // the mouse are not clicked or dragged.
    return PointerRouter::mouse_ray(*_flat_camera, _mouse, _viewport, _mouse_left && !_looking);
}

// The pointers of this frame, offered to the pointable surfaces in their fixed order.
void MainScene::_route_pointers(double dt) {
    // Stays empty on a flat screen when no mouse ray is wanted. _offer_rays() still has to run
    // then, because a press on empty space starts turning the view there.
    std::vector<PointerRay> rays;
    if (xr_active())
        rays = _pointers->xr_rays(*_xr, _local_pose->pose().head.origin, _clock.t, dt);
    else if (_mouse_ray_wanted())
        rays.push_back(_mouse_ray());
    _offer_rays(rays, dt);
    _menu_host->update(float(dt));
    _update_mic_meter();
    _chat_history->update(float(dt));
    _chat_entry->update(float(dt));
    if (_nav) _nav->update(float(dt));
}

// Sorts the surfaces into two lists: `everyone` holds all that exist, hidden ones included, and
// `offered` only those that may be hit now, in order of precedence. Of the floating panels only
// the front one is offered. The rays then go through the router, and its answers, one per ray,
// decide about placement, view turning and scrolling.
void MainScene::_offer_rays(const std::vector<PointerRay>& rays, double dt) {
    XRUiPanel* menu = _menu_host->panel();
    XRUiPanel* front = _menu_host->front_float_panel();
    std::vector<PointerSurface*> everyone, offered;
    for (XRUiPanel* f : _menu_host->float_panels()) everyone.push_back(f);
    if (menu) everyone.push_back(menu);
    if (front && _menu_host->visible()) offered.push_back(front);
    if (menu && _menu_host->visible()) offered.push_back(menu);
    XRUiPanel* chat_kb = _chat_entry->panel();
    if (chat_kb) everyone.push_back(chat_kb);
    if (chat_kb && _chat_entry->visible()) offered.push_back(chat_kb);
    if (_nav) everyone.push_back(_nav);
    if (_nav && _nav->visible()) offered.push_back(_nav);
    // After the rose: where the two meet on a small window, the rose's buttons still work.
    if (XRUiPanel* history = _chat_history->panel()) {
        everyone.push_back(history);
        if (_chat_history->visible()) offered.push_back(history);
    }
    if (VideoScreen* screen = _video->screen()) {
        everyone.push_back(screen);
        if (screen->visible()) offered.push_back(screen);
    }
    for (XRUiPanel* tag : _avatars->tag_panels(false)) everyone.push_back(tag);
    std::vector<PointerRouter::PlacedSurface> tags;
    // While the home is being placed, the pointers' taps are the placement's, not the name tags'.
    if (!_placement->placing())
        for (XRUiPanel* tag : _avatars->tag_panels(true)) tags.push_back({tag, tag->global_position()});
    // Names the pointer that is pressing, for handlers that run inside route(). It is cleared
    // straight afterwards, so that it holds for that call only. If two hands click in the same
    // frame, the later ray in the list is named.
    std::string pressing;
    for (const PointerRay& r : rays)
        if (r.clicked && r.key != "m") pressing = r.key;
    _placement->set_pointer_processing_key(pressing);
    auto taken = _pointers->route(rays, offered, everyone, float(dt), tags);
    _placement->set_pointer_processing_key("");
    // The placement hears of every headset ray, along with whether a surface took it, so that it
    // can tell a tap on a panel from one into the room.
    if (xr_active())
        for (size_t i = 0; i < rays.size(); ++i)
            _placement->pointer(rays[i].key, rays[i].origin, rays[i].dir, rays[i].clicked,
                                taken[i] != nullptr);
    if (!xr_active()) {
        const bool on_surface = !rays.empty() && taken[0];
        // Only a fresh press off every surface starts turning the view; _mouse_left_routed
        // remembers that a press was already judged. A drag that begins on a panel and slides off
        // it therefore does not turn the view. One that begins in empty space goes on until the
        // button is released, whatever it crosses.
        if (_mouse_left && !_mouse_left_routed && !on_surface) _looking = true;
        if (!_mouse_left) _looking = false;
        _mouse_left_routed = _mouse_left;
    }
    bool left_on_panel = false;
    // The navigation rose does not count as a panel for the left ray; any other surface it rests
    // on does.
    for (size_t i = 0; i < rays.size(); ++i)
        left_on_panel |= rays[i].key == "l" && taken[i] && taken[i] != static_cast<PointerSurface*>(_nav);
    _pointers->set_left_ray_on_panel(left_on_panel);
    for (size_t i = 0; i < rays.size(); ++i)
        if (taken[i] == menu && menu) menu->process_scroll(rays[i].key, rays[i].scroll);
}

// One step of the scene. The order matters: the pose is sampled first because the avatar, mirror,
// pointers and outgoing packet use it, and the remote avatars are advanced after the placement,
// whose scale they need.
void MainScene::frame(double dt) {
    _clock.t += dt;
    if (_http) _http->poll();
    if (_control) _control->poll();
    // The polls above run regardless, so that requests can finish during boot. The rest waits
    // until boot() has built the world and the own avatar.
    if (!_booted) return;
    _update_spinner();
    // Set before sample(), which reads the rose to move the camera: keys typed into the menu or
    // the chat must not walk the user about in the same frame.
    if (_nav) _nav->keys_enabled = !_menu->is_visible() && !_menu_host->visible() && !_chat_entry->visible();
    _local_pose->sample(dt);
    if (_self) _self->update(_local_pose->pose(), _clock.t, dt, _local_pose->recentred());
    if (_mirror) _mirror->step(_local_pose->pose(), dt);
    if (_xr_upkeep) {
        _xr_upkeep->update(_clock.t);
        // Turned into ordinary input events, so a headset's keys follow the same order of takers
        // as those of a window.
        for (const XRKeyEvent& k : _xr->drain_key_events()) {
            InputEvent e;
            e.type = k.pressed ? InputEvent::Type::KEY_DOWN : InputEvent::Type::KEY_UP;
            e.key_name = k.key;
            handle_input(e);
        }
    }
    if (xr_active()) _process_chat_gesture(dt);
    _route_pointers(dt);
    _video->update(dt);
    // The voice file advances only while a transport is attached, so it does not play away before
    // there is a room to hear it.
    if (_voice_file && _audio && transport())
        if (auto& mic = _audio->mixer().microphone_input()) _voice_file->pump(dt, *mic);
    _local_pose->send(dt);
    _local_pose->tick_recentre();
    _placement->update(dt);
    // Takes the factor after the placement's update. The avatars below use it in this frame, and
    // the pose stream from its next packet, since this frame's send() has already run.
    _local_pose->set_scale(_placement->scale());
    _avatars->advance(dt, _clock.t, _local_pose->head_in_home(), _local_pose->pose().head.origin,
                      _placement->scale());
    if (SessionTransport* t = transport())
        _avatars->show_speaking([&](const std::string& id) {
            return _levels->peer_speaking(id, t->get_peer_audio_level(id), float(dt));
        });
    if (_session) _session->update(dt);
    if (_dev) _dev->update(dt);
    if (_audio) {
        // The listener follows the sampled head, so peers are heard from where the user now stands
        // and looks.
        _audio->mixer().set_listener(_local_pose->pose().head);
        _audio->poll();
    }
}

}  // namespace vq
