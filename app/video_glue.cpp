/*
 * Keeps one video record current and shows it on the menu and on a screen object. The record is
 * the local _solo until a session is entered and the session controller's room_video while in one;
 * video_is_solo makes that choice, and the choice of the matching clock. Requests from the menu
 * and the screen go through video_set, which merges locally or asks the session, and
 * apply_video_state pushes the resulting record outwards. Entering a session hands a host's solo
 * record over, while live drags bypass the record and travel between peers.
 */
#include "app/video_glue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

#include "app/menu_port.h"
#include "app/status_line.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "messages/app_messages.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "video/video_screen.h"

namespace vq {

namespace {

double system_unix_ms() {
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Only s is lowered, so prefix must be given in lower case. The unsigned char cast is needed
// because tolower is undefined for negative values.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Counts without overlap. The text sought must not be empty, or the search position would never
// advance.
size_t count_of(std::string_view s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

Json vec_json(const Vec3& v) {
    return Json::array({v.x, v.y, v.z});
}

}  // namespace

VideoGlue::VideoGlue(Context context) : _c(std::move(context)), _wall_ms(system_unix_ms) {}

// The connections go first, so nothing the screen raises while being deleted reaches this object.
// The home owns the screen and _screen only points to it, so the home must outlive this object.
VideoGlue::~VideoGlue() {
    _screen_connections.clear();
    if (_screen) _c.home.delete_child(_screen);
}

// Passing null just detaches. Nothing is applied here; the record is next applied by one of these
// events or by a direct call.
void VideoGlue::attach_session(SessionController* session) {
    _session_connections.clear();
    _session = session;
    if (!session) return;
    _session_connections.push_back(
        session->video_changed.connect([this](const Json&) { apply_video_state(); }));
    // Who may drive and use the screen follows the host.
    _session_connections.push_back(session->host_changed.connect([this](const std::string&) {
        if (!video_is_solo()) apply_video_state();
    }));
    _session_connections.push_back(
        session->state_changed.connect([this](SessionController::State, SessionController::State now) {
            if (now == SessionController::IN_SESSION) hand_off_solo_video();
        }));
}

// ---- the current record ----

bool VideoGlue::video_is_solo() const {
    // A controller that exists but has not reached IN_SESSION still counts as solo, so the local
    // record stays in use while joining.
    SessionController* s = _c.session();
    return !s || s->state != SessionController::IN_SESSION;
}

// This is a reference to the live record, not a copy, so read what you need before a call that may
// change it.
const Json& VideoGlue::current_video() const {
    return video_is_solo() ? _solo : _c.session()->room_video;
}

// A record must be extrapolated with the clock that stamped its updated_ms; mixing the two would
// shift the position by the offset between local and server time.
double VideoGlue::video_now_ms() const {
    return video_is_solo() ? _local_now_ms() : _c.session()->server_now_ms();
}

double VideoGlue::video_position_of(const Json& v, double now_ms) {
    return control_wire::video_position_at(v, now_ms);
}

double VideoGlue::video_position_now_ms() const {
    return video_position_of(current_video(), video_now_ms());
}

Json VideoGlue::new_solo_record(double now_ms) {
    return Json{{"enabled", false},
                {"url", ""},
                {"playing", false},
                {"position_ms", 0.0},
                {"updated_ms", now_ms},
                {"pos", Json::array({0.0, 1.2, 0.0})},
                {"yaw", 0.0},
                {"w", 1.6},
                {"mode", 0},
                {"controllers", Json::array()}};
}

// Merges the fields in a fixed order: url, then playing, then position_ms. A new URL thus starts
// from 0 even when playing arrives with it, and an explicit position overrides what the first two
// steps worked out.
void VideoGlue::solo_merge(Json& r, const Json& f, double now) {
    if (!r.is_object() || r.empty()) r = new_solo_record(now);
    if (!f.is_object()) return;
    // Yields the fallback for a missing key, a value that is not a number, and an infinite or NaN
    // one.
    auto number = [&](const char* key, double fallback) {
        auto it = f.find(key);
        return it != f.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>()
                                                                                    : fallback;
    };
    if (f.contains("url") && f["url"].is_string() && f["url"] != r["url"]) {
        r["url"] = f["url"];
        r["position_ms"] = 0.0;
        r["updated_ms"] = now;
    }
    if (f.contains("playing") && f["playing"].is_boolean() &&
        f["playing"].get<bool>() != json_bool(r, "playing")) {
        // Pausing freezes the time played so far: position 1000 stamped at 5000 and paused at 8000
        // becomes 1000 + 3000 = 4000. Starting keeps the position and only renews the stamp, so
        // the pause itself is not counted.
        if (json_bool(r, "playing"))
            r["position_ms"] = json_number(r, "position_ms") + (now - json_number(r, "updated_ms"));
        r["playing"] = f["playing"];
        r["updated_ms"] = now;
    }
    if (f.contains("position_ms")) {
        r["position_ms"] = std::max(0.0, number("position_ms", 0.0));
        r["updated_ms"] = now;
    }
    if (f.contains("pos") && f["pos"].is_array() && f["pos"].size() == 3) r["pos"] = f["pos"];
    if (f.contains("yaw")) r["yaw"] = number("yaw", json_number(r, "yaw"));
    // The mode ends up as 0 or 1: anything that does not truncate to 1 becomes 0.
    if (f.contains("mode")) r["mode"] = int(number("mode", 0)) == 1 ? 1 : 0;
    if (f.contains("enabled")) r["enabled"] = json_bool(f, "enabled");
    // A width of 20 is stored as 8 and one of 0.1 as 0.6; a value that is no number keeps the
    // current width.
    if (f.contains("w")) r["w"] = std::clamp(number("w", json_number(r, "w", 1.6)), 0.6, 8.0);
}

// Alone, the change is merged and applied before this returns. In a room it is only requested, and
// the screen follows when the session raises video_changed, so callers can't rely on the record
// having changed.
void VideoGlue::video_set(const Json& fields) {
    if (video_is_solo()) {
        solo_merge(_solo, fields, _local_now_ms());
        apply_video_state();
        return;
    }
    _c.scheduler.spawn(_set_remote(_c.session(), fields));
}

// The fields are taken by value so that the coroutine holds its own copy; a reference could dangle
// once it suspends and the caller's temporary is gone.
Task<void> VideoGlue::_set_remote(SessionController* session, Json fields) {
    co_await session->set_video(std::move(fields));
}

// ---- applying ----

void VideoGlue::apply_video_state() {
    const bool solo = video_is_solo();
    SessionController* s = _c.session();
    const Json v = current_video();
    const bool enabled = v.is_object() && !v.empty() && json_bool(v, "enabled");
    // The URL can hold an API key, as the result of jellyfin_hls_rewrite does, hence mask_url
    // before it is logged.
    log_info(strf("[varquel] video state (%s): enabled=%s playing=%s w=%.2f url=%s", solo ? "solo" : "room",
                  enabled ? "true" : "false", json_bool(v, "playing") ? "true" : "false",
                  json_number(v, "w", 1.6), utf8_prefix(mask_url(json_string(v, "url")), 60).c_str()));
    // A host mirrors the room's record into _solo, so the screen carries on after the session
    // ends. The position is worked out on the server clock and stamped with the local one, because
    // solo playback extrapolates by local time; server_time_ms has no meaning there.
    if (!solo && s->is_host() && v.is_object() && !v.empty()) {
        _solo = v;
        _solo["position_ms"] = video_position_of(v, s->server_now_ms());
        _solo["updated_ms"] = _local_now_ms();
        _solo.erase("server_time_ms");
    }
    _c.menu.set_room_video(enabled, json_string(v, "url"), int(json_number(v, "mode", 0)));
    // A disabled video empties an existing screen but keeps the object for later, and builds none
    // if there was none.
    if (!enabled) {
        if (_screen) _screen->apply_facts(Json::object());
        return;
    }
    _ensure_screen();
    // The session may be null when solo, so solo has to be tested first here and in the next line.
    _screen->can_drive = solo || s->is_host();
    _screen->can_use = solo || s->is_host() || control_wire::video_controllers_include(v, s->self_id);
    if (_c.refresh_tags) _c.refresh_tags();
    _screen->apply_facts(v);
}

// Builds the screen at the first enabled video and reuses it afterwards. Its handlers call back
// into this object and look up the current record each time, so they need no rewiring when a
// session begins or ends.
void VideoGlue::_ensure_screen() {
    if (_screen) return;
    VideoScreen::Options o;
    o.mixer = _c.mixer;
    o.playback = _c.playback;
    _screen = _c.home.add_child(std::make_unique<VideoScreen>(o));
    _screen->set_name("VideoScreen");
    _screen->set_position_provider([this] { return video_position_now_ms(); });
    // Movement during a drag is only sent to the peers; the record changes at drag_committed,
    // through video_set.
    _screen_connections.push_back(_screen->drag_transform.connect(
        [this](const Vec3& p, float yaw, float w) { _send_drag(p, yaw, w); }));
    _screen_connections.push_back(_screen->drag_committed.connect([this](const Vec3& p, float yaw, float w) {
        video_set(Json{{"pos", vec_json(p)}, {"yaw", yaw}, {"w", w}});
    }));
    _screen_connections.push_back(_screen->play_toggle_requested.connect([this](bool playing) {
        video_set(Json{{"playing", playing}});
    }));
    _screen_connections.push_back(_screen->seek_requested.connect([this](double ms) {
        video_set(Json{{"position_ms", ms}});
    }));
    _screen_connections.push_back(
        _screen->playback_problem.connect([this](const std::string& why) { _c.status.set(why); }));
}

void VideoGlue::update(double delta) {
    if (_screen) _screen->update(delta);
}

// ---- the menu ----

bool VideoGlue::url_is_local_file(const std::string& url) {
    return starts_with_ci(url, "file://") || (!url.empty() && url[0] == '/');
}

bool VideoGlue::url_playable(const std::string& url) {
    if (url.size() > MAX_URL_CHARS) return false;
    if (url_is_local_file(url)) {
        // Control characters are refused. Without the unsigned cast, the bytes of a non-ASCII path
        // could be negative and would fail this test too.
        for (char c : url)
            if (static_cast<unsigned char>(c) < ' ') return false;
        return url.size() > (starts_with_ci(url, "file://") ? 7u : 1u);
    }
    return control_wire::video_url_shareable(url);
}

// Handles a URL or an off switch from the menu, and the scripted URL. The checks run before any
// change, and those that refuse a URL call apply_video_state, which puts the record's own values
// back in the menu.
void VideoGlue::on_room_video_changed(bool enabled, const std::string& url) {
    const bool solo = video_is_solo();
    SessionController* s = _c.session();
    if (!solo && !s->is_host()) {
        _c.status.set("only the host can change the room screen");
        return;
    }
    if (!enabled) {
        // The URL stays in the record, so switching the same one on again resumes at the stored
        // position instead of 0.
        video_set(Json{{"enabled", false}, {"playing", false}});
        return;
    }
    std::string clean = trim(url);
    if (count_of(clean, "://") > 1) {
        _c.status.set("that URL looks pasted twice — clear the field (×) and paste once");
        apply_video_state();
        return;
    }
    bool rewritten = false;
    if (_c.settings.jellyfin_hls) {
        // This has to precede the checks below, so that they judge the URL that will be played. An
        // empty result means the link was not converted, and the text stays as typed.
        std::string r = jellyfin_hls_rewrite(clean);
        if (!r.empty()) {
            clean = r;
            rewritten = true;
        }
    }
    if (!clean.empty() && !url_playable(clean)) {
        _c.status.set("that isn't a video link — use an http(s) URL or a file on this device");
        apply_video_state();
        return;
    }
    if (!solo && url_is_local_file(clean)) {
        _c.status.set("a file on this device can't play for the others — use an http(s) link");
        apply_video_state();
        return;
    }
    const Json& cur = current_video();
    Json fields{{"enabled", true}};
    bool url_set = false;
    // The URL is sent only when it differs, since the solo merge restarts a new one at 0. Entering
    // the same URL while it plays sends neither url nor playing.
    if (clean != json_string(cur, "url")) {
        fields["url"] = clean;
        fields["playing"] = true;
        url_set = true;
    } else if (!json_bool(cur, "playing")) {
        fields["playing"] = true;
    }
    // Without a record there is no placement yet, so the screen goes 1.75 in front of the head and
    // 0.15 below it. With no head known, a point 1.5 above the home's origin serves instead.
    if (!cur.is_object() || cur.empty()) {
        const std::optional<Transform> seen = _c.head ? _c.head() : std::nullopt;
        const Transform head =
            seen ? *seen : Transform(Basis(), _c.home.global_transform().xform(Vec3(0, 1.5f, 0)));
        Vec3 fwd = -head.basis.z();
        fwd.y = 0;
        // Looking straight up or down leaves almost no horizontal direction, and normalizing that
        // would divide by about zero, so -Z is taken.
        fwd = glm::length(fwd) < 1e-4f ? Vec3(0, 0, -1) : glm::normalize(fwd);
        const Vec3 spot = head.origin + fwd * 1.75f + Vec3(0, -0.15f, 0);
        const float world_yaw = std::atan2(-fwd.x, -fwd.z);
        const Transform home = _c.home.global_transform();
        const Vec3 hz = home.basis.z();
        const float home_yaw = std::atan2(hz.x, hz.z);
        // The record holds the placement relative to the home, so both position and yaw are
        // converted: a world yaw of 90 degrees in a home turned by 30 is stored as 60, in radians.
        fields["pos"] = vec_json(home.affine_inverse().xform(spot));
        fields["yaw"] = world_yaw - home_yaw;
        fields["w"] = 1.6;
    }
    video_set(fields);
    if (url_set && rewritten)
        _c.status.set("screen set — Jellyfin link converted for headset playback");
    else if (url_set && starts_with_ci(clean, "http://"))
        _c.status.set("screen set — http:// plays on headsets only, web guests can't load it");
}

// Turns a path "/Items/42/Download?api_key=K" into
// "/Videos/42/master.m3u8?api_key=K&MediaSourceId=42" plus fixed transcoding parameters, keeping
// scheme and host. Returns an empty string when the pattern does not match or no non-empty key is
// found.
std::string VideoGlue::jellyfin_hls_rewrite(const std::string& url) {
    static const std::regex pattern(R"(^(https?://[^/]+)/Items/([^/?#]+)/Download(\?(.*))?$)");
    std::smatch m;
    if (!std::regex_match(url, m, pattern)) return "";
    const std::string base = m[1], item = m[2], query = m[4];
    std::string key;
    bool found = false;
    for (const std::string& part : split(query, '&')) {
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        std::string name = part.substr(0, eq);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The name matches in any letter case, the value is kept as written, and the last of
        // several keys wins.
        if (name == "api_key") {
            key = eq == std::string::npos ? "" : part.substr(eq + 1);
            found = true;
        }
    }
    if (!found || key.empty()) return "";
    return strf("%s/Videos/%s/master.m3u8?api_key=%s&MediaSourceId=%s", base.c_str(), item.c_str(),
                key.c_str(), item.c_str()) +
           "&VideoCodec=h264&AudioCodec=aac&VideoBitrate=6000000" +
           "&AudioBitrate=192000&MaxWidth=1280&TranscodingProtocol=hls" + "&BreakOnNonKeyFrames=False";
}

// ---- into a room ----

void VideoGlue::hand_off_solo_video() {
    SessionController* s = _c.session();
    bool pushed = false;
    if (s && _solo.is_object() && !_solo.empty()) {
        // A guest drops the solo record, since the room's video belongs to the host.
        if (!s->is_host()) {
            _solo = Json::object();
        } else if (json_bool(_solo, "enabled") && !url_is_local_file(json_string(_solo, "url"))) {
            Json f{{"enabled", true},
                   {"url", json_string(_solo, "url")},
                   {"playing", json_bool(_solo, "playing")},
                   {"position_ms", video_position_of(_solo, _local_now_ms())},
                   {"pos", _solo.contains("pos") ? _solo["pos"] : Json::array({0.0, 1.2, 0.0})},
                   {"yaw", json_number(_solo, "yaw")},
                   {"w", json_number(_solo, "w", 1.6)},
                   {"mode", int(json_number(_solo, "mode"))}};
            video_set(f);
            _c.status.set("room screen carried into the room");
            pushed = true;
        }
    }
    // After a push, the room's present record is about to be replaced, so applying it now is
    // skipped and video_changed brings the new one.
    if (!pushed) apply_video_state();
    // Runs once in this object's life, and after the handover above. Joining as a guest leaves it
    // pending for a later session entered as host.
    if (!_auto_url_done && !_c.auto_url.empty() && s && s->is_host()) {
        _auto_url_done = true;
        log_info("[varquel] scripted: setting the room's video");
        on_room_video_changed(true, _c.auto_url);
    }
}

// ---- live drags ----

void VideoGlue::_send_drag(const Vec3& pos, float yaw, float w) {
    SessionTransport* t = _c.transport ? _c.transport() : nullptr;
    if (!t || video_is_solo()) return;
    const double now = _local_now_ms();
    // At 15 messages a second the gap is 66.7 ms, less 1 ms of slack because the default clock
    // counts whole milliseconds. Drags in between are dropped, not queued; the final placement
    // still arrives through drag_committed.
    if (now - _last_drag_sent_ms < 1000.0 / DRAG_MESSAGES_PER_S - 1.0) return;
    _last_drag_sent_ms = now;
    t->send_data(Channel::EPHEMERAL, encode_video_drag(VideoDrag{pos, yaw, w}), BROADCAST);
}

void VideoGlue::on_video_message(const std::string& peer_id, const std::string& payload) {
    SessionController* s = _c.session();
    // Placements count only from the current host and never from this client itself. They move the
    // screen without touching the record.
    if (!_screen || video_is_solo() || peer_id != s->host_id || peer_id == s->self_id) return;
    std::optional<VideoDrag> d = decode_video_drag(payload);
    if (!d) {
        log_info(strf("[video] live placement from %s refused: %zu bytes that are no placement",
                      peer_id.substr(0, 8).c_str(), payload.size()));
        return;
    }
    _screen->apply_live_transform(d->pos, d->yaw, d->width);
}

}  // namespace vq
