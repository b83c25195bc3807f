#include "app/user_args.h"

#include "platform/core/text.h"

namespace vq {

Json parse_user_args(const std::vector<std::string>& args) {
    Json out = Json::object();
    for (const std::string& raw : args) {
        size_t start = raw.find_first_not_of('-');
        if (start == std::string::npos) continue;  // only dashes: nothing left
        std::string rest = raw.substr(start);
        size_t eq = rest.find('=');
        if (eq != std::string::npos && eq > 0)
            out[rest.substr(0, eq)] = rest.substr(eq + 1);
        else
            out[rest] = true;
    }
    return out;
}

void merge_query_string(Json& args, std::string_view query) {
    if (query.empty() || query[0] != '?') return;
    for (const std::string& piece : split(query.substr(1), '&')) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos)
            args[piece] = "1";
        else
            args[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
}

bool arg_flag(const Json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        std::string v = it->get<std::string>();
        return !v.empty() && v != "0" && v != "false";
    }
    return false;
}

std::string arg_text(const Json& args, std::string_view key, std::string_view fallback) {
    auto it = args.find(key);
    if (it == args.end()) return std::string(fallback);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return it->dump();
}

double arg_real(const Json& args, std::string_view key, double fallback) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fallback;
    double v;
    return parse_double(trim_view(it->get<std::string>()), v) ? v : fallback;
}

const std::vector<OptionHelp>& option_help() {
    static const std::vector<OptionHelp> options = {
        {"avatar=URL", "wear this avatar (kept by the next save of the settings)"},
        {"anchored", "place peers without a placement of their own locally, at their home"},
        {"slimevr[=PORT]", "use SlimeVR body trackers; a number also sets the port"},
        {"identity=NAME", "developer path: the media identity; control plane: a guest account of its own"},
        {"flat-audio", "play remote voices without distance attenuation or panning"},
        {"chatty", "extra diagnostics: hand-capture lines and media statistics in the log"},
        {"home=X,Z,YAW", "without XR: put the home at (X, 0, Z) turned YAW degrees"},
        {"url=URL", "media server URL (default LIVEKIT_URL of .env, else ws://127.0.0.1:7880)"},
        {"room=NAME", "room to join or create (default lobby)"},
        {"server=URL",
         "control-plane address (default: the settings, then .env, then derived from the media URL)"},
        {"dev", "developer path: connect to the media server directly with a token from .env.dev"},
        {"nakama", "control-plane path: join or create the listed room named by room"},
        {"mute", "keep the microphone off"},
        {"pickfile[=1] pickfile-at=S", "open the avatar file picker after S seconds (default 8)"},
        {"updlg updlg-at=S",
         "open the upload dialog for fake.vrm after S seconds (default 8, then every 30)"},
        {"selftest-avatar=URL selftest-at=S", "select that avatar after S seconds (default 6)"},
        {"avatar2=URL avatar2-at=S", "control plane: select that avatar after S seconds (default 12)"},
        {"kill-socket=S [expire-token]", "control plane: close the control socket after S seconds"},
        {"kick-after=S", "control plane: as host, kick the first other member after S seconds"},
        {"rejoin-on-eject", "control plane: rejoin the room 2 s after being ejected"},
        {"invite-after=S", "control plane: invite the first online user after S seconds"},
        {"chat-after=S", "control plane: send a chat line after S seconds"},
        {"auto-accept-invite", "control plane: accept every invitation at once"},
        {"xr-sim[=SCRIPT]",
         "drive the view with the simulated headset (a script file, or the built-in bot motion)"},
        {"bot", "run as a demo bot: headless, simulated headset, speaking its voice file"},
        {"voice=WAV", "speak this file instead of the microphone (bots: media/bot_voice.wav by default)"},
        {"screenshot=PATH", "write the last frame as PNG when the run ends"},
        {"quit-after=S", "leave cleanly after S seconds of shell time"},
        {"frames=N", "leave after N frames"},
        {"help", "this text"},
    };
    return options;
}

std::string help_text() {
    std::string out =
        "usage: varquel [options]   (options may be written --name=value, -name=value or name=value)\n";
    for (auto& o : option_help()) out += strf("  --%-36s %s\n", o.name, o.text);
    return out;
}

}  // namespace vq
