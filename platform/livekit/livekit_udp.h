// The UDP side of one relay connection (docs/media-relay.md, "UDP path"): lossy frames as sealed
// datagrams beside the WebSocket, which stays for everything else and as the fallback. The client
// speaks first (so a NAT lets the answers in) and keeps the mapping open with keep-alives; when no
// answer comes within FALLBACK_S the frames go back to the WebSocket and UDP is tried again later.
// Owned by the room. Main thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/net/media_wire.h"

namespace vq {

class LiveKitUdpLink {
public:
    static constexpr double FALLBACK_S = 2.0;       // no answer this long: back to the WebSocket
    static constexpr double RETRY_S = 10.0;         // then UDP is tried again after this long
    static constexpr double PROBE_PERIOD_S = 0.25;  // keep-alives while waiting for an answer
    static constexpr double KEEPALIVE_S = 0.5;      // and while the path is up

    enum class State { OFF, PROBING, UP };

    LiveKitUdpLink() = default;
    ~LiveKitUdpLink();
    LiveKitUdpLink(const LiveKitUdpLink&) = delete;
    LiveKitUdpLink& operator=(const LiveKitUdpLink&) = delete;

    // The key pair whose public half goes into the join message.
    const media_wire::KeyPair& fresh_keys();
    // From the relay's answer (`joined`'s `udp`); host is the relay's WebSocket host. False when
    // the answer is unusable, leaving the link off.
    bool begin(const std::string& host, uint16_t port, uint32_t session, std::string_view relay_key,
               double now);
    void close();

    // Reads what arrived (frames to `on_frame`), sends keep-alives and decides the path.
    // `ws_heard_at` is when the WebSocket last brought anything.
    void poll(double now, double ws_heard_at, const std::function<void(std::string_view)>& on_frame);
    // Sends one lossy frame as a datagram; false when the path is not up (the caller uses the
    // WebSocket).
    bool send(std::string_view frame);

    State state() const { return _state; }
    bool up() const { return _state == State::UP; }
    uint64_t datagrams_in() const { return _in; }

private:
    void send_keepalive(double now);
    void set_state(State s, double now);

    int _fd = -1;
    uint32_t _session = 0;
    media_wire::KeyPair _keys;
    media_wire::DatagramCipher _to_relay, _from_relay;
    media_wire::ReplayWindow _window;
    uint64_t _next_seq = 1;
    State _state = State::OFF;
    double _since = 0, _heard_at = -1e9, _keepalive_at = 0, _retry_at = 0;
    uint64_t _in = 0;
    std::string _buf, _plain;
};

}  // namespace vq
