/*
 * Carries voice between captured samples and data channel messages. On the sending side, capture
 * fills a 48 kHz mono queue and next_frame cuts encoded frames from it, once init has succeeded.
 * On the receiving side, push checks the sequence number and decodes into a pending buffer, which
 * poll drains into the player. Both buffers are read from _pos on, and their consumed front is
 * erased only once it outgrows the rest, which keeps the copying rare.
 */
#include "transport/mesh_voice.h"

#include <algorithm>

namespace vq {

namespace mesh_voice {

std::string encode_frame(uint16_t seq, std::string_view opus) {
    std::string out;
    out.reserve(HEADER_BYTES + opus.size());
    out.push_back(static_cast<char>(seq >> 8));
    out.push_back(static_cast<char>(seq & 0xff));
    out.append(opus);
    return out;
}

bool decode_frame(std::string_view frame, uint16_t& seq, std::string_view& opus) {
    // A bare header is refused as well, so a received packet is never empty; push keeps the empty
    // packet for concealing gaps.
    if (frame.size() <= HEADER_BYTES || frame.size() > MAX_FRAME_BYTES) return false;
    seq = static_cast<uint16_t>((static_cast<unsigned char>(frame[0]) << 8) |
                                static_cast<unsigned char>(frame[1]));
    opus = frame.substr(HEADER_BYTES);
    return true;
}

}  // namespace mesh_voice

// ---- sender ----

Error MeshVoiceSender::init() {
    if (_ready) return Error::OK;
    Error e = _encoder.init();
    _ready = e == Error::OK;
    return e;
}

void MeshVoiceSender::capture(const float* samples, int rate, int channels, int frames) {
    if (!samples || frames <= 0 || rate <= 0 || channels <= 0) return;
    _mono.resize(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += samples[static_cast<size_t>(i * channels + c)];
        _mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    const std::vector<float>* in = &_mono;
    if (rate != OPUS_RATE) {
        // The resampler is set up again only when the rate changes; if that fails, the block is
        // dropped and the next one tries again.
        if (_resampler_rate != rate) {
            if (_resampler.init(1, rate, OPUS_RATE) != Error::OK) return;
            _resampler_rate = rate;
        }
        _resampled.clear();
        _resampler.process(_mono.data(), frames, _resampled);
        in = &_resampled;
    }
    if (_pos > 0 && _pos * 2 > _queue.size()) {
        _queue.erase(_queue.begin(), _queue.begin() + static_cast<long>(_pos));
        _pos = 0;
    }
    _queue.insert(_queue.end(), in->begin(), in->end());
    const size_t max = static_cast<size_t>(MAX_QUEUE_S * OPUS_RATE);
    const size_t queued = _queue.size() - _pos;
    // The limit is 0.2 * 48000 = 9600 samples: with 9000 queued, a block of 1024 skips the oldest
    // 424.
    if (queued > max) {
        _pos += queued - max;
        _dropped += static_cast<int64_t>(queued - max);
    }
}

bool MeshVoiceSender::next_frame(std::string& out) {
    if (!_ready || _queue.size() - _pos < static_cast<size_t>(OPUS_FRAME_SAMPLES)) return false;
    const float* frame = _queue.data() + _pos;
    // Consumed before encoding, so a frame that fails is skipped, not retried, and uses up no
    // sequence number.
    _pos += OPUS_FRAME_SAMPLES;
    if (_encoder.encode(frame, _packet) != Error::OK) return false;
    out = mesh_voice::encode_frame(_seq++, _packet);
    return true;
}

// _seq runs on, because a receiver could take numbers that start over for late frames and drop
// them.
void MeshVoiceSender::clear() {
    _queue.clear();
    _pos = 0;
}

// ---- receiver ----

void MeshVoiceReceiver::_decode(const std::string& opus) {
    float out[OPUS_FRAME_SAMPLES];
    int n = _decoder.decode(opus, out);
    if (n > 0) _pending.insert(_pending.end(), out, out + n);
}

bool MeshVoiceReceiver::push(std::string_view frame) {
    uint16_t seq = 0;
    std::string_view opus;
    if (!mesh_voice::decode_frame(frame, seq, opus)) return false;
    if (!_ready && !_failed) {
        _ready = _decoder.init() == Error::OK;
        _failed = !_ready;
    }
    if (!_ready) return false;
    if (_last_seq >= 0) {
        // Counted modulo 65536, so the wrap is seamless: 0 after 65535 gives 0, 13 after 10 gives
        // 2, and a repeated 10 gives 65535, which counts as late.
        int gap = (seq - _last_seq - 1) & 0xffff;
        if (gap >= 0x8000) return true;  // late or repeated
        for (int i = 0; i < std::min(gap, MAX_CONCEALED_FRAMES); ++i) _decode("");
    }
    _packet.assign(opus);
    float out[OPUS_FRAME_SAMPLES];
    int n = _decoder.decode(_packet, out);
    if (n < 0) return false;
    _last_seq = seq;
    _pending.insert(_pending.end(), out, out + n);
    size_t waiting = _pending.size() - _pos;
    // Keeps the newest second when poll does not keep up.
    if (waiting > MAX_PENDING_SAMPLES) _pos += waiting - MAX_PENDING_SAMPLES;
    if (_pos > 0 && _pos * 2 > _pending.size()) {
        _pending.erase(_pending.begin(), _pending.begin() + static_cast<long>(_pos));
        _pos = 0;
    }
    return true;
}

int MeshVoiceReceiver::poll(AudioPushTarget& target) {
    const size_t waiting = _pending.size() - _pos;
    const int n = static_cast<int>(
        std::min<size_t>(waiting, static_cast<size_t>(std::max(0, target.frames_available()))));
    if (n <= 0) return 0;
    _stereo.resize(static_cast<size_t>(n) * 2);
    const float* src = _pending.data() + _pos;
    for (int i = 0; i < n; ++i)
        _stereo[2 * static_cast<size_t>(i)] = _stereo[2 * static_cast<size_t>(i) + 1] = src[i];
    target.push_frames(_stereo.data(), n);
    _pos += static_cast<size_t>(n);
    return n;
}

// With _last_seq at -1 the next frame is taken whatever its number, with no gap to conceal.
void MeshVoiceReceiver::clear() {
    _pending.clear();
    _pos = 0;
    _last_seq = -1;
}

}  // namespace vq
