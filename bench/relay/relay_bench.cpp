// Relay benchmarks (a plain program; figures on standard output). Arguments: seconds per run
// (default 10), --threads=N (relay and raw forwarder threads, default 4), --window-ms=MS (flush
// window, default 2), --udp-rate=N (frames a second per client of the UDP load, default 200),
// --udp-only. Voice from microphone to ear is bench_voice's measure, not this one's.
//   fanout   rooms x participants (10 x 8, 1 x 32, 100 x 8), each sending 30 lossy pose packets
//            (100 B) and 50 audio frames (80 B) per second on its own phase (and, for 10 x 8, all
//            in the same instant): CPU per forwarded frame of the relay's threads and of a raw epoll
//            forwarder's under the same load and coalescing rule, their ratio, and the latency of a
//            probe pair (a stamped packet every 5 ms) in a room of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <random>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net/ws_frame.h"
#include "platform/core/base64.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/livekit/livekit.h"
#include "platform/net/media_wire.h"
#include "platform/net/websocket_client.h"
#include "bench/relay/raw_forwarder.h"
#include "server/media/media_relay.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

// The relay is started with this same pair, which is what makes the tokens signed below acceptable
// to it.
const char* KEY = "benchkey";
const char* SECRET = "bench-secret";

double now_s() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The token is valid from 10 s in the past, which leaves room for small clock differences, and for
// an hour ahead, so that it outlasts the setup and an ordinary run.
std::string token_for(const std::string& identity, const std::string& room) {
    int64_t now = unix_now();
    Json video = {{"room", room},
                  {"roomJoin", true},
                  {"canPublish", true},
                  {"canSubscribe", true},
                  {"canPublishData", true}};
    return jwt_sign_hs256(
        {{"iss", KEY}, {"sub", identity}, {"nbf", now - 10}, {"exp", now + 3600}, {"video", video}}, SECRET);
}

// A load client: a blocking TCP socket speaking just enough WebSocket to join, send frames on
// its own schedule and count what arrives. Many of them share a generator thread.
struct LoadClient {
    int fd = -1;
    // Bytes received but not yet parsed, including any that came in together with the upgrade
    // reply.
    std::string in;
    bool joined = false;
    // The receiving probe sends nothing during the run, and the sending one sends only stamped
    // packets.
    bool probe_rx = false, probe_tx = false;
    uint64_t received = 0;
    // Times on the now_s() clock at which the next frame of each kind is due.
    double next_pose = 0, next_audio = 0, next_stamp = 0;
    uint16_t seq = 0;
    // Not owned. Set only on the receiving probe; every other client just counts its frames.
    std::vector<double>* latencies = nullptr;

    ~LoadClient() {
        if (fd >= 0) ::close(fd);
    }

