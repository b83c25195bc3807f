#include "app/main_scene.h"

#include "app/user_args.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "transport/dev_livekit_token.h"

namespace vq {

namespace {
constexpr const char* DEFAULT_LIVEKIT_URL = "ws://127.0.0.1:7880";
}

MainScene::MainScene(Scheduler& scheduler, Json args) : _scheduler(scheduler), _args(std::move(args)) {}

MainScene::~MainScene() = default;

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
        if (v.is_string() && v.get<std::string>() != "true" && parse_int(trim_view(v.get<std::string>()), port) &&
            port > 0 && port < 65536)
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

    // Build tag.
    std::string tag = trim(read_file(path_join(resource_dir(), "build_tag.txt")).value_or(""));
    log_info("[varquel] BUILD: " + (tag.empty() ? std::string("unstamped") : tag));
    _set_status(strf("build %s", tag.c_str()));

    // Without XR the home comes from the settings and the home option.
    _self_fit_y = _settings.avatar_height_m > 0 ? _settings.avatar_height_m : 1.6;
    if (!_xr_active && _args.contains("home")) _home_option = parse_home_option(arg_text(_args, "home"));

    // Media URL and room.
    _boot_livekit_url = arg_text(_args, "url", json_string(_boot_env, "LIVEKIT_URL", DEFAULT_LIVEKIT_URL));
    if (_boot_livekit_url.empty()) _boot_livekit_url = DEFAULT_LIVEKIT_URL;
    _room = arg_text(_args, "room", ROOM_DEFAULT);
    _booted = true;
    co_return;
}

void MainScene::frame(double dt) { _t += dt; }

void MainScene::_set_status(const std::string& text) {
    log_info("[varquel] " + text);
    _status_text = text;
    status_changed.emit(text);
}

}  // namespace vq
