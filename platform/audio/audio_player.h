// A player that plays one AudioStream into a mixing bus: flat (straight to both channels) or
// positional (inverse-distance attenuation from a unit distance, left/right panning relative to
// the mixer's listener). Created by AudioMixer, owned by whoever plays the sound (a peer's voice,
// an event sound); `finished` is raised from AudioMixer::poll on the main thread. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "platform/core/signal.h"
#include "platform/math/transform.h"

namespace vq {

class AudioStream;
class AudioStreamPlayback;
class AudioGeneratorPlayback;
struct AudioMixerCore;
struct AudioVoice;
struct VoiceSource;

class AudioPlayer {
public:
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    bool is_positional() const { return _positional; }

    // Replaces the source; the player stops. Each player instantiates its own playback.
    void set_stream(std::shared_ptr<AudioStream> stream);
    const std::shared_ptr<AudioStream>& stream() const { return _stream; }
    // The push side when the stream is an AudioStreamGenerator, else null.
    std::shared_ptr<AudioGeneratorPlayback> generator_playback() const;

    // A bus that does not exist (or goes away) plays into "Master".
    void set_bus(std::string_view bus);
    const std::string& bus() const { return _bus; }
    void set_volume_db(float db);
    float volume_db() const { return _volume_db; }
    // Playback-rate factor; 1.0 plays at the source's own rate.
    void set_pitch_scale(float scale);
    float pitch_scale() const { return _pitch_scale; }

    void play(float from_s = 0.0f);
    void stop();
    bool is_playing() const;

    // Raised once when a non-looping source has played to its end.
    Signal<> finished;

    // Positional players only (ignored by flat ones). World position, metres.
    void set_position(const Vec3& position);
    void set_transform(const Transform& t) { set_position(t.origin); }
    Vec3 position() const { return _position; }
    // Distance at which the source plays at its own volume (gain = unit_size / distance).
    void set_unit_size(float metres);
    float unit_size() const { return _unit_size; }
    void set_attenuation_enabled(bool enabled);
    bool attenuation_enabled() const { return _attenuation; }
    // 0 keeps both channels equal; 1 pans fully toward the side the source is on.
    void set_panning_strength(float strength);
    float panning_strength() const { return _panning; }
    // Ceiling of the distance gain close to the source, dB.
    void set_max_db(float db);
    float max_db() const { return _max_db; }

private:
    friend class AudioMixer;
    AudioPlayer(std::shared_ptr<AudioMixerCore> core, bool positional);
    void _replace_source(std::shared_ptr<AudioStreamPlayback> playback);
    void _push_params();

    std::shared_ptr<AudioMixerCore> _core;
    std::shared_ptr<AudioVoice> _voice;
    std::shared_ptr<VoiceSource> _source;
    std::vector<std::shared_ptr<VoiceSource>> _retiring;  // replaced, to retire after the next publish
    uint64_t _id = 0;
    bool _positional;
    // What the main thread asked for; the mixing thread reports back when a play has ended.
    bool _playing = false;
    uint32_t _generation = 0;
    std::shared_ptr<AudioStream> _stream;
    std::string _bus;
    float _volume_db = 0.0f;
    float _pitch_scale = 1.0f;
    Vec3 _position{0.0f};
    float _unit_size = 1.0f;
    bool _attenuation = true;
    float _panning = 1.0f;
    float _max_db = 3.0f;
};

}  // namespace vq
