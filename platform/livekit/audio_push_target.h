// Where a LiveKitAudioStream delivers decoded voice: any push buffer of stereo frames (the
// audio mixer's sample generator adapts to it). Main thread.
#pragma once

namespace vq {

class AudioPushTarget {
public:
    virtual ~AudioPushTarget() = default;
    // Stereo frames that can be pushed now without overflowing.
    virtual int frames_available() const = 0;
    // Interleaved stereo samples (L, R, L, R, ...), `frames` frames.
    virtual void push_frames(const float* stereo, int frames) = 0;
};

}  // namespace vq
