#include "platform/audio/audio_player.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_mixer_core.h"
#include "platform/audio/audio_stream_generator.h"

namespace vq {

AudioPlayer::AudioPlayer(std::shared_ptr<AudioMixerCore> core, bool positional)
    : _core(std::move(core)), _voice(std::make_unique<AudioVoice>()), _positional(positional) {
    _id = ++_core->next_id;
    _voice->id = _id;
    _voice->positional = positional;
    _core->players.emplace_back(_id, this);
    std::lock_guard lock(_core->mutex);
    _core->resolve_voice(*_voice);
    _core->voices.push_back(_voice.get());
}

AudioPlayer::~AudioPlayer() {
    std::erase_if(_core->players, [this](const auto& p) { return p.second == this; });
    std::shared_ptr<AudioStreamPlayback> old;
    {
        std::lock_guard lock(_core->mutex);
        std::erase(_core->voices, _voice.get());
        old = std::move(_voice->playback);
    }
}

void AudioPlayer::set_stream(std::shared_ptr<AudioStream> stream) {
    std::shared_ptr<AudioStreamPlayback> fresh;
    int rate;
    {
        std::lock_guard lock(_core->mutex);
        rate = _core->mix_rate;
    }
    if (stream) fresh = stream->instantiate_playback(rate);
    std::vector<float> buf;
    if (fresh) {
        double max_step = static_cast<double>(fresh->sample_rate()) / rate * MAX_PITCH;
        buf.assign(static_cast<size_t>(std::ceil(MIX_CHUNK * max_step) + 4) * 2, 0.0f);
    }
    _stream = std::move(stream);
    _playback = fresh;
    {
        std::lock_guard lock(_core->mutex);
        // The old playback leaves through `fresh`, destroyed after the lock is released.
        std::swap(_voice->playback, fresh);
        _voice->live = _voice->playback && _voice->playback->is_live();
        _voice->playing = false;
        _voice->finished_pending = false;
        _voice->src.swap(buf);
        _voice->src_frames = 0;
        _voice->pos = 0.0;
    }
}

std::shared_ptr<AudioGeneratorPlayback> AudioPlayer::generator_playback() const {
    return std::dynamic_pointer_cast<AudioGeneratorPlayback>(_playback);
}

void AudioPlayer::set_bus(std::string_view bus) {
    _bus = std::string(bus);
    std::lock_guard lock(_core->mutex);
    _voice->bus_name = _bus;
    _core->resolve_voice(*_voice);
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
    // Recorded sources start from a fresh playback, so that changes to the stream since
    // set_stream (an event sound's loop switched off) apply to this play.
    std::shared_ptr<AudioStreamPlayback> fresh;
    if (_stream && _playback && !_playback->is_live()) {
        int rate;
        {
            std::lock_guard lock(_core->mutex);
            rate = _core->mix_rate;
        }
        fresh = _stream->instantiate_playback(rate);
        _playback = fresh;
    }
    std::lock_guard lock(_core->mutex);
    AudioVoice& v = *_voice;
    if (fresh) std::swap(v.playback, fresh);  // the old one leaves after the lock is released
    if (!v.playback) return;
    v.playback->seek(from_s);
    v.src_frames = 0;
    v.pos = 0.0;
    v.ended = false;
    v.ramp_from_last = false;
    v.finished_pending = false;
    v.playing = true;
}

void AudioPlayer::stop() {
    std::lock_guard lock(_core->mutex);
    _voice->playing = false;
    _voice->finished_pending = false;
}

bool AudioPlayer::is_playing() const {
    std::lock_guard lock(_core->mutex);
    return _voice->playing;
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
    float gain = db_to_linear(_volume_db);
    float max_gain = db_to_linear(_max_db);
    std::lock_guard lock(_core->mutex);
    AudioVoice& v = *_voice;
    v.gain = gain;
    v.pitch = _pitch_scale;
    v.position = _position;
    v.unit_size = _unit_size;
    v.attenuation = _attenuation;
    v.panning = _panning;
    v.max_gain = max_gain;
}

}  // namespace vq