    // Connects and upgrades with blocking calls, so on success the socket is ready for frames.
    // False means that the connection, the request or the upgrade failed.
    bool connect_to(uint16_t port, const std::string& room) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        // Turns off Nagle's algorithm, which could hold small frames back and show up as latency.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req = "GET /rtc?room=" + room +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        // The twelve characters compared are the protocol version, a space and the status 101.
        if (in.compare(0, 12, "HTTP/1.1 101") != 0) return false;
        in.erase(0, in.find("\r\n\r\n") + 4);
        return true;
    }

    void send_frame(uint8_t opcode, std::string_view payload) {
        // A zero masking key leaves the payload as it is: the client side costs nothing to mask.
        static constexpr uint8_t ZERO_KEY[4] = {0, 0, 0, 0};
        // 14 bytes is the longest WebSocket head: 2 fixed bytes, 8 of extended length and 4 of
        // masking key.
        char head[14];
        size_t n = payload.size(), h = write_ws_frame_head(head, opcode, n, true, ZERO_KEY);
        // Head and payload go out in one call without being copied together. The socket is
        // blocking, so a full send buffer can make the sender wait here.
        iovec iov[2] = {{head, h}, {const_cast<char*>(payload.data()), n}};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = 2;
        [[maybe_unused]] ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    }

    void on_frame(std::string_view f) {
        ++received;
        // The stamp is read from the end of the frame, so whatever the encoding puts in front does
        // not matter. In a 100-byte payload the mark is at index 91 and the eight bytes of the
        // time follow it. Sender and receiver share one process and one clock, so the difference
        // is the latency.
        if (latencies && f.size() >= 9 && f[f.size() - 9] == 'T') {
            double sent;
            std::memcpy(&sent, f.data() + f.size() - 8, sizeof sent);
            latencies->push_back(now_s() - sent);
        }
    }

    // Does one non-blocking read and then handles every complete frame in the buffer. Returns
    // false when the peer has closed or the read failed, and true when there was merely nothing to
    // read.
    bool readable() {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && errno == EAGAIN;
        in.append(buf, static_cast<size_t>(n));
        size_t pos = 0;
        for (;;) {
            auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
            size_t avail = in.size() - pos;
            WsFrameHead h;
            if (!read_ws_frame_head(p, avail, h)) break;
            const uint64_t len = h.length;
            // A frame that has not fully arrived stays in the buffer until a later read completes
            // it.
            if (avail < h.size + len) break;
            std::string_view body(in.data() + pos + h.size, static_cast<size_t>(len));
            const uint8_t opcode = h.opcode;
            if (opcode == 0x1 && body.find("\"joined\"") != std::string_view::npos) joined = true;
            if (opcode == 0x2) {
                // A batch is unpacked so that received counts frames and not messages. Frames of
                // 100 and 80 bytes arrive as one message of 1 + 2 + 100 + 2 + 80 = 185 bytes and
                // count as two.
                if (!body.empty() && static_cast<uint8_t>(body[0]) == media_wire::FRAME_BATCH) {
                    size_t at = 1;
                    while (at + 2 <= body.size()) {
                        size_t fl = static_cast<uint8_t>(body[at]) << 8 | static_cast<uint8_t>(body[at + 1]);
                        // substr stops at the end of the body, so a length that runs past it gives
                        // a shorter view, and the step below then ends the loop.
                        on_frame(body.substr(at + 2, fl));
                        at += 2 + fl;
                    }
                } else {
                    on_frame(body);
                }
            }
            pos += h.size + static_cast<size_t>(len);
        }
        // The parsed bytes are removed once per read, which avoids moving the rest of the buffer
        // for every frame.
        in.erase(0, pos);
        return true;
    }
};

struct Shape {
    int rooms, per_room;
};

// ok stays false until a run has gone through to its end, so every early return is seen as a
// failure. The CPU time and the counts are differences between two readings of the server's
// counters.
struct LoadResult {
    double cpu = 0, seconds = 0;
    uint64_t forwarded = 0, received = 0, lossy_dropped = 0;
    std::vector<double> latencies;
    bool ok = false;
};

