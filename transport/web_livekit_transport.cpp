/*
 * Runs a voice session through a script bridge in the web page. Calls go straight out to the
 * bridge, while everything that comes back, from the join result to peers and data packets, waits
 * in the bridge's queue until update() drains it and turns each record into a state change or a
 * signal. The state, the publishing flag and the peer map tie the two directions together: sending
 * needs publishing, and publishing needs the connected state. After a join, update() must
 * therefore keep running, or the session stays in the connecting state.
 */
#include "transport/web_livekit_transport.h"

#include <algorithm>
#include <cassert>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "transport/channel_framing.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#endif

namespace vq {

// Being replaced by a second login with the same identity counts as a local leave. Any code not
// listed, including the 0 that _drain() passes when the record has no number, becomes
// NETWORK_LOST.
DisconnectReason disconnect_reason_of_lk_code(int code) {
    if (code == LK_JS_CLIENT_INITIATED || code == LK_JS_DUPLICATE_IDENTITY)
        return DisconnectReason::LOCAL_LEAVE;
    if (code == LK_JS_PARTICIPANT_REMOVED) return DisconnectReason::EJECTED;
    if (code == LK_JS_ROOM_DELETED || code == LK_JS_ROOM_CLOSED) return DisconnectReason::SESSION_CLOSED;
    return DisconnectReason::NETWORK_LOST;
}

std::string same_origin_media_url(const std::string& url, const std::string& page_origin) {
    if (page_origin.rfind("https://", 0) != 0 || url.rfind("wss://", 0) == 0) return url;
    // Eight is the length of the scheme prefix tested above. What follows is cut at the first
    // slash, so host:8443/play gives host:8443 and the port survives.
    std::string host = page_origin.substr(8);
    size_t slash = host.find('/');
    if (slash != std::string::npos) host.resize(slash);
    return "wss://" + host;
}

#ifdef __EMSCRIPTEN__
namespace {

// The page-side code is JavaScript: clang-format would break its operators apart.
// clang-format off
EM_JS(int, vq_js_lk_exists, (), { return typeof window.VarquelLK === "object" && window.VarquelLK !== null ? 1 : 0; });
// UTF8ToString makes a JavaScript copy, so the C strings passed to these calls need to live only
// until the call returns.
EM_JS(void, vq_js_lk_join, (const char* url, const char* token),
      { window.VarquelLK.join(UTF8ToString(url), UTF8ToString(token)); });
EM_JS(void, vq_js_lk_leave, (), { window.VarquelLK.leave(); });
EM_JS(void, vq_js_lk_mic, (int on), { window.VarquelLK.setMicEnabled(!!on); });
EM_JS(void, vq_js_lk_send, (const char* b64, int reliable, const char* to),
      { window.VarquelLK.sendData(UTF8ToString(b64), !!reliable, UTF8ToString(to)); });
EM_JS(void, vq_js_lk_volume, (const char* id, float gain), { window.VarquelLK.setPeerVolume(UTF8ToString(id), gain); });
// Number(...) || 0 turns an undefined or NaN level into 0, so no NaN reaches the C++ side.
EM_JS(float, vq_js_lk_peer_level, (const char* id), { return Number(window.VarquelLK.getPeerLevel(UTF8ToString(id))) || 0; });
EM_JS(float, vq_js_lk_local_level, (), { return Number(window.VarquelLK.getLocalLevel()) || 0; });
// stringToNewUTF8 allocates the text on the C heap, and the caller must free it.
EM_JS(char*, vq_js_lk_drain, (), { return stringToNewUTF8(String(window.VarquelLK.drainEvents())); });
EM_JS(void, vq_js_lk_listener, (float px, float py, float pz, float fx, float fy, float fz, float ux, float uy, float uz),
      { window.VarquelLK.setListener(px, py, pz, fx, fy, fz, ux, uy, uz); });
EM_JS(void, vq_js_lk_peer_position, (const char* id, float x, float y, float z),
      { window.VarquelLK.setPeerPosition(UTF8ToString(id), x, y, z); });
EM_JS(char*, vq_js_origin_lk, (), { return stringToNewUTF8(String(window.location.origin || "")); });
// clang-format on

class PageBridge : public LkBridge {
public:
    void join(const std::string& url, const std::string& token) override {
        vq_js_lk_join(url.c_str(), token.c_str());
    }
    void leave() override { vq_js_lk_leave(); }
    void set_mic_enabled(bool enabled) override { vq_js_lk_mic(enabled ? 1 : 0); }
    void send_data(const std::string& b64, bool reliable, const std::string& to) override {
        vq_js_lk_send(b64.c_str(), reliable ? 1 : 0, to.c_str());
    }
    void set_peer_volume(const std::string& id, float linear) override {
        vq_js_lk_volume(id.c_str(), linear);
    }
    float peer_level(const std::string& id) override { return vq_js_lk_peer_level(id.c_str()); }
    float local_level() override { return vq_js_lk_local_level(); }
    // Copies the page's text before freeing it. A null pointer reads as an empty array, which
    // _drain() takes as nothing to do.
    std::string drain_events() override {
        char* text = vq_js_lk_drain();
        std::string out = text ? text : "[]";
        free(text);
        return out;
    }
    void set_listener(const Vec3& p, const Vec3& f, const Vec3& u) override {
        vq_js_lk_listener(p.x, p.y, p.z, f.x, f.y, f.z, u.x, u.y, u.z);
    }
    void set_peer_position(const std::string& id, const Vec3& p) override {
        vq_js_lk_peer_position(id.c_str(), p.x, p.y, p.z);
    }
};

}  // namespace

// The calls above use window.VarquelLK without testing it, so a PageBridge may be made only after
// this check has passed.
std::unique_ptr<LkBridge> WebLiveKitTransport::page_bridge() {
    if (!vq_js_lk_exists()) return nullptr;
    return std::make_unique<PageBridge>();
}

bool WebLiveKitTransport::in_browser() {
    return true;
}
#else
std::unique_ptr<LkBridge> WebLiveKitTransport::page_bridge() {
    return nullptr;
}

bool WebLiveKitTransport::in_browser() {
    return false;
}
#endif

// _bridge_given reads the member, not the moved-from parameter, and so depends on _bridge being
// declared before it in the class.
WebLiveKitTransport::WebLiveKitTransport(std::unique_ptr<LkBridge> bridge, std::string page_origin)
    : _bridge(std::move(bridge)), _bridge_given(_bridge != nullptr), _page_origin(std::move(page_origin)) {
#ifdef __EMSCRIPTEN__
    // An origin given by the caller wins; the page is asked only when there is none.
    if (_page_origin.empty()) {
        char* o = vq_js_origin_lk();
        _page_origin = o ? o : "";
        free(o);
    }
#endif
}

// OK means only that the request was handed to the bridge. The outcome arrives later through
// update(), as a "connected" or "connect_failed" record. A refused join leaves the state as it
// was, so the caller may try again.
Error WebLiveKitTransport::join(const Json& config) {
    if (_state != TransportState::DISCONNECTED) return Error::BUSY;
    if (json_string(config, "type") != "livekit") return Error::INVALID_PARAMETER;
    if (!_bridge_given) {
        if (!in_browser()) {
            log_error("WebLiveKitTransport", "WebLiveKitTransport only runs in web exports");
            return Error::UNAVAILABLE;
        }
        // Without a bridge from the constructor, the page is searched anew at each join, so a
        // script that loads after a failed attempt is still found.
        _bridge = page_bridge();
        if (!_bridge) {
            log_error("WebLiveKitTransport",
                      "VarquelLK JS bridge missing — the page lacks varquel_lk.js, the bridge script to the "
                      "media relay's web client");
            return Error::UNAVAILABLE;
        }
    }
    _config = config;
    _self_id = json_string(config, "self_id");
    _publishing = false;
    // Set before the bridge is called, because _fail() ignores failures unless the state is
    // CONNECTING or CONNECTED.
    _state = TransportState::CONNECTING;
    std::string url = json_string(config, "url");
    std::string chosen = same_origin_media_url(url, _page_origin);
    if (chosen != url) log_info("[varquel] web: same-origin LiveKit signaling via " + chosen);
    _bridge->join(chosen, json_string(config, "token"));
    return Error::OK;
}

// Does nothing when already disconnected, so a repeated call emits no second signal. The signal
// comes last: its handlers see an empty peer map and a transport that accepts a new join.
void WebLiveKitTransport::leave(DisconnectReason reason) {
    if (_state == TransportState::DISCONNECTED) return;
    _state = TransportState::LEAVING;
    if (_bridge) _bridge->leave();
    _peers.clear();
    _publishing = false;
    _state = TransportState::DISCONNECTED;
    transport_disconnected.emit(reason);
}

void WebLiveKitTransport::start_publishing() {
    if (_state != TransportState::CONNECTED || _publishing) return;
    _publishing = true;
    // Publishing starts even with the microphone switched off, since poses and data depend on the
    // same flag. set_mic_enabled() then opens the microphone later.
    if (_mic && _bridge) _bridge->set_mic_enabled(true);
}

void WebLiveKitTransport::send_pose(const std::string& data) {
    if (!_publishing || !_bridge) return;
    // Poses go unreliably and to everyone; for the other channels send_data() takes reliability
    // from the channel and the receiver from its caller.
    _bridge->send_data(base64_encode(frame_packet(Channel::POSE, data)), false, BROADCAST);
}

void WebLiveKitTransport::send_data(Channel channel, const std::string& data, const std::string& to_peer) {
    assert((channel == Channel::EPHEMERAL || channel == Channel::BULK) &&
           "POSE is send_pose(); AUDIO is native tracks in LiveKit mode");
    // Repeats the assertion's test because assert vanishes in builds with NDEBUG; there the call
    // is dropped instead.
    if (channel != Channel::EPHEMERAL && channel != Channel::BULK) return;
    if (!_publishing || !_bridge) return;
    _bridge->send_data(base64_encode(frame_packet(channel, data)), channel_is_reliable(channel), to_peer);
}

void WebLiveKitTransport::set_mic_enabled(bool enabled) {
    // The wish is kept even while not publishing, and start_publishing() applies it.
    _mic = enabled;
    if (_publishing && _bridge) _bridge->set_mic_enabled(enabled);
}

Error WebLiveKitTransport::attach_peer_audio(const std::string& peer_id, AudioPlayer* player) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return Error::DOES_NOT_EXIST;
    // The pointer is not owned, and _push_spatial() goes on using it until it is detached or the
    // peer entry is removed. Detach a player before destroying it.
    it->second = player;
    return Error::OK;
}

