// MicMonitor: the microphone heard by no one, measured. Outside a room no transport measures the
// voice, so the mirror's clone takes its mouth from this: a muted bus at the end of the mixer with
// a capture effect, fed by a player that streams the microphone into it. Owned by the mirror;
// main thread (the capture is filled on the mixing thread).
#pragma once

#include <memory>
#include <vector>

namespace vq {

class AudioCapture;
class AudioMixer;
class AudioPlayer;

class MicMonitor {
public:
    static constexpr const char* BUS = "MirrorMicMonitor";

    explicit MicMonitor(AudioMixer* mixer);
    ~MicMonitor();
    MicMonitor(const MicMonitor&) = delete;
    MicMonitor& operator=(const MicMonitor&) = delete;

    void start();
    void stop();
    bool running() const { return _player != nullptr; }
    // The peak (linear 0..1) of the left channel over every captured frame since the last call;
    // 0 when stopped or when nothing came.
    float level();

private:
    AudioMixer* _mixer;
    std::unique_ptr<AudioPlayer> _player;
    std::shared_ptr<AudioCapture> _capture;
    std::vector<float> _frames;
};

}  // namespace vq
