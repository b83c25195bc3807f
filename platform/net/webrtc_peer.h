// WebRtcPeer: one WebRTC peer connection carrying data channels whose ids both ends agree on out of
// band (negotiated channels), on GStreamer's webrtcbin. It makes offers and answers, takes the
// remote side's description and ICE candidates, and sends and receives messages on its channels.
// webrtcbin calls back on threads of its own; every callback is queued under a lock, and the owner
// takes the queued events with poll() on its own thread (the frame loop), so nothing reaches the
// application from another thread. The queue is bounded: a flood of messages past it is dropped
// and counted. The first DTLS set-up of a process generates a certificate (0.2-0.6 s):
// webrtc_warm_up() does it on a worker thread ahead of the first connection.
//
// Owned by the mesh transport, one per remote peer. Calls from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace vq {

// Starts webrtcbin's one-time costs (GStreamer's set-up, the DTLS certificate) on a worker thread
// and returns at once; later calls do nothing.
void webrtc_warm_up();
// Whether peer connections can be made here (GStreamer with webrtcbin, nice, dtls and sctp); waits
// for GStreamer's set-up if the warm-up is still making it.
bool webrtc_available();

class WebRtcPeer {
public:
    // Messages larger than this are not sent (the SCTP message limit both webrtcbin and browsers
    // keep to).
    static constexpr size_t MAX_MESSAGE_BYTES = 65536;
    // Events waiting for poll() past this are dropped (messages first counted in dropped_messages()).
    static constexpr size_t MAX_QUEUED_EVENTS = 4096;
    static constexpr size_t MAX_SDP_BYTES = 64 * 1024;
    static constexpr size_t MAX_CANDIDATE_BYTES = 1024;

    struct IceServer {
        std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp"
        std::string username, credential;
    };
    struct Config {
        std::vector<IceServer> ice_servers;
        // Also gather on 127.0.0.1: libnice skips loopback, and peers on one machine (the tests, a
        // demo) then find no candidate pair.
        bool loopback_candidates = true;
    };
    struct ChannelSpec {
        std::string label;
        int id = 0;
        bool ordered = true;
        int max_retransmits = -1;  // -1: reliable
    };

    enum class EventKind {
        LOCAL_DESCRIPTION,  // type ("offer"/"answer"), text: to send to the remote side
        LOCAL_CANDIDATE,    // mline, mid, text (the candidate line)
        CHANNEL_OPEN,       // channel
        CHANNEL_CLOSED,     // channel
        MESSAGE,            // channel, text (the bytes)
        ICE_STATE,          // state: "checking", "connected", "completed", "failed", "disconnected", "closed"
        CONNECTION_STATE,   // state: "connecting", "connected", "failed", "disconnected", "closed"
        UNEXPECTED_CHANNEL,  // channel, type (its label): a channel the remote side opened in-band, refused
        FAILURE,             // text: a description or candidate the connection refused, and why
    };
    struct Event {
        EventKind kind = EventKind::FAILURE;
        int channel = 0;
        int mline = 0;
        std::string type;  // description type, or the label of an unexpected channel
        std::string mid;
        std::string text;
        std::string state;
    };

    // nullptr with `error` set when GStreamer's WebRTC elements are missing or will not start.
    static std::unique_ptr<WebRtcPeer> create(const Config& config, std::string& error);
    ~WebRtcPeer();
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    // Before create_offer() or the remote offer. INVALID_PARAMETER for an id already in use.
    Error add_channel(const ChannelSpec& spec);
    // The offer arrives as a LOCAL_DESCRIPTION event, already set as the local description.
    void create_offer();
    // INVALID_DATA for text that is no session description or a type other than offer or answer;
    // a remote offer is answered by itself (LOCAL_DESCRIPTION event). A description the
    // connection refuses later shows as a FAILURE event.
    Error set_remote_description(std::string_view type, std::string_view sdp);
    // INVALID_DATA for text that is no candidate line. An empty candidate (the end of the
    // remote side's candidates) is taken and ignored.
    Error add_ice_candidate(int mline, std::string_view candidate);
    // False when the channel is not open or the message too large.
    bool send(int channel, std::string_view data);
    bool channel_open(int channel) const;
    // Takes the oldest waiting event; false when none waits.
    bool poll(Event& out);
    // Closes the channels and the connection; no events follow.
    void close();

    bool has_remote_description() const { return _remote_set; }
    uint64_t dropped_messages() const;

private:
    struct Impl;
    explicit WebRtcPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
    bool _remote_set = false;
};

}  // namespace vq
