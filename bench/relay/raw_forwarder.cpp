/*
 * Runs one epoll loop per thread, each with its own loopback port, sockets and rooms, so the
 * forwarding path needs no locks. Bytes read from a socket pass through the handshake or the frame
 * parser, and each binary message is appended to the batch of every other member of the room. The
 * batches are written together when the flush window ends. All clients of a room must connect to
 * the port given for its number, or they land in different loops and never hear each other.
 * Starting binds all ports before any thread runs, and stopping wakes and joins the threads before
 * the loops are freed.
 */
#include "bench/relay/raw_forwarder.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/net/ws_frame.h"
#include "platform/net/http_parse.h"
#include "platform/net/media_wire.h"

namespace vq::bench {

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes the head of an unmasked, final WebSocket frame, the form a server sends. The length takes
// the shortest of three forms: 100 is one byte, 300 is 126 followed by 1 and 44, and 70000 is 127
// followed by eight bytes, high byte first.
void put_header(std::string& out, uint8_t opcode, size_t n) {
    out.push_back(static_cast<char>(0x80 | opcode));
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
    }
}

// One connection, owned by Loop::socks, while rooms and dirty only point to it. The string in
// holds received bytes that are not yet parsed, and out holds bytes the kernel has not yet taken.
struct Sock {
    int fd = -1;
    bool open = false;
    std::string in, out;
    std::string room;
    std::string batch;  // FRAME_BATCH and the frames gathered for this receiver, length-prefixed
    // Frames in batch. Zero means that the next forwarded frame starts a new batch.
    size_t count = 0;
    // True while this socket is listed in Loop::dirty, which keeps it from being listed twice.
    bool dirty = false;
};

}  // namespace

// Sockets, rooms and batches are touched by the loop's own thread alone. The stop flag and the
// counter are atomic because other threads use them while it runs.
struct RawForwarder::Loop {
    int listen_fd = -1, epfd = -1, evfd = -1;
    uint16_t port = 0;
    double window_s = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> forwarded{0};
    std::unordered_map<int, std::unique_ptr<Sock>> socks;
    std::unordered_map<std::string, std::vector<Sock*>> rooms;
    std::vector<Sock*> dirty;
    // Set when dirty gets its first entry, and without meaning while dirty is empty.
    double flush_at = 0;
    std::vector<char> scratch = std::vector<char>(256 * 1024);

    ~Loop() {
        for (int fd : {listen_fd, epfd, evfd})
            if (fd >= 0) ::close(fd);
    }

    // Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads
    // back. On failure the destructor closes what was opened.
    bool open() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd, 1024) != 0)
            return false;
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        epfd = ::epoll_create1(0);
        evfd = ::eventfd(0, EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, listen_fd, &ev);
        ev.data.fd = evfd;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev);
        return true;
    }

    // The pointers in rooms and dirty must go before the erase from socks frees the socket, and
    // the caller must not use it afterwards. Only readable() calls this, so neither list is being
    // walked at the time.
    void drop(Sock* s) {
        auto& members = rooms[s->room];
        members.erase(std::remove(members.begin(), members.end(), s), members.end());
        dirty.erase(std::remove(dirty.begin(), dirty.end(), s), dirty.end());
        ::close(s->fd);
        socks.erase(s->fd);
    }

    // Sends what the kernel takes without blocking. The rest stays at the front of out, ahead of
    // later data, until the next write. MSG_NOSIGNAL turns a broken connection into an error
    // instead of a signal that would end the process.
    void write(Sock* s) {
        ssize_t n = ::send(s->fd, s->out.data(), s->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) s->out.erase(0, static_cast<size_t>(n));
    }

    void flush_all() {
        for (Sock* s : dirty) {
            s->dirty = false;
            // A lone frame goes out without the batch wrapping, by skipping the mark and the two
            // length bytes: a 103-byte batch is sent as its 100-byte frame.
            if (s->count == 1) {
                put_header(s->out, 0x2, s->batch.size() - 3);
                s->out.append(s->batch, 3);
            } else {
                put_header(s->out, 0x2, s->batch.size());
                s->out.append(s->batch);
            }
            s->count = 0;
            write(s);
        }
        dirty.clear();
    }

    void forward(Sock* from, std::string_view frame) {
        for (Sock* to : rooms[from->room]) {
            if (to == from) continue;
            forwarded.fetch_add(1, std::memory_order_relaxed);
            if (!to->dirty) {
                to->dirty = true;
                // The first waiting receiver sets one deadline for the whole loop. Later ones join
                // it without moving it, so no frame is held back by new arrivals.
                if (dirty.empty()) flush_at = now_s() + window_s;
                dirty.push_back(to);
            }
            // Flushing resets count but leaves the old bytes in batch, so the first frame
            // overwrites them with a fresh mark.
            if (to->count++ == 0) to->batch.assign(1, static_cast<char>(media_wire::FRAME_BATCH));
            to->batch.push_back(static_cast<char>(frame.size() >> 8));
            to->batch.push_back(static_cast<char>(frame.size() & 0xff));
            to->batch.append(frame);
        }
    }

    // Returns true with open still false while the request head is incomplete, and false when it
    // has no key, which makes the caller drop the socket.
    bool handshake(Sock* s) {
        size_t end = s->in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        std::string head = s->in.substr(0, end);
        // Bytes after the blank line stay in the buffer, since a client's first frames can arrive
        // along with the request.
        s->in.erase(0, end + 4);
        size_t r = head.find("room=");
        // The name ends at a space or an ampersand: "/rtc?room=room3 HTTP/1.1" gives "room3".
        if (r != std::string::npos) s->room = head.substr(r + 5, head.find_first_of(" &", r + 5) - r - 5);
        size_t k = head.find("Sec-WebSocket-Key:");
        if (k == std::string::npos) k = head.find("sec-websocket-key:");
        if (k == std::string::npos) return false;
        // 18 is the length of the header name with its colon.
        size_t v = head.find_first_not_of(' ', k + 18);
        std::string key = head.substr(v, head.find("\r\n", v) - v);
        s->out +=
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            ws_accept_key(key) + "\r\n\r\n";
        s->open = true;
        // The socket is a room member from here on, before any join message. The upgrade reply
        // still goes first, because batches reach out only in flush_all().
        rooms[s->room].push_back(s);
        write(s);
        return true;
    }

    // Returns the bytes used; binary messages are forwarded, a text message is answered "joined".
    size_t frames(Sock* s, char* data, size_t size) {
        size_t pos = 0;
        for (;;) {
            auto* p = reinterpret_cast<uint8_t*>(data + pos);
            size_t avail = size - pos;
            WsFrameHead h;
            if (!read_ws_frame_head(p, avail, h) || !h.masked) break;
            const uint64_t len = h.length;
            // An incomplete frame is not counted as used, so the caller keeps its bytes and tries
            // again after the next read.
            if (avail < h.size + len) break;
            char* payload = data + pos + h.size;
            // The masking key is the last four bytes of the head. The payload is unmasked in
            // place, so forward() can take a view of it without a copy.
            const uint8_t* key = p + h.size - 4;
            for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
            const uint8_t opcode = h.opcode;
            if (opcode == 0x2) forward(s, std::string_view(payload, static_cast<size_t>(len)));
            if (opcode == 0x1 && std::string_view(payload, static_cast<size_t>(len)).find("\"join\"") !=
                                     std::string_view::npos) {
                static const std::string joined = R"({"type":"joined"})";
                put_header(s->out, 0x1, joined.size());
                s->out += joined;
                write(s);
            }
            pos += h.size + static_cast<size_t>(len);
        }
        return pos;
    }

    void readable(Sock* s) {
        ssize_t n = ::recv(s->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        // Zero means that the peer has closed. EAGAIN and EINTR only mean nothing to read now.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            return drop(s);
        }
        if (!s->open) {
            s->in.append(scratch.data(), static_cast<size_t>(n));
            if (!handshake(s)) return drop(s);
            if (!s->open || s->in.empty()) return;
            std::string rest = std::move(s->in);
            s->in.clear();
            size_t used = frames(s, rest.data(), rest.size());
            // Keeps rest from index used to its end, the part not yet parsed.
            s->in.assign(rest, used);
            return;
        }
        // With nothing left over, frames are parsed straight from the shared scratch buffer and
        // only an unfinished tail is copied.
        if (s->in.empty()) {
            size_t used = frames(s, scratch.data(), static_cast<size_t>(n));
            s->in.append(scratch.data() + used, static_cast<size_t>(n) - used);
        } else {
            s->in.append(scratch.data(), static_cast<size_t>(n));
            size_t used = frames(s, s->in.data(), s->in.size());
            s->in.erase(0, used);
        }
    }

    void run() {
        epoll_event events[256];
        while (!stopping) {
            // With batches pending the wait ends at their deadline, otherwise after 50 ms. The
            // nanosecond timeout of epoll_pwait2 lets it follow windows finer than a millisecond.
            double wait = dirty.empty() ? 0.05 : std::max(0.0, flush_at - now_s());
            timespec ts{static_cast<time_t>(wait),
                        static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
            int n = ::epoll_pwait2(epfd, events, 256, &ts, nullptr);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                // This event only ends the wait; the loop condition then sees the stop flag.
                if (fd == evfd) continue;
                if (fd == listen_fd) {
                    for (;;) {
                        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
                        if (c < 0) break;
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        auto s = std::make_unique<Sock>();
                        s->fd = c;
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        ::epoll_ctl(epfd, EPOLL_CTL_ADD, c, &ev);
                        socks[c] = std::move(s);
                    }
                    continue;
                }
                auto it = socks.find(fd);
                if (it != socks.end()) readable(it->second.get());
            }
            if (!dirty.empty() && now_s() >= flush_at) flush_all();
        }
    }
};

