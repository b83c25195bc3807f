/*
 * Relays audio and data frames between the participants of rooms over WebSockets, with an optional
 * encrypted UDP path for lossy frames. The work is spread over event-loop threads; each room lives
 * on one loop, picked by a locked directory, so room state needs no lock of its own. An accepted
 * socket is dealt to a loop in turn and, once its join token is verified, moves to the room's loop
 * if that is another one. An incoming frame is encoded once into a pooled buffer, queued by
 * reference at each receiver and written out when the flush window ends. Handlers only note
 * sockets that closed or must move; the end of the round acts on them. Every loop is set up before
 * the first thread starts, and all threads are joined before the loops are destroyed.
 */
#include "server/media/media_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/media_wire.h"
#include "server/media/relay_socket.h"

namespace vq::server {

namespace {

// The WebSocket protocol leaves 4000-4999 to applications, so a client can tell these three
// endings from the standard codes such as 1000 and 1007 below.
constexpr int CLOSE_REPLACED = 4000;
constexpr int CLOSE_REFUSED = 4001;
constexpr int CLOSE_JOIN_TIMEOUT = 4002;
constexpr int CLOSE_BAD_INPUT = 1007;
constexpr int CLOSE_NORMAL = 1000;
// One buffer of this size per loop is enough for all its sockets, because their handlers run one
// after another on the loop's thread.
constexpr size_t SCRATCH_BYTES = 256 * 1024;
// Also the longest a loop sleeps, so join and idle timeouts are noticed up to about this much
// late.
constexpr double SWEEP_PERIOD_S = 0.5;
// A client's datagrams are sent to it while it has been heard over UDP this recently.
constexpr double UDP_QUIET_S = 3.0;
constexpr size_t UDP_BATCH = 64;         // datagrams per recvmmsg/sendmmsg
// A longer datagram arrives truncated and is rejected. One direction's batch takes 64 * 2048
// bytes, 128 KiB per loop.
constexpr size_t UDP_SLOT_BYTES = 2048;  // one datagram buffer
// The margin exceeds the 3 bytes that batching adds to a lone frame (type byte and two length
// bytes), so every frame deliver() queues for UDP fits a batch.
constexpr size_t UDP_PLAIN_MAX = media_wire::MAX_DATAGRAM_FRAME_BYTES + 32;
// Every participant of the loop sends into its one socket: the default buffer holds a few
// milliseconds of that, and a loop busy sending a round's batches would lose what comes meanwhile.
// The kernel caps it at net.core.rmem_max / wmem_max.
constexpr int UDP_SOCKET_BUFFER_BYTES = 4 << 20;

// A published track, stored in Conn::tracks under its number. Audio frames carry only that number;
// the sid is what the other participants see in messages.
struct Track {
    uint8_t number = 0;
    std::string sid, name, kind, source;
    bool muted = false;
};

// A forwarded frame: written once, shared by the queue of every receiver, back to its loop's pool
// when the last one has sent it. Only its loop's thread touches it, so the count is plain.
struct Frame;
// Owns its frames through `all` and chains the idle ones through Frame::next. It grows to the
// largest number of frames in use at once and frees none before it is destroyed, so it must
// outlive every FrameRef.
struct FramePool {
    std::vector<std::unique_ptr<Frame>> all;
    Frame* free = nullptr;
    Frame* take();
    void give(Frame* f);
};
// Either referenced (refs > 0) or on its pool's free list through `next`, never both.
struct Frame {
    std::string bytes;
    uint32_t refs = 0;
    Frame* next = nullptr;
    FramePool* pool = nullptr;
};
// Returns an empty frame with one reference already counted, which the caller must wrap in a
// FrameRef or the frame never comes back.
Frame* FramePool::take() {
    Frame* f = free;
    if (f) {
        free = f->next;
    } else {
        // Frames sit behind unique_ptr so that their addresses hold when the vector grows.
        all.push_back(std::make_unique<Frame>());
        f = all.back().get();
        f->pool = this;
    }
    f->refs = 1;
    // Clearing usually keeps the string's memory, so a reused frame of similar size needs no new
    // allocation.
    f->bytes.clear();
    return f;
}
// Called when the count reaches zero. The last frame returned is the first one reused.
void FramePool::give(Frame* f) {
    f->next = free;
    free = f;
}

// Counts references to a pooled frame. A moved-from FrameRef holds null and may only be destroyed:
// copying it or calling bytes() would dereference null.
class FrameRef {
public:
    explicit FrameRef(Frame* f) : _f(f) {}  // takes the reference take() made
    FrameRef(const FrameRef& o) : _f(o._f) { ++_f->refs; }
    FrameRef(FrameRef&& o) noexcept : _f(std::exchange(o._f, nullptr)) {}
    FrameRef& operator=(const FrameRef&) = delete;
    FrameRef& operator=(FrameRef&&) = delete;
    ~FrameRef() {
        if (_f && --_f->refs == 0) _f->pool->give(_f);
    }
    const std::string& bytes() const { return _f->bytes; }

private:
    Frame* _f;
};

struct Shard;

// The UDP side of one participant: its keys, the replay window of what it sent, and where its
// datagrams come from (the newest authentic one tells, so a changed NAT mapping is followed).
struct UdpPath {
    // Key of this path in Shard::sessions; never 0 once the session is open.
    uint32_t session = 0;
    media_wire::DatagramCipher from_client, to_client;
    media_wire::ReplayWindow window;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    // Far in the past, so a new path does not count as live before its first authentic datagram.
    double last_in = -1e9;
    bool receiving = false;  // the client hears our datagrams
    // Goes up by one for each datagram sealed, even if sealing fails, so no number is used twice
    // in a session.
    uint64_t next_seq = 1;
    // Lossy frames for the datagram route, kept apart from Conn::pending because the two are
    // packed to different size limits.
    std::vector<FrameRef> pending;
    size_t pending_bytes = 0;
};

// One client from accept to close. Its RelaySocket and several loop lists hold plain pointers to
// it, so it changes owner by unique_ptr and its address stays the same.
struct Conn final : RelaySocketEvents {
    // The loop whose thread may touch this record; set again on arrival at another loop.
    Shard* shard = nullptr;
    // Unique across all loops, so it can stay the key in `conns` after a move.
    uint64_t id = 0;
    std::unique_ptr<RelaySocket> ws;
    double opened_at = 0;
    // True while the participant is listed in its room's members. It is cleared before any
    // teardown that could come back to leave_room().
    bool joined = false;
    bool closing = false;   // closed by us; its remaining input is ignored
    bool gone = false;      // the socket is closed; the record goes after the current round
    bool moving = false;    // joined a room of another loop; handed over after the current round
    bool dir_held = false;  // counted in the room directory
    int target_shard = 0;   // the loop of its room
    std::string url_room;   // `room` of the socket URL's query, checked at join
    // Taken from the verified token, except `sid`, which the relay makes up. They stay set after
    // leaving, because release_dir() and the last broadcast still need them.
    std::string room, identity, sid;
    bool can_publish = true, can_subscribe = true, can_publish_data = true, auto_subscribe = true;
    // Set once the client has been told, so a stream of refused frames gets one answer rather than
    // one per frame.
    bool told_no_data = false, told_no_publish = false;
    std::set<uint8_t> told_unpublished;  // track numbers whose audio was refused once already
    std::map<uint8_t, Track> tracks;
    // Frames for this receiver waiting for the end of the flush window.
    std::vector<FrameRef> pending;
    // Sum of the sizes in `pending`; deliver() adds it to the socket's own queue when it judges
    // whether the receiver is behind.
    size_t pending_bytes = 0;
    // True while this record is in Shard::dirty, which keeps it from being listed twice.
    bool dirty = false;
    std::string udp_client_key;  // the client's X25519 key from its join
    std::unique_ptr<UdpPath> udp;

