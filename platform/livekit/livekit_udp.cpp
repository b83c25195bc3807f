/*
 * Carries sealed media frames to and from the relay over one non-blocking UDP socket and decides
 * when that path is usable. fresh_keys() comes first, since begin() derives the session keys from
 * that pair; poll() then has to run regularly, as it does all receiving and timing. The first
 * datagram that opens correctly turns PROBING into UP, the one state in which send() takes frames.
 * Silence leads to OFF, and poll() probes again after RETRY_S.
 */
#include "platform/livekit/livekit_udp.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

LiveKitUdpLink::~LiveKitUdpLink() {
    close();
}

const media_wire::KeyPair& LiveKitUdpLink::fresh_keys() {
    close();
    _keys = media_wire::generate_key_pair();
    return _keys;
}

// On false the link stays OFF without a socket, so poll() and send() do nothing. The close() here
// leaves _keys alone, so the pair from fresh_keys() is still there to derive from.
bool LiveKitUdpLink::begin(const std::string& host, uint16_t port, uint32_t session,
                           std::string_view relay_key, double now) {
    close();
    media_wire::SessionKeys keys;
    if (port == 0 || !media_wire::derive_session_keys(_keys, relay_key, true, keys) ||
        !_to_relay.set_key(keys.to_relay) || !_from_relay.set_key(keys.to_client))
        return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
    _fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connected, so only the relay's address is heard and ICMP errors reach us.
    bool ok = _fd >= 0 && ::connect(_fd, res->ai_addr, res->ai_addrlen) == 0;
    ::freeaddrinfo(res);
    if (!ok) {
        close();
        return false;
    }
    _session = session;
    _window = {};
    _next_seq = 1;
    _buf.resize(media_wire::MAX_MESSAGE_BYTES + media_wire::DATAGRAM_OVERHEAD);
    _plain.resize(_buf.size());
    // The state is set first because the keepalive picks its flag and its next due time from it.
    set_state(State::PROBING, now);
    send_keepalive(now);
    return true;
}

// Unlike set_state(OFF), this sets no retry time: without a socket, poll() returns before its
// timers.
void LiveKitUdpLink::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _state = State::OFF;
}

void LiveKitUdpLink::set_state(State s, double now) {
    if (s == State::UP && _state != State::UP) log_info("[lk] media over UDP");
    if (s == State::OFF && _state != State::OFF)
        log_info(_state == State::UP ? "[lk] UDP went quiet: media over the WebSocket"
                                     : "[lk] no UDP answer: media over the WebSocket");
    // Assigned after the log lines, which compare against the old state.
    _state = s;
    _since = now;
    if (s == State::OFF) _retry_at = now + RETRY_S;
}

void LiveKitUdpLink::send_keepalive(double now) {
    _keepalive_at = now + (_state == State::UP ? KEEPALIVE_S : PROBE_PERIOD_S);
    char frame[2] = {static_cast<char>(media_wire::FRAME_KEEPALIVE),
                     static_cast<char>(_state == State::UP ? media_wire::KEEPALIVE_RECEIVING : 0)};
    if (_fd < 0) return;
    size_t n = _to_relay.seal({media_wire::DATAGRAM_TO_RELAY, _session, _next_seq++},
                              std::string_view(frame, 2), _buf.data());
    if (n) ::send(_fd, _buf.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void LiveKitUdpLink::poll(double now, double ws_heard_at,
                          const std::function<void(std::string_view)>& on_frame) {
    if (_fd < 0) return;
    for (;;) {
        ssize_t got = ::recv(_fd, _buf.data(), _buf.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;  // nothing more, or an ICMP error: the timers below decide
        std::string_view d(_buf.data(), static_cast<size_t>(got));
        media_wire::DatagramHeader h;
        if (!media_wire::read_datagram_header(d, h) || h.type != media_wire::DATAGRAM_TO_CLIENT ||
            h.session != _session)
            continue;
        long len = _from_relay.open(d, _plain.data());
        // The window sees a sequence number only once the datagram has opened, so a forged one
        // cannot use it up.
        if (len < 0 || !_window.accept(h.seq)) continue;
        ++_in;
        _heard_at = now;
        if (_state != State::UP) {
            set_state(State::UP, now);
            send_keepalive(now);  // tells the relay to send our frames this way
        }
        // The view points into _plain and holds only during the callback; sending meanwhile
        // overwrites just _buf.
        std::string_view frame(_plain.data(), static_cast<size_t>(len));
        if (frame.empty() || static_cast<uint8_t>(frame[0]) == media_wire::FRAME_KEEPALIVE) continue;
        on_frame(frame);
    }
    if (_state == State::PROBING && now - _since >= FALLBACK_S) set_state(State::OFF, now);
    // Quiet while the WebSocket is heard: this path is blocked, not the whole link (during an
    // outage both are quiet, and the frames are better kept here for when it returns).
    if (_state == State::UP && now - _heard_at >= FALLBACK_S && ws_heard_at > _heard_at + 0.5)
        set_state(State::OFF, now);
    // The socket stays open while OFF, so a late datagram can also bring the link straight back to
    // UP.
    if (_state == State::OFF && now >= _retry_at) set_state(State::PROBING, now);
    if (_state != State::OFF && now >= _keepalive_at) send_keepalive(now);
}

// False means the caller must send the frame another way. True means only that it was taken: a
// failed seal or socket send loses it silently.
bool LiveKitUdpLink::send(std::string_view frame) {
    if (_state != State::UP || _fd < 0 || frame.size() > media_wire::MAX_DATAGRAM_FRAME_BYTES) return false;
    size_t n = _to_relay.seal({media_wire::DATAGRAM_TO_RELAY, _session, _next_seq++}, frame, _buf.data());
    if (n) ::send(_fd, _buf.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
}

}  // namespace vq
