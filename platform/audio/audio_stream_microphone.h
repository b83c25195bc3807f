// The microphone as a sound source. MicrophoneInput receives captured mono samples (from the
// capture device's thread, or pushed by hand in tests) and fans them out to every microphone
// playback, each of which keeps its own short ring so that its latency stays bounded.
// AudioStreamMicrophone is what a player plays to hear (or capture) the microphone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio_ring.h"
#include "platform/audio/audio_stream.h"

namespace vq {

class MicrophoneInput {
public:
    explicit MicrophoneInput(int rate) : _rate(rate) {}
    // Read by microphone playbacks on the mixing thread; set on the main thread.
    int sample_rate() const { return _rate.load(std::memory_order_relaxed); }
    void set_sample_rate(int rate) { _rate.store(rate, std::memory_order_relaxed); }
    // Capture thread (one producer): mono samples in [-1, 1].
    void push(const float* mono, int frames);
    // Consumers (microphone playbacks); any thread.
    void add_consumer(const std::shared_ptr<AudioRing>& ring);
    void remove_consumer(const AudioRing* ring);
    int consumer_count() const;

private:
    std::atomic<int> _rate;
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<AudioRing>> _consumers;
};

class AudioStreamMicrophone : public AudioStream {
public:
    explicit AudioStreamMicrophone(std::shared_ptr<MicrophoneInput> input) : _input(std::move(input)) {}
    std::shared_ptr<AudioStreamPlayback> instantiate_playback(int mix_rate) const override;

private:
    std::shared_ptr<MicrophoneInput> _input;
};

}  // namespace vq
