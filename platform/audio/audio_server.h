// The audio device front: opens the SDL output device (and the microphone on request), lets the
// device callback pull the mixer, and reports the mix rate and device names. When no output
// device opens it logs one warning and runs silent: poll() then steps the mixer by the clock, so
// players finish and captures fill as they would with a device. Owned by the application's main
// object for the whole run; all calls on the main thread.
//
// Drivers: whichever SDL2 audio driver SDL picks or SDL_AUDIODRIVER names (pulseaudio, pipewire
// or alsa on a desktop; dummy, or disk with SDL_DISKAUDIOFILE, headless and in tests), and its
// own silent clock when no device opens. Implements: output, the microphone (start_input; none
// in the silent mode), echo cancellation and noise suppression on the microphone, the device and
// driver names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/core/error.h"

namespace vq {

class VoiceProcessor;

struct AudioServerOptions {
    int mix_rate = DEFAULT_MIX_RATE;
    int buffer_frames = 512;
    std::string output_device;  // "" = the system default
    std::string input_device;   // "" = the system default
};

class AudioServer {
public:
    AudioServer();
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Opens the output device. Returns UNAVAILABLE (after one warning) when none opens; the
    // server then runs silent and stays fully usable.
    Error open(const AudioServerOptions& options = {});
    void close();
    bool is_open() const { return _output != 0 || _silent; }
    bool is_silent() const { return _silent; }

    // Opens the microphone (mono, at the mix rate) feeding mixer().microphone_input().
    Error start_input();
    void stop_input();
    // Whether a microphone device really opened: without one, nothing reaches the microphone input
    // and the shell must not show the microphone as on.
    bool input_open() const { return _input != 0; }
    bool is_input_running() const { return input_open(); }
    // Echo cancellation and noise suppression on the captured voice; off by default.
    Error set_voice_processing(bool enabled);
    bool voice_processing() const { return _processing_on; }

    int mix_rate() const { return _mixer.mix_rate(); }
    std::string driver_name() const;
    std::string output_device_name() const { return _output_name; }
    // The open microphone's name; before start_input, the one it would open ("none" when silent).
    std::string input_device_name() const;
    std::vector<std::string> output_device_names() const;
    std::vector<std::string> input_device_names() const;

    AudioMixer& mixer() { return _mixer; }
    const AudioMixer& mixer() const { return _mixer; }

    // Once per frame: finished events, one-shot clean-up, and the silent clock.
    void poll();

private:
    struct Callbacks;
    AudioMixer _mixer;
    AudioServerOptions _options;
    bool _sdl_audio = false;
    bool _silent = false;
    uint32_t _output = 0;
    uint32_t _input = 0;
    std::string _output_name;
    std::string _input_name;
    int64_t _silent_clock_ns = 0;
    int64_t _silent_frames_done = 0;
    std::vector<float> _silent_buf;
    std::unique_ptr<VoiceProcessor> _processor;
    bool _processing_on = false;
};

}  // namespace vq
