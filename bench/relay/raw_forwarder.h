// The baseline of the relay benchmark: a minimal epoll WebSocket forwarder. Each of its threads
// listens on a port of its own and forwards every binary message to the other sockets of the same
// room (the `room` of the request URL), coalescing per receiver with the relay's rule: frames are
// gathered for up to the flush window and written as one batch message (one frame goes alone).
// No tokens, no limits, no close handshake. Started and stopped by the benchmark's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vq::bench {

class RawForwarder {
public:
    RawForwarder();
    ~RawForwarder();
    bool start(int threads, double flush_window_ms);
    void stop();
    // The port that serves room number `room` (rooms are spread over the threads by number).
    uint16_t port_for_room(int room) const;
    uint64_t forwarded() const;
    double thread_cpu_seconds() const;

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> _loops;
};

}  // namespace vq::bench