RawForwarder::RawForwarder() = default;

RawForwarder::~RawForwarder() {
    stop();
}

// Every port is bound before the first thread starts, so a failure returns false with no thread
// running.
bool RawForwarder::start(int threads, double flush_window_ms) {
    for (int i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->window_s = flush_window_ms / 1000.0;
        if (!loop->open()) return false;
        _loops.push_back(std::move(loop));
    }
    for (auto& l : _loops) l->thread = std::thread([l = l.get()] { l->run(); });
    return true;
}

// All loops are told to stop before any is joined, so they wind down at the same time. The flag is
// set before the wake-up, so a woken loop sees it. A second call finds no loops and does nothing.
void RawForwarder::stop() {
    for (auto& l : _loops) {
        l->stopping = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(l->evfd, &one, sizeof one);
    }
    for (auto& l : _loops)
        if (l->thread.joinable()) l->thread.join();
    _loops.clear();
}

// With 4 loops, room 10 is served by loop 2. Needs a successful start with at least one thread.
uint16_t RawForwarder::port_for_room(int room) const {
    return _loops[static_cast<size_t>(room) % _loops.size()]->port;
}

uint64_t RawForwarder::forwarded() const {
    uint64_t n = 0;
    for (auto& l : _loops) n += l->forwarded.load(std::memory_order_relaxed);
    return n;
}

// Reads the CPU clocks of the running threads, so time spent waiting in epoll is not counted. It
// must be called before stop(), which removes the loops.
double RawForwarder::thread_cpu_seconds() const {
    double total = 0;
    for (auto& l : _loops) {
        clockid_t cid;
        if (pthread_getcpuclockid(const_cast<std::thread&>(l->thread).native_handle(), &cid) != 0) continue;
        timespec ts{};
        if (clock_gettime(cid, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

}  // namespace vq::bench
