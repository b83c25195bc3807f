// The head of one WebSocket frame as it stands on the wire: the relay's own sockets read it, and
// so do the benchmarks' minimal clients and raw forwarder. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq {

struct WsFrameHead {
    bool fin = false;
    uint8_t reserved = 0;  // the three extension bits; no extension is used, so they must be 0
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;  // payload bytes
    size_t size = 0;      // bytes of the head, the mask key included
};

// Reads the head at `p`; false while fewer than its `size` bytes have arrived.
inline bool read_ws_frame_head(const uint8_t* p, size_t avail, WsFrameHead& h) {
    if (avail < 2) return false;
    h.fin = (p[0] & 0x80) != 0;
    h.reserved = static_cast<uint8_t>((p[0] >> 4) & 0x7);
    h.opcode = p[0] & 0x0F;
    h.masked = (p[1] & 0x80) != 0;
    uint64_t length = p[1] & 0x7F;
    size_t size = 2;
    if (length == 126) {
        if (avail < 4) return false;
        length = static_cast<uint64_t>(p[2]) << 8 | p[3];
        size = 4;
    } else if (length == 127) {
        if (avail < 10) return false;
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
        size = 10;
    }
    h.length = length;
    h.size = size + (h.masked ? 4 : 0);
    return avail >= h.size;
}

}  // namespace vq
