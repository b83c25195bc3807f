/*
 * Turns command-line arguments and a page's query string into one JSON object, reads typed values
 * out of it, and checks it against a table of options. Both parsers store through set_option,
 * which looks the key up in the table so that an empty value can stand for a default. Merging the
 * query after parsing the command line lets it replace what is already there. The check works on
 * the finished object and returns its messages instead of printing them. Text stays text until a
 * reader or the check parses it.
 */
#include "app/user_args.h"

#include <cmath>

#include "platform/core/text.h"

namespace vq {

namespace {
// "" for an option with a default means that default: dropping the key lets every reader's
// fallback apply (the main scene reads the room as arg_text(args, "room", ROOM_DEFAULT)).
void set_option(Json& out, const std::string& key, Json value) {
    // find_option takes "h" for "help", but the key is stored as written, so -h ends up under "h".
    const OptionHelp* o = find_option(key);
    // Erasing also undoes an earlier value: "--room=a --room=" leaves no room key. An option
    // without a default keeps the empty text, as "--avatar=" does, and so does an unknown one.
    if (o && o->has_default && value.is_string() && value.get<std::string>().empty())
        out.erase(key);
    else
        out[key] = std::move(value);
}
}  // namespace

Json parse_user_args(const std::vector<std::string>& args) {
    Json out = Json::object();
    for (const std::string& raw : args) {
        size_t start = raw.find_first_not_of('-');
        if (start == std::string::npos) continue;  // only dashes: nothing left
        std::string rest = raw.substr(start);
        size_t eq = rest.find('=');
        if (eq != std::string::npos && eq > 0)
            set_option(out, rest.substr(0, eq), rest.substr(eq + 1));
        else
            set_option(out, rest, true);
    }
    return out;
}

void merge_query_string(Json& args, std::string_view query) {
    // A query that is empty or lacks the leading "?" leaves args untouched. A piece "=x" is stored
    // under an empty key here, whereas the command line keeps it whole as the key.
    if (query.empty() || query[0] != '?') return;
    for (const std::string& piece : split(query.substr(1), '&')) {
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos)
            set_option(args, piece, "1");
        else
            set_option(args, piece.substr(0, eq), piece.substr(eq + 1));
    }
}

// Text is compared exactly, so "False" and "no" count as on. A missing key, a number or a null is
// off.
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

// A bare flag reads as the text "true", so "--room" alone would name a room "true";
// check_user_args reports that case as an error.
std::string arg_text(const Json& args, std::string_view key, std::string_view fallback) {
    auto it = args.find(key);
    if (it == args.end()) return std::string(fallback);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    return it->dump();
}

// A bare flag holds the boolean true, not text, and so gives the fallback, as does text that
// parse_double refuses.
double arg_real(const Json& args, std::string_view key, double fallback) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fallback;
    double v;
    return parse_double(trim_view(it->get<std::string>()), v) ? v : fallback;
}

