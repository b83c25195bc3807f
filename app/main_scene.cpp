#include "app/main_scene.h"

#include "app/audio_event_sounds.h"
#include "app/event_sounds.h"
#include "app/remote_avatars.h"
#include "app/user_args.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "platform/audio/audio_server.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/node_3d.h"
#include "platform/xr/xr_interface.h"
#include "pose/hand_capture.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"

namespace vq {

namespace {
constexpr const char* DEFAULT_LIVEKIT_URL = "ws://127.0.0.1:7880";
}

MainScene::MainScene(Scheduler& scheduler, Json args) : _scheduler(scheduler), _args(std::move(args)) {}

MainScene::~MainScene() {
    // The controller holds the client by reference and the client the HTTP client; transports
    // and sounds hold the mixer.
    _teardown_control_plane();
    _avatars.reset();
    _dev_transport.reset();
    _sounds.reset();
    _audio.reset();
}

std::optional<MainScene::HomeOption> MainScene::parse_home_option(const std::string& value) {
    auto parts = split(value, ',');
    if (parts.size() != 3) return std::nullopt;
    double v[3];
    for (int i = 0; i < 3; ++i)
        if (!parse_double(trim_view(parts[i]), v[i])) return std::nullopt;
    return HomeOption{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

void MainScene::_apply_settings_options() {
    if (_args.contains("avatar")) _settings.avatar_url = arg_text(_args, "avatar");
    if (arg_flag(_args, "anchored")) _settings.anchor_placement = true;
    if (_args.contains("slimevr")) {
        _settings.slimevr = true;
        const Json& v = _args["slimevr"];
        int64_t port;
        if (v.is_string() && v.get<std::string>() != "true" &&
            parse_int(trim_view(v.get<std::string>()), port) && port > 0 && port < 65536)
            _settings.slimevr_port = static_cast<int>(port);
    }
}

Task<void> MainScene::boot() {
    // Settings and peer preferences.
    _settings = AppSettings::load_or_create();
    _peer_prefs = PeerPrefs::load_or_create();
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
    _audio = std::make_unique<AudioServer>();
    _audio->open();
    if (!_speaks_voice_file()) _audio->start_input();  // otherwise the microphone is a voice file
    log_info(strf("[varquel] audio: mix_rate=%d output=%s input=%s flat=%s", _audio->mix_rate(),
                  _audio->output_device_name().c_str(), _audio->input_device_name().c_str(),
                  _flat_audio ? "true" : "false"));
    std::string inputs;
    for (auto& name : _audio->input_device_names()) inputs += (inputs.empty() ? "" : ", ") + name;
    log_info("[varquel] input devices: " + inputs);
    if (!_sounds)
        _sounds = std::make_unique<AudioEventSounds>(_audio->mixer(), path_join(resource_dir(), "media"));

    // Build tag.
    std::string tag = trim(read_file(path_join(resource_dir(), "build_tag.txt")).value_or(""));
    log_info("[varquel] BUILD: " + (tag.empty() ? std::string("unstamped") : tag));
    _set_status(strf("build %s", tag.c_str()));

    // The home space, the floor, the cameras and XR.
    if (_args.contains("home")) _home_option = parse_home_option(arg_text(_args, "home"));
    _build_world();

    // Media URL and room.
    _boot_livekit_url = arg_text(_args, "url", json_string(_boot_env, "LIVEKIT_URL", DEFAULT_LIVEKIT_URL));
    if (_boot_livekit_url.empty()) _boot_livekit_url = DEFAULT_LIVEKIT_URL;
    _room = arg_text(_args, "room", ROOM_DEFAULT);
    _booted = true;

    if (!arg_flag(_args, "dev")) {
        bool ok = co_await _setup_control_plane(_boot_livekit_url, _boot_env);
        if (!ok) {
            _menu->show();
            co_return;
        }
        _arm_scripted_control_actions();
        if (arg_flag(_args, "nakama"))
            co_await _auto_join(_room);
        else
            _menu->show();
        co_return;
    }
    co_await _dev_connect(_boot_livekit_url, _room, _identity);
}

void MainScene::frame(double dt) {
    _t += dt;
    if (_http) _http->poll();
    if (_control) _control->poll();
    if (!_booted) return;
    _sample_local_pose(dt);
    _pump_voice_file(dt);
    _send_pose(dt);
    if (_xr_active && _recenter_countdown > 0 && --_recenter_countdown == 0) {
        _xr->request_recentre();
        _home->establish(_settings);
    }
    if (_avatars) {
        Transform local_head = _xr_active ? _home->global_transform().affine_inverse() * _local_pose.head
                                          : Transform::from_translation(Vec3(0, 1.6f, 0));
        _avatars->advance(dt, _t, local_head, _local_pose.head.origin, _scale_s);
    }
    if (_session) _session->update(dt);
    if (_dev_transport) _dev_transport->update(dt);
    if (_audio) {
        _audio->mixer().set_listener(_local_pose.head);
        _audio->poll();
    }
}

void MainScene::_set_status(const std::string& text) {
    log_info("[varquel] " + text);
    _status_text = text;
    _stats_line.clear();
    status_changed.emit(text);
}

}  // namespace vq
