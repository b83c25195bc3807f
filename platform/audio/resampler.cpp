/*
 * Converts interleaved float audio through a speexdsp filter state that one successful init() sets
 * up. Equal rates create no state, and process(), input_latency() and reset() test that null
 * pointer to choose the plain path. Until init() has succeeded, process() returns 0 and appends
 * nothing.
 */
#include "platform/audio/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstdint>

namespace vq {

struct Resampler::Impl {
    SpeexResamplerState* st = nullptr;
    ~Impl() {
        if (st) speex_resampler_destroy(st);
    }
};

Resampler::Resampler() : _impl(std::make_unique<Impl>()) {}
Resampler::~Resampler() = default;

Error Resampler::init(int channels, int in_rate, int out_rate, int quality) {
    if (channels < 1 || channels > 8 || in_rate <= 0 || out_rate <= 0) return Error::INVALID_PARAMETER;
    auto impl = std::make_unique<Impl>();
    if (in_rate != out_rate) {
        int err = 0;
        impl->st =
            speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
                                 static_cast<spx_uint32_t>(out_rate), std::clamp(quality, 0, 10), &err);
        // The new Impl is still local here, so a failed init() leaves the previous converter and
        // its rates in use.
        if (!impl->st || err != RESAMPLER_ERR_SUCCESS) return Error::CANT_CREATE;
        // Drops the filter's leading zeros, so the output starts with signal instead of the delay;
        // reset() has to repeat this.
        speex_resampler_skip_zeros(impl->st);
    }
    _impl = std::move(impl);
    _channels = channels;
    _in_rate = in_rate;
    _out_rate = out_rate;
    return Error::OK;
}

int Resampler::process(const float* in, int in_frames, std::vector<float>& out) {
    if (in_frames <= 0 || _in_rate <= 0) return 0;
    size_t start = out.size();
    if (!_impl->st) {
        out.insert(out.end(), in, in + static_cast<size_t>(in_frames) * _channels);
        return in_frames;
    }
    int written = 0;
    int consumed = 0;
    while (consumed < in_frames) {
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in_frames - consumed);
        // Expected output plus 16 spare frames: 480 frames from 48000 to 44100 Hz give 441 + 16 =
        // 457. The 64-bit product keeps long inputs from overflowing.
        spx_uint32_t out_len =
            static_cast<spx_uint32_t>(static_cast<int64_t>(in_len) * _out_rate / _in_rate + 16);
        out.resize(start + static_cast<size_t>(written + out_len) * _channels);
        speex_resampler_process_interleaved_float(
            _impl->st, in + static_cast<size_t>(consumed) * _channels, &in_len,
            out.data() + start + static_cast<size_t>(written) * _channels, &out_len);
        // The call has replaced both lengths with the frames really consumed and produced, so the
        // next pass resumes from there.
        consumed += static_cast<int>(in_len);
        written += static_cast<int>(out_len);
        // Without progress on either side the loop would never end.
        if (in_len == 0 && out_len == 0) break;
    }
    out.resize(start + static_cast<size_t>(written) * _channels);
    return written;
}

int Resampler::input_latency() const {
    return _impl->st ? speex_resampler_get_input_latency(_impl->st) : 0;
}

void Resampler::reset() {
    if (_impl->st) {
        speex_resampler_reset_mem(_impl->st);
        speex_resampler_skip_zeros(_impl->st);
    }
}

}  // namespace vq
