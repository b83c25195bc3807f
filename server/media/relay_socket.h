// One accepted TCP connection of the media relay: the HTTP request that opens it, then the server
// side of a WebSocket, on a non-blocking socket registered with one epoll set. Owned by the
// relay's connection record; every call comes from the event-loop thread whose epoll set holds
// the socket (a socket moves to another loop only while detached). Sends are written at once and
// whatever the kernel does not take is queued; every byte queued (messages, pongs, close frames)
// counts against one limit, and a queue over it drops the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/http_request.h"

namespace vq::server {

class RelaySocket;

class RelaySocketEvents {
public:
    virtual ~RelaySocketEvents() = default;
    // A complete HTTP request. Return true to accept a WebSocket upgrade (`upgrade` tells whether
    // a valid one was asked for); otherwise `response` is sent and the connection closed. A
    // malformed handshake is refused (400, or 426 for a version other than 13) without a call.
    virtual bool on_request(RelaySocket& s, const ServerRequest& req, bool upgrade,
                            ServerResponse& response) = 0;
    virtual void on_message(RelaySocket& s, std::string_view data, bool binary) = 0;
    // Called once, when the connection is gone or given up on. The socket may outlive it to
    // finish a closing handshake (see finished()).
    virtual void on_closed(RelaySocket& s, int code, std::string_view reason) = 0;
};

struct RelaySocketLimits {
    size_t max_message_bytes = 64 * 1024;
    size_t max_queue_bytes = 1024 * 1024;  // until set_queue_limit changes it
    double idle_timeout_s = 0;             // a ping after half of it, the connection dropped after all of it
    double handshake_timeout_s = 30;
    double close_timeout_s = 5;  // how long a closing handshake we started may take
};

class RelaySocket {
public:
    RelaySocket(int fd, const RelaySocketLimits& limits, RelaySocketEvents* events, std::string remote);
    ~RelaySocket();  // closes the descriptor
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    void set_events(RelaySocketEvents* events) { _events = events; }
    void attach(int epoll_fd);  // registers with an epoll set; the event's data is this object
    void detach();
    // Readiness reported by epoll; `scratch` is the loop's read buffer.
    void handle(uint32_t epoll_events, char* scratch, size_t scratch_size);
    // While paused no input is parsed (what was read stays buffered); resume parses it.
    void pause() { _paused = true; }
    void resume(char* scratch, size_t scratch_size);
    // Timeouts; `now` is monotonic seconds.
    void tick(double now);

    void send_text(std::string_view text) { send(text, false); }
    void send(std::string_view payload, bool binary);
    // Room for one message of exactly `size` payload bytes in the send queue; the caller fills it
    // and then calls commit(). Returns nullptr when the connection cannot take it.
    char* begin_message(size_t size, bool binary);
    void commit();
    void set_queue_limit(size_t bytes) { _limits.max_queue_bytes = bytes; }
    // Sends a close frame; the connection ends when the peer answers or the close times out.
    void close(int code, std::string_view reason);

    bool is_open() const { return _state == State::OPEN; }
    // The descriptor is closed; until then a closing handshake may still be under way.
    bool finished() const { return _state == State::DONE; }
    size_t queued_bytes() const { return _out.size() - _out_pos; }
    const std::string& remote_address() const { return _remote; }

private:
    enum class State { HTTP, OPEN, CLOSING, ENDING, DONE };
    void read_ready(char* scratch, size_t scratch_size);
    void parse();
    size_t parse_http(char* data, size_t size);
    size_t parse_frames(char* data, size_t size);
    bool control_frame(uint8_t opcode, std::string_view payload);
    void deliver(std::string_view message, bool binary);
    char* queue_frame(uint8_t opcode, size_t size);
    bool put_frame(uint8_t opcode, std::string_view payload);
    void put_close_frame(int code, std::string_view reason);
    void write_out();
    void want_output(bool on);
    void fail(int code, std::string_view reason);
    void notify_closed(int code, std::string_view reason);
    void finish(int code, std::string_view reason);

    int _fd;
    int _epoll = -1;
    RelaySocketLimits _limits;
    RelaySocketEvents* _events;
    std::string _remote;
    State _state = State::HTTP;
    bool _paused = false, _want_out = false;
    std::string _in;   // bytes read and not parsed yet
    std::string _msg;  // a fragmented message being put together
    bool _msg_binary = false, _in_message = false;
    std::string _out;
    size_t _out_pos = 0;
    double _last_input = 0, _opened_at = 0, _closing_since = 0;
    bool _pinged = false;
    bool _failed = false, _output_shut = false;  // failed for a protocol error; our FIN is sent
    int _close_code = 1000;
    std::string _close_reason;
};

// Monotonic seconds (the clock of tick()).
double relay_now();

}  // namespace vq::server