    bool on_request(RelaySocket& s, const ServerRequest& req, bool upgrade,
                    ServerResponse& response) override;
    void on_message(RelaySocket& s, std::string_view data, bool binary) override;
    void on_closed(RelaySocket& s, int code, std::string_view reason) override;
};

// Holds plain pointers; the records belong to Shard::conns. A room exists only while it has
// members, and leave_room() erases it with the last one.
struct Room {
    std::map<std::string, Conn*> members;  // by identity
};

Json track_json(const Track& t) {
    return {{"sid", t.sid},   {"track", t.number},  {"name", t.name},
            {"kind", t.kind}, {"source", t.source}, {"muted", t.muted}};
}

Json participant_json(const Conn& c) {
    Json tracks = Json::array();
    for (const auto& [n, t] : c.tracks) tracks.push_back(track_json(t));
    return {{"identity", c.identity}, {"sid", c.sid}, {"tracks", tracks}};
}

// A track number: a JSON integer 0-255 (an integral float passes). Checked before any cast, since
// any participant may send 1e300 or 2^64.
std::optional<uint8_t> track_number(const Json& msg) {
    auto it = msg.find("track");
    if (it == msg.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so the signed branch below mostly sees
    // negative ones. 2^64 does not fit an integer, arrives as a float and fails the range test.
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u <= 255) return static_cast<uint8_t>(u);
    } else if (it->is_number_integer()) {
        int64_t i = it->get<int64_t>();
        if (i >= 0 && i <= 255) return static_cast<uint8_t>(i);
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // The range test runs first and guards the cast to int, which is undefined for a value
        // like 1e300. 7.0 gives 7, 7.5 differs from its cast and is refused, and NaN fails the
        // comparisons.
        if (d >= 0.0 && d <= 255.0 && d == static_cast<double>(static_cast<int>(d)))
            return static_cast<uint8_t>(d);
    }
    return std::nullopt;
}

bool grant(const Json& video, const char* key) {
    // LiveKit grants are permissive when a publish/subscribe flag is left out.
    if (!video.contains(key)) return true;
    // A flag that is present must be the JSON value true: 1 or "true" counts as a denial.
    return video[key].is_boolean() && video[key].get<bool>();
}

// Which loop each room lives on. A room is counted from the moment a participant is on its way
// into it until the last one has left, so a joiner never lands on a loop the room has left.
struct Directory {
    // Taken by every loop, but only when a participant joins or leaves, not for each frame.
    std::mutex mu;
    struct Entry {
        int shard = 0;
        int refs = 0;
    };
    std::unordered_map<std::string, Entry> rooms;
    // Number of rooms, not participants. It must be sized to the number of loops before the first
    // acquire(), which indexes it.
    std::vector<int> rooms_on;  // per loop

    // Counts one more participant for the room and returns its loop, placing a new room on the
    // loop with the fewest. With rooms_on {1, 0} a new room goes to loop 1 and leaves {1, 1}; the
    // next new one goes to loop 0, as the first smallest wins.
    int acquire(const std::string& room) {
        std::lock_guard<std::mutex> lock(mu);
        auto [it, fresh] = rooms.try_emplace(room);
        if (fresh) {
            it->second.shard =
                static_cast<int>(std::min_element(rooms_on.begin(), rooms_on.end()) - rooms_on.begin());
            ++rooms_on[static_cast<size_t>(it->second.shard)];
        }
        ++it->second.refs;
        return it->second.shard;
    }
    // Each acquire() needs exactly one release(); Conn::dir_held keeps that pairing. At zero the
    // room is forgotten, and a later acquire() may place it on another loop.
    void release(const std::string& room) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = rooms.find(room);
        if (it == rooms.end() || --it->second.refs > 0) return;
        --rooms_on[static_cast<size_t>(it->second.shard)];
        rooms.erase(it);
    }
};

// What the loops have in common. The options and the list of shards do not change while threads
// run, so they are read without a lock; the counters are atomic and the directory locks itself.
struct Shared {
    MediaRelayOptions opt;
    RelaySocketLimits limits;
    double flush_window_s = 0;
    Directory directory;
    std::vector<std::unique_ptr<Shard>> shards;
    std::atomic<uint64_t> next_id{0}, refused{0}, closed_bad_input{0}, datagrams_forged{0};
    std::atomic<int> room_count{0}, participant_count{0};
    std::atomic<uint32_t> next_shard{0};

    // Must run before any socket is created, since each one is given `limits`. They start with the
    // queue limit for clients that have not joined; enter_room() replaces it.
    void configure(const MediaRelayOptions& options) {
        opt = options;
        limits.max_message_bytes = options.max_message_bytes;
        limits.max_queue_bytes = options.max_unjoined_queue_bytes;
        limits.idle_timeout_s = options.idle_timeout_s;
        // For example, 20 ms becomes 0.02 s, the unit of relay_now() and flush_at.
        flush_window_s = options.flush_window_ms / 1000.0;
    }
};

}  // namespace

namespace {

// One event-loop thread and the rooms that live on it.
struct Shard {
    Shared* relay = nullptr;
    int index = 0;
    // `listen_fd` is set on one loop only and stays owned by the relay, so the destructor leaves
    // it open.
    int epfd = -1, evfd = -1, listen_fd = -1, udp_fd = -1;
    uint16_t udp_port = 0;
    // Only the addresses matter: they mark the loop's own descriptors in epoll's data pointer,
    // where every other value is a RelaySocket.
    char wake_tag = 0, listen_tag = 0, udp_tag = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<std::unique_ptr<Conn>> arrivals;  // guarded by mu

    // Owns the connections of this loop. The pointers in rooms, sessions, gone, moving and dirty
    // refer to these records, so an entry may go only after it has been taken off those lists.
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    std::unordered_map<std::string, Room> rooms;
    // Notes made while handlers run: the first two are worked off by end_of_round(), `dirty` by
    // flush_all().
    std::vector<Conn*> gone, moving, dirty;
    // Sockets whose participant is gone while their closing handshake goes on.
    std::vector<std::unique_ptr<RelaySocket>> lingering;
    // Meaningful only while `dirty` is not empty; set by the first frame of a flush window.
    double flush_at = 0;
    FramePool pool;
    std::vector<char> scratch = std::vector<char>(SCRATCH_BYTES);
    media_wire::DataOut data_out;
    // Written by this loop and read by stats() from other threads. The alignment starts them on a
    // cache line of their own, away from the fields before them.
    alignas(64) std::atomic<uint64_t> frames_in{0}, forwarded{0}, lossy_dropped{0};
    std::atomic<uint64_t> datagrams_in{0}, datagrams_out{0}, datagrams_replayed{0};
    // Read once per round and used for both last_in and udp_live(), so a batch of datagrams costs
    // no clock call each.
    double loop_now = 0;  // the time of the current round

    // UDP: sessions by id, and the buffers of one batch in and out.
    std::unordered_map<uint32_t, Conn*> sessions;
    // Slot i starts at i * UDP_SLOT_BYTES; the message headers and iovecs below are indexed the
    // same way.
    std::vector<char> udp_in = std::vector<char>(UDP_BATCH * UDP_SLOT_BYTES);
    std::vector<char> udp_out = std::vector<char>(UDP_BATCH * UDP_SLOT_BYTES);
    // One plaintext at a time: the last opened datagram, or the batch flush_udp() is building.
    std::vector<char> udp_plain = std::vector<char>(UDP_SLOT_BYTES);
    std::vector<sockaddr_storage> udp_in_addr = std::vector<sockaddr_storage>(UDP_BATCH);
    std::vector<sockaddr_storage> udp_out_addr = std::vector<sockaddr_storage>(UDP_BATCH);
    std::vector<mmsghdr> udp_in_msgs = std::vector<mmsghdr>(UDP_BATCH);
    std::vector<mmsghdr> udp_out_msgs = std::vector<mmsghdr>(UDP_BATCH);
    std::vector<iovec> udp_in_iov = std::vector<iovec>(UDP_BATCH);
    std::vector<iovec> udp_out_iov = std::vector<iovec>(UDP_BATCH);
    // Slots filled and not yet sent, at most UDP_BATCH.
    size_t udp_out_count = 0;

    // The connections go first because their queued frames return to `pool`, which as a later
    // member would otherwise be destroyed before `conns`.
    ~Shard() {
        conns.clear();
        arrivals.clear();
        if (epfd >= 0) ::close(epfd);
        if (evfd >= 0) ::close(evfd);
        if (udp_fd >= 0) ::close(udp_fd);
    }

