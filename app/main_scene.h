// MainScene: the root of the running application. It owns every long-lived object (settings,
// peer preferences, and later the home space, menu, rigs and peers), runs the start-up
// sequence as a suspending operation and the per-frame work, and owns the status line that
// every component reports through. Created once by main(); main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

constexpr const char* ROOM_DEFAULT = "lobby";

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

    void _set_status(const std::string& text);

    // State read by tests and the rest of the shell.
    const Json& args() const { return _args; }
    AppSettings& settings() { return _settings; }
    PeerPrefs& peer_prefs() { return _peer_prefs; }
    const std::string& status_text() const { return _status_text; }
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

    std::string _status_text;
    double _t = 0;
    bool _booted = false;
};

}  // namespace vq
