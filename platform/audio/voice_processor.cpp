/*
 * Cleans captured speech with WebRTC's audio processing, using the played sound as the echo
 * reference. feed_render() mixes that sound to mono and puts it in a ring, which process_capture()
 * drains before it processes each full captured block. Until init() has succeeded, both return
 * without touching the audio. init() replaces the whole Impl without a lock, so neither audio
 * thread may be inside the object at that time.
 */
#include "platform/audio/voice_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "platform/audio/audio_ring.h"
#include "platform/core/log.h"

namespace vq {

struct VoiceProcessor::Impl {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    int rate = 0;
    int block = 0;
    int delay_ms = 40;
    std::unique_ptr<AudioRing> render;  // mono far end, mixing thread -> capture thread
    std::vector<float> render_mix;
    std::vector<float> render_block;
    std::vector<float> in_block;
    int in_fill = 0;
    std::vector<float> out_block;
    int out_pos = 0;
    std::atomic<int> fallback_blocks{0};
};

VoiceProcessor::VoiceProcessor() : _impl(std::make_unique<Impl>()) {}
VoiceProcessor::~VoiceProcessor() = default;

Error VoiceProcessor::init(int sample_rate, int stream_delay_ms) {
    if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000)
        return Error::INVALID_PARAMETER;
    auto impl = std::make_unique<Impl>();
    impl->apm.reset(webrtc::AudioProcessing::Create());
    if (!impl->apm) return Error::CANT_CREATE;
    impl->rate = sample_rate;
    // 10 ms of samples, for example 480 at 48000 Hz.
    impl->block = sample_rate / 100;
    impl->delay_ms = stream_delay_ms;
    impl->render = std::make_unique<AudioRing>(sample_rate / 2, 1);
    // Allocated here so that feed_render() never has to allocate on the mixing thread.
    impl->render_mix.resize(static_cast<size_t>(sample_rate) / 2);
    impl->render_block.resize(impl->block);
    impl->in_block.resize(impl->block);
    // Starts with one block of silence: the output runs one block behind the input.
    impl->out_block.assign(impl->block, 0.0f);
    impl->apm->high_pass_filter()->Enable(true);
    impl->apm->echo_cancellation()->enable_drift_compensation(false);
    impl->apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    impl->apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    _impl = std::move(impl);
    return Error::OK;
}

bool VoiceProcessor::is_ready() const {
    return _impl->apm != nullptr;
}
int VoiceProcessor::sample_rate() const {
    return _impl->rate;
}

int VoiceProcessor::fallback_blocks() const {
    return _impl->fallback_blocks.load(std::memory_order_relaxed);
}

void VoiceProcessor::set_echo_cancellation(bool enabled) {
    // Has no effect before init(). Each init() creates a new processor, so the switch must be set
    // again afterwards; the same holds for noise suppression.
    if (_impl->apm) _impl->apm->echo_cancellation()->Enable(enabled);
}

void VoiceProcessor::set_noise_suppression(bool enabled) {
    if (_impl->apm) _impl->apm->noise_suppression()->Enable(enabled);
}

void VoiceProcessor::feed_render(const float* stereo, int frames) {
    Impl& m = *_impl;
    if (!m.apm) return;
    // One call takes at most half a second (24000 frames at 48 kHz); frames beyond that are
    // dropped.
    int n = std::min(frames, static_cast<int>(m.render_mix.size()));
    for (int i = 0; i < n; ++i) m.render_mix[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    m.render->write(m.render_mix.data(), n);
}

void VoiceProcessor::process_capture(float* mono, int frames) {
    Impl& m = *_impl;
    if (!m.apm) return;
    webrtc::StreamConfig config(m.rate, 1);
    for (int i = 0; i < frames; ++i) {
        // The input must be saved before mono[i] is overwritten. in_fill and out_pos advance
        // together and are reset together, so out_pos cannot run past the block.
        m.in_block[m.in_fill++] = mono[i];
        mono[i] = m.out_block[m.out_pos++];
        if (m.in_fill < m.block) continue;
        // The far end has to reach the echo canceller before the captured block that may contain
        // its echo. Only whole blocks are taken: with 1100 samples waiting at 48 kHz, two blocks
        // of 480 go in and 140 wait for the next round.
        while (m.render->available_to_read() >= m.block) {
            m.render->read(m.render_block.data(), m.block);
            const float* r = m.render_block.data();
            float* rd = m.render_block.data();
            m.apm->ProcessReverseStream(&r, config, config, &rd);
        }
        // WebRTC expects the delay to be set anew before each ProcessStream() call while echo
        // cancellation is on.
        m.apm->set_stream_delay_ms(m.delay_ms);
        const float* src = m.in_block.data();
        float* dst = m.out_block.data();
        bool ok = m.apm->ProcessStream(&src, config, config, &dst) == webrtc::AudioProcessing::kNoError;
        // The echo canceller now and then yields non-finite blocks; those pass unprocessed.
        for (int k = 0; ok && k < m.block; ++k) ok = std::isfinite(m.out_block[k]);
        if (!ok) {
            std::copy(m.in_block.begin(), m.in_block.end(), m.out_block.begin());
            // Relaxed order is enough, because the counter is only a statistic and publishes no
            // other data.
            m.fallback_blocks.fetch_add(1, std::memory_order_relaxed);
        }
        m.in_fill = 0;
        m.out_pos = 0;
    }
}

}  // namespace vq
