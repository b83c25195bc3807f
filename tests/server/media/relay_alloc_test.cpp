// Forwarding allocates nothing per frame: once a room has warmed up, a second of pose packets and
// audio frames through the relay, over the WebSocket and over UDP, makes no allocation anywhere in
// the process (the clients below write and read with buffers made beforehand).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/net/media_wire.h"
#include "platform/net/ws_frame.h"
#include "server/media/media_relay.h"
#include "tests/support/counting_allocator.h"

using namespace vq;

namespace {

// Runs the same traffic twice through a relay with one loop thread: one second to warm up, then
// one with the allocation counter on. Four participants share a room; the first joins over its
// WebSocket but sends its media as sealed datagrams, the others send over their WebSockets. The
// counter covers the whole process, so the client side must also work from fixed buffers once
// joining is over. Relay statistics taken around the counted second show that it carried real
// load.
const char* KEY = "allockey";
const char* SECRET = "alloc-test-secret";

// A blocking WebSocket client of the relay's protocol, just enough to join and send frames.
struct RawClient {
    int fd = -1;
    // Bytes received but not yet consumed. It grows on the heap, so only open() and text() use it,
    // both before counting starts.
    std::string in;
    char buf[65536];

    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    bool open(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Without this, small frames could be held back and merged while earlier data awaits
        // acknowledgement, which would upset the even pacing of the rounds.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req =
            "GET /rtc HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd, req.data(), req.size(), 0);
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        // Whatever arrived behind the blank line is already WebSocket data and stays in `in` for
        // text() to parse.
        in.erase(0, in.find("\r\n\r\n") + 4);
        return true;
    }
    void send(uint8_t opcode, std::string_view payload) {
        static constexpr uint8_t ZERO_KEY[4] = {0, 0, 0, 0};
        // Head and payload are put together on the stack and leave in one call, so sending a frame
        // costs no allocation.
        char frame[2048];
        size_t h = write_ws_frame_head(frame, opcode, payload.size(), true, ZERO_KEY);
        std::memcpy(frame + h, payload.data(), payload.size());
        ::send(fd, frame, h + payload.size(), MSG_NOSIGNAL);
    }
    // The first text message (the join's answer), read before counting starts.
    std::string text() {
        for (;;) {
            WsFrameHead h;
            auto* p = reinterpret_cast<const uint8_t*>(in.data());
            // A frame is taken only when it is complete: with a 2-byte head and a 120-byte
            // payload, 122 bytes must be buffered, otherwise more is read.
            if (read_ws_frame_head(p, in.size(), h) && in.size() >= h.size + h.length) {
                std::string body = in.substr(h.size, h.length);
                uint8_t op = h.opcode;
                // Removed before the opcode is looked at, so a frame that isn't text is dropped
                // and the loop goes on with the next one.
                in.erase(0, h.size + h.length);
                if (op == 0x1) return body;
                continue;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            in.append(buf, static_cast<size_t>(n));
        }
    }
    // Throws away what has arrived, bypassing `in`, and stops when the socket has nothing more. If
    // nobody read, the receive buffers would fill and the relay's writes would back up.
    void drain() {
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

std::string token_for(const std::string& identity) {
    int64_t now = unix_now();
    return jwt_sign_hs256({{"iss", KEY},
                           {"sub", identity},
                           {"exp", now + 3600},
                           {"video", {{"room", "r"}, {"roomJoin", true}}}},
                          SECRET);
}

}  // namespace

TEST(RelayAllocations, SteadyForwardingOverBothPathsAllocatesNothing) {
    server::MediaRelay relay;
    server::MediaRelayOptions o;
    o.port = 0;
    o.api_key = KEY;
    o.api_secret = SECRET;
    o.threads = 1;
    ASSERT_EQ(relay.start(o), Error::OK);

    constexpr int N = 4;
    RawClient ws[N];
    media_wire::KeyPair keys = media_wire::generate_key_pair();
    media_wire::DatagramCipher to_relay;
    uint32_t session = 0;
    uint16_t udp_port = 0;
    for (int i = 0; i < N; ++i) {
        ASSERT_TRUE(ws[i].open(relay.port()));
        Json join = {{"type", "join"}, {"token", token_for("p" + std::to_string(i))}};
        // Only the first participant offers a public key; the answer to its join then carries the
        // relay's key, session and port for datagrams.
        if (i == 0) join["udp"] = {{"key", base64_encode(keys.public_key)}};
        ws[i].send(0x1, join.dump());
        auto joined = parse_json(ws[i].text());
        ASSERT_TRUE(joined && (*joined)["type"] == "joined");
        if (i == 0) {
            const Json& offer = (*joined)["udp"];
            media_wire::SessionKeys k;
            ASSERT_TRUE(media_wire::derive_session_keys(keys, *base64_decode(offer["key"].get<std::string>()),
                                                        true, k));
            // Only the sending direction gets a key, since datagrams coming back are discarded
            // without being opened.
            to_relay.set_key(k.to_relay);
            session = offer["session"].get<uint32_t>();
            udp_port = offer["port"].get<uint16_t>();
        }
        ws[i].send(0x1, R"({"type":"publish","track":0})");
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // Encoded once, ahead of the counted second, because each call builds a new string.
    const std::string pose = media_wire::encode_data_out({false, "", {}, std::string(100, 'p')});
    const std::string audio = media_wire::encode_audio_out({0, 1, std::string(80, 'a')});
    const char keepalive[2] = {static_cast<char>(media_wire::FRAME_KEEPALIVE),
                               media_wire::KEEPALIVE_RECEIVING};
    char datagram[2048], sink[65536];
    // Shared by both runs through the lambda's reference capture, so numbering continues after the
    // warm-up and no sequence number is used twice in the session.
    uint64_t seq = 1;
    auto seal_send = [&](std::string_view frame) {
        size_t n = to_relay.seal({media_wire::DATAGRAM_TO_RELAY, session, seq++}, frame, datagram);
        ::send(udp, datagram, n, 0);
    };
    // 50 rounds a second, each a pose and an audio frame from everyone.
    auto traffic = [&](double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            seal_send(std::string_view(keepalive, 2));
            seal_send(pose);
            seal_send(audio);
            // Starts at 1 because participant 0 has already sent its frames as datagrams.
            for (int i = 1; i < N; ++i) {
                ws[i].send(0x2, pose);
                ws[i].send(0x2, audio);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (auto& c : ws) c.drain();
            while (::recv(udp, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    };
    traffic(1.0);
    // Both snapshots are taken while counting is off, so that the stats() calls can't add to the
    // result.
    server::MediaRelayStats before = relay.stats();
    test::reset_allocations_counted();
    test::count_allocations_everywhere(true);
    traffic(1.0);
    test::count_allocations_everywhere(false);
    server::MediaRelayStats after = relay.stats();
    ::close(udp);
    // The load did go both ways: datagrams in and out, frames forwarded.
    EXPECT_GT(after.datagrams_in - before.datagrams_in, 100u);
    EXPECT_GT(after.datagrams_out - before.datagrams_out, 50u);
    // Each round has 8 frames (pose and audio from 4 senders), each going to 3 others: 24
    // forwards, or about 1200 in 50 rounds. The bound leaves room for rounds that take longer than
    // 20 ms.
    EXPECT_GT(after.forwarded - before.forwarded, 1000u);
    EXPECT_EQ(test::allocations_counted(), 0);
}
