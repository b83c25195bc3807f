// Where decoded voice is delivered: any push buffer of stereo frames. The mixer's sample
// generator playback is one; the media client's audio streams fill it. Owned by whoever owns the
// buffer; main thread.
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
