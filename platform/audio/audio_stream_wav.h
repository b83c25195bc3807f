// A sound loaded from a WAV file (PCM 8- or 16-bit, mono or stereo, any rate), decoded once to
// floats and shared by every player that plays it. A "smpl" chunk loop in the file marks the
// stream as looping; callers may switch the loop off (event sounds play once). Main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_stream.h"
#include "platform/core/error.h"

namespace vq {

class AudioStreamWav : public AudioStream {
public:
    // Parses a whole WAV file held in memory. Returns null (and sets `err`) for anything else.
    static std::shared_ptr<AudioStreamWav> parse(std::string_view bytes, Error* err = nullptr);
    static std::shared_ptr<AudioStreamWav> load(const std::string& path, Error* err = nullptr);
    // From float samples in [-1, 1], interleaved when stereo (tests, generated sounds).
    static std::shared_ptr<AudioStreamWav> from_samples(std::vector<float> samples, int channels, int rate);

    int sample_rate() const { return _rate; }
    int channels() const { return _channels; }
    int frame_count() const;
    double length_s() const { return _rate > 0 ? static_cast<double>(frame_count()) / _rate : 0.0; }
    const std::vector<float>& samples() const { return *_samples; }

    // Loop between `loop_begin` and `loop_end` (frames, end exclusive); a file without a loop
    // region loops as a whole when the flag is switched on. Applies to players started afterwards.
    bool loop() const { return _loop; }
    void set_loop(bool loop) { _loop = loop; }
    int loop_begin() const { return _loop_begin; }
    int loop_end() const { return _loop_end; }
    void set_loop_region(int begin, int end);

    std::shared_ptr<AudioStreamPlayback> instantiate_playback(int mix_rate) const override;

private:
    std::shared_ptr<const std::vector<float>> _samples;
    int _channels = 1;
    int _rate = 44100;
    bool _loop = false;
    int _loop_begin = 0;
    int _loop_end = 0;
};

// Builds a 16-bit PCM WAV file from float samples (interleaved when stereo). With `loop`, adds a
// "smpl" chunk with one forward loop from `loop_begin` to `loop_end` (frames, end exclusive;
// -1 means the last frame).
struct WavLoop {
    int begin = 0;
    int end = -1;
};
std::string encode_wav_pcm16(const std::vector<float>& samples, int channels, int rate,
                             const WavLoop* loop = nullptr);

}  // namespace vq
