/*
 * Holds what transports share: printable names for states and reasons, the default that reports
 * publishing as unsupported, and the step that turns a framed packet into an event for its sender.
 */
#include "transport/session_transport.h"

#include "platform/core/log.h"
#include "transport/channel_framing.h"

namespace vq {

namespace {
constexpr const char* CLS = "SessionTransport";
}

const char* transport_state_name(TransportState s) {
    switch (s) {
        case TransportState::DISCONNECTED:
            return "DISCONNECTED";
        case TransportState::CONNECTING:
            return "CONNECTING";
        case TransportState::CONNECTED:
            return "CONNECTED";
        case TransportState::LEAVING:
            return "LEAVING";
    }
    // Reached only by a number outside 0 to 3 that was cast to the enum.
    return "?";
}

const char* disconnect_reason_name(DisconnectReason r) {
    switch (r) {
        case DisconnectReason::LOCAL_LEAVE:
            return "LOCAL_LEAVE";
        case DisconnectReason::MIGRATING:
            return "MIGRATING";
        case DisconnectReason::EJECTED:
            return "EJECTED";
        case DisconnectReason::SESSION_CLOSED:
            return "SESSION_CLOSED";
        case DisconnectReason::NETWORK_LOST:
            return "NETWORK_LOST";
        case DisconnectReason::ERROR:
            return "ERROR";
    }
    return "?";
}

void SessionTransport::start_publishing() {
    log_error(CLS, "SessionTransport.start_publishing() not implemented");
}

// A packet that cannot be unframed raises no event. The channel is compared as a plain number, so
// a value outside Channel still goes to data_received, whose listeners must expect it.
void SessionTransport::_receive_framed(const std::string& sender, std::string_view packet) {
    UnframedPacket p;
    if (!unframe_packet(packet, p)) return;
    if (p.channel == static_cast<int>(Channel::POSE))
        pose_received.emit(sender, p.payload);
    else
        data_received.emit(sender, p.channel, p.payload);
}

}  // namespace vq