// Runs the load against a server; `port_for(room)` and `counters()` abstract the relay and the
// raw forwarder. Spread: each client sends on its own phase; otherwise all in the same instant.
LoadResult run_load(const Shape& shape, bool spread, double seconds,
                    const std::function<uint16_t(int)>& port_for,
                    const std::function<void(double&, uint64_t&, uint64_t&)>& counters) {
    // Clients are dealt out to the generator threads in turn. Once the load starts, each client is
    // touched by one thread only, so none of its fields needs a lock.
    const int GENERATORS = 4;
    LoadResult res;
    std::vector<std::unique_ptr<LoadClient>> clients;
    // The fixed seed gives the relay and the raw forwarder the same sending phases, which keeps
    // the two runs comparable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> phase(0, 1);
    // Connects a client and queues its join and publish messages without waiting for the answer.
    // The returned pointer stays good as the vector grows, because the vector moves the owning
    // pointers and not the clients.
    auto add = [&](int room_number, const std::string& room, const std::string& identity) -> LoadClient* {
        auto c = std::make_unique<LoadClient>();
        if (!c->connect_to(port_for(room_number), room)) return nullptr;
        c->send_frame(0x1, Json({{"type", "join"}, {"token", token_for(identity, room)}}).dump());
        c->send_frame(0x1, R"({"type":"publish","track":0,"kind":"audio","source":"microphone"})");
        clients.push_back(std::move(c));
        return clients.back().get();
    };
    for (int r = 0; r < shape.rooms; ++r)
        for (int i = 0; i < shape.per_room; ++i)
            if (!add(r, "room" + std::to_string(r), "p" + std::to_string(r) + "_" + std::to_string(i)))
                return res;
    // The latency probe pair sits in a room of its own, so its frames are not in the load.
    LoadClient* tx = add(shape.rooms, "probe", "tx");
    // Both ends must use the same room number, as the raw forwarder chooses the port by it.
    // shape.rooms is the first number that the load leaves free.
    LoadClient* rx = add(shape.rooms, "probe", "rx");
    if (!tx || !rx) return res;
    tx->probe_tx = true;
    rx->probe_rx = true;
    // The probe's thread appends to the result directly. This holds because all threads are joined
    // before the result is read or returned.
    rx->latencies = &res.latencies;
    // Wait for every join before the clock starts.
    double deadline = now_s() + 20;
    // The deadline is shared by all clients, so one slow client uses up the time of those after
    // it.
    for (auto& c : clients)
        while (!c->joined && now_s() < deadline) {
            pollfd pfd{c->fd, POLLIN, 0};
            ::poll(&pfd, 1, 10);
            if (pfd.revents) c->readable();
        }
    if (!std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->joined; })) {
        std::printf("  clients did not join\n");
        return res;
    }
    double cpu0;
    uint64_t fwd0, drop0;
    // The first reading comes after all joins, which keeps the cost of handshakes and tokens out
    // of the figures.
    counters(cpu0, fwd0, drop0);
    // The 50 ms lead lets the generator threads start and fill their epoll sets before the first
    // frame is due.
    double t0 = now_s() + 0.05, t_end = t0 + seconds;
    for (auto& c : clients) {
        // A phase lies within one period of its stream: up to 33.3 ms for poses and up to 20 ms
        // for audio. Without spreading, every stream starts at t0.
        c->next_pose = t0 + (spread ? phase(rng) / 30 : 0);
        c->next_audio = t0 + (spread ? phase(rng) / 50 : 0);
        c->next_stamp = t0;
    }
    std::string pose(100, 'p');
    pose[0] = 0;
    // Encoded once and then only read, so all generator threads can send the same bytes.
    std::string pose_frame = media_wire::encode_data_out({false, "", {}, pose});
    std::vector<std::thread> threads;
    std::mutex lat_mu;
    for (int g = 0; g < GENERATORS; ++g)
        threads.emplace_back([&, g] {
            std::vector<LoadClient*> mine;
            // Thread 1 of 4 takes clients 1, 5, 9 and so on.
            for (size_t i = static_cast<size_t>(g); i < clients.size(); i += GENERATORS)
                mine.push_back(clients[i].get());
            int ep = ::epoll_create1(0);
            for (LoadClient* c : mine) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = c;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
            }
            epoll_event evs[256];
            std::string stamp(100, 's');
            // Clients go on reading for 0.3 s after the last send, so that frames still on their
            // way or waiting in a batch are counted.
            double drain_until = t_end + 0.3;
            for (;;) {
                double t = now_s();
                if (t >= drain_until) break;
                // Collects the earliest due time of this thread's clients. It starts at the end of
                // the drain, so the wait can never pass it.
                double next = drain_until;
                if (t < t_end)
                    for (LoadClient* c : mine) {
                        if (c->probe_rx) continue;
                        if (c->probe_tx) {
                            if (t >= c->next_stamp) {
                                // The time is taken anew here. Using t would add the time spent on
                                // other clients' sends in this pass to the measured latency.
                                double ts = now_s();
                                stamp[stamp.size() - 9] = 'T';
                                std::memcpy(stamp.data() + stamp.size() - 8, &ts, sizeof ts);
                                c->send_frame(0x2, media_wire::encode_data_out({false, "", {}, stamp}));
                                // The due time moves on from its planned value and not from now,
                                // so a late send does not lower the rate. A stream that has fallen
                                // behind sends one frame per pass, and its past due time makes the
                                // next wait zero until it has caught up. Poses and audio below
                                // work the same way.
                                c->next_stamp += 0.005;
                            }
                            next = std::min(next, c->next_stamp);
                            continue;
                        }
                        if (t >= c->next_pose) {
                            c->send_frame(0x2, pose_frame);
                            c->next_pose += 1.0 / 30;
                        }
                        if (t >= c->next_audio) {
                            c->send_frame(0x2,
                                          media_wire::encode_audio_out({0, c->seq++, std::string(80, 'o')}));
                            c->next_audio += 1.0 / 50;
                        }
                        next = std::min({next, c->next_pose, c->next_audio});
                    }
                // A due time already in the past gives a wait of zero, which still collects
                // whatever has arrived.
                double wait = std::max(0.0, std::min(next, drain_until) - now_s());
                // Splits the wait into whole seconds and nanoseconds: 0.005 s becomes 0 s and
                // about 5,000,000 ns.
                timespec ts{static_cast<time_t>(wait),
                            static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
                int n = ::epoll_pwait2(ep, evs, 256, &ts, nullptr);
                for (int i = 0; i < n; ++i) static_cast<LoadClient*>(evs[i].data.ptr)->readable();
            }
            ::close(ep);
        });
    // After the joins the latencies and receive counts can be read without locks.
    for (auto& t : threads) t.join();
    double cpu1;
    uint64_t fwd1, drop1;
    // Read after the drain, so the CPU time and forwarded frames of the last 0.3 s belong to the
    // run.
    counters(cpu1, fwd1, drop1);
    res.cpu = cpu1 - cpu0;
    // This is the sending time without the drain, and the rates in the report are divided by it.
    res.seconds = seconds;
    res.forwarded = fwd1 - fwd0;
    res.lossy_dropped = drop1 - drop0;
    for (auto& c : clients)
        if (!c->probe_rx) res.received += c->received;
    // The probe's frames are forwarded too: take them out of the load's count.
    res.forwarded -= std::min<uint64_t>(res.forwarded, rx->received);
    res.ok = true;
    return res;
}

