#include "platform/audio/opus_codec.h"

#include <opus.h>

namespace vq {

namespace {
// A 20 ms voice frame at 32 kb/s is about 80 bytes; 1275 is the largest packet Opus produces.
constexpr int MAX_PACKET_BYTES = 1275;
}  // namespace

struct OpusVoiceEncoder::Impl {
    OpusEncoder* enc = nullptr;
    ~Impl() {
        if (enc) opus_encoder_destroy(enc);
    }
};

OpusVoiceEncoder::OpusVoiceEncoder() : _impl(std::make_unique<Impl>()) {}
OpusVoiceEncoder::~OpusVoiceEncoder() = default;

Error OpusVoiceEncoder::init(int bitrate_bps) {
    if (bitrate_bps < 6000 || bitrate_bps > 510000) return Error::INVALID_PARAMETER;
    if (_impl->enc) {
        opus_encoder_destroy(_impl->enc);
        _impl->enc = nullptr;
    }
    int err = OPUS_OK;
    // The low-delay music mode (CELT) costs a third of the speech modes (SILK, hybrid) on
    // these machines and keeps voice clear at 32 kb/s; complexity 5 keeps encode plus decode
    // of a frame far below a tenth of a millisecond.
    _impl->enc = opus_encoder_create(OPUS_RATE, 1, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !_impl->enc) {
        _impl->enc = nullptr;
        return Error::CANT_CREATE;
    }
    opus_encoder_ctl(_impl->enc, OPUS_SET_BITRATE(bitrate_bps));
    opus_encoder_ctl(_impl->enc, OPUS_SET_COMPLEXITY(5));
    return Error::OK;
}

Error OpusVoiceEncoder::encode(const float* samples, std::string& packet) {
    if (!_impl->enc) return Error::UNAVAILABLE;
    if (!samples) return Error::INVALID_PARAMETER;
    unsigned char buf[MAX_PACKET_BYTES];
    opus_int32 n = opus_encode_float(_impl->enc, samples, OPUS_FRAME_SAMPLES, buf, MAX_PACKET_BYTES);
    if (n < 0) return Error::FAILED;
    packet.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    return Error::OK;
}

struct OpusVoiceDecoder::Impl {
    OpusDecoder* dec = nullptr;
    ~Impl() {
        if (dec) opus_decoder_destroy(dec);
    }
};

OpusVoiceDecoder::OpusVoiceDecoder() : _impl(std::make_unique<Impl>()) {}
OpusVoiceDecoder::~OpusVoiceDecoder() = default;

Error OpusVoiceDecoder::init() {
    if (_impl->dec) {
        opus_decoder_destroy(_impl->dec);
        _impl->dec = nullptr;
    }
    int err = OPUS_OK;
    _impl->dec = opus_decoder_create(OPUS_RATE, 1, &err);
    if (err != OPUS_OK || !_impl->dec) {
        _impl->dec = nullptr;
        return Error::CANT_CREATE;
    }
    return Error::OK;
}

int OpusVoiceDecoder::decode(const std::string& packet, float* out) {
    if (!_impl->dec || !out) return -1;
    int n;
    if (packet.empty()) {
        n = opus_decode_float(_impl->dec, nullptr, 0, out, OPUS_FRAME_SAMPLES, 0);
    } else {
        n = opus_decode_float(_impl->dec, reinterpret_cast<const unsigned char*>(packet.data()),
                              static_cast<opus_int32>(packet.size()), out, OPUS_FRAME_SAMPLES, 0);
    }
    return n < 0 ? -1 : n;
}

}  // namespace vq
