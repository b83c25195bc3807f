/*
 * Puts the channel number in front of a payload and takes it off again; the number read back is
 * not checked against the known channels.
 */
#include "transport/channel_framing.h"

namespace vq {

std::string frame_packet(Channel channel, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 1);
    out.push_back(static_cast<char>(static_cast<uint8_t>(channel)));
    out.append(payload);
    return out;
}

bool unframe_packet(std::string_view packet, UnframedPacket& out) {
    if (packet.empty()) return false;
    out.channel = static_cast<uint8_t>(packet[0]);
    out.payload.assign(packet.substr(1));
    return true;
}

}  // namespace vq