// Takes a copy because it sorts. The index is q times the count, held to the last element: of 200
// samples q = 0.5 picks index 100, and q = 1 would give 200 and is held to 199, the maximum. No
// samples give 0, and seconds become milliseconds.
double percentile_ms(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))] * 1e3;
}

void report(const char* who, const LoadResult& r) {
    // 0.5 s of CPU for 250,000 frames is 2 us per frame. With nothing forwarded the figure is 0
    // instead of a division by zero.
    double per = r.forwarded ? r.cpu * 1e6 / static_cast<double>(r.forwarded) : 0;
    std::printf(
        "  %-5s CPU %.3f s = %.2f us per forwarded frame, %.0f%% of a core; %llu forwarded (%.0f/s), %llu "
        "received, "
        "%llu lossy dropped; latency p50 %.3f ms p99 %.3f ms max %.3f ms\n",
        who, r.cpu, per, r.cpu * 100 / r.seconds, static_cast<unsigned long long>(r.forwarded),
        static_cast<double>(r.forwarded) / r.seconds, static_cast<unsigned long long>(r.received),
        static_cast<unsigned long long>(r.lossy_dropped), percentile_ms(r.latencies, 0.5),
        percentile_ms(r.latencies, 0.99), r.latencies.empty() ? 0.0 : percentile_ms(r.latencies, 1.0));
}

// One room shape against the relay and the raw forwarder in turn, with the same load.
void bench_shape(const Shape& shape, bool spread, double seconds, int threads, double window_ms) {
    std::printf("fanout %d x %d, %s senders, %d threads, flush window %.1f ms, %.1f s:\n", shape.rooms,
                shape.per_room, spread ? "spread" : "same-instant", threads, window_ms, seconds);
    // The results are kept outside the two blocks below. Each server is destroyed at the end of
    // its block, so the relay is gone before the raw forwarder starts and the two do not compete
    // for CPU.
    LoadResult relay_r, raw_r;
    {
        server::MediaRelay relay;
        server::MediaRelayOptions o;
        // Port 0 leaves the choice of a free port to the system, and the clients ask relay.port()
        // for the result.
        o.port = 0;
        o.api_key = KEY;
        o.api_secret = SECRET;
        o.threads = threads;
        o.flush_window_ms = window_ms;
        if (relay.start(o) != Error::OK) {
            std::printf("  relay did not start\n");
            return;
        }
        // The room number is ignored here because all rooms share the relay's one port. The second
        // function is called twice, before and after the load.
        relay_r = run_load(
            shape, spread, seconds, [&](int) { return relay.port(); },
            [&](double& cpu, uint64_t& fwd, uint64_t& drop) {
                auto s = relay.stats();
                cpu = relay.thread_cpu_seconds();
                fwd = s.forwarded;
                drop = s.lossy_dropped;
            });
    }
    {
        bench::RawForwarder raw;
        if (!raw.start(threads, window_ms)) {
            std::printf("  raw forwarder did not start\n");
            return;
        }
        // Here the port depends on the room, since each loop of the forwarder knows only its own
        // rooms.
        raw_r = run_load(
            shape, spread, seconds, [&](int room) { return raw.port_for_room(room); },
            [&](double& cpu, uint64_t& fwd, uint64_t& drop) {
                cpu = raw.thread_cpu_seconds();
                fwd = raw.forwarded();
                // The raw forwarder keeps no count of dropped frames, so its report shows zero.
                drop = 0;
            });
    }
    if (!relay_r.ok || !raw_r.ok) return;
    report("relay", relay_r);
    report("raw", raw_r);
    // CPU time is divided by each server's own frame count, because the two may not forward
    // equally many. 2.2 us against 2.0 us gives a ratio of 1.10. The lower bound of 1 avoids a
    // division by zero.
    double a = relay_r.cpu / static_cast<double>(std::max<uint64_t>(1, relay_r.forwarded));
    double b = raw_r.cpu / static_cast<double>(std::max<uint64_t>(1, raw_r.forwarded));
    std::printf("  relay / raw CPU per forwarded frame: %.2f (target <= 1.2)\n", b > 0 ? a / b : 0.0);
}

