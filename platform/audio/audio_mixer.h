// The audio mixer: named buses that sum into "Master", players that feed them, per-bus peak
// meters and capture effects, the listener for positional players, and the microphone input.
// Owned by AudioServer (or by a test, which steps mix() by hand). mix() runs on the mixing thread
// (the audio device's callback); everything else is called on the main thread. mix() takes no
// lock and allocates nothing: changes reach it through atomics, and state it may still be reading
// is freed by poll() once it has moved on (see audio_mixer_core.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_capture.h"
#include "platform/audio/audio_player.h"
#include "platform/audio/audio_stream.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/core/error.h"
#include "platform/math/transform.h"

namespace vq {

constexpr const char* MASTER_BUS = "Master";
constexpr int DEFAULT_MIX_RATE = 48000;
// What the peak meter reports for silence and for unknown buses.
constexpr float SILENCE_DB = -200.0f;

float linear_to_db(float linear);  // SILENCE_DB for 0
float db_to_linear(float db);

class AudioMixer {
public:
    explicit AudioMixer(int mix_rate = DEFAULT_MIX_RATE);
    ~AudioMixer();
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    int mix_rate() const;
    // Set by the device front once the device has reported its real rate.
    void set_mix_rate(int rate);

    // Buses. Index 0 is "Master", which outputs to the device. A bus sends to an earlier bus in
    // the list (named by set_bus_send, "Master" by default); a send to a missing or later bus
    // goes to "Master".
    int bus_count() const;
    // Appends a bus (muted off, volume 0 dB, sending to "Master") and returns its index; if a bus of
    // that name exists, returns its index and changes nothing.
    int add_bus(std::string_view name);
    int find_bus(std::string_view name) const;  // -1 when absent
    std::string bus_name(int index) const;
    Error remove_bus(std::string_view name);  // "Master" stays
    Error set_bus_mute(std::string_view name, bool mute);
    bool is_bus_mute(std::string_view name) const;
    Error set_bus_send(std::string_view name, std::string_view target);
    std::string bus_send(std::string_view name) const;
    Error set_bus_volume_db(std::string_view name, float db);
    // Peak of the last mixed block, after the bus volume and before its mute; channel 0 = left.
    float bus_peak_db(std::string_view name, int channel) const;

    // Puts a capture effect on a bus (replacing an earlier one); null for an unknown bus.
    std::shared_ptr<AudioCapture> add_capture(std::string_view bus, float buffer_length_s = 0.5f);
    void remove_capture(std::string_view bus);

    // The listener for positional players: the active camera's world transform.
    void set_listener(const Transform& listener);
    Transform listener() const;

    std::unique_ptr<AudioPlayer> create_player();
    std::unique_ptr<AudioPlayer> create_positional_player();
    // Plays a sound on a new flat player that the mixer frees once it has finished, so sounds
    // may overlap.
    void play_one_shot(std::shared_ptr<AudioStream> stream, std::string_view bus = MASTER_BUS,
                       float volume_db = 0.0f);
    int one_shot_count() const;
    int player_count() const;

    // The captured microphone (fed by AudioServer's capture device, or by hand in tests) and a
    // stream over it for a player.
    const std::shared_ptr<MicrophoneInput>& microphone_input() const;
    std::shared_ptr<AudioStreamMicrophone> microphone_stream() const;

    // Main thread, once per frame: raises `finished` of players that ended and frees one-shots.
    void poll();

    // Mixing thread: writes `frames` interleaved stereo frames.
    void mix(float* stereo_out, int frames);

private:
    std::shared_ptr<AudioMixerCore> _core;
};

}  // namespace vq
