/*
 * Runs the browser client's online side through one coroutine and one per-frame call. start()
 * signs in, connects the signal handlers, then joins or creates the room; frame() must keep
 * running meanwhile, since it polls the HTTP and control clients. The session controller hands
 * over a transport through _on_transport(), whose handlers feed poses to the avatars and chat to
 * the page. Profiles and media may arrive in either order, so _profiles holds what is known of a
 * member until its avatar is spawned. _transport is a borrowed pointer that is null outside a
 * room, and it is tested wherever it is used.
 */
#include "web/web_session.h"

#include <emscripten/emscripten.h>

#include <cmath>

#include "avatar/avatar_uploads.h"
#include "messages/app_messages.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "pose/pose_codec.h"
#include "transport/web_livekit_transport.h"
#include "web/query_options.h"
#include "web/web_page.h"
#include "web/web_peer_avatars.h"

namespace vq {

namespace {

constexpr double POSE_INTERVAL_S = 1.0 / 30.0;
// The packaged default avatar, copied beside the page by the build.
constexpr const char* WEB_DEFAULT_AVATAR = "media/default_avatar.vrm";

// The page learns of each chat line (its own list, and the tests).
// The page-side code is JavaScript: clang-format would break its operators apart.
// clang-format off
EM_JS(void, vq_js_chat, (const char* from, const char* text), {
    if (typeof window.varquelChat === "function") window.varquelChat(UTF8ToString(from), UTF8ToString(text));
});
// Keeps window.varquelPeers, one object per peer. "ready" makes an entry, "lost" deletes it, and
// anything else must be JSON that is merged in: {"drawn":"rig"} after a position leaves x, y, z
// and drawn side by side.
EM_JS(void, vq_js_peer_event, (const char* what, const char* id), {
    window.varquelPeers = window.varquelPeers || {};
    const w = UTF8ToString(what), i = UTF8ToString(id);
    if (w === "lost") delete window.varquelPeers[i];
    else window.varquelPeers[i] = Object.assign(window.varquelPeers[i] || {}, w === "ready" ? {} : JSON.parse(w));
});
EM_JS(char*, vq_js_chat_drain, (), {
    return stringToNewUTF8(window.VarquelChat ? window.VarquelChat.drainLines() : "[]");
});
// clang-format on

}  // namespace

WebSession::WebSession(Context context) : _c(std::move(context)) {
    _avatars = std::make_unique<WebPeerAvatars>(
        WebPeerAvatars::Context{_c.scheduler, _http, _c.world, web_page::resolve_url(WEB_DEFAULT_AVATAR),
                                [this](const std::string& id) {
                                    // Looked up at each call, because the avatars are built before
                                    // there is a transport and outlive the ones that come and go.
                                    // Without one the mouth gets silence.
                                    return _transport ? float(_transport->get_peer_audio_level(id)) : 0.0f;
                                },
                                [](const std::string& id, const std::string& drawn) {
                                    vq_js_peer_event(("{\"drawn\":\"" + drawn + "\"}").c_str(), id.c_str());
                                }});
}

WebSession::~WebSession() {
    // Reconnecting is turned off before the members go. They are destroyed in reverse order of
    // declaration, so the connections go before the uploads, session and client they were made on,
    // and _http goes after those.
    if (_client) _client->auto_reconnect = false;
}

// Runs once through sign-in, wiring and room search. A failed sign-in or socket ends it with a
// status line and leaves _session null, which frame() allows for. After each wait the token is
// tested first, on the failure paths too, because the session may be gone by then.
Task<void> WebSession::start() {
    auto guard = lifetime_token();
    _settings = AppSettings::load_or_create();
    // A name of blanks counts as missing. The random one is saved, so the same browser keeps it on
    // its next visit.
    if (trim(_settings.display_name).empty()) {
        _settings.display_name = AppSettings::random_display_name();
        _settings.first_run = false;
        _settings.save();
    }
    std::string device = _settings.device_id;
    // The `identity` option gives a page a device id of its own, so two tabs of one browser can
    // sign in as different users: identity=b adds "-b" to the stored id.
    if (auto it = _c.args.find("identity"); it != _c.args.end())
        device = utf8_prefix(device + "-" + it->second, 100);

    _client = std::make_unique<ControlPlaneClient>(_c.scheduler, _http);
    const WebControlAddress address = web_control_address(_c.args, _settings.server_url, _c.origin);
    const std::string& base = address.url;
    if (address.same_origin) log_info("[varquel] web: same-origin control plane via " + base);
    _client->setup(base, VARQUEL_DEFAULT_SERVER_KEY);
    _client->display_name = _settings.display_name;
    // The `avatar` option replaces the stored avatar in memory and is not saved here. It must be
    // applied before the client is given its avatar_url below.
    if (auto it = _c.args.find("avatar"); it != _c.args.end()) _settings.avatar_url = it->second;
    _client->avatar_url = _settings.avatar_url;
    _client->height_m = _settings.avatar_height_m;
    _client->set_fallback_device(device);
    _c.status("connecting to server...");
    if (co_await _client->authenticate_device(device) != Error::OK) {
        if (guard.expired()) co_return;
        _c.status("nakama device auth FAILED");
        co_return;
    }
    if (guard.expired()) co_return;
    if (co_await _client->connect_socket() != Error::OK) {
        if (guard.expired()) co_return;
        _c.status("nakama socket FAILED");
        co_return;
    }
    if (guard.expired()) co_return;
    _links.push_back(
        _client->socket_closed.connect([this] { _c.status("server connection lost - reconnecting..."); }));
    _links.push_back(
        _client->socket_reconnected.connect([this] { _c.status("server connection reconnected"); }));
    log_info(
        strf("[varquel] nakama user: %s (\"%s\")", _client->user_id.c_str(), _settings.display_name.c_str()));
    _c.status(strf("online as \"%s\"", _settings.display_name.c_str()));

    _uploads = std::make_unique<AvatarUploads>(_c.scheduler, _http);
    _uploads->setup(_client.get());
    _links.push_back(_uploads->upload_status.connect([this](const std::string& text) { _c.status(text); }));
    _links.push_back(_uploads->upload_finished.connect(
        [this](bool ok, const std::string& status, const std::string& detail) {
            if (!ok)
                _c.status("avatar upload failed: " + detail);
            else if (status == AvatarUploads::STATUS_PENDING)
                _c.status("avatar uploaded — it is being checked, and you wear it once approved");
        }));
    _links.push_back(_uploads->avatar_approved.connect(
        [this](const std::string&, const std::string& url, const std::string& name, bool wear) {
            // An approval without `wear` changes nothing here. Otherwise the new URL goes both
            // into the saved settings and into the client.
            if (!wear) return;
            _settings.avatar_url = url;
            _settings.save();
            _client->avatar_url = url;
            _c.status(strf("your avatar \"%s\" is approved — you wear it from the next room you join",
                           name.c_str()));
        }));
    _links.push_back(_uploads->thumb_wanted.connect([](const std::string&, const std::string&,
                                                       const std::string&, const std::string& path) {
        log_warning("WebSession", "the browser build renders no avatar thumbnails; none sent for " + path);
    }));

    _session = std::make_unique<SessionController>(
        _c.scheduler, [](const Json& config) -> std::unique_ptr<SessionTransport> {
            // Only the "livekit" type has a transport in the browser; a null result tells the
            // controller that there is none for this config.
            if (json_string(config, "type") != "livekit") return nullptr;
            return std::make_unique<WebLiveKitTransport>();
        });
    // Needs the user id that signing in has filled in. The handlers that follow are connected
    // before the room is requested, so none of its events are missed.
    _session->setup(*_client, _client->user_id);
    _links.push_back(_session->transport_spawned.connect([this](SessionTransport* t) { _on_transport(t); }));
    _links.push_back(_session->member_joined.connect(
        [this](const std::string& id, const Json& profile) { _follow_profile(id, profile); }));
    _links.push_back(_session->member_profile_updated.connect(
        [this](const std::string& id, const Json& profile) { _follow_profile(id, profile); }));
    _links.push_back(_session->join_failed.connect(
        [this](const std::string& reason) { _c.status("join failed: " + reason); }));
    _links.push_back(_session->session_ended.connect([this](DisconnectReason r) {
        _c.status(strf("session ended (%d)", int(r)));
        // ids() returns a list of its own, so _drop_peer() can remove avatars while the loop runs.
        // The profiles go too, as they belong to this room's members.
        for (const std::string& id : _avatars->ids()) _drop_peer(id);
        _profiles.clear();
    }));
    _links.push_back(_session->state_changed.connect([this](SessionController::State,
                                                            SessionController::State now) {
        if (now == SessionController::IN_SESSION) {
            _c.status(strf("in room \"%s\"", _session->room_name.c_str()));
            if (auto it = _c.args.find("chat-after"); it != _c.args.end()) {
                double d = 0;
                // The time counts from entering the room on the clock that frame() advances:
                // chat-after=5 on entry at 12 s sets 17 s. Negative or unreadable values are
                // reported and leave _chat_at as it was.
                if (parse_double(it->second, d) && d >= 0)
                    _chat_at = _t + d;
                else
                    _c.status("option chat-after=" + it->second + " is not a number of seconds — ignored");
            }
        }
    }));

    const std::string room = _c.args.count("room") && !_c.args["room"].empty() ? _c.args["room"] : "lobby";
    _c.status(strf("looking for listed room '%s'...", room.c_str()));
    Json listing = co_await _client->rpc_call(control_wire::rpc::LIST_PUBLIC_ROOMS, Json::object());
    if (guard.expired()) co_return;
    // The first room with a matching name is joined. A reply without a `rooms` array is treated
    // like one without a match, and the room is created under that name.
    if (listing.contains("rooms") && listing["rooms"].is_array())
        for (const Json& r : listing["rooms"])
            if (json_string(r, "name") == room) {
                log_info("[varquel] joining listed room " + json_string(r, "room_id"));
                _session->request_join(json_string(r, "room_id"));
                co_return;
            }
    log_info(strf("[varquel] no listed '%s' room; creating one", room.c_str()));
    _session->create_session(true, room, control_wire::POLICY_OPEN, true);
}

// Takes over a newly spawned transport. The old transport's connections are dropped first, so that
// its late signals do not act on the new one. A transport of another class leaves _transport null,
// and then nothing is wired.
void WebSession::_on_transport(SessionTransport* t) {
    _transport_links.clear();
    _transport = dynamic_cast<WebLiveKitTransport*>(t);
    if (!_transport) return;
    // The presence of the option is what counts, not its value: mute=0 mutes as well.
    _transport->set_mic_enabled(!_c.args.count("mute"));
    _transport_links.push_back(_transport->mic_failed.connect([this](const std::string& why) {
        _c.status("microphone unavailable (" + why + ") — you can listen, others cannot hear you");
    }));
    _transport_links.push_back(
        t->peer_media_ready.connect([this](const std::string& id) { _spawn_peer(id); }));
    _transport_links.push_back(t->peer_media_lost.connect([this](const std::string& id) { _drop_peer(id); }));
    _transport_links.push_back(
        t->pose_received.connect([this](const std::string& id, const std::string& data) {
            // Decoded here to drop malformed data and to tell the page where the head is. The
            // avatars are given the encoded bytes, the same form in which frame() hands them the
            // bench poses.
            auto pose = PoseCodec::decode(data);
            if (!pose) return;
            _avatars->on_pose(id, data);
            const Vec3 p = pose->head.origin;
            vq_js_peer_event(strf("{\"x\":%.3f,\"y\":%.3f,\"z\":%.3f}", p.x, p.y, p.z).c_str(), id.c_str());
        }));
    _transport_links.push_back(
        t->data_received.connect([this](const std::string& id, int channel, const std::string& data) {
            // Whatever else travels on BULK is left alone. A sender without a known display name
            // is shown by the first 8 characters of its id.
            if (channel != int(Channel::BULK) || !is_chat_payload(data)) return;
            ChatReceived chat = decode_chat(data);
            if (chat.text.empty()) return;
            auto known = _profiles.find(id);
            std::string name = known == _profiles.end() ? "" : json_string(known->second, "display_name");
            if (name.empty()) name = utf8_prefix(id, 8);
            vq_js_chat(name.c_str(), chat.text.c_str());
        }));
    _transport_links.push_back(t->transport_disconnected.connect([this, t](DisconnectReason r) {
        if (r == DisconnectReason::ERROR && !t->disconnect_cause().empty())
            _c.status("the media relay refused this room: " + t->disconnect_cause());
        // This can happen while frame() is inside the transport's update(), which is why frame()
        // tests the pointer again after that call.
        _transport = nullptr;
    }));
}

// The profile may not have come yet; then the peer starts with no avatar URL and height 0, and
// _follow_profile() supplies both later.
void WebSession::_spawn_peer(const std::string& id) {
    auto known = _profiles.find(id);
    const Json profile = known == _profiles.end() ? Json::object() : known->second;
    _avatars->spawn(id, json_string(profile, "avatar_url"), float(json_number(profile, "height_m", 0.0)));
    vq_js_peer_event("ready", id.c_str());
}

void WebSession::_follow_profile(const std::string& id, const Json& profile) {
    _profiles[id] = profile;
    _avatars->set_profile(id, json_string(profile, "avatar_url"),
                          float(json_number(profile, "height_m", 0.0)));
}

// The entry in _profiles stays, so a peer whose media comes back during the session is spawned
// with its own avatar. "lost" is sent last, so that nothing reported during the drop leaves an
// entry on the page.
void WebSession::_drop_peer(const std::string& id) {
    _avatars->drop(id);
    vq_js_peer_event("lost", id.c_str());
}

// Draining takes the lines off the page's queue, so a line met while not connected is reported and
// then gone, not kept for later. The page hands over a JSON array: ["hi","there"] is sent as two
// messages in that order. Elements that are not strings are skipped.
void WebSession::_drain_chat_line() {
    char* raw = vq_js_chat_drain();
    const std::string text = raw ? raw : "[]";
    free(raw);
    if (text == "[]") return;
    auto lines = parse_json(text);
    if (!lines || !lines->is_array()) return;
    for (const Json& line : *lines) {
        if (!line.is_string()) continue;
        if (!_transport || _transport->get_state() != TransportState::CONNECTED) {
            _c.status("not in a room yet — your line was not sent");
            continue;
        }
        _send_chat(line.get<std::string>());
    }
}

void WebSession::_send_chat(const std::string& text) {
    auto payload = encode_chat(text);
    if (!payload) {
        _c.status("that line has nothing to send");
        return;
    }
    if (!_transport) return;
    _transport->send_data(Channel::BULK, *payload);
    // The sender's own line is added to the page's list here, since data_received handles what
    // peers send.
    vq_js_chat("you", text.c_str());
}

void WebSession::upload_avatar(const std::string& path) {
    if (!_uploads || !_uploads->is_ready()) {
        _c.status("picked file staged as " + path + " — not signed in, so it cannot be uploaded");
        return;
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path. A path ending in "/My_Avatar_.vrm" gives the name "My_Avatar_".
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    _c.status("picked file staged as " + path + " — uploading it to your avatars...");
    _uploads->upload(path, name, false, true);
}

void WebSession::add_bench_peers(int count) {
    // The ids must match those that frame() builds. No profile exists for them, so they ask for no
    // avatar of their own.
    for (int i = 0; i < count; ++i) _spawn_peer(strf("bench-%d", i));
    _bench_peers = count;
}

void WebSession::frame(double delta_s) {
    _t += delta_s;
    for (int i = 0; i < _bench_peers; ++i) {
        PoseRecord pose;
        // Steps of 0.785 rad, about 45 degrees, spread eight peers evenly round a circle of radius
        // 2 m centred at z = -2. At time 0 peer 0 stands at (2, 1.6, -2) and peer 2 close to (0,
        // 1.6, 0).
        const float a = float(_t) + float(i) * 0.785f;
        pose.head = Transform(Basis(), Vec3(2.0f * std::cos(a), 1.6f, -2.0f + 2.0f * std::sin(a)));
        pose.hand_l = Transform(Basis(), pose.head.origin + Vec3(-0.3f, -0.4f, 0));
        pose.hand_r = Transform(Basis(), pose.head.origin + Vec3(0.3f, -0.4f, 0));
        _avatars->on_pose(strf("bench-%d", i), PoseCodec::encode(pose));
    }
    // Comes after the bench poses, so these count in the same frame.
    _avatars->advance(delta_s, _c.camera.global_transform());
    _http.poll();
    if (_client) _client->poll();
    _drain_chat_line();
    if (_session) _session->update(delta_s);
    if (!_transport) return;
    _transport->set_listener(_c.camera.global_transform());
    _transport->update(delta_s);
    // Tested again because update() may have ended the connection and cleared _transport.
    if (!_transport || _transport->get_state() != TransportState::CONNECTED) return;
    _pose_wait -= delta_s;
    if (_pose_wait <= 0) {
        // Adding the interval rather than setting it carries the overshoot on, which keeps the
        // average rate: a wait of -0.007 becomes 0.026. After a long stall, say 0.5 s, the sum is
        // still negative and is reset, so one pose goes out instead of a burst.
        _pose_wait += POSE_INTERVAL_S;
        if (_pose_wait < 0) _pose_wait = POSE_INTERVAL_S;
        PoseRecord pose;
        pose.timestamp_ms = int64_t(emscripten_get_now());
        pose.head = _c.camera.global_transform();
        _transport->send_pose(PoseCodec::encode(pose));
    }
    // -1 in _chat_at means no greeting was asked for. _chat_sent is never reset, so entering
    // another room does not repeat it.
    if (_chat_at >= 0 && !_chat_sent && _t >= _chat_at) {
        _chat_sent = true;
        _send_chat(strf("hello from %s", utf8_prefix(_client->user_id, 8).c_str()));
    }
}

}  // namespace vq
