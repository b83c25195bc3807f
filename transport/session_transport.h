// SessionTransport: the one interface between the application and the media layer of a room.
// It joins and leaves, publishes the microphone, carries the pose stream and small data messages,
// and plays each remote participant's voice through an audio player the caller supplies.
// LiveKitTransport and MeshTransport (and later the web transport) implement it: the calls every
// transport must have are pure; the optional ones (publishing as a step of its own, audio levels,
// the reason of a disconnect, peer-to-peer signalling, a per-frame update) have defaults that say
// the transport does not support them. The session controller
// owns the transport of the current session (the developer path: the shell); the shell connects to
// its events. Main thread only; events are raised synchronously from join/leave, from update() and
// from media-layer callbacks delivered on the main thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"

namespace vq {

class AudioPlayer;  // platform/audio: the positional player of a peer's avatar head

// Numeric values are fixed: channels travel on the wire, reasons are printed in status lines.
enum class TransportState : int {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    LEAVING = 3,
};

enum class DisconnectReason : int {
    LOCAL_LEAVE = 0,
    MIGRATING = 1,
    EJECTED = 2,
    SESSION_CLOSED = 3,
    NETWORK_LOST = 4,
    ERROR = 5,
};

enum class Channel : int {
    POSE = 0,       // lossy: one pose packet, send_pose only
    AUDIO = 1,      // lossy: voice (native tracks in the LiveKit transports, never this channel)
    EPHEMERAL = 2,  // lossy: superseded updates ("VIDEOv1:")
    BULK = 3,       // reliable, ordered: text ("CHATv1:", greetings)
};

// The destination of send_data meaning every connected peer.
inline const std::string BROADCAST{};

const char* transport_state_name(TransportState s);
const char* disconnect_reason_name(DisconnectReason r);

class SessionTransport {
public:
    SessionTransport() = default;
    virtual ~SessionTransport() = default;
    SessionTransport(const SessionTransport&) = delete;
    SessionTransport& operator=(const SessionTransport&) = delete;

    // --- events ---
    Signal<> transport_connected;
    // Emitted at most once per join.
    Signal<DisconnectReason> transport_disconnected;
    Signal<const std::string&> peer_media_ready;  // peer_id
    Signal<const std::string&> peer_media_lost;   // peer_id
    // peer_id, pose packet without the channel byte
    Signal<const std::string&, const std::string&> pose_received;
    // peer_id, channel (any value but POSE, including ones outside Channel), payload
    Signal<const std::string&, int, const std::string&> data_received;
    // to_peer, payload: a signalling message the mesh wants delivered to one peer
    Signal<const std::string&, const Json&> signaling_out;
    // periodic media statistics
    Signal<const Json&> transport_stats;
    // true when nothing has come from the media server for a few seconds (or the transport is
    // reconnecting by itself), false when it is heard again; raised on changes only
    Signal<bool> link_stalled;
    // A peer the transport connects to directly (the mesh) cannot be reached, and why in words
    // ("no candidate pair", "DTLS handshake failed", "no answer"); once per peer until it is reached.
    Signal<const std::string& /*peer_id*/, const std::string& /*why*/> peer_unreachable;

    // --- what every transport implements ---
    // config: the transport configuration record (type, url, token, self_id, publish, ...).
    virtual Error join(const Json& config) = 0;
    virtual void leave(DisconnectReason reason = DisconnectReason::LOCAL_LEAVE) = 0;
    virtual TransportState get_state() const = 0;
    virtual void send_pose(const std::string& data) = 0;
    // Only EPHEMERAL and BULK; POSE goes through send_pose and AUDIO is internal.
    virtual void send_data(Channel channel, const std::string& data,
                           const std::string& to_peer = BROADCAST) = 0;
    // The flag is remembered while not publishing and takes effect when publishing starts.
    virtual void set_mic_enabled(bool enabled) = 0;
    virtual bool is_mic_enabled() const = 0;
    // DOES_NOT_EXIST for an unknown peer. The player must outlive its attachment
    // (detach_peer_audio before freeing it); detaching an unknown peer does nothing.
    virtual Error attach_peer_audio(const std::string& peer_id, AudioPlayer* player) = 0;
    virtual void detach_peer_audio(const std::string& peer_id) = 0;
    virtual void set_peer_volume(const std::string& peer_id, float linear) = 0;
    // The peers whose media is ready.
    virtual std::vector<std::string> get_connected_peers() const = 0;

    // --- optional: the defaults say the transport does not support it ---
    // Publishing as a step of its own (the LiveKit transports; a migration's new transport
    // publishes only when told). Unsupported: start_publishing logs
    // "SessionTransport.start_publishing() not implemented" and is_publishing stays false.
    virtual void start_publishing();
    virtual bool is_publishing() const { return false; }
    // Linear peak amplitude 0..1; 0.0 for unknown peers, and always where levels are unsupported.
    virtual float get_peer_audio_level(const std::string& peer_id) const { return 0.0f; }
    virtual float get_local_audio_level() const { return 0.0f; }
    // The mouth shapes aa, ih, ou, ee, oh (0..1) the peer's received voice is making; none where
    // the voice is not analysed.
    virtual std::optional<std::array<float, 5>> get_peer_visemes(const std::string& peer_id) const {
        return std::nullopt;
    }
    // Why the last connection ended or failed, in words ("" when unknown, on purpose, or
    // unsupported).
    virtual std::string disconnect_cause() const { return {}; }
    // Peer-to-peer signalling (the mesh); transports with a media server ignore these.
    virtual void add_expected_peer(const std::string& peer_id, const Json& peer_info) {}
    virtual void remove_peer(const std::string& peer_id) {}
    virtual void handle_signaling(const std::string& from_peer, const Json& payload) {}
    // Called once per frame by the owner: polls the media layer, pumps audio, emits statistics.
    // Nothing to do for a transport whose media layer calls back by itself.
    virtual void update(double delta_s) {}

protected:
    // The receiving half of the channel framing, for a sender already known to be a peer:
    // drops empty packets, raises pose_received for channel 0 and data_received otherwise.
    void _receive_framed(const std::string& sender, std::string_view packet);
};

}  // namespace vq