void WebLiveKitTransport::detach_peer_audio(const std::string& peer_id) {
    auto it = _peers.find(peer_id);
    // Only the player is cleared. The entry stays, because its presence is what marks the peer as
    // connected.
    if (it != _peers.end()) it->second = nullptr;
}

void WebLiveKitTransport::set_peer_volume(const std::string& peer_id, float linear) {
    // A volume for a peer that has not joined yet is ignored, not stored, so set it after
    // peer_media_ready. Negative values become 0.
    if (_peers.count(peer_id) && _bridge) _bridge->set_peer_volume(peer_id, std::max(linear, 0.0f));
}

float WebLiveKitTransport::get_peer_audio_level(const std::string& peer_id) const {
    if (!_peers.count(peer_id) || !_bridge) return 0.0f;
    return _bridge->peer_level(peer_id);
}

float WebLiveKitTransport::get_local_audio_level() const {
    if (!_bridge || !_publishing || !_mic) return 0.0f;
    return _bridge->local_level();
}

std::vector<std::string> WebLiveKitTransport::get_connected_peers() const {
    std::vector<std::string> out;
    for (const auto& [id, player] : _peers) out.push_back(id);
    return out;
}

void WebLiveKitTransport::update(double) {
    if (!_bridge || _state == TransportState::DISCONNECTED) return;
    _drain();
    // The state is read again because the drained events may just have connected or ended the
    // session.
    if (_state == TransportState::CONNECTED) _push_spatial();
}

// The way out when the bridge itself reports the end, so unlike leave() it does not call the
// bridge. The state test keeps a late failure record from emitting a second disconnect.
void WebLiveKitTransport::_fail(DisconnectReason reason) {
    if (_state != TransportState::CONNECTING && _state != TransportState::CONNECTED) return;
    _state = TransportState::DISCONNECTED;
    _peers.clear();
    _publishing = false;
    transport_disconnected.emit(reason);
}

void WebLiveKitTransport::_drain() {
    const std::string text = _bridge->drain_events();
    // Skips the parser in frames without events.
    if (text == "[]") return;
    auto events = parse_json(text);
    if (!events || !events->is_array()) {
        log_warning("WebLiveKitTransport",
                    strf("VarquelLK event JSON unparsable: %s", utf8_prefix(text, 120).c_str()));
        return;
    }
    // Signal handlers run inside this loop and may call back into the transport, for example
    // leave(), so the state is tested before each record.
    for (const Json& ev : *events) {
        if (_state == TransportState::DISCONNECTED) return;  // a failure ends the batch
        const std::string t = json_string(ev, "t");
        if (t == "connected") {
            // The state must change first, since start_publishing() refuses in any other. The
            // signal follows, so with publishing on, its handlers can send at once.
            _state = TransportState::CONNECTED;
            if (json_bool(_config, "publish", true)) start_publishing();
            transport_connected.emit();
        } else if (t == "connect_failed") {
            std::string error = ev.contains("error") ? json_string(ev, "error") : "?";
            log_warning("WebLiveKitTransport", strf("LiveKit web connect failed: %s", error.c_str()));
            // Stored before _fail() emits, so a handler of the disconnect can already read
            // disconnect_cause().
            _cause = error;
            _fail(DisconnectReason::ERROR);
        } else if (t == "disconnected") {
            int code = ev.contains("reason") && ev["reason"].is_number() ? ev["reason"].get<int>() : 0;
            _fail(disconnect_reason_of_lk_code(code));
        } else if (t == "peer_joined") {
            const std::string id = json_string(ev, "id");
            // Skips our own identity and repeated joins, so peer_media_ready comes once per stay
            // of a peer.
            if (id.empty() || id == _self_id || _peers.count(id)) continue;
            // Entered before the signal, because attach_peer_audio() fails for an unknown peer and
            // a handler may want to attach right away.
            _peers.emplace(id, nullptr);
            peer_media_ready.emit(id);
        } else if (t == "peer_left") {
            const std::string id = json_string(ev, "id");
            // erase() returns 0 for an unknown id, so only peers that were announced are reported
            // lost.
            if (_peers.erase(id)) peer_media_lost.emit(id);
        } else if (t == "data") {
            auto bytes = base64_decode(json_string(ev, "b64"));
            const std::string from = json_string(ev, "from");
            // Drops undecodable or empty payloads, and also data whose sender has no "peer_joined"
            // record processed so far.
            if (!bytes || bytes->empty() || !_peers.count(from)) continue;
            _receive_framed(from, *bytes);
        } else if (t == "mic_error") {
            std::string error = ev.contains("error") ? json_string(ev, "error") : "?";
            log_warning("WebLiveKitTransport", strf("web mic unavailable: %s", error.c_str()));
            // Neither the state nor the microphone flag changes: poses and data continue.
            mic_failed.emit(error);
        } else if (t == "audio_blocked") {
            log_warning(
                "WebLiveKitTransport",
                "web audio blocked by autoplay policy — remote voice muted until first click/keypress");
        } else if (t == "audio_unblocked") {
            log_info("[varquel] web audio unlocked — remote voice audible");
        }
    }
}

void WebLiveKitTransport::_push_spatial() {
    if (_listener) {
        const Transform& c = *_listener;
        // The camera looks along its negative z axis, hence the minus sign. Normalizing removes
        // any scale in the basis.
        _bridge->set_listener(c.origin, -glm::normalize(c.basis.z()), glm::normalize(c.basis.y()));
    }
    if (!_player_position) return;
    for (const auto& [id, player] : _peers) {
        if (!player) continue;
        // A player without a position makes no call, so the bridge is told nothing new about that
        // peer this frame.
        if (auto p = _player_position(player)) _bridge->set_peer_position(id, *p);
    }
}

}  // namespace vq
