// VoiceFilePump: a WAV file spoken in a loop, at real-time pace, into the microphone input in place
// of a device (bots, and clients given --voice on machines without a microphone). Owned by the main
// scene; main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vq {

class AudioStreamWav;
class MicrophoneInput;

class VoiceFilePump {
public:
    // A file that cannot be read is logged; the pump then stays silent.
    explicit VoiceFilePump(const std::string& path);
    ~VoiceFilePump();

    // Pushes dt seconds of the file (mono, resampled to the input's rate by linear interpolation).
    void pump(double dt, MicrophoneInput& mic);

private:
    std::shared_ptr<AudioStreamWav> _file;
    double _pos = 0;  // in the file's frames
    std::vector<float> _block;
};

}  // namespace vq
