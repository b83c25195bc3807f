// Internal to platform/livekit: how a room hands received Opus frames of one remote track to the
// open audio streams of that track. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::livekit_detail {

// Frames waiting in one stream; older ones go when a stream is not polled (about one second).
struct StreamQueue {
    static constexpr size_t MAX_PACKETS = 50;
    std::deque<std::pair<uint16_t, std::string>> packets;
    bool closed = false;
};

struct TrackFeed {
    std::vector<std::weak_ptr<StreamQueue>> sinks;

    void deliver(uint16_t seq, std::string_view opus) {
        for (size_t i = 0; i < sinks.size();) {
            auto q = sinks[i].lock();
            if (!q || q->closed) {
                sinks.erase(sinks.begin() + static_cast<long>(i));
                continue;
            }
            if (q->packets.size() >= StreamQueue::MAX_PACKETS) q->packets.pop_front();
            q->packets.emplace_back(seq, std::string(opus));
            ++i;
        }
    }
};

}  // namespace vq::livekit_detail
