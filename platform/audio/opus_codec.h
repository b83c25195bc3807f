// Opus voice codec: 20 ms mono frames at 48 kHz (960 samples), as the media path sends them.
// One encoder per published microphone, one decoder per subscribed voice. Not thread-safe:
// each object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/error.h"

namespace vq {

constexpr int OPUS_RATE = 48000;
constexpr int OPUS_FRAME_SAMPLES = 960;  // 20 ms at 48 kHz

class OpusVoiceEncoder {
public:
    OpusVoiceEncoder();
    ~OpusVoiceEncoder();
    Error init(int bitrate_bps = 32000);
    // Encodes exactly OPUS_FRAME_SAMPLES mono samples in [-1, 1] into one packet.
    Error encode(const float* samples, std::string& packet);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class OpusVoiceDecoder {
public:
    OpusVoiceDecoder();
    ~OpusVoiceDecoder();
    Error init();
    // Decodes one packet into `out` (room for OPUS_FRAME_SAMPLES); returns the samples written,
    // or -1 for a corrupt packet. An empty packet conceals one lost frame.
    int decode(const std::string& packet, float* out);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
