// NullTransport: a SessionTransport that is never joined and knows no peers, so that the fakes of
// tests and benchmarks override only the calls they watch. Main thread.
#pragma once

#include <string>
#include <vector>

#include "transport/session_transport.h"

namespace vq {

struct NullTransport : SessionTransport {
    Error join(const Json&) override { return Error::UNAVAILABLE; }
    void leave(DisconnectReason) override {}
    TransportState get_state() const override { return TransportState::DISCONNECTED; }
    void send_pose(const std::string&) override {}
    void send_data(Channel, const std::string&, const std::string&) override {}
    void set_mic_enabled(bool) override {}
    bool is_mic_enabled() const override { return false; }
    Error attach_peer_audio(const std::string&, AudioPlayer*) override { return Error::DOES_NOT_EXIST; }
    void detach_peer_audio(const std::string&) override {}
    void set_peer_volume(const std::string&, float) override {}
    std::vector<std::string> get_connected_peers() const override { return {}; }
};

}  // namespace vq
