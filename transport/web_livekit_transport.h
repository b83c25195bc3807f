// WebLiveKitTransport: the SessionTransport of browser builds. The page's script bridge
// `VarquelLK` (web/page/varquel_lk.js) joins the relay's room, captures, encodes and publishes
// the microphone, plays remote voices with the browser's spatial audio and carries data packets;
// this transport drives it with plain calls, pushes the listener's and every peer's position to it
// every frame, and drains its queue of event records every frame. The peers' players serve only
// as position sources: the browser plays the voices itself. Created by the session controller's
// factory in the browser build; main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/math/transform.h"
#include "transport/session_transport.h"

namespace vq {

// The calls of the page's bridge. The browser build's form calls window.VarquelLK; tests give a
// fake of their own.
class LkBridge {
public:
    virtual ~LkBridge() = default;
    virtual void join(const std::string& url, const std::string& token) = 0;
    virtual void leave() = 0;
    virtual void set_mic_enabled(bool enabled) = 0;
    virtual void send_data(const std::string& b64, bool reliable, const std::string& to) = 0;
    virtual void set_peer_volume(const std::string& id, float linear) = 0;
    virtual float peer_level(const std::string& id) = 0;
    virtual float local_level() = 0;
    virtual std::string drain_events() = 0;  // JSON text of an array of event records
    virtual void set_listener(const Vec3& position, const Vec3& forward, const Vec3& up) = 0;
    virtual void set_peer_position(const std::string& id, const Vec3& position) = 0;
};

// Disconnect codes the bridge reports (the relay's, as LiveKit numbers them).
constexpr int LK_JS_CLIENT_INITIATED = 1;
constexpr int LK_JS_DUPLICATE_IDENTITY = 2;
constexpr int LK_JS_PARTICIPANT_REMOVED = 4;
constexpr int LK_JS_ROOM_DELETED = 5;
constexpr int LK_JS_ROOM_CLOSED = 10;
DisconnectReason disconnect_reason_of_lk_code(int code);

// A configured URL as the page may use it: on a page of the TLS-secured scheme a URL that is not
// "wss://" becomes the page's own origin over "wss://" (same host and port, no path).
std::string same_origin_media_url(const std::string& url, const std::string& page_origin);

class WebLiveKitTransport : public SessionTransport {
public:
    // Where a peer's voice is: the world position of the player attached for it, if it has one
    // that is in the live scene.
    using PlayerPosition = std::function<std::optional<Vec3>(const AudioPlayer* player)>;

    // `bridge`: nullptr finds the page's bridge at join (none outside a browser).
    explicit WebLiveKitTransport(std::unique_ptr<LkBridge> bridge = nullptr, std::string page_origin = "");

    void set_player_position(PlayerPosition fn) { _player_position = std::move(fn); }
    // The active camera for this frame's listener; none: the listener is not moved.
    void set_listener(std::optional<Transform> camera) { _listener = camera; }

    // The page could not open the microphone (the reason in words); the session goes on silent.
    Signal<const std::string&> mic_failed;

    Error join(const Json& config) override;
    void leave(DisconnectReason reason = DisconnectReason::LOCAL_LEAVE) override;
    TransportState get_state() const override { return _state; }
    void start_publishing() override;
    bool is_publishing() const override { return _publishing; }
    void send_pose(const std::string& data) override;
    void send_data(Channel channel, const std::string& data, const std::string& to_peer = BROADCAST) override;
    void set_mic_enabled(bool enabled) override;
    bool is_mic_enabled() const override { return _mic; }
    Error attach_peer_audio(const std::string& peer_id, AudioPlayer* player) override;
    void detach_peer_audio(const std::string& peer_id) override;
    void set_peer_volume(const std::string& peer_id, float linear) override;
    float get_peer_audio_level(const std::string& peer_id) const override;
    float get_local_audio_level() const override;
    std::vector<std::string> get_connected_peers() const override;
    std::string disconnect_cause() const override { return _cause; }
    void update(double delta_s) override;

    // The page's bridge as the browser build finds it: nullptr outside a browser or when the page
    // has no window.VarquelLK.
    static std::unique_ptr<LkBridge> page_bridge();
    static bool in_browser();

private:
    void _drain();
    void _push_spatial();
    void _fail(DisconnectReason reason);

    std::unique_ptr<LkBridge> _bridge;
    bool _bridge_given = false;
    std::string _page_origin;
    TransportState _state = TransportState::DISCONNECTED;
    std::string _self_id;
    bool _publishing = false;
    bool _mic = true;
    Json _config = Json::object();
    std::map<std::string, AudioPlayer*> _peers;  // by identity; the attached player or null
    PlayerPosition _player_position;
    std::optional<Transform> _listener;
    std::string _cause;
};

}  // namespace vq
