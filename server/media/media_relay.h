// The media relay of varquel-server: rooms of participants who join with LiveKit-format access
// tokens, and the forwarding of their data packets and Opus audio frames (docs/media-relay.md).
// Owned by the media service. Rooms are spread over a pool of event-loop threads; each room, and
// the socket of each of its participants, lives on one of them, so room state needs no locks.
// start/stop/stats may be called from any one controlling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/net/media_wire.h"

namespace vq::server {

struct MediaRelayOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = media_wire::DEFAULT_MEDIA_PORT;  // 0 picks a free port
    std::string api_key;
    std::string api_secret;
    std::string path = "/rtc";
    size_t max_message_bytes = 64 * 1024;  // larger messages close the socket
    // Every byte queued for a socket (messages, pongs, close frames) counts; a socket whose queue
    // passes its limit is dropped. Until it has joined a socket gets the small limit.
    size_t max_queue_bytes = 1024 * 1024;
    size_t max_unjoined_queue_bytes = 16 * 1024;
    size_t lossy_queue_bytes = 64 * 1024;  // lossy packets are dropped for a socket queued past this
    int send_buffer_bytes = 256 * 1024;    // kernel send buffer per socket
    double join_timeout_s = 10.0;          // a socket that has not joined by then is closed
    double idle_timeout_s = 20.0;          // a silent socket (no pong) is closed
    int threads = 0;                       // event-loop threads; 0: one per CPU the relay may run on
    // Lossy frames over UDP for clients that ask for it at join: each loop has its own socket,
    // on udp_port + its index (0: free ports).
    bool udp = true;
    uint16_t udp_port = 0;
    // Frames for one receiver are gathered for up to this long and written together; 0: at the
    // end of each round of input.
    double flush_window_ms = 2.0;
};

constexpr int MAX_THREADS = 1024;
constexpr double MAX_FLUSH_WINDOW_MS = 2.0;

struct MediaRelayStats {
    uint64_t frames_in = 0;         // binary frames received from participants
    uint64_t forwarded = 0;         // frames queued to receivers
    uint64_t lossy_dropped = 0;     // lossy frames not queued because a receiver was behind
    uint64_t refused = 0;           // joins refused
    uint64_t closed_bad_input = 0;  // sockets closed for malformed input
    uint64_t datagrams_in = 0;      // authenticated datagrams taken
    uint64_t datagrams_out = 0;
    uint64_t datagrams_forged = 0;    // unknown session, or failing the authentication check
    uint64_t datagrams_replayed = 0;  // authentic, but a sequence number seen before or too old
    int rooms = 0;
    int participants = 0;
};

class MediaRelay {
public:
    MediaRelay();
    ~MediaRelay();  // stops
    MediaRelay(const MediaRelay&) = delete;
    MediaRelay& operator=(const MediaRelay&) = delete;

    Error start(const MediaRelayOptions& options);
    void stop();
    uint16_t port() const;
    MediaRelayStats stats() const;
    int threads() const;  // event-loop threads while started
    // CPU seconds the relay's threads have used together (benchmarks).
    double thread_cpu_seconds() const;

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

// Event-loop threads when none are asked for: the CPUs this process may run on.
int relay_default_threads();

// Runs what clients send (one input per connection, fed in turn) through the relay's own reading
// of its connections (HTTP upgrade, WebSocket frames, messages, rooms, forwarding) on the calling
// thread, with one event loop and no listening socket or thread; returns what the relay wrote
// back on each. The fuzz target's entry point: it reaches exactly the code a running relay runs.
std::vector<std::string> relay_feed_connections(const MediaRelayOptions& options,
                                                const std::vector<std::string_view>& inputs);

}  // namespace vq::server
