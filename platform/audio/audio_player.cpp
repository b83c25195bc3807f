#include "platform/audio/audio_player.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_mixer_core.h"
#include "platform/audio/audio_stream_generator.h"

namespace vq {

AudioPlayer::AudioPlayer(std::shared_ptr<AudioMixerCore> core, bool positional)
    : _core(std::move(core)),
      _voice(std::make_shared<AudioVoice>()),
      _positional(positional),
      _bus(MASTER_BUS) {
    _id = ++_core->next_id;
    _core->players.emplace_back(_id, this);
    _push_params();
    _core->voices.push_back(_voice);
    _core->publish_graph();
}

AudioPlayer::~AudioPlayer() {
    std::erase_if(_core->players, [this](const auto& p) { return p.second == this; });
    // The retired graph keeps the voice, and the retired source its playback, until the mixing
    // thread has moved past them.
    std::erase(_core->voices, _voice);
    _core->publish_graph();
    _core->retire(std::move(_source));
    for (auto& old : _retiring) _core->retire(std::move(old));
    // Frees them now unless a mix is running, so a microphone player lets go of the input at once.
    _core->reclaim();
}

void AudioPlayer::_replace_source(std::shared_ptr<AudioStreamPlayback> playback) {
    std::shared_ptr<VoiceSource> fresh;
    if (playback) {
        fresh = std::make_shared<VoiceSource>();
        double max_step = static_cast<double>(playback->sample_rate()) / _core->mix_rate.load() * MAX_PITCH;
        fresh->src.assign(static_cast<size_t>(std::ceil(MIX_CHUNK * max_step) + 4) * 2, 0.0f);
        fresh->live = playback->is_live();
        fresh->playback = std::move(playback);
    }
    // Retired only once the new parameters are out (_push_params): the tag must be read after the
    // publish, or a mix that starts in between could still take the old source from the old
    // parameters and outlive the tag.
    if (_source) _retiring.push_back(std::move(_source));
    _source = std::move(fresh);
    ++_generation;
}

void AudioPlayer::set_stream(std::shared_ptr<AudioStream> stream) {
    _replace_source(stream ? stream->instantiate_playback(_core->mix_rate.load()) : nullptr);
    _stream = std::move(stream);
    _playing = false;
    _push_params();
}

std::shared_ptr<AudioGeneratorPlayback> AudioPlayer::generator_playback() const {
    return _source ? std::dynamic_pointer_cast<AudioGeneratorPlayback>(_source->playback) : nullptr;
}

void AudioPlayer::set_bus(std::string_view bus) {
    _bus = std::string(bus);
    _voice->bus_name = _bus;
    _core->publish_graph();
}

void AudioPlayer::set_volume_db(float db) {
    _volume_db = db;
    _push_params();
}

void AudioPlayer::set_pitch_scale(float scale) {
    _pitch_scale = std::clamp(scale, MIN_PITCH, MAX_PITCH);
    _push_params();
}

void AudioPlayer::play(float from_s) {
    if (!_source) return;
    if (_source->live) {
        // Live sources keep their playback: it is the push side that others hold.
        ++_generation;
    } else {
        // Recorded sources start from a fresh playback, so that changes to the stream since
        // set_stream (an event sound's loop switched off) apply to this play. It is seeked
        // before the mixing thread can see it.
        auto fresh = _stream->instantiate_playback(_core->mix_rate.load());
        if (fresh) fresh->seek(from_s);
        _replace_source(std::move(fresh));
        if (!_source) return;
    }
    _playing = true;
    _push_params();
}

void AudioPlayer::stop() {
    _playing = false;
    _push_params();
}

bool AudioPlayer::is_playing() const {
    return _playing && _voice->ended_generation.load(std::memory_order_acquire) != _generation;
}

void AudioPlayer::set_position(const Vec3& position) {
    _position = position;
    _push_params();
}

void AudioPlayer::set_unit_size(float metres) {
    _unit_size = std::max(metres, 0.001f);
    _push_params();
}

void AudioPlayer::set_attenuation_enabled(bool enabled) {
    _attenuation = enabled;
    _push_params();
}

void AudioPlayer::set_panning_strength(float strength) {
    _panning = std::clamp(strength, 0.0f, 1.0f);
    _push_params();
}

void AudioPlayer::set_max_db(float db) {
    _max_db = db;
    _push_params();
}

void AudioPlayer::_push_params() {
    VoiceParams p;
    p.source = _source.get();
    p.generation = _generation;
    p.playing = _playing;
    p.positional = _positional;
    p.gain = db_to_linear(_volume_db);
    p.pitch = _pitch_scale;
    p.position = _position;
    p.unit_size = _unit_size;
    p.attenuation = _attenuation;
    p.panning = _panning;
    p.max_gain = db_to_linear(_max_db);
    _voice->params.write(p);
    for (auto& old : _retiring) _core->retire(std::move(old));
    _retiring.clear();
}

}  // namespace vq
