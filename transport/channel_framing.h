// The one-byte channel framing of the LiveKit transports: a packet is the channel number as one
// byte followed by the payload unchanged. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "transport/session_transport.h"

namespace vq {

std::string frame_packet(Channel channel, std::string_view payload);

struct UnframedPacket {
    int channel = 0;
    std::string payload;
};
// False for an empty packet (dropped); a one-byte packet yields an empty payload.
bool unframe_packet(std::string_view packet, UnframedPacket& out);

// Data packets on BULK go reliable; POSE and EPHEMERAL go lossy.
inline bool channel_is_reliable(Channel channel) {
    return channel == Channel::BULK;
}

}  // namespace vq
