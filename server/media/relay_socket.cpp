#include "server/media/relay_socket.h"

#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "platform/net/ws_frame.h"
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

namespace {

constexpr size_t MAX_HEAD_BYTES = 16 * 1024;
constexpr uint8_t OP_CONT = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9, OP_PONG = 0xA;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool parse_head(std::string_view head, ServerRequest& r) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return false;
    std::string_view target = r.target;
    size_t q = target.find('?');
    r.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) {
        for (const std::string& part : split(target.substr(q + 1), '&')) {
            if (part.empty()) continue;
            size_t eq = part.find('=');
            std::string key = percent_decode(std::string_view(part).substr(0, eq), true);
            r.query[key] =
                eq == std::string::npos ? "" : percent_decode(std::string_view(part).substr(eq + 1), true);
        }
    }
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) return false;
        r.headers[to_lower(std::string(trim(h.substr(0, colon))))] = std::string(trim(h.substr(colon + 1)));
    }
    return true;
}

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
    size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return reason.substr(0, n);
}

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

double relay_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

RelaySocket::RelaySocket(int fd, const RelaySocketLimits& limits, RelaySocketEvents* events,
                         std::string remote)
    : _fd(fd), _limits(limits), _events(events), _remote(std::move(remote)) {
    _opened_at = _last_input = relay_now();
}

RelaySocket::~RelaySocket() {
    if (_fd >= 0) ::close(_fd);
}

void RelaySocket::attach(int epoll_fd) {
    _epoll = epoll_fd;
    if (_fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (_want_out ? EPOLLOUT : 0u);
    ev.data.ptr = this;
    ::epoll_ctl(_epoll, EPOLL_CTL_ADD, _fd, &ev);
}

void RelaySocket::detach() {
    if (_fd >= 0 && _epoll >= 0) ::epoll_ctl(_epoll, EPOLL_CTL_DEL, _fd, nullptr);
    _epoll = -1;
}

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
        if (n == 0) {
            if (_state == State::CLOSING || _state == State::ENDING)
                return finish(_close_code, _close_reason);
            return finish(1006, "connection closed");
        }
        _last_input = relay_now();
        _pinged = false;
        if (_state == State::ENDING) continue;  // nothing more is wanted from it
        if (_in.empty() && !_paused) {
            size_t used = _state == State::HTTP ? 0 : parse_frames(scratch, static_cast<size_t>(n));
            if (_state == State::DONE) return;
            _in.append(scratch + used, static_cast<size_t>(n) - used);
        } else {
            _in.append(scratch, static_cast<size_t>(n));
        }
        parse();
        if (_state == State::DONE || static_cast<size_t>(n) < scratch_size) return;
    }
}

void RelaySocket::resume(char* scratch, size_t scratch_size) {
    _paused = false;
    parse();
    // Input may have arrived while no epoll set watched the socket.
    if (_state != State::DONE) read_ready(scratch, scratch_size);
}

