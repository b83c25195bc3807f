// Internal to platform/audio: the state that the mixer and its players share. Everything in
// AudioMixerCore is guarded by `mutex`, except `players` and `one_shots`, which only the main
// thread touches.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/audio_capture.h"
#include "platform/audio/audio_stream.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/math/transform.h"

namespace vq {

class AudioPlayer;

// Largest block mixed in one pass; longer requests are split.
constexpr int MIX_CHUNK = 512;
constexpr float MIN_PITCH = 0.01f;
constexpr float MAX_PITCH = 16.0f;

struct AudioVoice {
    uint64_t id = 0;
    std::shared_ptr<AudioStreamPlayback> playback;
    bool live = false;
    bool playing = false;
    bool finished_pending = false;
    std::string bus_name = "Master";
    int bus_index = 0;

    float gain = 1.0f;
    float pitch = 1.0f;
    bool positional = false;
    Vec3 position{0.0f};
    float unit_size = 1.0f;
    bool attenuation = true;
    float panning = 1.0f;
    float max_gain = 1.4125f;

    // Source frames not yet fully played, and the read position inside them.
    std::vector<float> src;
    int src_frames = 0;
    double pos = 0.0;
    bool ended = false;
    bool ramp_from_last = false;
    float last_gl = 0.0f, last_gr = 0.0f;
};

struct AudioBus {
    std::string name;
    std::string send = "Master";
    int send_index = 0;
    bool mute = false;
    float gain = 1.0f;
    std::vector<float> buf = std::vector<float>(MIX_CHUNK * 2, 0.0f);
    float peak[2] = {0.0f, 0.0f};
    std::shared_ptr<AudioCapture> capture;
};

struct AudioMixerCore {
    explicit AudioMixerCore(int rate) : mix_rate(rate), mic(std::make_shared<MicrophoneInput>(rate)) {}

    mutable std::mutex mutex;
    int mix_rate;
    std::vector<std::unique_ptr<AudioBus>> buses;
    std::vector<AudioVoice*> voices;
    Transform listener;
    std::vector<float> scratch = std::vector<float>(MIX_CHUNK * 2, 0.0f);
    std::shared_ptr<MicrophoneInput> mic;

    // Main thread only.
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, AudioPlayer*>> players;
    std::vector<std::unique_ptr<AudioPlayer>> one_shots;

    // Under the lock.
    int find_bus(std::string_view name) const;
    void resolve_routes();
    void resolve_voice(AudioVoice& v) const;
};

}  // namespace vq
