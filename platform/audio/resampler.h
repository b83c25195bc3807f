// Sample-rate conversion of interleaved float audio (speexdsp), e.g. between the device's mix
// rate and the 48 kHz of the voice codec. Keeps its filter state between calls, so a stream can
// be converted in pieces of any size. One object per stream, used by one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "platform/core/error.h"

namespace vq {

class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // quality 0 (fast) to 10 (best); 5 is the voice default.
    Error init(int channels, int in_rate, int out_rate, int quality = 5);
    int in_rate() const { return _in_rate; }
    int out_rate() const { return _out_rate; }
    // Converts all `in_frames` frames, appending the output frames to `out`; returns how many
    // were appended. When the rates are equal the input is copied.
    int process(const float* in, int in_frames, std::vector<float>& out);
    // Frames the filter holds back (its delay at the input rate).
    int input_latency() const;
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _channels = 1;
    int _in_rate = 0;
    int _out_rate = 0;
};

}  // namespace vq