void RelaySocket::parse() {
    while (!_paused && !_in.empty() && _state != State::DONE && _state != State::ENDING) {
        size_t used =
            _state == State::HTTP ? parse_http(_in.data(), _in.size()) : parse_frames(_in.data(), _in.size());
        if (_state == State::DONE) return;
        if (used == 0) break;
        _in.erase(0, used);
    }
    if (_in.capacity() > 256 * 1024 && _in.empty()) _in.shrink_to_fit();
}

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
    bool upgrade = false;
    if (end != std::string_view::npos) {
        if (!parse_head(all.substr(0, end + 2), req)) {
            response.status = 400;
        } else {
            upgrade = to_lower(req.header("upgrade")).find("websocket") != std::string::npos &&
                      !req.header("sec-websocket-key").empty();
            if (_events->on_request(*this, req, upgrade, response) && upgrade) {
                unsigned char digest[SHA_DIGEST_LENGTH];
                std::string key = req.header("sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
                SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
                std::string accept =
                    base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
                _out +=
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Server: varquel\r\nSec-WebSocket-Accept: " +
                    accept + "\r\n\r\n";
                _state = State::OPEN;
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
    _state = State::ENDING;
    _closing_since = relay_now();
    _close_code = 1000;
    write_out();
    return size;
}

size_t RelaySocket::parse_frames(char* data, size_t size) {
    size_t pos = 0;
    while (!_paused && _state != State::DONE && _state != State::ENDING) {
        if (_skip > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(_skip, size - pos));
            _skip -= n;
            pos += n;
            if (_skip > 0) break;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(data + pos);
        size_t avail = size - pos;
        WsFrameHead h;
        if (!read_ws_frame_head(p, avail, h)) break;
        if (h.reserved != 0 || !h.masked) {  // a client's frames are always masked
            fail(1002, "protocol error", true);
            break;
        }
        const uint8_t opcode = h.opcode;
        const bool fin = h.fin;
        const uint64_t len = h.length;
        bool control = opcode >= 0x8;
        if (control && (!fin || len > 125)) {
            fail(1002, "protocol error", true);
            break;
        }
        if (!control && (_in_message ? _msg.size() : 0) + len > _limits.max_message_bytes) {
            // The rest of this frame is skipped, so that the peer's answer to our close is found.
            _skip = h.size + len;
            fail(1009, "message too big", true);
            if (_state == State::DONE) break;
            continue;
        }
        if (avail < h.size + len) break;
        uint8_t key[4];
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
                fail(1002, "protocol error", true);
                break;
            }
            _msg.append(body);
            if (fin) {
                _in_message = false;
                deliver(_msg, _msg_binary);
                _msg.clear();
            }
        } else if (opcode == OP_TEXT || opcode == OP_BINARY) {
            if (_in_message) {
                fail(1002, "protocol error", true);
                break;
            }
            if (fin) {
                deliver(body, opcode == OP_BINARY);
            } else {
                _in_message = true;
                _msg_binary = opcode == OP_BINARY;
                _msg.assign(body);
            }
        } else {
            fail(1002, "protocol error", true);
            break;
        }
    }
    return pos;
}

bool RelaySocket::control_frame(uint8_t opcode, std::string_view payload) {
    if (opcode == OP_PING) {
        if (_state == State::OPEN) put_frame(OP_PONG, payload), write_out();
        return _state != State::DONE;
    }
    if (opcode == OP_PONG) return true;
    if (opcode != OP_CLOSE) {
        fail(1002, "protocol error", true);
        return false;
    }
    int code = 1005;
    std::string_view reason;
    if (payload.size() >= 2) {
        code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
        reason = payload.substr(2);
    }
    if (_state == State::CLOSING) {
        finish(_close_code, _close_reason);
        return false;
    }
    // Their close first: answer it, and drop the connection once the answer is written.
    std::string reason_copy(reason);
    char echo[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    put_frame(OP_CLOSE, code == 1005 ? std::string_view() : std::string_view(echo, 2));
    _state = State::ENDING;
    _closing_since = relay_now();
    _close_code = code;
    _close_reason = reason_copy;
    write_out();
    if (_events && _state != State::DONE) {
        auto* events = std::exchange(_events, nullptr);
        events->on_closed(*this, code, reason_copy);
    }
    return false;
}

void RelaySocket::deliver(std::string_view message, bool binary) {
    if (_state != State::OPEN) return;  // we are closing: what the peer still sends is dropped
    if (!binary && !valid_utf8(message)) return fail(1007, "invalid utf-8", true);
    if (_events) _events->on_message(*this, message, binary);
}

void RelaySocket::put_frame(uint8_t opcode, std::string_view payload) {
    char* at = nullptr;
    size_t n = payload.size();
    size_t head = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    size_t old = _out.size();
    _out.resize(old + head + n);
    at = _out.data() + old;
    at[0] = static_cast<char>(0x80 | opcode);
    if (head == 2) {
        at[1] = static_cast<char>(n);
    } else if (head == 4) {
        at[1] = 126;
        at[2] = static_cast<char>(n >> 8);
        at[3] = static_cast<char>(n & 0xff);
    } else {
        at[1] = 127;
        for (int i = 0; i < 8; ++i)
            at[2 + i] = static_cast<char>((static_cast<uint64_t>(n) >> (56 - 8 * i)) & 0xff);
    }
    if (n) std::memcpy(at + head, payload.data(), n);
}

char* RelaySocket::begin_message(size_t size, bool binary) {
    if (_state != State::OPEN) return nullptr;
    if (queued_bytes() + size > _limits.max_queue_bytes) {
        // A reader that does not keep up loses its socket rather than growing our memory.
        log_warning("HttpServer", "closing a WebSocket whose send queue is over its limit");
        finish(1008, "send queue over limit");
        return nullptr;
    }
    if (_out_pos > 0 && _out_pos * 2 >= _out.size()) {
        _out.erase(0, _out_pos);
        _out_pos = 0;
    }
    size_t head = size < 126 ? 2 : size <= 0xffff ? 4 : 10;
    size_t old = _out.size();
    _out.resize(old + head + size);
    char* at = _out.data() + old;
    at[0] = static_cast<char>(0x80 | (binary ? OP_BINARY : OP_TEXT));
    if (head == 2) {
        at[1] = static_cast<char>(size);
    } else if (head == 4) {
        at[1] = 126;
        at[2] = static_cast<char>(size >> 8);
        at[3] = static_cast<char>(size & 0xff);
    } else {
        at[1] = 127;
        for (int i = 0; i < 8; ++i)
            at[2 + i] = static_cast<char>((static_cast<uint64_t>(size) >> (56 - 8 * i)) & 0xff);
    }
    return at + head;
}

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
    if (_state == State::ENDING) finish(_close_code, _close_reason);
}

void RelaySocket::close(int code, std::string_view reason) {
    if (_state == State::HTTP) return finish(code, reason);
    if (_state != State::OPEN) return;
    reason = fit_close_reason(reason);
    std::string frame;
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xff));
    frame.append(reason);
    put_frame(OP_CLOSE, frame);
    _state = State::CLOSING;
    _closing_since = relay_now();
    _close_code = code;
    _close_reason = std::string(reason);
    write_out();
}

