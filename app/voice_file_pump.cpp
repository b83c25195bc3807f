/*
 * Loads a WAV once, then on each pump call resamples the next stretch of its first channel to the
 * microphone's rate and pushes it, keeping the read position between calls so that consecutive
 * blocks join up.
 */
#include "app/voice_file_pump.h"

#include <cmath>

#include "platform/audio/audio_stream_microphone.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

VoiceFilePump::VoiceFilePump(const std::string& path) {
    Error e = Error::OK;
    _file = AudioStreamWav::load(path, &e);
    if (!_file) log_warning("VoiceFilePump", strf("voice file %s: %s", path.c_str(), error_text(e)));
}

VoiceFilePump::~VoiceFilePump() = default;

void VoiceFilePump::pump(double dt, MicrophoneInput& mic) {
    if (!_file || _file->frame_count() == 0) return;
    int out_rate = mic.sample_rate();
    int frames = static_cast<int>(std::lround(dt * out_rate));
    if (frames <= 0) return;
    const auto& in = _file->samples();
    int ch = _file->channels();
    int n_in = _file->frame_count();
    // File frames per output sample: a 24000 Hz file into a 48000 Hz input gives 0.5, so every
    // second sample falls midway between two frames.
    double step = static_cast<double>(_file->sample_rate()) / out_rate;
    _block.resize(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        int k = static_cast<int>(_pos);
        float frac = static_cast<float>(_pos - k);
        // Wrapping k + 1 blends the last frame into the first where the loop closes.
        float a = in[static_cast<size_t>(k % n_in) * ch], b = in[static_cast<size_t>((k + 1) % n_in) * ch];
        _block[static_cast<size_t>(i)] = a + (b - a) * frac;
        _pos = std::fmod(_pos + step, n_in);
    }
    mic.push(_block.data(), frames);
}

}  // namespace vq
