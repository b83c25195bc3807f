// The head of one WebSocket frame as it stands on the wire: the relay's own sockets read and write
// it, and so do the benchmarks' minimal clients and raw forwarder, the fuzz targets and the tests'
// raw clients. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Bytes of a head for a payload of `length` bytes: the length in its shortest form, and the mask key.
inline size_t ws_frame_head_size(uint64_t length, bool masked) {
    return (length < 126 ? 2 : length <= 0xffff ? 4 : 10) + (masked ? 4 : 0);
}

// Writes the head at `out` (room for ws_frame_head_size bytes); `mask_key` (4 bytes) makes it a
// client's frame, nullptr a server's. Returns its size.
inline size_t write_ws_frame_head(char* out, uint8_t opcode, uint64_t length, bool fin = true,
                                  const uint8_t* mask_key = nullptr) {
    const char mask_bit = mask_key ? static_cast<char>(0x80) : 0;
    out[0] = static_cast<char>((fin ? 0x80 : 0) | opcode);
    size_t size = 2;
    if (length < 126) {
        out[1] = static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xffff) {
        out[1] = static_cast<char>(mask_bit | 126);
        out[2] = static_cast<char>(length >> 8);
        out[3] = static_cast<char>(length & 0xff);
        size = 4;
    } else {
        out[1] = static_cast<char>(mask_bit | 127);
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
        size = 10;
    }
    if (!mask_key) return size;
    for (int i = 0; i < 4; ++i) out[size + i] = static_cast<char>(mask_key[i]);
    return size + 4;
}

// A whole client's frame, its payload masked with `mask_key` (a zero key leaves it readable).
inline std::string ws_client_frame(uint8_t opcode, std::string_view payload, bool fin = true,
                                   const uint8_t mask_key[4] = nullptr) {
    static constexpr uint8_t ZERO_KEY[4] = {0, 0, 0, 0};
    const uint8_t* key = mask_key ? mask_key : ZERO_KEY;
    std::string f(ws_frame_head_size(payload.size(), true), '\0');
    write_ws_frame_head(f.data(), opcode, payload.size(), fin, key);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
}

}  // namespace vq