// Our close frame goes out and the peer's answer is awaited, as for close(); the owner hears of the
// end now, since nothing more will be delivered.
void RelaySocket::fail(int code, std::string_view reason, bool send_close) {
    if (_state == State::OPEN && send_close) {
        std::string r(reason);
        close(code, r);
        if (_events && _state != State::DONE) std::exchange(_events, nullptr)->on_closed(*this, code, r);
        return;
    }
    finish(code, reason);
}

void RelaySocket::finish(int code, std::string_view reason) {
    if (_state == State::DONE) return;
    _state = State::DONE;
    detach();
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    _out.clear();
    _out_pos = 0;
    if (_events) {
        std::string r(reason);
        std::exchange(_events, nullptr)->on_closed(*this, code, r);
    }
}

void RelaySocket::tick(double now) {
    switch (_state) {
        case State::HTTP:
            if (now - _opened_at > _limits.handshake_timeout_s) finish(1006, "handshake timed out");
            break;
        case State::OPEN:
            if (_limits.idle_timeout_s <= 0) break;
            if (now - _last_input > _limits.idle_timeout_s) {
                finish(1006, "The socket was closed due to a timeout");
            } else if (!_pinged && now - _last_input > _limits.idle_timeout_s / 2) {
                _pinged = true;
                put_frame(OP_PING, "");
                if (!_want_out) write_out();
            }
            break;
        case State::CLOSING:
        case State::ENDING:
            if (now - _closing_since > _limits.close_timeout_s) finish(_close_code, _close_reason);
            break;
        case State::DONE:
            break;
    }
}

}  // namespace vq::server
