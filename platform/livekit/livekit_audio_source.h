// Where the microphone's samples enter the media path: capture_frame() queues them (mixed to mono
// and resampled to 48 kHz when they come at another rate) and the published LiveKitLocalAudioTrack
// takes them out 20 ms at a time for the Opus encoder. The queue holds at most queue_ms; older
// samples are dropped beyond that. Created by the owner of the microphone (the LiveKit transport),
// shared with its track. Main thread only.
#pragma once

#include <memory>
#include <vector>

namespace vq {

class LiveKitAudioSource {
public:
    static std::shared_ptr<LiveKitAudioSource> create(int sample_rate, int channels, int queue_ms);
    ~LiveKitAudioSource();
    LiveKitAudioSource(const LiveKitAudioSource&) = delete;
    LiveKitAudioSource& operator=(const LiveKitAudioSource&) = delete;

    // Queues frame_count frames of `channels` interleaved samples in [-1, 1] captured at sample_rate.
    void capture_frame(const float* samples, int sample_rate, int channels, int frame_count);
    void capture_frame(const std::vector<float>& samples, int sample_rate, int channels, int frame_count) {
        capture_frame(samples.data(), sample_rate, channels, frame_count);
    }
    // Seconds of audio queued and not yet sent.
    double get_queued_duration() const;
    int get_sample_rate() const { return _sample_rate; }
    int get_num_channels() const { return _channels; }
    void clear();

    // Internal (the publishing track): takes one 20 ms frame of 960 mono samples at 48 kHz.
    bool _take_frame(float* out);

private:
    LiveKitAudioSource(int sample_rate, int channels, int queue_ms);
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _sample_rate, _channels;
};

}  // namespace vq