// The table is built once, on the first call, and lives until the program ends, so the pointers
// from find_option stay valid. Its fields steer the other functions: has_default decides whether
// set_option drops an empty value, kind selects the test in value_error, and automation the
// heading in help_text. Names stand without dashes, as the parsers store their keys.
const std::vector<OptionHelp>& option_help() {
    using K = OptionKind;
    // Names for the two bool columns, so a row reads without counting positions.
    constexpr bool USER = false, AUTO = true, DEFAULTED = true, PLAIN = false;
    static const std::vector<OptionHelp> options = {
        {"server", K::TEXT, "URL", USER, DEFAULTED,
         "control-plane address (default: the settings, then .env, then derived from --url)"},
        {"room", K::TEXT, "NAME", USER, DEFAULTED, "room to join or create (default lobby)"},
        {"nakama", K::FLAG, "", USER, PLAIN, "join or create the listed room named by --room at once"},
        {"mesh", K::FLAG, "", USER, PLAIN,
         "rooms you create are mesh rooms: everyone connects directly, without the media relay"},
        {"identity", K::TEXT, "NAME", USER, DEFAULTED,
         "control plane: a guest account of its own; developer path: the media identity"},
        {"avatar", K::TEXT, "URL", USER, PLAIN, "wear this avatar (kept by the next save of the settings)"},
        {"avatar-catalog", K::TEXT, "URL", USER, DEFAULTED,
         "the avatar catalogue (default AVATAR_CATALOG_URL of .env, else the control plane's own)"},
        {"flat", K::FLAG, "", USER, PLAIN, "keep the flat view even when an OpenXR runtime answers"},
        {"flat-audio", K::FLAG, "", USER, PLAIN,
         "play remote voices without distance attenuation or panning"},
        {"mute", K::FLAG, "", USER, PLAIN, "keep the microphone off"},
        {"anchored", K::FLAG, "", USER, PLAIN,
         "place peers without a placement of their own locally, at their home"},
        {"home", K::THREE_NUMBERS, "X,Z,YAW", USER, PLAIN,
         "without XR: put the home at (X, 0, Z) turned YAW degrees"},
        {"slimevr", K::PORT_OR_FLAG, "[=PORT]", USER, PLAIN,
         "use SlimeVR body trackers; a number also sets the port"},
        {"url", K::TEXT, "URL", USER, DEFAULTED,
         "media server URL (default LIVEKIT_URL of .env, else ws://127.0.0.1:7880)"},
        {"max-fps", K::COUNT, "N", USER, DEFAULTED,
         "at most N frames a second in a window (default: max_fps of the settings, 60; 0: no cap beyond "
         "the display's refresh); without a window the pose rate, unless given"},
        {"version", K::FLAG, "", USER, PLAIN, "print the program name and version, and leave"},
        {"help", K::FLAG, "", USER, PLAIN, "this text (also -h)"},

        {"quit-after", K::SECONDS, "S", AUTO, PLAIN, "leave cleanly after S seconds of shell time"},
        {"frames", K::COUNT, "N", AUTO, PLAIN, "leave after N frames"},
        {"screenshot", K::TEXT, "PATH", AUTO, PLAIN,
         "write the last frame as PNG when the run ends (exit status 1 when that fails)"},
        {"bot", K::FLAG, "", AUTO, PLAIN,
         "run as a demo bot: headless, simulated headset, speaking its voice file"},
        {"xr-sim", K::OPTIONAL_TEXT, "[=SCRIPT]", AUTO, PLAIN,
         "drive the view with the simulated headset (a script file, or the built-in bot motion)"},
        {"voice", K::TEXT, "WAV", AUTO, DEFAULTED,
         "speak this file instead of the microphone (bots: media/bot_voice.wav by default)"},
        {"dev", K::FLAG, "", AUTO, PLAIN, "take the developer path: a token from .env.dev, no control plane"},
        {"pick-file", K::TEXT, "PATH", AUTO, PLAIN,
         "the avatar file picker returns PATH at once instead of opening a dialog"},
        {"chatty", K::FLAG, "", AUTO, PLAIN,
         "extra diagnostics: hand-capture lines and media statistics in the log"},
        {"kill-socket", K::SECONDS, "S", AUTO, PLAIN,
         "control plane: close the control socket after S seconds"},
        {"expire-token", K::FLAG, "", AUTO, PLAIN, "with --kill-socket: also let the session token expire"},
        {"kick-after", K::SECONDS, "S", AUTO, PLAIN,
         "control plane: as host, kick the first other member after S seconds"},
        {"invite-after", K::SECONDS, "S", AUTO, PLAIN,
         "control plane: invite the first online user after S seconds"},
        {"chat-after", K::SECONDS, "S", AUTO, PLAIN, "control plane: send a chat line after S seconds"},
        {"rejoin-on-eject", K::FLAG, "", AUTO, PLAIN,
         "control plane: rejoin the room 2 s after being ejected"},
        {"auto-accept-invite", K::FLAG, "", AUTO, PLAIN, "control plane: accept every invitation at once"},
        {"video-url", K::TEXT, "URL", AUTO, PLAIN,
         "control plane: as host, set the room's video to URL and play it"},
    };
    return options;
}

// A linear search by exact, case-sensitive name. Null means the option is unknown, so callers must
// test for it.
const OptionHelp* find_option(std::string_view name) {
    if (name == "h") name = "help";
    for (const OptionHelp& o : option_help())
        if (name == o.name) return &o;
    return nullptr;
}

