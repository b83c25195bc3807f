/*
 * Turns microphone input into a bounded mono queue at the Opus rate. Each capture is averaged to
 * mono, resampled if its rate differs and appended, after which the oldest samples beyond the
 * limit go. The publishing track removes whole Opus frames from the front.
 */
#include "platform/livekit/livekit_audio_source.h"

#include <algorithm>
#include <deque>

#include "platform/audio/opus_codec.h"
#include "platform/audio/resampler.h"

namespace vq {

struct LiveKitAudioSource::Impl {
    std::deque<float> queue;  // mono at 48 kHz
    size_t max_samples = 0;
    Resampler resampler;
    int resampler_rate = 0;
    std::vector<float> mono, resampled;
};

std::shared_ptr<LiveKitAudioSource> LiveKitAudioSource::create(int sample_rate, int channels, int queue_ms) {
    return std::shared_ptr<LiveKitAudioSource>(new LiveKitAudioSource(sample_rate, channels, queue_ms));
}

LiveKitAudioSource::LiveKitAudioSource(int sample_rate, int channels, int queue_ms)
    : _impl(std::make_unique<Impl>()), _sample_rate(sample_rate), _channels(std::max(1, channels)) {
    // At least 20 ms, so that one whole frame fits; a queue_ms of 100 gives 100 * 48000 / 1000 =
    // 4800 samples.
    _impl->max_samples = static_cast<size_t>(std::max(queue_ms, 20)) * OPUS_RATE / 1000;
}

LiveKitAudioSource::~LiveKitAudioSource() = default;

void LiveKitAudioSource::capture_frame(const float* samples, int sample_rate, int channels, int frame_count) {
    if (!samples || frame_count <= 0 || sample_rate <= 0 || channels <= 0) return;
    Impl& m = *_impl;
    m.mono.resize(static_cast<size_t>(frame_count));
    for (int i = 0; i < frame_count; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += samples[i * channels + c];
        m.mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
    }
    const std::vector<float>* out = &m.mono;
    if (sample_rate != OPUS_RATE) {
        // Initialised only when the rate changes, so successive captures at one rate run through
        // the same resampler.
        if (m.resampler_rate != sample_rate) {
            if (m.resampler.init(1, sample_rate, OPUS_RATE) != Error::OK) return;
            m.resampler_rate = sample_rate;
        }
        m.resampled.clear();
        m.resampler.process(m.mono.data(), frame_count, m.resampled);
        out = &m.resampled;
    }
    m.queue.insert(m.queue.end(), out->begin(), out->end());
    // Trimming the front keeps the newest voice and bounds the delay: 5000 samples against a limit
    // of 4800 lose the first 200.
    if (m.queue.size() > m.max_samples)
        m.queue.erase(m.queue.begin(), m.queue.begin() + static_cast<long>(m.queue.size() - m.max_samples));
}

double LiveKitAudioSource::get_queued_duration() const {
    return static_cast<double>(_impl->queue.size()) / OPUS_RATE;
}

void LiveKitAudioSource::clear() {
    _impl->queue.clear();
}

bool LiveKitAudioSource::_take_frame(float* out) {
    auto& q = _impl->queue;
    // All or nothing: a partial frame stays queued until later captures complete it.
    if (q.size() < static_cast<size_t>(OPUS_FRAME_SAMPLES)) return false;
    std::copy(q.begin(), q.begin() + OPUS_FRAME_SAMPLES, out);
    q.erase(q.begin(), q.begin() + OPUS_FRAME_SAMPLES);
    return true;
}

}  // namespace vq