    // This loop's datagram socket, next to the TCP listener's address.
    bool open_udp(const std::string& address, uint16_t port) {
        addrinfo hints{};
        // Only a literal IP address is accepted, so starting never waits for a name lookup.
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
            return false;
        udp_fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // If bind fails, udp_fd stays set and the destructor closes it.
        bool ok = udp_fd >= 0 && ::bind(udp_fd, res->ai_addr, res->ai_addrlen) == 0;
        ::freeaddrinfo(res);
        if (!ok) return false;
        // The results are not checked: a smaller buffer costs some datagrams under load but does
        // not stop the relay.
        for (int option : {SO_RCVBUF, SO_SNDBUF})
            ::setsockopt(udp_fd, SOL_SOCKET, option, &UDP_SOCKET_BUFFER_BYTES,
                         sizeof UDP_SOCKET_BUFFER_BYTES);
        // With port 0 the system picks one, so the real port is read back; clients get it in the
        // `joined` answer.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(udp_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        udp_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        for (size_t i = 0; i < UDP_BATCH; ++i) {
            // The buffer addresses are fixed once here. An input slot always offers its full size,
            // while an output slot's length is set for each datagram.
            udp_in_iov[i] = {udp_in.data() + i * UDP_SLOT_BYTES, UDP_SLOT_BYTES};
            udp_out_iov[i] = {udp_out.data() + i * UDP_SLOT_BYTES, 0};
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &udp_tag;
        return ::epoll_ctl(epfd, EPOLL_CTL_ADD, udp_fd, &ev) == 0;
    }

    // Creates the epoll set and the wake-up descriptor; must succeed before open_udp(),
    // watch_listener() or add_conn(), which register with epfd. On failure the destructor closes
    // what was opened.
    bool open() {
        epfd = ::epoll_create1(EPOLL_CLOEXEC);
        evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epfd < 0 || evfd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &wake_tag;
        return ::epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev) == 0;
    }

    // A single loop accepts for the whole relay, and accept_all() spreads the connections.
    void watch_listener(int fd) {
        listen_fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &listen_tag;
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }

    // Adds one to the eventfd counter, so several wake-ups before the loop reads it merge into one
    // event. A write that fails because the counter is full loses nothing, as the descriptor is
    // readable already.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(evfd, &one, sizeof one);
    }

    // Any thread.
    void hand_over(std::unique_ptr<Conn> c) {
        {
            std::lock_guard<std::mutex> lock(mu);
            arrivals.push_back(std::move(c));
        }
        // Comes after the push, so the woken loop finds the connection, and outside the lock, so
        // it does not wake only to wait for it.
        wake();
    }

    // One round waits for events, handles them, applies the noted closes and moves, and flushes if
    // the window is over. stop() sets `stopping` and wakes the loop; it finishes its round and
    // leaves.
    void run() {
        std::vector<epoll_event> events(256);
        double next_sweep = relay_now() + SWEEP_PERIOD_S;
        while (!stopping.load(std::memory_order_relaxed)) {
            double now = relay_now();
            double until = next_sweep;
            // Queued frames shorten the sleep to the end of their flush window; otherwise the next
            // sweep bounds it.
            if (!dirty.empty()) until = std::min(until, flush_at);
            double wait = std::max(0.0, until - now);
            // Splits seconds into whole seconds and nanoseconds: 0.0125 becomes 0 s and 12,500,000
            // ns. The nanosecond timeout of epoll_pwait2 lets short windows end on time, where
            // epoll_wait would round to milliseconds.
            timespec ts{static_cast<time_t>(wait),
                        static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
            int n = ::epoll_pwait2(epfd, events.data(), static_cast<int>(events.size()), &ts, nullptr);
            // An interrupted wait carries on with n = -1, which handle_ready() treats as no
            // events.
            if (n < 0 && errno != EINTR) {
                log_error("MediaRelay", strf("epoll: %s", std::strerror(errno)));
                break;
            }
            loop_now = relay_now();
            handle_ready(events.data(), n);
            end_of_round();
            now = relay_now();
            if (!dirty.empty() && now >= flush_at) flush_all();
            // Keepalive answers are queued without marking anyone dirty, so they would otherwise
            // wait for the next flush.
            send_datagrams();
            if (now >= next_sweep) {
                next_sweep = now + SWEEP_PERIOD_S;
                sweep(now);
                // The sweep may have closed sockets, and their records should not wait for another
                // event to be dropped.
                end_of_round();
            }
        }
    }

    // A socket that closes early in the batch may have been reported again further on. Its pointer
    // still holds, because records and sockets are destroyed only in end_of_round(), after the
    // whole batch.
    void handle_ready(const epoll_event* events, int n) {
        for (int i = 0; i < n; ++i) {
            void* p = events[i].data.ptr;
            if (p == &wake_tag) {
                uint64_t count;
                // Reading resets the counter; without it the level-triggered descriptor would wake
                // the loop again at once.
                [[maybe_unused]] ssize_t r = ::read(evfd, &count, sizeof count);
                take_arrivals();
            } else if (p == &listen_tag) {
                accept_all();
            } else if (p == &udp_tag) {
                receive_datagrams();
            } else {
                static_cast<RelaySocket*>(p)->handle(events[i].events, scratch.data(), scratch.size());
            }
        }
    }

    // A connection of this loop on an accepted (or otherwise connected) descriptor.
    Conn& add_conn(int fd, const std::string& remote) {
        auto c = std::make_unique<Conn>();
        c->id = ++relay->next_id;
        c->opened_at = relay_now();
        c->ws = std::make_unique<RelaySocket>(fd, relay->limits, c.get(), remote);
        // Set before the socket is attached, because the socket's callbacks reach the loop through
        // this pointer.
        c->shard = this;
        c->ws->attach(epfd);
        Conn& added = *c;
        conns[c->id] = std::move(c);
        return added;
    }

    // Takes over two kinds of connection: newly accepted ones, which have yet to join, and those
    // whose join was verified elsewhere (`moving`), which enter their room here.
    void take_arrivals() {
        std::vector<std::unique_ptr<Conn>> in;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Swapping empties the list in one step, so the lock is not held while rooms are
            // entered and other loops can keep handing over.
            in.swap(arrivals);
        }
        for (auto& owned : in) {
            Conn& c = *owned;
            c.shard = this;
            // Only the owning pointer moves, so `c` still refers to the same object afterwards.
            conns[c.id] = std::move(owned);
            c.ws->attach(epfd);
            if (c.moving) {
                // Must be cleared before resume(), since on_message() ignores a connection that is
                // still moving.
                c.moving = false;
                enter_room(c);
            }
            c.ws->resume(scratch.data(), scratch.size());
        }
    }

    void accept_all() {
        // Accepts until the queue is empty. An interrupted call or a client that gave up while
        // waiting is skipped; any other error ends the loop until epoll reports the listener
        // again.
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int fd =
                ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Audio frames are small and frequent; without this the kernel could hold them back to
            // merge them with later ones.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (relay->opt.send_buffer_bytes > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &relay->opt.send_buffer_bytes, sizeof(int));
            char host[INET6_ADDRSTRLEN] = "";
            if (addr.ss_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
            else if (addr.ss_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
            // Plain rotation, since the room is not known before the join message. The atomic
            // counter needs no ordering, as no other data depends on it.
            size_t target = relay->next_shard.fetch_add(1, std::memory_order_relaxed) % relay->shards.size();
            if (target == static_cast<size_t>(index)) {
                add_conn(fd, host);
                continue;
            }
            // Built here but not attached to this loop's epoll set: take_arrivals() on the target
            // loop sets `shard` and attaches it, so no event can reach it before then.
            auto c = std::make_unique<Conn>();
            c->id = ++relay->next_id;
            c->opened_at = relay_now();
            c->ws = std::make_unique<RelaySocket>(fd, relay->limits, c.get(), host);
            relay->shards[target]->hand_over(std::move(c));
        }
    }

    // Closed sockets are dropped, and joiners of another loop's rooms leave, only here: never
    // while a handler that may hold them is running.
    void end_of_round() {
        // Leaving a room sends messages to its other members, which can add new entries to these
        // lists, so the work repeats until both are empty.
        while (!moving.empty() || !gone.empty()) {
            auto leaving = std::move(moving);
            moving.clear();
            for (Conn* c : leaving) {
                // A connection that closed after asking to move is in both lists. It is not handed
                // over, and the second part returns its directory count.
                if (c->gone) continue;
                // Detached before the hand-over, after which the other thread may touch it at any
                // moment. A moving connection has not been in a room, so it carries no pooled
                // frames, whose plain counts must not cross threads.
                c->ws->detach();
                auto it = conns.find(c->id);
                std::unique_ptr<Conn> owned = std::move(it->second);
                conns.erase(it);
                relay->shards[static_cast<size_t>(c->target_shard)]->hand_over(std::move(owned));
            }
            auto closed = std::move(gone);
            gone.clear();
            for (Conn* c : closed) {
                leave_room(*c);
                drop_udp(*c);
                // Covers a connection that was counted by join() but closed before entering its
                // room; otherwise this does nothing.
                release_dir(*c);
                // Taken off the list before the record is destroyed, or flush_all() would follow a
                // dangling pointer.
                if (c->dirty) {
                    c->dirty = false;
                    dirty.erase(std::remove(dirty.begin(), dirty.end(), c), dirty.end());
                }
                // The socket outlives its record here, so that the closing handshake can finish;
                // sweep() removes it later.
                if (!c->ws->finished()) lingering.push_back(std::move(c->ws));
                conns.erase(c->id);
            }
        }
    }

    // Several paths end a participation and may each call this. The flag makes the first call
    // return the count and the others do nothing.
    void release_dir(Conn& c) {
        if (!std::exchange(c.dir_held, false)) return;
        relay->directory.release(c.room);
    }

    // Writes out all that is queued for one receiver, datagrams first. Several frames are packed
    // as a type byte followed by a two-byte big-endian length and the bytes of each; a single one
    // goes as it is, without batch overhead.
    void flush(Conn& c) {
        if (c.udp && !c.udp->pending.empty()) flush_udp(c);
        if (c.pending.empty()) return;
        RelaySocket& ws = *c.ws;
        if (c.pending.size() == 1) {
            ws.send(c.pending[0].bytes(), true);
        } else {
            // Batches of at most one message's size; a frame too long for a batch goes alone.
            size_t i = 0, n = c.pending.size();
            while (i < n) {
                const std::string& first = c.pending[i].bytes();
                // The batch format has 16 bits for a length, so a frame above 65535 bytes becomes
                // a message of its own.
                if (first.size() > 0xffff) {
                    char* at = ws.begin_message(first.size(), true);
                    if (!at) break;
                    std::memcpy(at, first.data(), first.size());
                    ++i;
                    continue;
                }
                // Starts at 1 for the type byte. Frames of 100 and 60 bytes make 1 + 102 + 62 =
                // 165.
                size_t total = 1, j = i;
                while (j < n) {
                    size_t s = c.pending[j].bytes().size();
                    // The loop moves forward only if one frame of up to 65535 bytes and its 3
                    // bytes of overhead fit in MAX_MESSAGE_BYTES; that constant must not go below
                    // 65538.
                    if (s > 0xffff || total + 2 + s > media_wire::MAX_MESSAGE_BYTES) break;
                    total += 2 + s;
                    ++j;
                }
                char* at = ws.begin_message(total, true);
                // If the socket gives no space, the remaining frames are dropped with the clear()
                // below instead of being kept for a later try.
                if (!at) break;
                *at++ = static_cast<char>(media_wire::FRAME_BATCH);
                // The lengths must match what was summed into `total`, since exactly that much was
                // reserved. 300 is written as the bytes 1 and 44.
                for (; i < j; ++i) {
                    const std::string& f = c.pending[i].bytes();
                    *at++ = static_cast<char>(f.size() >> 8);
                    *at++ = static_cast<char>(f.size() & 0xff);
                    std::memcpy(at, f.data(), f.size());
                    at += f.size();
                }
            }
            // A single commit covers all the messages written above.
            ws.commit();
        }
        // Drops this receiver's references; a frame returns to the pool once its last receiver has
        // got here.
        c.pending.clear();
        c.pending_bytes = 0;
    }

    // Ends the flush window for every receiver with queued frames. Datagrams of different
    // receivers share the outgoing batch, so the final call sends what is left in it.
    void flush_all() {
        for (Conn* c : dirty) {
            c->dirty = false;
            flush(*c);
        }
        dirty.clear();
        send_datagrams();
    }

    // ---- UDP ----

    bool udp_live(const Conn& c) const {
        // Both directions must work: `receiving` is the client's word that it hears us, last_in
        // shows that we hear it. A client last heard at 10.0 s still gets datagrams at 12.9 s, but
        // from 13.0 s on its lossy frames go over the WebSocket.
        return c.udp && c.udp->receiving && loop_now - c.udp->last_in < UDP_QUIET_S;
    }

    // Seals one frame (or batch) for a client into the next slot of the outgoing batch.
    void queue_datagram(Conn& c, std::string_view plain) {
        // Sends a full batch first, so the slot index stays below UDP_BATCH.
        if (udp_out_count == UDP_BATCH) send_datagrams();
        UdpPath& u = *c.udp;
        size_t i = udp_out_count;
        char* slot = udp_out.data() + i * UDP_SLOT_BYTES;
        size_t n = u.to_client.seal({media_wire::DATAGRAM_TO_CLIENT, u.session, u.next_seq++}, plain, slot);
        // A failed seal leaves the slot for the next datagram; the sequence number is used up all
        // the same.
        if (n == 0) return;
        udp_out_iov[i].iov_len = n;
        // The address is copied because the session may be dropped before the batch is sent.
        std::memcpy(&udp_out_addr[i], &u.peer, u.peer_len);
        mmsghdr& m = udp_out_msgs[i];
        m = {};
        m.msg_hdr.msg_name = &udp_out_addr[i];
        m.msg_hdr.msg_namelen = u.peer_len;
        m.msg_hdr.msg_iov = &udp_out_iov[i];
        m.msg_hdr.msg_iovlen = 1;
        ++udp_out_count;
    }

    // Sends the filled slots and empties the batch whatever happens. If 10 are queued, 4 go out,
    // the fifth is refused and the other 5 follow, then done is 10, failed is 1 and 9 are counted.
    // With nothing queued no call is made, so a loop without a UDP socket may call it too.
    void send_datagrams() {
        size_t done = 0, failed = 0;
        while (done < udp_out_count) {
            int n = ::sendmmsg(udp_fd, udp_out_msgs.data() + done,
                               static_cast<unsigned>(udp_out_count - done), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;  // a full buffer: lossy frames may go
            if (n <= 0) {
                // This one datagram was refused (a firewall, an unreachable address): the rest may pass.
                ++done;
                ++failed;
                continue;
            }
            done += static_cast<size_t>(n);
        }
        datagrams_out.fetch_add(done - failed, std::memory_order_relaxed);
        udp_out_count = 0;
    }

    // A receiver's lossy frames, packed into datagrams: a lone frame bare, several as a batch.
    void flush_udp(Conn& c) {
        UdpPath& u = *c.udp;
        char* plain = udp_plain.data();
        size_t i = 0, n = u.pending.size();
        while (i < n) {
            size_t j = i, total = 1;
            // Takes frames in order while they fit. Two of 80 bytes bring the total to 1 + 82 + 82
            // = 165.
            while (j < n && total + 2 + u.pending[j].bytes().size() <= UDP_PLAIN_MAX) {
                total += 2 + u.pending[j].bytes().size();
                ++j;
            }
            // One frame fits, or not even one: either way it goes bare, and the next step moves on
            // by one frame.
            if (j == i + 1 || j == i) {
                queue_datagram(c, u.pending[i].bytes());
                i = std::max(j, i + 1);
                continue;
            }
            char* at = plain;
            *at++ = static_cast<char>(media_wire::FRAME_BATCH);
            for (; i < j; ++i) {
                const std::string& f = u.pending[i].bytes();
                *at++ = static_cast<char>(f.size() >> 8);
                *at++ = static_cast<char>(f.size() & 0xff);
                std::memcpy(at, f.data(), f.size());
                at += f.size();
            }
            // queue_datagram() seals straight into an output slot, so `plain` can be filled again
            // right after it.
            queue_datagram(c, std::string_view(plain, static_cast<size_t>(at - plain)));
        }
        u.pending.clear();
        u.pending_bytes = 0;
    }

    void receive_datagrams() {
        for (;;) {
            // The kernel writes the address length and flags into these headers, so they are reset
            // before every call.
            for (size_t i = 0; i < UDP_BATCH; ++i) {
                mmsghdr& m = udp_in_msgs[i];
                m = {};
                m.msg_hdr.msg_name = &udp_in_addr[i];
                m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                m.msg_hdr.msg_iov = &udp_in_iov[i];
                m.msg_hdr.msg_iovlen = 1;
            }
            int n = ::recvmmsg(udp_fd, udp_in_msgs.data(), UDP_BATCH, MSG_DONTWAIT, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (int i = 0; i < n; ++i) {
                const mmsghdr& m = udp_in_msgs[static_cast<size_t>(i)];
                // The datagram did not fit its slot; with its end missing it cannot pass
                // authentication, so it is counted without trying.
                if (m.msg_hdr.msg_flags & MSG_TRUNC) {
                    relay->datagrams_forged.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                on_datagram(
                    std::string_view(udp_in.data() + static_cast<size_t>(i) * UDP_SLOT_BYTES, m.msg_len),
                    udp_in_addr[static_cast<size_t>(i)], m.msg_hdr.msg_namelen);
            }
            // A partly filled batch means the socket was drained, which spares one more call.
            // Whatever arrives later raises a new epoll event.
            if (static_cast<size_t>(n) < UDP_BATCH) return;
        }
    }

    // Works in a fixed order: header, session, decryption, replay window, and only then any change
    // to the path. Nothing in a datagram that fails to authenticate can alter the session.
    void on_datagram(std::string_view d, const sockaddr_storage& from, socklen_t from_len) {
        media_wire::DatagramHeader h;
        auto it = media_wire::read_datagram_header(d, h) && h.type == media_wire::DATAGRAM_TO_RELAY
                      ? sessions.find(h.session)
                      : sessions.end();
        long len = it == sessions.end() ? -1 : it->second->udp->from_client.open(d, udp_plain.data());
        if (len < 0) {
            relay->datagrams_forged.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Conn& c = *it->second;
        UdpPath& u = *c.udp;
        // Checked after decryption, so a made-up sequence number cannot push the window forward
        // and shut out genuine datagrams.
        if (!u.window.accept(h.seq)) {
            datagrams_replayed.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        datagrams_in.fetch_add(1, std::memory_order_relaxed);
        // If number 10 came from a new address and a delayed 9 still arrives from the old one, 9
        // is used but the address stays that of 10.
        if (h.seq == u.window.newest()) {
            std::memcpy(&u.peer, &from, from_len);
            u.peer_len = from_len;
        }
        u.last_in = loop_now;
        // The view lies in udp_plain, which flush_udp() overwrites. on_frame() therefore has to
        // copy the frame into a pooled one before anything can flush.
        std::string_view frame(udp_plain.data(), static_cast<size_t>(len));
        if (frame.size() == 2 && static_cast<uint8_t>(frame[0]) == media_wire::FRAME_KEEPALIVE) {
            // The client reports whether it hears our datagrams; until it does, its lossy frames
            // take the WebSocket. Each keepalive is answered over UDP, whatever it reports.
            u.receiving = (static_cast<uint8_t>(frame[1]) & media_wire::KEEPALIVE_RECEIVING) != 0;
            char answer[2] = {static_cast<char>(media_wire::FRAME_KEEPALIVE), 0};
            queue_datagram(c, std::string_view(answer, 2));
            return;
        }
        if (c.closing || c.gone || !c.joined) return;
        on_frame(c, frame, true);
    }

    // A new participant that asked for UDP gets a session on this loop's socket.
    Json open_udp_session(Conn& c) {
        // A null result is no error: the `joined` answer then has no `udp` entry and everything
        // goes over the WebSocket.
        if (udp_fd < 0 || c.udp_client_key.size() != media_wire::KEY_BYTES) return nullptr;
        media_wire::KeyPair mine = media_wire::generate_key_pair();
        media_wire::SessionKeys keys;
        if (!media_wire::derive_session_keys(mine, c.udp_client_key, false, keys)) return nullptr;
        auto u = std::make_unique<UdpPath>();
        if (!u->from_client.set_key(keys.to_relay) || !u->to_client.set_key(keys.to_client)) return nullptr;
        // Four random bytes make the id, so 01 02 03 04 gives 0x01020304. It is drawn again if it
        // is 0 or taken; being unique on this loop is enough, as each loop has its own socket and
        // port.
        do {
            std::string r = random_bytes(4);
            u->session = (static_cast<uint32_t>(static_cast<uint8_t>(r[0])) << 24) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(r[1])) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(r[2])) << 8) |
                         static_cast<uint8_t>(r[3]);
        } while (u->session == 0 || sessions.count(u->session));
        sessions[u->session] = &c;
        Json answer = {{"port", udp_port}, {"session", u->session}, {"key", base64_encode(mine.public_key)}};
        c.udp = std::move(u);
        return answer;
    }

    // Ends the session and returns its queued frames to the pool. The map entry has to go too,
    // because on_datagram() uses the path of every session it finds without a check.
    void drop_udp(Conn& c) {
        if (!c.udp) return;
        sessions.erase(c.udp->session);
        c.udp.reset();
    }

    // Queued frames are flushed first, so a message does not overtake frames forwarded before it
    // on the WebSocket.
    void send_json(Conn& c, const Json& j) {
        flush(c);
        // Names and topics come from clients; invalid UTF-8 is replaced here, where the default
        // setting would throw.
        c.ws->send_text(j.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    // The text is built once for all members. `except` is compared by pointer, not identity, since
    // during a replacement two connections have the same identity. A room that no longer exists is
    // ignored, which leave_room() relies on.
    void broadcast_json(const std::string& room_name, const Json& j, const Conn* except) {
        auto it = rooms.find(room_name);
        if (it == rooms.end()) return;
        std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
        for (auto& [identity, member] : it->second.members)
            if (member != except) {
                flush(*member);
                member->ws->send_text(text);
            }
    }

    // Takes a joined participant out of its room; the others see participant_left.
    void leave_room(Conn& c) {
        if (!c.joined) return;
        // Cleared first, so that a nested or later call returns at once.
        c.joined = false;
        drop_udp(c);
        auto room_it = rooms.find(c.room);
        if (room_it == rooms.end()) return;
        auto m = room_it->second.members.find(c.identity);
        // The identity may belong to a newer connection by now, which must stay in the room.
        if (m == room_it->second.members.end() || m->second != &c) return;
        room_it->second.members.erase(m);
        --relay->participant_count;
        if (room_it->second.members.empty()) {
            rooms.erase(room_it);
            --relay->room_count;
        }
        // Comes after the room's record is erased. In the opposite order another loop could open
        // the same room while this one still had it.
        release_dir(c);
        broadcast_json(c.room, {{"type", "participant_left"}, {"identity", c.identity}}, &c);
        log_info(strf("[media] %s left room %s", c.identity.c_str(), c.room.c_str()));
    }

    // The closing handshake can take as long as the peer likes (one that stops reading never
    // answers), so the participant leaves its room now rather than when the socket is gone.
    void close_conn(Conn& c, int code, const std::string& reason) {
        leave_room(c);
        flush(c);  // what was forwarded to it before it went
        // From here on_message() ignores the client's input, and the sweep no longer applies the
        // join timeout.
        c.closing = true;
        c.ws->close(code, reason);
    }

    // For input that breaks the protocol. Requests that are well formed but not possible get an
    // `error` message instead, and the connection stays open.
    void bad_input(Conn& c, const std::string& reason) {
        ++relay->closed_bad_input;
        log_warning("MediaRelay",
                    strf("closing a connection from %s: %s", c.ws->remote_address().c_str(), reason.c_str()));
        close_conn(c, CLOSE_BAD_INPUT, reason);
    }

    // The reason is sent as a message as well as in the close, and the message has to go out
    // before the closing starts.
    void refuse(Conn& c, const std::string& reason) {
        ++relay->refused;
        log_info(strf("[media] join refused: %s", reason.c_str()));
        send_json(c, {{"type", "refused"}, {"reason", reason}});
        close_conn(c, CLOSE_REFUSED, reason);
    }

    void on_message(Conn& c, std::string_view data, bool binary) {
        if (c.closing || c.gone || c.moving) return;
        // An exception leaving the loop's thread would end the whole process; caught here, it
        // costs only this connection. 1011 is the standard code for an internal error.
        try {
            if (binary)
                on_binary(c, data);
            else
                on_text(c, data);
        } catch (const std::exception& e) {
            log_error("HttpServer", strf("WebSocket handler failed: %s", e.what()));
            close_conn(c, 1011, "internal error");
        }
    }

    // A text message is a JSON object chosen by its `type`. Nothing but `join` is accepted before
    // joining, and `join` only once per connection.
    void on_text(Conn& c, std::string_view data) {
        auto parsed = parse_json(data);
        if (!parsed || !parsed->is_object()) return bad_input(c, "malformed message");
        const Json& msg = *parsed;
        std::string type = json_string(msg, "type");
        if (type == "join") {
            if (c.joined) return bad_input(c, "already joined");
            return join(c, msg);
        }
        if (!c.joined) return bad_input(c, "join first");
        if (type == "publish") return publish(c, msg);
        if (type == "unpublish") {
            auto n = track_number(msg);
            if (!n) return bad_input(c, "bad track number");
            auto it = c.tracks.find(*n);
            if (it == c.tracks.end()) return no_such_track(c, *n);
            broadcast_json(c.room,
                           {{"type", "track_unpublished"}, {"identity", c.identity}, {"sid", it->second.sid}},
                           &c);
            // Erased after the broadcast, which still reads the sid through the iterator.
            c.tracks.erase(it);
            return;
        }
        if (type == "mute") {
            auto n = track_number(msg);
            if (!n) return bad_input(c, "bad track number");
            auto it = c.tracks.find(*n);
            if (it == c.tracks.end()) return no_such_track(c, *n);
            // Muting takes effect in the relay itself: on_frame() drops the audio of a muted
            // track, whatever the client goes on sending.
            it->second.muted = json_bool(msg, "muted");
            broadcast_json(c.room,
                           {{"type", "track_muted"},
                            {"identity", c.identity},
                            {"sid", it->second.sid},
                            {"muted", it->second.muted}},
                           &c);
            return;
        }
        if (type == "ping") return send_json(c, {{"type", "pong"}});
        if (type == "leave") return close_conn(c, CLOSE_NORMAL, "left");
        bad_input(c, "unknown message type");
    }

    // A number that is valid but not published gets an answer, and the connection stays open.
    void no_such_track(Conn& c, uint8_t n) {
        send_json(c, {{"type", "error"}, {"reason", "no such track"}, {"track", n}});
    }

    // The token is checked here, on whichever loop the socket was accepted on; the room itself is
    // entered on the room's loop.
    void join(Conn& c, const Json& msg) {
        std::string token = json_string(msg, "token");
        std::string wanted_room = json_string(msg, "room");
        const MediaRelayOptions& opt = relay->opt;
        // Comes first: no claim is read before the signature and the token's time limits have
        // passed.
        JwtResult r = jwt_verify_hs256(token, opt.api_secret, unix_now());
        if (r.check != JwtCheck::OK) return refuse(c, strf("invalid token: %s", jwt_check_text(r.check)));
        if (json_string(r.claims, "iss") != opt.api_key) return refuse(c, "invalid token: unknown API key");
        std::string identity = json_string(r.claims, "sub");
        if (identity.empty()) return refuse(c, "invalid token: no identity");
        // The identity is written into every frame forwarded from this participant, so it has to
        // fit the wire format's name limit.
        if (identity.size() > media_wire::MAX_NAME_BYTES)
            return refuse(c, "invalid token: identity too long");
        // A missing or wrongly typed `video` claim becomes an empty object, so the checks below
        // handle it without a special case.
        Json video =
            r.claims.contains("video") && r.claims["video"].is_object() ? r.claims["video"] : Json::object();
        if (!json_bool(video, "roomJoin")) return refuse(c, "token does not grant roomJoin");
        std::string room_name = json_string(video, "room");
        if (room_name.empty()) return refuse(c, "token names no room");
        // The token's grant decides the room; a room asked for in the URL or the join message is
        // only checked against it.
        for (const std::string* wanted : {&c.url_room, &wanted_room})
            if (!wanted->empty() && *wanted != room_name)
                return refuse(c, strf("token is not valid for room \"%s\"", wanted->c_str()));

        c.identity = identity;
        c.room = room_name;
        c.can_publish = grant(video, "canPublish");
        c.can_subscribe = grant(video, "canSubscribe");
        c.can_publish_data = grant(video, "canPublishData");
        c.auto_subscribe = json_bool(msg, "auto_subscribe", true);
        // A key that does not decode is not a reason to refuse: udp_client_key stays empty and the
        // session runs without UDP.
        if (auto u = msg.find("udp"); u != msg.end() && u->is_object())
            if (auto key = base64_decode(json_string(*u, "key"))) c.udp_client_key = *key;
        // The prefix and 12 hex digits. publish() skips exactly these three prefix characters when
        // it builds track sids.
        c.sid = "PA_" + hex_encode(random_bytes(6));

        // Counted before the move, so the room cannot be placed on another loop while this
        // connection is on its way.
        int target = relay->directory.acquire(room_name);
        c.dir_held = true;
        c.target_shard = target;
        if (target == index) return enter_room(c);
        // What the socket sends after the join is read on the room's loop.
        c.moving = true;
        c.ws->pause();
        // Only noted, because this runs inside the socket's own handler; end_of_round() does the
        // hand-over.
        moving.push_back(&c);
    }

    // Runs on the room's loop, either directly from join() or on arrival. An older connection with
    // the same identity is removed first, then the newcomer is listed, answered and announced.
    void enter_room(Conn& c) {
        const std::string& room_name = c.room;
        const std::string& identity = c.identity;
        auto [room_it, fresh] = rooms.try_emplace(room_name);
        if (fresh) ++relay->room_count;
        Room& room = room_it->second;
        auto old_it = room.members.find(identity);
        if (old_it != room.members.end()) {
            Conn* old = old_it->second;
            for (const auto& [n, t] : old->tracks)
                broadcast_json(room_name,
                               {{"type", "track_unpublished"}, {"identity", identity}, {"sid", t.sid}}, old);
            // Not leave_room: the identity stays, so the others see no participant_left.
            room.members.erase(old_it);
            --relay->participant_count;
            // Cleared before close_conn(), whose leave_room() then returns at once. Otherwise it
            // could erase the room, which may have no members at this moment, while `room` still
            // refers to it.
            old->joined = false;
            drop_udp(*old);
            // The newcomer holds a count of its own, so the room stays on this loop.
            release_dir(*old);
            close_conn(*old, CLOSE_REPLACED, "replaced by a newer connection");
            log_info(strf("[media] %s in room %s replaced by a newer connection", identity.c_str(),
                          room_name.c_str()));
        }

        // Collected before the newcomer is added, so the list does not contain itself.
        Json others = Json::array();
        for (const auto& [id, member] : room.members) others.push_back(participant_json(*member));
        room.members[identity] = &c;
        c.joined = true;
        // Replaces the queue limit the socket had before joining.
        c.ws->set_queue_limit(relay->opt.max_queue_bytes);
        ++relay->participant_count;  // before the answer: whoever has read `joined` sees itself counted
        Json joined = {{"type", "joined"},
                       {"room", room_name},
                       {"identity", identity},
                       {"sid", c.sid},
                       {"permissions",
                        {{"canPublish", c.can_publish},
                         {"canSubscribe", c.can_subscribe},
                         {"canPublishData", c.can_publish_data}}},
                       {"participants", others}};
        if (Json udp = open_udp_session(c); !udp.is_null()) joined["udp"] = udp;
        // The answer goes out before this thread can handle another frame, so `joined` precedes
        // all forwarded traffic.
        send_json(c, joined);
        broadcast_json(room_name, {{"type", "participant_joined"}, {"participant", participant_json(c)}}, &c);
        log_info(strf("[media] %s joined room %s", identity.c_str(), room_name.c_str()));
    }
    // Registers a track; no audio moves here. on_frame() accepts audio only for numbers registered
    // this way.
    void publish(Conn& c, const Json& msg) {
        auto number = track_number(msg);
        if (!number) return bad_input(c, "bad track number");
        const int n = *number;
        if (!c.can_publish) {
            // The client has now been told, so audio it sends anyway is dropped without a second
            // error.
            c.told_no_publish = true;
            return send_json(c, {{"type", "error"}, {"reason", "not allowed to publish"}, {"track", n}});
        }
        if (json_string(msg, "kind", "audio") != "audio")
            return send_json(c,
                             {{"type", "error"}, {"reason", "only audio tracks are relayed"}, {"track", n}});
        // A number in use is refused rather than replaced; the client must unpublish it first.
        if (c.tracks.count(static_cast<uint8_t>(n)))
            return send_json(c, {{"type", "error"}, {"reason", "track number in use"}, {"track", n}});
        Track t;
        t.number = static_cast<uint8_t>(n);
        // Participant PA_0a1b2c3d4e5f publishing number 2 gets TR_0a1b2c3d4e5f_2. Publishing that
        // number again on the same connection gives the same sid.
        t.sid = strf("TR_%s_%d", c.sid.c_str() + 3, static_cast<int>(n));
        t.name = json_string(msg, "name", "microphone");
        t.kind = "audio";
        t.source = json_string(msg, "source", "microphone");
        t.muted = json_bool(msg, "muted");
        c.tracks[t.number] = t;
        // Lets the client be told again if it later unpublishes this number and keeps sending.
        c.told_unpublished.erase(t.number);
        send_json(c, {{"type", "published"}, {"track", track_json(t)}});
        broadcast_json(c.room,
                       {{"type", "track_published"}, {"identity", c.identity}, {"track", track_json(t)}}, &c);
    }

    // Queues one frame to a receiver; lossy frames skip receivers that are behind.
    void deliver(Conn& to, const FrameRef& frame, bool reliable) {
        // Counts what the socket holds plus both pending queues, but not the new frame. With a
        // limit of 10000 and 9000 + 800 + 300 bytes waiting, a lossy frame is dropped; at exactly
        // 10000 it still goes. Reliable frames are never dropped here.
        if (!reliable && to.ws->queued_bytes() + to.pending_bytes + (to.udp ? to.udp->pending_bytes : 0) >
                             relay->opt.lossy_queue_bytes) {
            lossy_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        forwarded.fetch_add(1, std::memory_order_relaxed);
        // Frames that are reliable, too large, or meant for a client not live on UDP go over the
        // WebSocket.
        if (!reliable && udp_live(to) && frame.bytes().size() <= media_wire::MAX_DATAGRAM_FRAME_BYTES) {
            to.udp->pending.push_back(frame);
            to.udp->pending_bytes += frame.bytes().size();
        } else {
            to.pending.push_back(frame);
            to.pending_bytes += frame.bytes().size();
        }
        if (!to.dirty) {
            to.dirty = true;
            // Only the first frame of a window sets the deadline, so later ones cannot keep
            // pushing it back. With a 5 ms window, frames queued at 1.000 s and 1.004 s both leave
            // at about 1.005 s.
            if (dirty.empty()) flush_at = relay_now() + relay->flush_window_s;
            dirty.push_back(&to);
        }
    }

    void on_binary(Conn& c, std::string_view data) {
        if (!c.joined) return bad_input(c, "join first");
        on_frame(c, data, false);
    }

    // A frame that fails over UDP is dropped; over the WebSocket it closes the socket. Reliable
    // data has no place in a datagram.
    void malformed(Conn& c, bool datagram, const std::string& reason) {
        if (!datagram) bad_input(c, reason);
    }

    // Checks a frame from either transport against the sender's rights and tracks, encodes it once
    // with the sender's identity and hands it to the receivers. Frames refused further on are
    // counted as received too.
    void on_frame(Conn& c, std::string_view data, bool datagram) {
        frames_in.fetch_add(1, std::memory_order_relaxed);
        if (data.empty()) return malformed(c, datagram, "malformed frame");
        auto room_it = rooms.find(c.room);
        if (room_it == rooms.end()) return;
        Room& room = room_it->second;
        uint8_t kind = static_cast<uint8_t>(data[0]);
        if (kind == media_wire::FRAME_DATA) {
            media_wire::DataOut& d = data_out;
            if (!media_wire::decode_data_out(data, d) || (datagram && d.reliable))
                return malformed(c, datagram, "malformed frame");
            if (!c.can_publish_data) {
                // exchange() returns the old value, so only the first refused frame gets an
                // answer.
                if (!std::exchange(c.told_no_data, true))
                    send_json(c, {{"type", "error"}, {"reason", "not allowed to publish data"}});
                return;
            }
            // This local reference holds the frame while it is handed out. If nobody receives it,
            // it returns to the pool at the end of the scope.
            FrameRef frame(pool.take());
            media_wire::encode_data_in_to(frame_bytes(frame), d.reliable, c.identity, d.topic, d.payload);
            // No destinations means everyone but the sender. The subscribe flags limit audio only,
            // so data also reaches participants who take no audio.
            if (d.destinations.empty()) {
                for (auto& [identity, member] : room.members)
                    if (member != &c) deliver(*member, frame, d.reliable);
            } else {
                for (size_t i = 0; i < d.destinations.size(); ++i) {
                    bool repeated = false;
                    // A destination named twice gets the frame once: for a, b, a the third entry
                    // matches the first and is skipped.
                    for (size_t j = 0; j < i; ++j) repeated |= d.destinations[j] == d.destinations[i];
                    if (repeated) continue;
                    auto it = room.members.find(std::string(d.destinations[i]));
                    // Unknown identities, and the sender's own, are passed over without an error.
                    if (it != room.members.end() && it->second != &c) deliver(*it->second, frame, d.reliable);
                }
            }
            return;
        }
        if (kind == media_wire::FRAME_AUDIO) {
            media_wire::AudioOut a;
            if (!media_wire::decode_audio_out(data, a)) return malformed(c, datagram, "malformed frame");
            // Refused audio is answered once (per track number), not once per 20 ms frame.
            if (!c.can_publish) {
                if (!std::exchange(c.told_no_publish, true))
                    send_json(c,
                              {{"type", "error"}, {"reason", "not allowed to publish"}, {"track", a.track}});
                return;
            }
            auto t = c.tracks.find(a.track);
            if (t == c.tracks.end()) {
                // insert() reports whether the number is new to the set, so each unpublished track
                // is answered once.
                if (c.told_unpublished.insert(a.track).second)
                    send_json(c, {{"type", "error"}, {"reason", "track not published"}, {"track", a.track}});
                return;
            }
            // Dropped without an answer, as a client may well keep sending while muted.
            if (t->second.muted) return;
            FrameRef frame(pool.take());
            media_wire::encode_audio_in_to(frame_bytes(frame), c.identity, a.track, a.seq, a.opus);
            // deliver() only queues and neither sends nor closes, so the member map cannot change
            // during this loop.
            for (auto& [identity, member] : room.members)
                if (member != &c && member->can_subscribe && member->auto_subscribe)
                    deliver(*member, frame, false);
            return;
        }
        malformed(c, datagram, "unknown frame type");
    }

    // Gives write access for encoding. Use it only before the frame is first delivered, since all
    // receivers share the same bytes afterwards.
    static std::string& frame_bytes(const FrameRef& f) { return const_cast<std::string&>(f.bytes()); }

    void sweep(double now) {
        // Closing a connection in this loop does not disturb the iteration: records are only noted
        // as gone and are erased in end_of_round().
        for (auto& [id, c] : conns) {
            if (!c->joined && !c->closing && !c->gone && now - c->opened_at > relay->opt.join_timeout_s)
                close_conn(*c, CLOSE_JOIN_TIMEOUT, "join timed out");
            c->ws->tick(now);
        }
        for (auto& s : lingering) s->tick(now);
        // These sockets have no record any more, so nothing else would remove them.
        std::erase_if(lingering, [](const auto& s) { return s->finished(); });
    }

    // Last step of a loop, run on its own thread after run() has returned.
    void shut() {
        if (listen_fd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, listen_fd, nullptr);
        // Peers see their sockets drop now; nothing more runs on this loop.
        for (auto& [id, c] : conns) c->ws->set_events(nullptr);
        // Sessions point into the records destroyed on the next line, so they go first.
        sessions.clear();
        conns.clear();
        lingering.clear();
        // Connections handed over but never taken in. Another loop may still be adding some, hence
        // the lock; any that come later go with the Shard.
        std::lock_guard<std::mutex> lock(mu);
        arrivals.clear();
    }
};

// Returns true to let the WebSocket upgrade go ahead; otherwise `response` is the answer. The room
// in the URL is only remembered here, because there is no token to check it against before the
// join message.
bool Conn::on_request(RelaySocket&, const ServerRequest& req, bool upgrade, ServerResponse& response) {
    const MediaRelayOptions& opt = shard->relay->opt;
    if (upgrade) {
        if (req.path == opt.path || req.path == "/") {
            url_room = req.param("room");
            return true;
        }
        response.status = 404;
        response.body =
            R"({"error":"no WebSocket endpoint here","code":404,"message":"no WebSocket endpoint here"})";
        return false;
    }
    if (req.path == "/") {
        response.body = R"({"service":"varquel media relay"})";
    } else {
        response.status = 404;
        response.body = R"({"error":"not found","code":404,"message":"not found"})";
    }
    return false;
}

void Conn::on_message(RelaySocket&, std::string_view data, bool binary) {
    shard->on_message(*this, data, binary);
}

// Called from within the socket's own code, so the record is only noted here and destroyed in
// end_of_round(). The flag keeps it from being listed twice.
void Conn::on_closed(RelaySocket&, int, std::string_view) {
    if (std::exchange(gone, true)) return;
    shard->gone.push_back(this);
}

}  // namespace

struct MediaRelay::Impl {
    Shared shared;
    int listen_fd = -1;
    uint16_t port = 0;
    // `stopped` is never reset, so a relay that has run cannot be started again.
    bool running = false, stopped = false;

    ~Impl() {
        // Needed when start() fails after the listener was opened: `running` is still false then,
        // so stop() returns without closing it.
        if (listen_fd >= 0) ::close(listen_fd);
    }
};

MediaRelay::MediaRelay() : _impl(std::make_shared<Impl>()) {}

MediaRelay::~MediaRelay() {
    stop();
}

namespace {

// Returns the descriptor, -2 for an address that cannot be parsed or -1 when the system refuses,
// which start() turns into different errors. `bound` is set only on success.
int listen_on(const std::string& address, uint16_t port, uint16_t& bound) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -2;
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind its port while old connections are still in
    // TIME_WAIT.
    bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    ::freeaddrinfo(res);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

}  // namespace

int relay_default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, not those of the machine: pinned to 4 of 64, it
    // gets 4 loops. The fallback may report 0, hence the minimum of one.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Checks the options, opens the listener, prepares every loop and only then starts the threads, so
// a setup error returns with no thread running.
Error MediaRelay::start(const MediaRelayOptions& options) {
    Impl& impl = *_impl;
    if (impl.running || impl.stopped) return Error::BUSY;
    if (options.api_key.empty() || options.api_secret.empty()) return Error::INVALID_PARAMETER;
    if (options.threads < 0 || options.threads > MAX_THREADS || options.flush_window_ms < 0 ||
        options.flush_window_ms > MAX_FLUSH_WINDOW_MS)
        return Error::INVALID_PARAMETER;
    Shared& s = impl.shared;
    s.configure(options);
    int fd = listen_on(options.bind_address, options.port, impl.port);
    if (fd == -2) return Error::INVALID_PARAMETER;
    if (fd < 0) {
        log_warning("HttpServer", strf("cannot listen on %s:%u: %s", options.bind_address.c_str(),
                                       options.port, std::strerror(errno)));
        return Error::CANT_CREATE;
    }
    impl.listen_fd = fd;
    int n = options.threads > 0 ? options.threads : relay_default_threads();
    // Must be sized before any join, because the directory picks a loop by searching this list.
    s.directory.rooms_on.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->relay = &s;
        shard->index = i;
        if (!shard->open()) return Error::CANT_CREATE;
        // A fixed port is the first of a row: 7000 with three loops gives 7000, 7001 and 7002.
        // With 0 the system picks one for each loop.
        if (options.udp &&
            !shard->open_udp(options.bind_address,
                             options.udp_port ? static_cast<uint16_t>(options.udp_port + i) : uint16_t{0})) {
            log_warning("MediaRelay", strf("cannot open a UDP socket on %s: %s", options.bind_address.c_str(),
                                           std::strerror(errno)));
            return Error::CANT_CREATE;
        }
        s.shards.push_back(std::move(shard));
    }
    s.shards[0]->watch_listener(fd);
    // The threads start only when the list of shards is complete, since loops index it without a
    // lock when they hand connections over.
    for (auto& shard : s.shards)
        shard->thread = std::thread([sh = shard.get()] {
            sh->run();
            sh->shut();
        });
    impl.running = true;
    return Error::OK;
}

// Does nothing unless the relay is running, so calling it again, or from the destructor, is
// harmless.
void MediaRelay::stop() {
    Impl& impl = *_impl;
    if (!impl.running) return;
    impl.running = false;
    impl.stopped = true;
    // All loops are told before any is joined, so they wind down side by side.
    for (auto& shard : impl.shared.shards) {
        shard->stopping = true;
        shard->wake();
    }
    for (auto& shard : impl.shared.shards)
        if (shard->thread.joinable()) shard->thread.join();
    // Only after every join: until then a running loop may still hand a connection to another
    // shard.
    impl.shared.shards.clear();
    if (impl.listen_fd >= 0) ::close(impl.listen_fd);
    impl.listen_fd = -1;
}

uint16_t MediaRelay::port() const {
    return _impl->port;
}

// Adds up counters that the loops go on changing, so the figures need not all belong to the same
// instant. The per-loop ones vanish with the shards and read zero after stop().
MediaRelayStats MediaRelay::stats() const {
    const Shared& s = _impl->shared;
    MediaRelayStats r;
    for (const auto& shard : s.shards) {
        r.frames_in += shard->frames_in.load(std::memory_order_relaxed);
        r.forwarded += shard->forwarded.load(std::memory_order_relaxed);
        r.lossy_dropped += shard->lossy_dropped.load(std::memory_order_relaxed);
        r.datagrams_in += shard->datagrams_in.load(std::memory_order_relaxed);
        r.datagrams_out += shard->datagrams_out.load(std::memory_order_relaxed);
        r.datagrams_replayed += shard->datagrams_replayed.load(std::memory_order_relaxed);
    }
    r.datagrams_forged = s.datagrams_forged;
    r.refused = s.refused;
    r.closed_bad_input = s.closed_bad_input;
    r.rooms = s.room_count;
    r.participants = s.participant_count;
    return r;
}

// Zero before start() and after stop().
int MediaRelay::threads() const {
    return static_cast<int>(_impl->shared.shards.size());
}

// Sums the CPU time of the loop threads alone, leaving out the rest of the process. A thread whose
// clock cannot be read is skipped rather than failing the call.
double MediaRelay::thread_cpu_seconds() const {
    double total = 0;
    for (const auto& shard : _impl->shared.shards) {
        if (!shard->thread.joinable()) continue;
        clockid_t cid;
        if (pthread_getcpuclockid(shard->thread.native_handle(), &cid) != 0) continue;
        timespec ts{};
        if (clock_gettime(cid, &ts) != 0) continue;
        total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

// Runs a relay of one loop on the calling thread, without a listener, UDP or sweeps. Each input is
// fed as the raw bytes of one client connection, and what the relay sent back is returned at the
// same index.
std::vector<std::string> relay_feed_connections(const MediaRelayOptions& options,
                                                const std::vector<std::string_view>& inputs) {
    std::vector<std::string> outputs(inputs.size());
    Shared relay;
    relay.configure(options);
    // With a single loop every room lands on it, so no connection ever has to move.
    relay.directory.rooms_on.assign(1, 0);
    relay.shards.push_back(std::make_unique<Shard>());
    Shard& shard = *relay.shards[0];
    shard.relay = &relay;
    if (!shard.open()) return outputs;
    std::vector<int> clients;
    for (size_t i = 0; i < inputs.size(); ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) break;
        shard.add_conn(fds[0], "127.0.0.1");
        clients.push_back(fds[1]);
    }
    std::vector<epoll_event> events(64);
    std::vector<char> sink(64 * 1024);
    // One round without waiting; returns whether epoll reported anything. It flushes at once
    // instead of waiting for the window, and empties the client ends so that full socket buffers
    // do not hold the relay up.
    auto turn = [&] {
        int n = ::epoll_wait(shard.epfd, events.data(), static_cast<int>(events.size()), 0);
        shard.handle_ready(events.data(), std::max(n, 0));
        shard.end_of_round();
        if (!shard.dirty.empty()) shard.flush_all();
        for (size_t i = 0; i < clients.size(); ++i)
            for (ssize_t got; (got = ::recv(clients[i], sink.data(), sink.size(), 0)) > 0;)
                outputs[i].append(sink.data(), static_cast<size_t>(got));
        return n > 0;
    };
    // Inputs are fed one after another, each until the relay has nothing left to do. A connection
    // thus meets the state its predecessors left behind, in a fixed order.
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string_view left = inputs[i];
        while (!left.empty()) {
            ssize_t sent = ::send(clients[i], left.data(), left.size(), MSG_NOSIGNAL);
            // A full socket buffer is no reason to stop: a round lets the relay read, then sending
            // is tried again. Only when that round has no events either is the rest of the input
            // given up.
            if (sent <= 0 && !turn()) break;  // the relay neither takes more nor has anything to do
            if (sent > 0) left.remove_prefix(static_cast<size_t>(sent));
        }
        // Bounded: a round that still finds work after this many is a fault the fuzzer should see.
        for (int round = 0; turn(); ++round)
            if (round > 100000) std::abort();
    }
    shard.shut();
    for (int fd : clients) ::close(fd);
    return outputs;
}

}  // namespace vq::server
