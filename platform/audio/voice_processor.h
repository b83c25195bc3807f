// Optional clean-up of the captured voice: echo cancellation (against what the speakers play)
// and noise suppression, in 10 ms blocks. The device front feeds the played output with
// feed_render() from the mixing thread (lock-free) and runs process_capture() on the capture
// thread, which adds one block (10 ms) of delay. Supported rates: 8000, 16000, 32000, 48000 Hz.
#pragma once

#include <memory>

#include "platform/core/error.h"

namespace vq {

class VoiceProcessor {
public:
    VoiceProcessor();
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    // `stream_delay_ms`: the time from a frame being played to its echo reaching the capture.
    Error init(int sample_rate, int stream_delay_ms = 40);
    bool is_ready() const;
    int sample_rate() const;
    void set_echo_cancellation(bool enabled);
    void set_noise_suppression(bool enabled);

    // Mixing thread: interleaved stereo frames just sent to the speakers.
    void feed_render(const float* stereo, int frames);
    // Capture thread: mono samples, processed in place (delayed by one 10 ms block).
    void process_capture(float* mono, int frames);
    // Blocks that the processing could not clean (passed through as captured).
    int fallback_blocks() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq
