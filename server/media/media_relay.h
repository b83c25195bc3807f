// The media relay of varquel-server: rooms of participants who join with LiveKit-format access
// tokens, and the forwarding of their data packets and Opus audio frames (docs/media-relay.md).
// Owned by the media service; all room state lives on the HTTP server's event-loop thread, so
// start/stop/stats may be called from any one controlling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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
    size_t max_queue_bytes = 1024 * 1024;  // a socket whose queue passes this is closed
    size_t lossy_queue_bytes = 64 * 1024;  // lossy packets are dropped for a socket queued past this
    int send_buffer_bytes = 256 * 1024;    // kernel send buffer per socket
    double join_timeout_s = 10.0;          // a socket that has not joined by then is closed
    double idle_timeout_s = 20.0;          // a silent socket (no pong) is closed
};

struct MediaRelayStats {
    uint64_t frames_in = 0;         // binary frames received from participants
    uint64_t forwarded = 0;         // frames queued to receivers
    uint64_t lossy_dropped = 0;     // lossy frames not queued because a receiver was behind
    uint64_t refused = 0;           // joins refused
    uint64_t closed_bad_input = 0;  // sockets closed for malformed input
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
    // CPU seconds the relay's thread has used (benchmarks).
    double thread_cpu_seconds() const;

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

}  // namespace vq::server
