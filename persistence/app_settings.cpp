/*
 * Loads the user's settings from a config file into an AppSettings, writes them back, and keeps
 * the list of recently used avatars with their names. Loading starts from the field defaults and
 * lets Reader replace those for which the file holds a usable value, so a partial file still gives
 * a complete object. serialize() writes the same section and key names that load_or_create_at()
 * reads; a new setting needs a line in both. The avatar methods change memory only, and nothing
 * reaches the disk until save() is called.
 */
#include "persistence/app_settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "persistence/stored_config.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/core/typed_config.h"

namespace vq {

// random_display_name() repeats the sizes 24 and 20 as literals, so a change to either list must
// be made there too.
const char* const DISPLAY_NAME_ADJECTIVES[24] = {
    "Amber", "Breezy",  "Cosmic", "Dusty", "Echoing", "Floating", "Gentle",    "Hazy",
    "Iron",  "Jade",    "Keen",   "Lunar", "Misty",   "Nimble",   "Orbiting",  "Prism",
    "Quiet", "Radiant", "Silver", "Thin",  "Umbral",  "Velvet",   "Wandering", "Zephyr"};
const char* const DISPLAY_NAME_NOUNS[20] = {
    "Falcon", "Otter", "Comet", "Willow", "Ember", "Drift", "Harbor",   "Lark",   "Meadow", "Nova",
    "Peak",   "Quill", "Reef",  "Summit", "Tide",  "Vale",  "Whistler", "Yonder", "Cloud",  "Signal"};

namespace {

ConfigTransform to_config(const Transform& t) {
    ConfigTransform c;
    // The basis goes row by row into m[0] to m[8] and the origin into m[9] to m[11]: row 1, column
    // 2 lands in m[5]. from_config() reads the same layout.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) c.m[r * 3 + col] = t.basis.at(r, col);
    c.m[9] = t.origin.x;
    c.m[10] = t.origin.y;
    c.m[11] = t.origin.z;
    return c;
}

// nullopt when a number would not fit a float (the conversion would be undefined).
std::optional<Transform> from_config(const ConfigTransform& c) {
    for (double v : c.m)
        if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return std::nullopt;
    Transform t;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) t.basis.set(r, col, static_cast<float>(c.m[r * 3 + col]));
    t.origin = Vec3(static_cast<float>(c.m[9]), static_cast<float>(c.m[10]), static_cast<float>(c.m[11]));
    return t;
}

// Typed readers: the field keeps its default when the key is missing, holds another type, or
// holds a number the field cannot take (that last with a warning).
struct Reader {
    // Only a reference is held, so the ConfigFile must outlive the Reader.
    const ConfigFile& f;
    static void out_of_range(const char* s, const char* k, const ConfigValue& v) {
        log_warning("AppSettings",
                    strf("%s.%s = %s is out of range, keeping the default", s, k, v.serialize().c_str()));
    }
    void text(const char* s, const char* k, std::string& out) const {
        // Unlike the other readers this one checks no type: whatever value is present is taken in
        // its text form.
        if (auto* v = f.get(s, k)) out = v->to_text();
    }
    void boolean(const char* s, const char* k, bool& out) const {
        if (auto* v = f.get(s, k); v && v->is_bool()) out = v->as_bool();
    }
    void integer(const char* s, const char* k, int& out) const {
        auto* v = f.get(s, k);
        if (!v || !v->is_number()) return;
        // to_int() gets the limits of int and yields nothing for a number it cannot deliver within
        // them; the field then stays as it was and the warning names the key.
        if (auto n = v->to_int(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
            out = static_cast<int>(*n);
        else
            out_of_range(s, k, *v);
    }
    void real(const char* s, const char* k, double& out) const {
        // No range is applied here; a field that needs one gets it from the caller, as
        // master_volume does.
        if (auto* v = f.get(s, k); v && v->is_number()) out = v->as_number();
    }
};

}  // namespace

std::string AppSettings::random_display_name() {
    // The two draws are independent, giving 24 × 20 = 480 possible names, so two users can end up
    // with the same one.
    return strf("%s %s", DISPLAY_NAME_ADJECTIVES[random_below(24)], DISPLAY_NAME_NOUNS[random_below(20)]);
}

std::string AppSettings::new_device_id() {
    // 16 bytes become 32 hex digits, so an id is 35 characters long with its prefix.
    return "vq-" + hex_encode(random_bytes(16));
}

AppSettings AppSettings::load_or_create() {
    return load_or_create_at(path_join(data_dir(), FILE_NAME));
}

AppSettings AppSettings::load_or_create_at(const std::string& path) {
    AppSettings s;
    s._path = path;
    StoredConfig stored = StoredConfig::load(path, "AppSettings", "settings");
    // Remembered for the life of the object: when the stored file may not be overwritten, every
    // later save() refuses.
    s._keep_file = !stored.may_overwrite();
    s._load_problem = stored.problem;
    const ConfigFile* file = &stored.file;
    Reader r{*file};
    r.text("identity", "device_id", s.device_id);
    r.text("identity", "display_name", s.display_name);
    r.text("account", "server_url", s.server_url);
    r.text("account", "auth_email", s.auth_email);
    r.text("account", "auth_refresh", s.auth_refresh);
    r.boolean("options", "mic_on_join", s.mic_on_join);
    r.boolean("options", "body_tracking", s.body_tracking);
    r.boolean("options", "slimevr", s.slimevr);
    r.text("options", "slimevr_ip", s.slimevr_ip);
    r.integer("options", "slimevr_port", s.slimevr_port);
    r.integer("options", "slimevr_hmd_port", s.slimevr_hmd_port);
    r.real("options", "self_fade_m2", s.self_fade_m);
    r.boolean("options", "ignore_invites", s.ignore_invites);
    r.boolean("options", "public_visible", s.public_visible);
    r.boolean("options", "nav_buttons", s.nav_buttons);
    r.boolean("options", "jellyfin_hls", s.jellyfin_hls);
    r.real("options", "chat_bubble_s", s.chat_bubble_s);
    r.integer("options", "chat_font_px", s.chat_font_px);
    r.real("options", "mirror_dist_m", s.mirror_dist_m);
    r.real("options", "master_volume", s.master_volume);
    // This has to come before the clamp, which would pass NaN through unchanged. Infinity of
    // either sign also becomes 1.0 here, while a finite 1.7 is clamped to 1.0 and -0.2 to 0.0.
    if (!std::isfinite(s.master_volume)) s.master_volume = 1.0;
    s.master_volume = std::clamp(s.master_volume, 0.0, 1.0);
    r.boolean("options", "show_stats", s.show_stats);
    r.boolean("meta", "first_run", s.first_run);
    r.text("avatar", "url", s.avatar_url);
    // A list of any length is taken in file order, newest first; remember_avatar() cuts it to
    // AVATAR_HISTORY_MAX the next time it adds a URL.
    if (auto* v = file->get("avatar", "history"); v && v->is_list())
        for (auto& item : v->as_list()) s.avatar_history.push_back(item.to_text());
    if (auto* v = file->get("avatar", "names"); v && v->is_map())
        for (auto& [k, item] : v->as_map()) s.avatar_names[k] = item.to_text();
    r.real("avatar", "height_m", s.avatar_height_m);
    r.boolean("avatar", "anchor_feet", s.anchor_feet);
    r.real("avatar", "real_height_m", s.real_height_m);
    r.real("avatar", "fbt_foot_spacing", s.fbt_foot_spacing);
    r.real("avatar", "arm_length", s.arm_length);
    r.boolean("avatar", "spring_bones", s.avatar_spring_bones);
    r.boolean("avatar", "look_at", s.avatar_look_at);
    r.text("home", "anchor_uuid", s.home_anchor_uuid);
    // The offset is replaced as a whole: one number that does not fit a float keeps the entire
    // default transform.
    if (auto* v = file->get("home", "offset"); v && v->is_transform()) {
        if (auto t = from_config(v->as_transform()))
            s.home_offset = *t;
        else
            Reader::out_of_range("home", "offset", *v);
    }
    r.boolean("home", "anchor_placement", s.anchor_placement);
    if (const ConfigValue* v = file->get("display", "max_fps")) {
        // Read into a copy first, so that a negative number such as -5 never reaches the field: it
        // is reported and the default stays. A value that is no number leaves the copy at the
        // default.
        int fps = s.max_fps;
        r.integer("display", "max_fps", fps);
        if (fps >= 0)
            s.max_fps = fps;
        else
            Reader::out_of_range("display", "max_fps", *v);
    }
    // The id must be the same at the next start, so a newly made one is saved below without
    // waiting for the user to change a setting.
    bool fresh_id = s.device_id.empty();
    if (fresh_id) s.device_id = new_device_id();
    // A damaged file now lies aside: write what was kept at once, or the next start finds nothing.
    if (fresh_id || stored.damaged) s.save();
    return s;
}

// Drops the names of avatars that are neither in the history nor currently worn, so the map cannot
// keep growing as URLs fall off the history. A name recorded for any other URL is therefore lost
// at the next save.
void AppSettings::_prune_names() {
    std::map<std::string, std::string> kept;
    for (auto& [url, name] : avatar_names) {
        bool in_history =
            std::find(avatar_history.begin(), avatar_history.end(), url) != avatar_history.end();
        // Without the test for an empty avatar_url, a name stored under an empty key would be kept
        // whenever no avatar is set.
        if (in_history || (!avatar_url.empty() && url == avatar_url)) kept[url] = name;
    }
    avatar_names = std::move(kept);
}

// Not const, because pruning changes avatar_names itself and not just the text produced.
std::string AppSettings::serialize() {
    _prune_names();
    ConfigFile f;
    f.set("identity", "device_id", device_id);
    f.set("identity", "display_name", display_name);
    f.set("account", "server_url", server_url);
    f.set("account", "auth_email", auth_email);
    f.set("account", "auth_refresh", auth_refresh);
    f.set("options", "mic_on_join", mic_on_join);
    f.set("options", "body_tracking", body_tracking);
    f.set("options", "slimevr", slimevr);
    f.set("options", "slimevr_ip", slimevr_ip);
    f.set("options", "slimevr_port", slimevr_port);
    f.set("options", "slimevr_hmd_port", slimevr_hmd_port);
    // The key differs from the field's name; it is the key that must agree with the one read at
    // load.
    f.set("options", "self_fade_m2", self_fade_m);
    f.set("options", "ignore_invites", ignore_invites);
    f.set("options", "public_visible", public_visible);
    f.set("options", "nav_buttons", nav_buttons);
    f.set("options", "jellyfin_hls", jellyfin_hls);
    f.set("options", "chat_bubble_s", chat_bubble_s);
    f.set("options", "chat_font_px", chat_font_px);
    f.set("options", "mirror_dist_m", mirror_dist_m);
    f.set("options", "master_volume", master_volume);
    f.set("options", "show_stats", show_stats);
    f.set("meta", "first_run", first_run);
    f.set("avatar", "url", avatar_url);
    ConfigValue::List history;
    for (auto& h : avatar_history) history.emplace_back(h);
    f.set("avatar", "history", history);
    ConfigValue::Map names;
    for (auto& [k, v] : avatar_names) names[k] = ConfigValue(v);
    f.set("avatar", "names", names);
    f.set("avatar", "height_m", avatar_height_m);
    f.set("avatar", "anchor_feet", anchor_feet);
    f.set("avatar", "real_height_m", real_height_m);
    f.set("avatar", "fbt_foot_spacing", fbt_foot_spacing);
    f.set("avatar", "arm_length", arm_length);
    f.set("avatar", "spring_bones", avatar_spring_bones);
    f.set("avatar", "look_at", avatar_look_at);
    f.set("home", "anchor_uuid", home_anchor_uuid);
    f.set("home", "offset", to_config(home_offset));
    f.set("home", "anchor_placement", anchor_placement);
    f.set("display", "max_fps", max_fps);
    return f.to_text();
}

Error AppSettings::save() {
    // An object that was not loaded from a path adopts the default location at its first save and
    // keeps it from then on.
    if (_path.empty()) _path = path_join(data_dir(), FILE_NAME);
    // Tested before serialize(), so a refused save does not prune avatar_names either.
    if (_keep_file) {
        log_warning("AppSettings", "save failed: " + _path + " is left as it was found");
        return Error::CANT_WRITE;
    }
    // Mode 0600 gives access to the file's owner alone, since the text includes the account's
    // auth_email and auth_refresh.
    Error e = write_file_atomic(_path, serialize(), 0600);
    if (e != Error::OK) log_warning("AppSettings", strf("save failed: %s", last_file_error().c_str()));
    return e;
}

void AppSettings::remember_avatar(const std::string& url) {
    if (url.empty()) return;
    // Removing the URL before inserting it moves a known avatar to the front without a duplicate:
    // with A, B, C stored, remembering C gives C, A, B.
    std::erase(avatar_history, url);
    avatar_history.insert(avatar_history.begin(), url);
    // The newest entry sits at the front, so shrinking the list discards the oldest ones.
    if (avatar_history.size() > static_cast<size_t>(AVATAR_HISTORY_MAX))
        avatar_history.resize(AVATAR_HISTORY_MAX);
}

void AppSettings::remember_avatar_name(const std::string& url, const std::string& display) {
    // An empty display name is ignored and does not erase a name already stored for the URL.
    if (url.empty() || display.empty()) return;
    avatar_names[url] = display;
}

std::string AppSettings::avatar_display_name(const std::string& url) const {
    // A remembered name wins; the URL is taken apart only when there is none, for instance after
    // pruning.
    auto it = avatar_names.find(url);
    if (it != avatar_names.end()) return it->second;
    return avatar_name_from_url(url);
}

// Takes the last path segment, cuts it at its first dot, then keeps what follows the last
// underscore: "models/ab_cd_Robot.v2.vrm" gives "ab_cd_Robot.v2.vrm", then "ab_cd_Robot", then
// "Robot". Text without a slash is treated as the segment itself.
std::string avatar_name_from_url(const std::string& url) {
    std::string file = url.substr(url.find_last_of('/') == std::string::npos ? 0 : url.find_last_of('/') + 1);
    size_t dot = file.find('.');
    // A dot in first place is not a cut, so ".vrm" stays as it is and does not become empty.
    if (dot != std::string::npos && dot > 0) file = file.substr(0, dot);
    size_t us = file.find_last_of('_');
    if (us != std::string::npos) file = file.substr(us + 1);
    return file;
}

}  // namespace vq
