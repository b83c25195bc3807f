// Voice on the mesh's audio data channel: one message per 20 ms Opus frame (mono, 48 kHz), the
// frame's sequence number as two bytes big-endian followed by the Opus packet. The channel is
// unordered and never retransmits, so the receiver drops late and repeated frames and conceals a
// few lost ones, as the relay's audio stream does.
//
// MeshVoiceSender turns captured samples into frames (mixed to mono, resampled to 48 kHz, at most
// MAX_QUEUE_S queued); MeshVoiceReceiver decodes a peer's frames and hands the samples to a push
// target (the peer player's generator) as stereo frames. One sender per transport, one receiver per
// peer; main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_push_target.h"
#include "platform/audio/opus_codec.h"
#include "platform/audio/resampler.h"

namespace vq {

namespace mesh_voice {
constexpr size_t HEADER_BYTES = 2;
// Larger frames are no 20 ms voice packet at our bit rate; they are refused.
constexpr size_t MAX_FRAME_BYTES = 1500;
std::string encode_frame(uint16_t seq, std::string_view opus);
// False for a message too short or too long to be a voice frame.
bool decode_frame(std::string_view frame, uint16_t& seq, std::string_view& opus);
}  // namespace mesh_voice

class MeshVoiceSender {
public:
    // Samples queued past this are dropped, oldest first: voice is never sent late.
    static constexpr double MAX_QUEUE_S = 0.2;

    Error init();
    // Interleaved samples of `channels` channels at `rate` Hz.
    void capture(const float* samples, int rate, int channels, int frames);
    // The next frame to send, with its sequence number; false until 20 ms are queued.
    bool next_frame(std::string& out);
    double queued_s() const { return static_cast<double>(_queue.size() - _pos) / OPUS_RATE; }
    void clear();
    // Samples dropped because the queue was full.
    int64_t dropped() const { return _dropped; }

private:
    OpusVoiceEncoder _encoder;
    bool _ready = false;
    Resampler _resampler;
    int _resampler_rate = 0;
    std::vector<float> _mono, _resampled;
    std::vector<float> _queue;  // mono at 48 kHz from _pos on
    size_t _pos = 0;
    uint16_t _seq = 0;
    int64_t _dropped = 0;
    std::string _packet;
};

class MeshVoiceReceiver {
public:
    static constexpr int MAX_CONCEALED_FRAMES = 4;
    static constexpr size_t MAX_PENDING_SAMPLES = OPUS_RATE;  // one second

    // False for a message that is no voice frame or does not decode.
    bool push(std::string_view frame);
    // Moves decoded samples into the target as far as it has room; returns the frames moved.
    int poll(AudioPushTarget& target);
    int pending_frames() const { return static_cast<int>(_pending.size() - _pos); }
    void clear();

private:
    void _decode(const std::string& opus);

    OpusVoiceDecoder _decoder;
    bool _ready = false;
    bool _failed = false;
    int _last_seq = -1;
    std::vector<float> _pending;  // mono, from _pos on
    size_t _pos = 0;
    std::vector<float> _stereo;
    std::string _packet;
};

}  // namespace vq