// The UDP path at load: rooms x 8 clients joined with UDP sessions, each sending `rate` sealed
// datagrams a second (poses and audio frames in turn) on its own phase; the relay's forwarded
// frames per second and its threads' CPU. The clients read what comes back without opening it.
void bench_udp(int rooms, int per_room, double rate, double seconds, int threads, double window_ms) {
    // Declared before the clients, so on every way out of the function their sockets are closed
    // before the relay goes.
    server::MediaRelay relay;
    server::MediaRelayOptions o;
    o.port = 0;
    o.api_key = KEY;
    o.api_secret = SECRET;
    o.threads = threads;
    o.flush_window_ms = window_ms;
    if (relay.start(o) != Error::OK) {
        std::printf("udp: relay did not start\n");
        return;
    }
    // A client joins over its WebSocket and then sends its media over a UDP socket of its own.
    struct UdpClient {
        LoadClient ws;
        int fd = -1;
        uint32_t session = 0;
        media_wire::DatagramCipher seal;
        // Every datagram takes the next number, keepalives and media alike, so none is used twice
        // under one key.
        uint64_t seq = 1;
        double next = 0;
        int turn = 0;
        ~UdpClient() {
            if (fd >= 0) ::close(fd);
        }
    };
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (int r = 0; r < rooms; ++r)
        for (int i = 0; i < per_room; ++i) {
            auto c = std::make_unique<UdpClient>();
            std::string room = "room" + std::to_string(r);
            if (!c->ws.connect_to(relay.port(), room)) {
                std::printf("udp: cannot connect\n");
                return;
            }
            // Each client has its own key pair. The public half travels in the join message, and
            // the pair is combined with the relay's key from the answer to derive the session
            // keys.
            media_wire::KeyPair keys = media_wire::generate_key_pair();
            c->ws.send_frame(
                0x1, Json({{"type", "join"},
                           {"token", token_for("u" + std::to_string(r) + "_" + std::to_string(i), room)},
                           {"udp", {{"key", base64_encode(keys.public_key)}}}})
                         .dump());
            c->ws.send_frame(0x1, R"({"type":"publish","track":0,"kind":"audio","source":"microphone"})");
            // The first text message is the answer; read it whole.
            std::string answer;
            for (double until = now_s() + 5; answer.empty() && now_s() < until;) {
                WsFrameHead h;
                auto* p = reinterpret_cast<const uint8_t*>(c->ws.in.data());
                // Parses before reading, because connect_to() may already have left bytes in the
                // buffer. Complete frames that are not text are thrown away while the answer is
                // awaited.
                if (read_ws_frame_head(p, c->ws.in.size(), h) && c->ws.in.size() >= h.size + h.length) {
                    if (h.opcode == 0x1) answer = c->ws.in.substr(h.size, h.length);
                    c->ws.in.erase(0, h.size + h.length);
                    continue;
                }
                char buf[4096];
                ssize_t n = ::recv(c->ws.fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                c->ws.in.append(buf, static_cast<size_t>(n));
            }
            auto joined = parse_json(answer);
            if (!joined || !joined->contains("udp")) {
                std::printf("udp: no UDP offer in the join's answer\n");
                return;
            }
            const Json& offer = (*joined)["udp"];
            media_wire::SessionKeys k;
            auto relay_key = base64_decode(offer.value("key", ""));
            if (!relay_key || !media_wire::derive_session_keys(keys, *relay_key, true, k)) return;
            // Only the sending key is installed, as incoming datagrams are never opened.
            c->seal.set_key(k.to_relay);
            // The relay's number for this session, carried in the head of every datagram sent.
            c->session = offer.value("session", 0u);
            c->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            // Asks for 4 MiB, so that bursts arriving between two passes of a generator can wait
            // in the kernel. The system may grant less.
            int big = 4 << 20;
            ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            // Connecting the UDP socket fixes its peer, so send needs no address and only
            // datagrams from the relay's address are delivered.
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(offer.value("port", uint16_t{0}));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients.push_back(std::move(c));
        }
    // Tell the relay every client hears its datagrams, then start.
    char dgram[2048];
    const char keepalive[2] = {static_cast<char>(media_wire::FRAME_KEEPALIVE),
                               media_wire::KEEPALIVE_RECEIVING};
    // Writes into the one shared buffer dgram, so it may be used only before the generator threads
    // start. They seal into buffers of their own.
    auto send_sealed = [&](UdpClient& c, std::string_view frame) {
        size_t n = c.seal.seal({media_wire::DATAGRAM_TO_RELAY, c.session, c.seq++}, frame, dgram);
        ::send(c.fd, dgram, n, MSG_DONTWAIT);
    };
    for (auto& c : clients) send_sealed(*c, std::string_view(keepalive, 2));
    // Gives the relay 200 ms to handle the keepalives before the load starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> phase(0, 1);
    double t0 = now_s() + 0.05, t_end = t0 + seconds;
    // At 200 frames a second the first sends are spread over one period of 5 ms.
    for (auto& c : clients) c->next = t0 + phase(rng) / rate;
    // CPU time and counters are first read here, so that joining and key exchange are left out of
    // the figures.
    double cpu0 = relay.thread_cpu_seconds();
    server::MediaRelayStats s0 = relay.stats();
    const int GENERATORS = 2;
    std::vector<std::thread> gens;
    for (int g = 0; g < GENERATORS; ++g)
        gens.emplace_back([&, g] {
            char out[2048];
            // The plain frames are built once per thread. Only the sealing is done again for every
            // datagram, since the session and number change.
            std::string pose = media_wire::encode_data_out({false, "", {}, std::string(100, 'p')});
            std::string audio = media_wire::encode_audio_out({0, 1, std::string(80, 'o')});
            std::vector<UdpClient*> mine;
            for (size_t i = static_cast<size_t>(g); i < clients.size(); i += GENERATORS)
                mine.push_back(clients[i].get());
            double last_keepalive = now_s();
            std::vector<char> sink(64 * 1024);
            mmsghdr msgs[64];
            iovec iov[64];
            // Prepares one recvmmsg call for up to 64 datagrams, each with a slot of 1024 bytes,
            // which together fill the 64 KiB sink exactly. A longer datagram is cut short, which
            // does no harm because the contents are not looked at.
            for (int i = 0; i < 64; ++i) {
                iov[i] = {sink.data() + i * 1024, 1024};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (now_s() < t_end + 0.2) {
                double t = now_s();
                // One timer serves all clients of this thread, so each sends a keepalive about
                // every half second, also during the drain.
                bool keep = t - last_keepalive > 0.5;
                if (keep) last_keepalive = t;
                for (UdpClient* c : mine) {
                    if (keep) {
                        size_t n = c->seal.seal({media_wire::DATAGRAM_TO_RELAY, c->session, c->seq++},
                                                std::string_view(keepalive, 2), out);
                        ::send(c->fd, out, n, MSG_DONTWAIT);
                    }
                    // Sends everything that is due: at 200 frames a second, a pass that comes 12
                    // ms late sends two or three frames. The due time moves on even if the
                    // non-blocking send is refused, so a full socket does not stall the others.
                    while (t < t_end && t >= c->next) {
                        // Turns 0 to 2 of every eight are poses and the other five are audio, the
                        // same mix as 30 poses to 50 audio frames a second.
                        const std::string& f = (c->turn++ % 8 < 3) ? pose : audio;
                        size_t n =
                            c->seal.seal({media_wire::DATAGRAM_TO_RELAY, c->session, c->seq++}, f, out);
                        ::send(c->fd, out, n, MSG_DONTWAIT);
                        c->next += 1.0 / rate;
                    }
                    // Reads until the socket is empty. The body is empty because only the relay's
                    // counters are reported.
                    while (::recvmmsg(c->fd, msgs, 64, MSG_DONTWAIT, nullptr) > 0) {
                    }
                    // The WebSocket is emptied too, so that unread data does not pile up on the
                    // relay's side. Overwriting the sink is fine, as nothing in it is used.
                    while (::recv(c->ws.fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
                    }
                }
                // A short sleep keeps the generators from spinning, and due times are then met to
                // within about half a millisecond plus the length of a pass.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    for (auto& g : gens) g.join();
    double cpu = relay.thread_cpu_seconds() - cpu0;
    server::MediaRelayStats s1 = relay.stats();
    double fwd = static_cast<double>(s1.forwarded - s0.forwarded);
    double dropped = static_cast<double>(s1.lossy_dropped - s0.lossy_dropped);
    // The offered figure counts each frame once per receiver: 100 rooms of 8 at 200 frames a
    // second offer 100 x 8 x 7 x 200 = 1,120,000 a second. The busy share is divided by the thread
    // count, so 100% means that all threads are fully used.
    std::printf(
        "udp %d x %d, %.0f frames/s per client, %d threads, flush window %.1f ms, %.1f s: %.0f frames "
        "forwarded/s (%.0f offered), %.0f datagrams in/s, %.0f out/s, %.2f us CPU per forwarded frame, "
        "%.0f%% of its %d cores busy, %.0f lossy dropped\n",
        rooms, per_room, rate, threads, window_ms, seconds, fwd / seconds,
        rooms * per_room * (per_room - 1) * rate,
        static_cast<double>(s1.datagrams_in - s0.datagrams_in) / seconds,
        static_cast<double>(s1.datagrams_out - s0.datagrams_out) / seconds, fwd > 0 ? cpu * 1e6 / fwd : 0.0,
        cpu * 100 / seconds / threads, threads, dropped);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0, window_ms = 2.0, udp_rate = 200;
    int threads = 4;
    bool udp_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // rfind from position 0 tests for a prefix, and the number added below is the length of
        // that prefix. An argument that matches no option is read as the seconds per run, and a
        // later value replaces an earlier one.
        if (a.rfind("--threads=", 0) == 0)
            threads = std::atoi(a.c_str() + 10);
        else if (a.rfind("--window-ms=", 0) == 0)
            window_ms = std::atof(a.c_str() + 12);
        else if (a.rfind("--udp-rate=", 0) == 0)
            udp_rate = std::atof(a.c_str() + 11);
        else if (a == "--udp-only")
            udp_only = true;
        else
            seconds = std::atof(a.c_str());
    }
    // Information messages are dropped and the rest go to standard error, which leaves standard
    // output to the figures. The length is passed along because a string_view need not end in a
    // zero byte.
    set_log_sink([](LogLevel level, std::string_view line) {
        if (level != LogLevel::INFO)
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    // The UDP path: the relay past one core at a high rate, and one loop at the clients' own rate
    // (30 poses and 50 audio frames a second).
    bench_udp(100, 8, udp_rate, seconds, threads, window_ms);
    bench_udp(100, 8, 80, seconds, 1, window_ms);
    if (udp_only) return 0;
    // Spread senders are the headline; same-instant senders show how much batching flatters.
    bench_shape({10, 8}, true, seconds, threads, window_ms);
    // Each frame goes to 31 receivers here, about 79,000 forwards a second. A single room lives on
    // one loop of the raw forwarder, so its other threads have at most the probe room to serve.
    bench_shape({1, 32}, true, seconds, threads, window_ms);
    // The heaviest of the shapes: 800 clients x 80 frames x 7 receivers make 448,000 forwards a
    // second, ten times the load of 10 x 8.
    bench_shape({100, 8}, true, seconds, threads, window_ms);
    bench_shape({10, 8}, false, seconds, threads, window_ms);
    return 0;
}