std::string help_text() {
    std::string out =
        "usage: varquel [options]   (options may be written --name=value, -name=value or name=value)\n"
        "\n"
        "  room             a named place where people meet, talk and see each other's avatars\n"
        "  control plane    the server that keeps accounts, the list of rooms and invitations (--server)\n"
        "  media server     the relay that carries voices and body poses between the people in a room "
        "(--url)\n"
        "  developer path   a shortcut for testing: straight to the media server with a token from\n"
        "                   .env.dev, without the control plane (--dev)\n";
    // Two passes over the table, user options first, so a row lands under the right heading
    // wherever it stands in the table.
    for (bool automation : {false, true}) {
        out += automation ? "\nautomation (scripts, tests and demo bots):\n" : "\noptions:\n";
        for (const OptionHelp& o : option_help()) {
            if (o.automation != automation) continue;
            std::string name = o.name;
            // A placeholder that begins with "[" carries its own "=", giving "--slimevr[=PORT]";
            // others get one put in front, giving "--room=NAME"; an empty one adds nothing.
            if (*o.value) name += o.value[0] == '[' ? o.value : std::string("=") + o.value;
            out += strf("  --%-24s %s\n", name.c_str(), o.text);
        }
    }
    return out;
}

namespace {
// Returns the message for one malformed value, or an empty string when the value is acceptable.
// Numbers are parsed from a trimmed view, while the message quotes the text as given.
std::string value_error(const OptionHelp& o, const Json& value) {
    const std::string dashed = std::string("--") + o.name;
    const bool needs_value = o.kind != OptionKind::FLAG && o.kind != OptionKind::OPTIONAL_TEXT &&
                             o.kind != OptionKind::PORT_OR_FLAG;
    // A bare flag arrives as the boolean true. "--frames" alone thus gives "--frames needs a
    // value: --frames=N", while "--slimevr" alone passes.
    if (!value.is_string())
        return needs_value ? strf("%s needs a value: %s=%s", dashed.c_str(), dashed.c_str(), o.value) : "";
    const std::string text = value.get<std::string>();
    const std::string_view v = trim_view(text);
    double real;
    int64_t whole;
    switch (o.kind) {
        case OptionKind::FLAG:
        case OptionKind::TEXT:
        case OptionKind::OPTIONAL_TEXT:
            return "";
        case OptionKind::SECONDS:
            // The parse must come first in the condition, since real has no value until it
            // succeeds. The isfinite test keeps out infinities and NaN.
            if (parse_double(v, real) && std::isfinite(real) && real >= 0) return "";
            return strf("%s needs a number of seconds, 0 or more, not \"%s\"", dashed.c_str(), text.c_str());
        case OptionKind::COUNT:
            if (parse_int(v, whole) && whole >= 0) return "";
            return strf("%s needs a whole number, 0 or more, not \"%s\"", dashed.c_str(), text.c_str());
        case OptionKind::PORT_OR_FLAG:
            // The text "true" counts as the bare flag. As numbers, 1 and 65535 pass, 0 and 65536
            // do not.
            if (v == "true" || (parse_int(v, whole) && whole > 0 && whole < 65536)) return "";
            return strf("%s takes a port number from 1 to 65535, not \"%s\"", dashed.c_str(), text.c_str());
        case OptionKind::THREE_NUMBERS: {
            std::vector<std::string> parts = split(v, ',');
            bool ok = parts.size() == 3;
            // Each part is trimmed by itself, so "1, 2, 90" passes. "1,2" fails on the count, and
            // one bad part keeps ok false to the end.
            for (const std::string& p : parts)
                ok = ok && parse_double(trim_view(p), real) && std::isfinite(real);
            if (ok) return "";
            return strf("%s needs three numbers %s, not \"%s\"", dashed.c_str(), o.value, text.c_str());
        }
    }
    return "";
}
}  // namespace

ArgsCheck check_user_args(const Json& args) {
    ArgsCheck out;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const OptionHelp* o = find_option(it.key());
        if (!o) {
            out.warnings.push_back(
                strf("unknown option --%s ignored; --help lists the options", it.key().c_str()));
            continue;
        }
        // Every warning is collected, but only the first error is kept, in the order the JSON
        // object iterates, which need not be that of the command line.
        if (std::string e = value_error(*o, it.value()); !e.empty() && out.error.empty()) out.error = e;
    }
    // The flag is read by value, not by presence, so "--nakama=0" raises no warning.
    if (args.contains("url") && arg_flag(args, "nakama"))
        out.warnings.push_back(
            "--url is not used to reach the media server with --nakama: the control plane's join answer says "
            "where media is");
    return out;
}

}  // namespace vq
