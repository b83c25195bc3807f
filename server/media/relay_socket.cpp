/*
 * Carries one connection through a one-way run of states: HTTP until a request head is complete,
 * OPEN while messages flow, CLOSING after our close frame, ENDING while the last bytes go out, and
 * DONE once the descriptor is closed. Bytes come in through handle(), are parsed in the loop's
 * scratch buffer or in _in, and reach the owner as on_request and on_message. Outgoing frames are
 * appended to _out, which write_out() drains, with EPOLLOUT watched while the kernel takes no
 * more. Almost any call can end in finish(), so callers look at _state again before they go on.
 * The owner's pointer is given up with on_closed, which therefore comes at most once.
 */
#include "server/media/relay_socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "platform/net/ws_frame.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_parse.h"

namespace vq::server {

namespace {

// Bounds what is buffered while the blank line that ends the request head has not come; past it
// the answer is 431.
constexpr size_t MAX_HEAD_BYTES = 16 * 1024;
constexpr uint8_t OP_CONT = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9, OP_PONG = 0xA;

const char* status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

// A close frame carries at most 123 bytes of reason; cut longer ones at a character boundary.
std::string_view fit_close_reason(std::string_view reason) {
    if (reason.size() <= 123) return reason;
    // reason[n] is the first byte cut off; while it is a continuation byte the cut would split a
    // character. With a three-byte character at 122 to 124, reason[123] is a continuation byte and
    // reason[122] is not, so 122 bytes are kept.
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

// XORs eight bytes at a time with the key repeated twice, through memcpy because the payload may
// start at any address. The tail starts at a multiple of eight, so key[i & 3] stays in step: for
// 11 bytes, one word is done and bytes 8 to 10 take key[0] to key[2].
void unmask(char* p, size_t n, const uint8_t key[4]) {
    uint32_t k32;
    std::memcpy(&k32, key, 4);
    uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= k64;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

}  // namespace

// A steady clock, so setting the system time neither fires nor delays a timeout.
double relay_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RelaySocket::RelaySocket(int fd, const RelaySocketLimits& limits, RelaySocketEvents* events,
                         std::string remote)
    : _fd(fd), _limits(limits), _events(events), _remote(std::move(remote)) {
    _opened_at = _last_input = relay_now();
}

// Does not call on_closed; an owner that destroys a live socket gets no event for it.
RelaySocket::~RelaySocket() {
    if (_fd >= 0) ::close(_fd);
}

void RelaySocket::attach(int epoll_fd) {
    _epoll = epoll_fd;
    if (_fd < 0) return;
    epoll_event ev{};
    // Output still waiting from before a detach is watched again here. The registration is
    // level-triggered, so input that is already in the kernel is reported too.
    ev.events = EPOLLIN | EPOLLRDHUP | (_want_out ? EPOLLOUT : 0u);
    ev.data.ptr = this;
    ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _fd, &ev);
}

void RelaySocket::detach() {
    if (_fd >= 0 && _epoll >= 0) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, _fd, nullptr);
    _epoll = -1;
}

// Skips the system call when nothing changes. Without an epoll set the wish is just remembered,
// and attach() applies it.
void RelaySocket::want_output(bool on) {
    if (_want_out == on) return;
    _want_out = on;
    if (_fd < 0 || _epoll < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.ptr = this;
    ::epoll_ctl(_epoll, EPOLL_CTL_MOD, _fd, &ev);
}

void RelaySocket::handle(uint32_t events, char* scratch, size_t scratch_size) {
    if (_state == State::DONE) return;
    if (events & EPOLLOUT) write_out();
    // Writing may have finished the socket, hence the second look at _state. Hang-ups and errors
    // also go to the read path, where recv tells what happened.
    if (_state != State::DONE && (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
        read_ready(scratch, scratch_size);
}

void RelaySocket::read_ready(char* scratch, size_t scratch_size) {
    for (;;) {
        ssize_t n = ::recv(_fd, scratch, scratch_size, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return finish(1006, "connection reset");
        }
        // The peer's end of stream completes a close already under way, which keeps its own code;
        // at any other time it is an abnormal end, 1006.
        if (n == 0) {
            if (_state == State::CLOSING || _state == State::ENDING)
                return finish(_close_code, _close_reason);
            return finish(1006, "connection closed");
        }
        // Any bytes count as a sign of life, not just pongs, and allow a new ping after the next
        // silence.
        _last_input = relay_now();
        _pinged = false;
        if (_state == State::ENDING) continue;  // nothing more is wanted from it
        // With nothing buffered, frames are parsed right in the scratch buffer and just the
        // unparsed tail is copied: of 100 bytes read with 80 used, 20 go to _in. Older bytes in
        // _in must be parsed first, so then the new ones are appended behind them.
        if (_in.empty() && !_paused) {
            size_t used = _state == State::HTTP ? 0 : parse_frames(scratch, static_cast<size_t>(n));
            if (_state == State::DONE) return;
            _in.append(scratch + used, static_cast<size_t>(n) - used);
        } else {
            _in.append(scratch, static_cast<size_t>(n));
        }
        parse();
        // A read that did not fill the buffer has most likely emptied the socket; if more comes,
        // epoll reports it again.
        if (_state == State::DONE || static_cast<size_t>(n) < scratch_size) return;
    }
}

void RelaySocket::resume(char* scratch, size_t scratch_size) {
    _paused = false;
    parse();
    // Input may have arrived while no epoll set watched the socket.
    if (_state != State::DONE) read_ready(scratch, scratch_size);
}

// Loops because frames may follow the request head in the same buffer. Zero bytes used means the
// head or frame is incomplete, and the rest waits for more input.
void RelaySocket::parse() {
    while (!_paused && !_in.empty() && _state != State::DONE && _state != State::ENDING) {
        size_t used =
            _state == State::HTTP ? parse_http(_in.data(), _in.size()) : parse_frames(_in.data(), _in.size());
        if (_state == State::DONE) return;
        if (used == 0) break;
        _in.erase(0, used);
    }
    // Gives back the memory of an unusually large backlog once it is parsed.
    if (_in.capacity() > 256 * 1024 && _in.empty()) _in.shrink_to_fit();
}

// Returns the bytes used: 0 to wait for more, the head's length after an upgrade, or everything
// when the request is answered and the connection ends. For a head whose blank-line mark is found
// at 23, the parser gets 25 bytes, including the last header's line end, and 27 are used.
size_t RelaySocket::parse_http(char* data, size_t size) {
    std::string_view all(data, size);
    size_t end = all.find("\r\n\r\n");
    ServerResponse response;
    if (end == std::string_view::npos) {
        if (size <= MAX_HEAD_BYTES) return 0;
        response.status = 431;
    }
    ServerRequest req;
    req.remote_address = _remote;
    if (end != std::string_view::npos) {
        if (!parse_request_head(all.substr(0, end + 2), req)) {
            response.status = 400;
        } else if (WsHandshake check = check_ws_handshake(req);
                   check == WsHandshake::BAD_REQUEST || check == WsHandshake::BAD_VERSION) {
            response = ws_handshake_refusal(check);
        } else {
            bool upgrade = check == WsHandshake::OK;
            // The state is still HTTP during this call, so a message sent from inside on_request
            // is not queued; nothing can get ahead of the 101 response.
            if (_events->on_request(*this, req, upgrade, response) && upgrade) {
                _out +=
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Server: varquel\r\nSec-WebSocket-Accept: " +
                    ws_accept_key(req.header("sec-websocket-key")) + "\r\n\r\n";
                _state = State::OPEN;
                // The idle time counts from the upgrade, not from when the request was read.
                _last_input = relay_now();
                write_out();
                return end + 4;
            }
        }
    }
    if (response.body.empty())
        response.body = strf(R"({"error":"%s","code":%d,"message":"%s"})", status_text(response.status),
                             response.status, status_text(response.status));
    _out += strf("HTTP/1.1 %d %s\r\nServer: varquel\r\nContent-Type: %s\r\nContent-Length: %zu\r\n",
                 response.status, status_text(response.status), response.content_type.c_str(),
                 response.body.size());
    for (const auto& [name, value] : response.headers) _out += name + ": " + value + "\r\n";
    _out += "Connection: close\r\n\r\n";
    _out += response.body;
    // ENDING without _failed makes write_out() finish the socket as soon as the response is
    // written; on_closed comes then, with code 1000.
    _state = State::ENDING;
    _closing_since = relay_now();
    _close_code = 1000;
    write_out();
    return size;
}

// Unmasks payloads in place and returns the bytes used. An incomplete frame is left untouched,
// still masked, because it will be parsed again from its head.
size_t RelaySocket::parse_frames(char* data, size_t size) {
    size_t pos = 0;
    // CLOSING keeps parsing, since the peer's answering close frame has to be found among what it
    // still sends.
    while (!_paused && _state != State::DONE && _state != State::ENDING) {
        const auto* p = reinterpret_cast<const uint8_t*>(data + pos);
        size_t avail = size - pos;
        WsFrameHead h;
        if (!read_ws_frame_head(p, avail, h)) break;
        // A client's frames are always masked, and a 64-bit length never has its top bit set.
        if (h.reserved != 0 || !h.masked || (h.length >> 63) != 0) {
            fail(1002, "protocol error");
            break;
        }
        const uint8_t opcode = h.opcode;
        const bool fin = h.fin;
        const uint64_t len = h.length;
        bool control = opcode >= 0x8;
        // Control frames may come between the fragments of a message, but may not be fragmented
        // themselves or exceed 125 bytes.
        if (control && (!fin || len > 125)) {
            fail(1002, "protocol error");
            break;
        }
        // Judged from the head, before the payload is buffered. With a limit of 65536 and 60000
        // bytes gathered, a fragment of 6000 fails. The sum cannot wrap, as lengths with the top
        // bit set were refused above.
        if (!control && (_in_message ? _msg.size() : 0) + len > _limits.max_message_bytes) {
            // Failed like a protocol error: what the peer still sends of it is never read.
            fail(1009, "message too big");
            break;
        }
        if (avail < h.size + len) break;
        uint8_t key[4];
        // The masking key is the last four bytes of the head.
        std::memcpy(key, p + h.size - 4, 4);
        char* payload = data + pos + h.size;
        size_t n = static_cast<size_t>(len);
        unmask(payload, n, key);
        pos += h.size + n;
        std::string_view body(payload, n);
        if (control) {
            if (!control_frame(opcode, body)) break;
            continue;
        }
        if (opcode == OP_CONT) {
            if (!_in_message) {
                fail(1002, "protocol error");
                break;
            }
            _msg.append(body);
            if (fin) {
                // The gathered fragments count as one message, of the type given by the first
                // frame.
                _in_message = false;
                deliver(_msg, _msg_binary);
                _msg.clear();
            }
        } else if (opcode == OP_TEXT || opcode == OP_BINARY) {
            if (_in_message) {
                fail(1002, "protocol error");
                break;
            }
            if (fin) {
                // A message in a single frame is handed over straight from the input buffer,
                // without a copy.
                deliver(body, opcode == OP_BINARY);
            } else {
                _in_message = true;
                _msg_binary = opcode == OP_BINARY;
                _msg.assign(body);
            }
        } else {
            fail(1002, "protocol error");
            break;
        }
    }
    return pos;
}

// Returns false when parse_frames() must stop because the connection is closing or gone.
bool RelaySocket::control_frame(uint8_t opcode, std::string_view payload) {
    if (opcode == OP_PING) {
        // Queueing the pong can overflow the limit and finish the socket, so the result comes from
        // _state.
        if (_state == State::OPEN && put_frame(OP_PONG, payload)) write_out();
        return _state != State::DONE;
    }
    // read_ready() has already noted the sign of life.
    if (opcode == OP_PONG) return true;
    if (opcode != OP_CLOSE) {
        fail(1002, "protocol error");
        return false;
    }
    // This answers our own close frame, so the handshake is complete and our code is the one
    // reported.
    if (_state == State::CLOSING) {
        finish(_close_code, _close_reason);
        return false;
    }
    // 1005 stands for a close frame without a code; put_close_frame() then answers with an empty
    // one.
    int code = 1005;
    std::string_view reason;
    if (payload.size() == 1) {
        fail(1002, "protocol error");
        return false;
    }
    if (payload.size() >= 2) {
        // The code is sent high byte first: 0x03 0xE8 is 1000.
        code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
        reason = payload.substr(2);
        if (!ws_close_code_valid(code)) {
            fail(1002, "protocol error");
            return false;
        }
        if (!utf8_valid(reason)) {
            fail(1007, "invalid utf-8");
            return false;
        }
    }
    // Their close first: answer it, and drop the connection once the answer is written.
    std::string reason_copy(reason);
    _state = State::ENDING;
    _closing_since = relay_now();
    _close_code = code;
    _close_reason = reason_copy;
    put_close_frame(code, "");
    if (_state == State::DONE) return false;
    // Must come before write_out(), which may finish the socket at once.
    notify_closed(code, reason_copy);
    write_out();
    return false;
}

// The view points into the scratch buffer, _in or _msg and holds just for the duration of
// on_message; the owner must copy what it keeps.
void RelaySocket::deliver(std::string_view message, bool binary) {
    if (_state != State::OPEN) return;  // we are closing: what the peer still sends is dropped
    if (!binary && !utf8_valid(message)) return fail(1007, "invalid utf-8");
    if (_events) _events->on_message(*this, message, binary);
}

// Room for one frame of `size` payload bytes at the end of the send queue, its head written; on a
// queue that would pass its limit the connection is dropped instead and nullptr returned.
char* RelaySocket::queue_frame(uint8_t opcode, size_t size) {
    size_t head = ws_frame_head_size(size, false);
    // The frame head counts too: with 16300 bytes queued and a limit of 16384, a payload of 100
    // needs 102 and drops the connection.
    if (queued_bytes() + head + size > _limits.max_queue_bytes) {
        // A reader that does not keep up loses its socket rather than growing our memory.
        log_warning("HttpServer", "closing a WebSocket whose send queue is over its limit");
        finish(1008, "send queue over limit");
        return nullptr;
    }
    // Sent bytes are removed once they make up at least half of the buffer, so no more bytes are
    // moved than are freed: with 600 of 1000 sent, 400 move.
    if (_out_pos > 0 && _out_pos * 2 >= _out.size()) {
        _out.erase(0, _out_pos);
        _out_pos = 0;
    }
    size_t old = _out.size();
    _out.resize(old + head + size);
    char* at = _out.data() + old;
    return at + write_ws_frame_head(at, opcode, size);
}

bool RelaySocket::put_frame(uint8_t opcode, std::string_view payload) {
    char* at = queue_frame(opcode, payload.size());
    if (!at) return false;
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
    return true;
}

// A code that is reserved for use inside an endpoint (1005, 1006, 1015, ...) never goes on the
// wire: such a close carries no code at all.
void RelaySocket::put_close_frame(int code, std::string_view reason) {
    std::string frame;
    // Two bytes of code and at most 123 of reason keep within the 125 allowed for a control frame.
    if (ws_close_code_valid(code)) {
        frame.push_back(static_cast<char>(code >> 8));
        frame.push_back(static_cast<char>(code & 0xff));
        frame.append(fit_close_reason(reason));
    }
    put_frame(OP_CLOSE, frame);
}

// The frame is already in the queue when this returns, so the caller must fill all of it, and do
// so before anything else is queued or written: the pointer leads into _out, which may move.
char* RelaySocket::begin_message(size_t size, bool binary) {
    if (_state != State::OPEN) return nullptr;
    return queue_frame(binary ? OP_BINARY : OP_TEXT, size);
}

// When EPOLLOUT is already awaited the kernel buffer was full, so the bytes wait for handle(). One
// commit covers all frames queued before it.
void RelaySocket::commit() {
    if (!_want_out) write_out();
}

void RelaySocket::send(std::string_view payload, bool binary) {
    char* at = begin_message(payload.size(), binary);
    if (!at) return;
    if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
    commit();
}

void RelaySocket::write_out() {
    while (_out_pos < _out.size()) {
        ssize_t n = ::send(_fd, _out.data() + _out_pos, _out.size() - _out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // What is left stays in _out from _out_pos on, and handle() continues when the kernel
            // has room.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return want_output(true);
            _out.clear();
            _out_pos = 0;
            return finish(1006, "connection reset");
        }
        _out_pos += static_cast<size_t>(n);
    }
    _out.clear();
    _out_pos = 0;
    want_output(false);
    // In CLOSING the socket stays, waiting for the peer's close frame.
    if (_state != State::ENDING) return;
    if (!_failed) return finish(_close_code, _close_reason);
    // The peer sees the end at once (our FIN follows the close frame); the descriptor stays until
    // it closes its side, so that what it still sends cannot reset the connection before it has
    // read our close frame.
    if (!_output_shut) ::shutdown(_fd, SHUT_WR);
    _output_shut = true;
}

void RelaySocket::close(int code, std::string_view reason) {
    // Before the upgrade there is no WebSocket to send a close frame on, so the connection just
    // ends.
    if (_state == State::HTTP) return finish(code, reason);
    // A repeated close changes nothing; the first code and reason stand.
    if (_state != State::OPEN) return;
    reason = fit_close_reason(reason);
    _state = State::CLOSING;
    _closing_since = relay_now();
    _close_code = code;
    _close_reason = std::string(reason);
    put_close_frame(code, reason);
    if (_state != State::DONE) write_out();
}

// A protocol error fails the connection: our close frame goes out and the connection ends as soon
// as it is written, without waiting for the peer's answer. The owner hears of the end now.
void RelaySocket::fail(int code, std::string_view reason) {
    // In CLOSING our close frame is already queued or sent and a second must not follow, so the
    // connection ends at once.
    if (_state != State::OPEN) return finish(code, reason);
    std::string r(fit_close_reason(reason));
    _state = State::ENDING;
    _failed = true;
    _closing_since = relay_now();
    _close_code = code;
    _close_reason = r;
    put_close_frame(code, r);
    if (_state == State::DONE) return;
    notify_closed(code, r);
    write_out();
}

// Nothing more will be delivered: the owner hears of the end now, while the socket may still be
// finishing a closing handshake.
void RelaySocket::notify_closed(int code, std::string_view reason) {
    // Taking _events out before the call keeps a later finish() from reporting the end again. The
    // owner must not destroy the socket inside on_closed, because callers go on to use it.
    if (_events && _state != State::DONE) {
        std::string r(reason);
        std::exchange(_events, nullptr)->on_closed(*this, code, r);
    }
}

void RelaySocket::finish(int code, std::string_view reason) {
    if (_state == State::DONE) return;
    // Set first, so that a call back into this socket from on_closed finds it done and returns.
    _state = State::DONE;
    // Comes before the descriptor is closed, as epoll needs it to remove the entry.
    detach();
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _out.clear();
    _out_pos = 0;
    if (_events) {
        // The reason may be a view of _close_reason or of input, so the owner gets a copy.
        std::string r(reason);
        std::exchange(_events, nullptr)->on_closed(*this, code, r);
    }
}

void RelaySocket::tick(double now) {
    switch (_state) {
        case State::HTTP:
            // Measured from the opening, so a request that trickles in gains no extra time.
            if (now - _opened_at > _limits.handshake_timeout_s) finish(1006, "handshake timed out");
            break;
        case State::OPEN:
            if (_limits.idle_timeout_s <= 0) break;
            if (now - _last_input > _limits.idle_timeout_s) {
                finish(1006, "The socket was closed due to a timeout");
            } else if (!_pinged && now - _last_input > _limits.idle_timeout_s / 2) {
                // One ping for each silence: with a timeout of 20 s it goes out after 10 s, and
                // the socket is dropped after 20 unless something arrives.
                _pinged = true;
                if (put_frame(OP_PING, "") && !_want_out) write_out();
            }
            break;
        case State::CLOSING:
        case State::ENDING:
            // Also ends a refused request whose response the peer does not read.
            if (now - _closing_since > _limits.close_timeout_s) finish(_close_code, _close_reason);
            break;
        case State::DONE:
            break;
    }
}

}  // namespace vq::server
