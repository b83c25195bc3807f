// The WebSocket rules of RFC 6455 that a server must keep towards a hostile or broken client, as
// one table run over a raw TCP socket against any of our servers: the opening handshake's checks
// (400, 426 with the version we speak) and the failing of a connection on a malformed frame or
// close frame (the right close code, never a reserved one, and the connection ended at once).
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/net/http_parse.h"
#include "platform/net/ws_frame.h"

namespace vq::testing {

// One raw client connection on loopback.
class RawSocket {
public:
    explicit RawSocket(uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RawSocket() {
        if (_fd >= 0) ::close(_fd);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool ok() const { return _fd >= 0; }
    // False once the connection is gone (reset or closed by the server).
    bool send(std::string_view bytes) {
        while (_fd >= 0 && !bytes.empty()) {
            ssize_t n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return _fd >= 0;
    }
    // Reads until `done()` holds, the server ends the connection, or `seconds` pass.
    bool read_until(const std::function<bool()>& done, double seconds) {
        auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done()) {
            if (eof || _fd < 0) return false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                eof = true;
                continue;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Stops reading: what the server still writes piles up in the kernel.
    void set_receive_buffer(int bytes) { ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    std::string in;
    bool eof = false;

private:
    int _fd = -1;
};

// A client frame (masked, with a key that changes the payload).
inline std::string client_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
    static constexpr uint8_t KEY[4] = {0x11, 0x22, 0x33, 0x44};
    return ws_client_frame(opcode, payload, fin, KEY);
}

inline std::string close_payload(int code, std::string_view reason = "") {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    p.append(reason);
    return p;
}

struct HandshakeOptions {
    const char* version = "13";  // nullptr: no Sec-WebSocket-Version
    const char* connection = "Upgrade";
    const char* key = "dGhlIHNhbXBsZSBub25jZQ==";  // nullptr: no Sec-WebSocket-Key
};

inline std::string handshake_request(const std::string& target, const HandshakeOptions& o = {}) {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    r += std::string("Connection: ") + o.connection + "\r\n";
    if (o.key) r += std::string("Sec-WebSocket-Key: ") + o.key + "\r\n";
    if (o.version) r += std::string("Sec-WebSocket-Version: ") + o.version + "\r\n";
    return r + "\r\n";
}

// The status of the answer to a handshake and its head (empty when none came).
inline int answer_status(RawSocket& s, std::string& head) {
    s.read_until([&] { return s.in.find("\r\n\r\n") != std::string::npos; }, 5.0);
    size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos || s.in.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    head = s.in.substr(0, end + 2);
    s.in.erase(0, end + 4);
    return std::atoi(head.c_str() + 9);
}

// The first close frame the server sends (other frames skipped): its code, 1005 for none, 0
// while none has arrived.
inline int server_close_code(RawSocket& s, double seconds) {
    int code = 0;
    s.read_until(
        [&] {
            size_t pos = 0;
            WsFrameHead h;
            while (read_ws_frame_head(reinterpret_cast<const uint8_t*>(s.in.data()) + pos, s.in.size() - pos,
                                      h) &&
                   s.in.size() - pos >= h.size + h.length) {
                if (h.opcode == 0x8) {
                    const auto* p = reinterpret_cast<const uint8_t*>(s.in.data()) + pos + h.size;
                    code = h.length >= 2 ? (p[0] << 8 | p[1]) : 1005;
                    return true;
                }
                pos += h.size + h.length;
            }
            return false;
        },
        seconds);
    return code;
}

// Runs the table against the server on `port`: `target` is the socket's path and query (a token
// where one is needed). Rows named in `tolerated` only need the connection failed with some valid
// code (a server library that picks another code than the table's).
inline void check_websocket_rules(uint16_t port, const std::string& target,
                                  const std::set<std::string>& tolerated = {}) {
    struct Handshake {
        const char* name;
        HandshakeOptions options;
        int status;
    };
    const Handshake handshakes[] = {
        {"version 13", {}, 101},
        {"version 8", {"8"}, 426},
        {"version 99", {"99"}, 426},
        {"no version", {nullptr}, 426},
        {"Connection without Upgrade", {"13", "keep-alive"}, 400},
        {"Connection listing Upgrade among others", {"13", "keep-alive, Upgrade"}, 101},
        {"no key", {"13", "Upgrade", nullptr}, 400},
        {"key of the wrong size", {"13", "Upgrade", "c2hvcnQ="}, 400},
    };
    for (const Handshake& h : handshakes) {
        SCOPED_TRACE(h.name);
        RawSocket s(port);
        ASSERT_TRUE(s.ok());
        s.send(handshake_request(target, h.options));
        std::string head;
        EXPECT_EQ(answer_status(s, head), h.status) << head;
        if (h.status == 426) {
            EXPECT_NE(head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << head;
        }
        if (h.status == 101) {
            std::string accept = "Sec-WebSocket-Accept: " + ws_accept_key(h.options.key) + "\r\n";
            EXPECT_NE(head.find(accept), std::string::npos) << head;
        }
    }

    std::string top_bit_length = {static_cast<char>(0x82), static_cast<char>(0xFF), static_cast<char>(0x80)};
    top_bit_length.append(7, '\0');
    top_bit_length.append("\x11\x22\x33\x44");
    struct Frame {
        const char* name;
        std::string bytes;
        int code;  // the server's close code; the peer's own for a valid close (echoed), 1005 for none
    };
    const Frame frames[] = {
        {"valid close 1000", client_frame(0x8, close_payload(1000, "bye")), 1000},
        {"valid close 1012", client_frame(0x8, close_payload(1012)), 1012},
        {"valid close 4999", client_frame(0x8, close_payload(4999)), 4999},
        {"empty close", client_frame(0x8, ""), 1005},
        {"64-bit length with top bit", top_bit_length, 1002},
        {"close of one byte", client_frame(0x8, std::string(1, '\x03')), 1002},
        {"close 1005", client_frame(0x8, close_payload(1005)), 1002},
        {"close 1006", client_frame(0x8, close_payload(1006)), 1002},
        {"close 1015", client_frame(0x8, close_payload(1015)), 1002},
        {"close 999", client_frame(0x8, close_payload(999)), 1002},
        {"close 0", client_frame(0x8, close_payload(0)), 1002},
        {"close 1004", client_frame(0x8, close_payload(1004)), 1002},
        {"close 1016", client_frame(0x8, close_payload(1016)), 1002},
        {"close 2999", client_frame(0x8, close_payload(2999)), 1002},
        {"close reason not UTF-8", client_frame(0x8, close_payload(1000, "\xff\xfe")), 1007},
        {"text not UTF-8", client_frame(0x1, "\xc3\x28"), 1007},
        {"reserved bit", std::string(1, '\xC2') + client_frame(0x2, "x").substr(1), 1002},
        {"unmasked frame", std::string("\x82\x01x", 3), 1002},
        {"unknown opcode", client_frame(0x3, "x"), 1002},
        {"fragmented ping", client_frame(0x9, "x", false), 1002},
        {"continuation without a start", client_frame(0x0, "x"), 1002},
        {"message over the limit", client_frame(0x2, std::string(70000, 'x')), 1009},
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        RawSocket s(port);
        ASSERT_TRUE(s.ok());
        s.send(handshake_request(target));
        std::string head;
        ASSERT_EQ(answer_status(s, head), 101) << head;
        s.send(f.bytes);
        int code = server_close_code(s, 5.0);
        if (tolerated.count(f.name)) {
            EXPECT_TRUE(ws_close_code_valid(code)) << code;
            EXPECT_NE(code, 1000);
        } else if (f.code == 1005) {
            EXPECT_TRUE(code == 1005 || code == 1000) << code;  // an empty close is echoed, or answered 1000
        } else {
            EXPECT_EQ(code, f.code);
        }
        // The server ends the connection without waiting for anything more from us (well within
        // the several seconds a closing handshake may take).
        EXPECT_TRUE(s.read_until([] { return false; }, 3.0) || s.eof);
        EXPECT_TRUE(s.eof) << "the connection stays open after the close";
    }
}

}  // namespace vq::testing
