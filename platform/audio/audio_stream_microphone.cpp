/*
 * Copies each captured mono block into one ring per playback, and turns each ring into stereo for
 * the mixer. Playbacks register their ring with the shared MicrophoneInput when built and withdraw
 * it when destroyed; the input's mutex guards that list against the capturing thread.
 */
#include "platform/audio/audio_stream_microphone.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// Captured audio older than this is skipped, so a monitor never lags behind the voice.
constexpr double MIC_MAX_LATENCY_S = 0.06;
constexpr double MIC_RING_S = 0.5;

class MicrophonePlayback : public AudioStreamPlayback {
public:
    explicit MicrophonePlayback(std::shared_ptr<MicrophoneInput> input)
        : _input(std::move(input)),
          _ring(std::make_shared<AudioRing>(static_cast<int>(_input->sample_rate() * MIC_RING_S), 1)),
          _max_latency(static_cast<int>(_input->sample_rate() * MIC_MAX_LATENCY_S)) {
        _input->add_consumer(_ring);
    }
    ~MicrophonePlayback() override { _input->remove_consumer(_ring.get()); }

    int sample_rate() const override { return _input->sample_rate(); }
    bool is_live() const override { return true; }

    int read(float* stereo, int frames) override {
        // Leaves at most this read plus the allowed latency. At 48000 Hz the limit is 2880 frames,
        // so with 4000 buffered and 512 asked for, the oldest 608 are dropped.
        int excess = _ring->available_to_read() - frames - _max_latency;
        if (excess > 0) _ring->read(nullptr, excess);
        // Mono into the first half of the output, then spread to stereo from the back.
        int n = _ring->read(stereo, frames);
        // Sample i lands at 2i and 2i + 1, so going backwards overwrites only samples already
        // spread; going forwards would destroy sample 1 in the first step.
        for (int i = n - 1; i >= 0; --i) {
            float v = stereo[i];
            stereo[2 * i] = v;
            stereo[2 * i + 1] = v;
        }
        std::memset(stereo + 2 * n, 0, sizeof(float) * 2 * (frames - n));
        return frames;
    }

private:
    std::shared_ptr<MicrophoneInput> _input;
    std::shared_ptr<AudioRing> _ring;
    int _max_latency;
};

}  // namespace

void MicrophoneInput::push(const float* mono, int frames) {
    // Held across the writes, so a ring cannot leave the list halfway through a block.
    std::lock_guard lock(_mutex);
    for (auto& c : _consumers) c->write(mono, frames);
}

void MicrophoneInput::add_consumer(const std::shared_ptr<AudioRing>& ring) {
    std::lock_guard lock(_mutex);
    _consumers.push_back(ring);
}

void MicrophoneInput::remove_consumer(const AudioRing* ring) {
    std::lock_guard lock(_mutex);
    std::erase_if(_consumers, [ring](const std::shared_ptr<AudioRing>& r) { return r.get() == ring; });
}

int MicrophoneInput::consumer_count() const {
    std::lock_guard lock(_mutex);
    return static_cast<int>(_consumers.size());
}

std::shared_ptr<AudioStreamPlayback> AudioStreamMicrophone::instantiate_playback(int) const {
    return std::make_shared<MicrophonePlayback>(_input);
}

}  // namespace vq
