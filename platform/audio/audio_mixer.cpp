#include "platform/audio/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/audio_mixer_core.h"

namespace vq {

float linear_to_db(float linear) {
    if (linear <= 0.0f) return SILENCE_DB;
    return std::max(SILENCE_DB, 20.0f * std::log10(linear));
}

float db_to_linear(float db) {
    return std::pow(10.0f, db / 20.0f);
}

int AudioMixerCore::find_bus(std::string_view name) const {
    for (size_t i = 0; i < buses.size(); ++i)
        if (buses[i]->name == name) return static_cast<int>(i);
    return -1;
}

void AudioMixerCore::resolve_voice(AudioVoice& v) const {
    v.bus_index = std::max(0, find_bus(v.bus_name));
}

void AudioMixerCore::resolve_routes() {
    for (size_t i = 0; i < buses.size(); ++i) {
        int target = find_bus(buses[i]->send);
        buses[i]->send_index = (target >= 0 && target < static_cast<int>(i)) ? target : 0;
    }
    for (AudioVoice* v : voices) resolve_voice(*v);
}

namespace {

// Renders `n` frames of a voice into `out` (stereo) at the mixer rate, stepping through the
// source by its rate and pitch with linear interpolation. Reads only the source frames this
// block needs, so a generator's underrun count means a real shortage.
void render_voice(AudioVoice& v, int mix_rate, int n, float* out) {
    double step = static_cast<double>(v.playback->sample_rate()) / mix_rate * v.pitch;
    int need = static_cast<int>(std::floor(v.pos + (n - 1) * step)) + 1;
    int cap = static_cast<int>(v.src.size() / 2);
    if (need > cap) {
        // Only after a change of the mixing rate; a rare reallocation on the mixing thread.
        v.src.resize(static_cast<size_t>(need + 4) * 2, 0.0f);
    }
    if (v.src_frames < need && !v.ended) {
        int want = need - v.src_frames;
        int got = v.playback->read(v.src.data() + 2 * v.src_frames, want);
        v.src_frames += got;
        if (got < want && !v.live) v.ended = true;
    }
    const float* s = v.src.data();
    const int have = v.src_frames;
    if (step == 1.0 && v.pos == 0.0) {
        int m = std::min(n, have);
        std::memcpy(out, s, sizeof(float) * 2 * m);
        std::memset(out + 2 * m, 0, sizeof(float) * 2 * (n - m));
    } else {
        double p = v.pos;
        for (int k = 0; k < n; ++k, p += step) {
            int i = static_cast<int>(p);
            if (i >= have) {
                std::memset(out + 2 * k, 0, sizeof(float) * 2 * (n - k));
                break;
            }
            float f = static_cast<float>(p - i);
            int j = i + 1 < have ? i + 1 : i;
            out[2 * k] = s[2 * i] + (s[2 * j] - s[2 * i]) * f;
            out[2 * k + 1] = s[2 * i + 1] + (s[2 * j + 1] - s[2 * i + 1]) * f;
        }
    }
    double end = v.pos + n * step;
    int adv = static_cast<int>(std::floor(end));
    if (adv >= have) {
        v.src_frames = 0;
        v.pos = end - adv;
        if (v.ended) {
            v.playing = false;
            v.finished_pending = true;
        }
        return;
    }
    std::memmove(v.src.data(), v.src.data() + 2 * adv, sizeof(float) * 2 * (have - adv));
    v.src_frames = have - adv;
    v.pos = end - adv;
}

void voice_gains(const AudioVoice& v, const Transform& listener, float& gl, float& gr) {
    gl = gr = v.gain;
    if (!v.positional) return;
    Vec3 local = listener.xform_inv(v.position);
    float d = glm::length(local);
    float att = 1.0f;
    if (v.attenuation) att = std::min(v.unit_size / std::max(d, 1e-6f), v.max_gain);
    float pan = d > 1e-6f ? std::clamp(local.x / d, -1.0f, 1.0f) * v.panning : 0.0f;
    gl = v.gain * att * std::min(1.0f, 1.0f - pan);
    gr = v.gain * att * std::min(1.0f, 1.0f + pan);
}

}  // namespace

AudioMixer::AudioMixer(int mix_rate)
    : _core(std::make_shared<AudioMixerCore>(mix_rate > 0 ? mix_rate : 48000)) {
    auto master = std::make_unique<AudioBus>();
    master->name = MASTER_BUS;
    master->send.clear();
    _core->buses.push_back(std::move(master));
}

AudioMixer::~AudioMixer() {
    // One-shots belong to the mixer; players owned elsewhere keep the core alive on their own.
    _core->one_shots.clear();
}

int AudioMixer::mix_rate() const {
    std::lock_guard lock(_core->mutex);
    return _core->mix_rate;
}

void AudioMixer::set_mix_rate(int rate) {
    if (rate <= 0) return;
    std::lock_guard lock(_core->mutex);
    _core->mix_rate = rate;
    _core->mic->set_sample_rate(rate);
}

int AudioMixer::bus_count() const {
    std::lock_guard lock(_core->mutex);
    return static_cast<int>(_core->buses.size());
}

int AudioMixer::add_bus(std::string_view name) {
    auto bus = std::make_unique<AudioBus>();
    bus->name = std::string(name);
    std::lock_guard lock(_core->mutex);
    int existing = _core->find_bus(name);
    if (existing >= 0) return existing;
    _core->buses.push_back(std::move(bus));
    _core->resolve_routes();
    return static_cast<int>(_core->buses.size()) - 1;
}

int AudioMixer::find_bus(std::string_view name) const {
    std::lock_guard lock(_core->mutex);
    return _core->find_bus(name);
}

std::string AudioMixer::bus_name(int index) const {
    std::lock_guard lock(_core->mutex);
    if (index < 0 || index >= static_cast<int>(_core->buses.size())) return {};
    return _core->buses[index]->name;
}

Error AudioMixer::remove_bus(std::string_view name) {
    std::unique_ptr<AudioBus> removed;
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    if (i == 0) return Error::INVALID_PARAMETER;
    removed = std::move(_core->buses[i]);
    _core->buses.erase(_core->buses.begin() + i);
    _core->resolve_routes();
    return Error::OK;
}

Error AudioMixer::set_bus_mute(std::string_view name, bool mute) {
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    _core->buses[i]->mute = mute;
    return Error::OK;
}

bool AudioMixer::is_bus_mute(std::string_view name) const {
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    return i >= 0 && _core->buses[i]->mute;
}

Error AudioMixer::set_bus_send(std::string_view name, std::string_view target) {
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    if (i == 0) return Error::INVALID_PARAMETER;
    _core->buses[i]->send = std::string(target);
    _core->resolve_routes();
    return Error::OK;
}

std::string AudioMixer::bus_send(std::string_view name) const {
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    return i >= 0 ? _core->buses[i]->send : std::string();
}

Error AudioMixer::set_bus_volume_db(std::string_view name, float db) {
    float gain = db_to_linear(db);
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    _core->buses[i]->gain = gain;
    return Error::OK;
}

float AudioMixer::bus_peak_db(std::string_view name, int channel) const {
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(name);
    if (i < 0 || channel < 0 || channel > 1) return SILENCE_DB;
    return linear_to_db(_core->buses[i]->peak[channel]);
}

std::shared_ptr<AudioCapture> AudioMixer::add_capture(std::string_view bus, float buffer_length_s) {
    int rate = mix_rate();
    auto capture = std::make_shared<AudioCapture>(
        std::max(1, static_cast<int>(std::lround(static_cast<double>(buffer_length_s) * rate))));
    std::shared_ptr<AudioCapture> old;
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(bus);
    if (i < 0) return nullptr;
    old = std::move(_core->buses[i]->capture);
    _core->buses[i]->capture = capture;
    return capture;
}

void AudioMixer::remove_capture(std::string_view bus) {
    std::shared_ptr<AudioCapture> old;
    std::lock_guard lock(_core->mutex);
    int i = _core->find_bus(bus);
    if (i >= 0) old = std::move(_core->buses[i]->capture);
}

void AudioMixer::set_listener(const Transform& listener) {
    std::lock_guard lock(_core->mutex);
    _core->listener = listener;
}

Transform AudioMixer::listener() const {
    std::lock_guard lock(_core->mutex);
    return _core->listener;
}

std::unique_ptr<AudioPlayer> AudioMixer::create_player() {
    return std::unique_ptr<AudioPlayer>(new AudioPlayer(_core, false));
}

std::unique_ptr<AudioPlayer> AudioMixer::create_positional_player() {
    return std::unique_ptr<AudioPlayer>(new AudioPlayer(_core, true));
}

void AudioMixer::play_one_shot(std::shared_ptr<AudioStream> stream, std::string_view bus, float volume_db) {
    if (!stream) return;
    auto player = create_player();
    player->set_stream(std::move(stream));
    player->set_bus(bus);
    player->set_volume_db(volume_db);
    player->play();
    _core->one_shots.push_back(std::move(player));
}

int AudioMixer::one_shot_count() const {
    return static_cast<int>(_core->one_shots.size());
}
int AudioMixer::player_count() const {
    return static_cast<int>(_core->players.size());
}

const std::shared_ptr<MicrophoneInput>& AudioMixer::microphone_input() const {
    return _core->mic;
}

std::shared_ptr<AudioStreamMicrophone> AudioMixer::microphone_stream() const {
    return std::make_shared<AudioStreamMicrophone>(_core->mic);
}

void AudioMixer::poll() {
    std::vector<uint64_t> ended;
    {
        std::lock_guard lock(_core->mutex);
        for (AudioVoice* v : _core->voices) {
            if (v->finished_pending) {
                v->finished_pending = false;
                ended.push_back(v->id);
            }
        }
    }
    // A handler may free any player, so each one is looked up again before it is told.
    for (uint64_t id : ended) {
        for (auto& [pid, player] : _core->players) {
            if (pid == id) {
                player->finished.emit();
                break;
            }
        }
    }
    std::erase_if(_core->one_shots, [](const std::unique_ptr<AudioPlayer>& p) { return !p->is_playing(); });
}

void AudioMixer::mix(float* stereo_out, int frames) {
    AudioMixerCore& c = *_core;
    std::lock_guard lock(c.mutex);
    for (auto& bus : c.buses) bus->peak[0] = bus->peak[1] = 0.0f;
    float* scratch = c.scratch.data();
    for (int done = 0; done < frames;) {
        int n = std::min(MIX_CHUNK, frames - done);
        for (auto& bus : c.buses) std::memset(bus->buf.data(), 0, sizeof(float) * 2 * n);

        for (AudioVoice* v : c.voices) {
            if (!v->playing || !v->playback) continue;
            float gl, gr;
            voice_gains(*v, c.listener, gl, gr);
            float sl = v->ramp_from_last ? v->last_gl : gl;
            float sr = v->ramp_from_last ? v->last_gr : gr;
            v->last_gl = gl;
            v->last_gr = gr;
            v->ramp_from_last = true;
            render_voice(*v, c.mix_rate, n, scratch);
            float* dst = c.buses[v->bus_index]->buf.data();
            // Gains glide across the block so that moving sources do not click.
            float dl = (gl - sl) / n, dr = (gr - sr) / n;
            if (v->positional) {
                for (int k = 0; k < n; ++k) {
                    float m = 0.5f * (scratch[2 * k] + scratch[2 * k + 1]);
                    dst[2 * k] += m * (sl + dl * k);
                    dst[2 * k + 1] += m * (sr + dr * k);
                }
            } else {
                for (int k = 0; k < n; ++k) {
                    dst[2 * k] += scratch[2 * k] * (sl + dl * k);
                    dst[2 * k + 1] += scratch[2 * k + 1] * (sr + dr * k);
                }
            }
        }

        for (int i = static_cast<int>(c.buses.size()) - 1; i >= 0; --i) {
            AudioBus& bus = *c.buses[i];
            float* b = bus.buf.data();
            float pl = bus.peak[0], pr = bus.peak[1];
            for (int k = 0; k < n; ++k) {
                b[2 * k] *= bus.gain;
                b[2 * k + 1] *= bus.gain;
                pl = std::max(pl, std::fabs(b[2 * k]));
                pr = std::max(pr, std::fabs(b[2 * k + 1]));
            }
            bus.peak[0] = pl;
            bus.peak[1] = pr;
            if (bus.capture) bus.capture->feed(b, n);
            if (i == 0) {
                float* out = stereo_out + 2 * done;
                if (bus.mute) {
                    std::memset(out, 0, sizeof(float) * 2 * n);
                } else {
                    for (int k = 0; k < 2 * n; ++k) out[k] = std::clamp(b[k], -1.0f, 1.0f);
                }
            } else if (!bus.mute) {
                float* t = c.buses[bus.send_index]->buf.data();
                for (int k = 0; k < 2 * n; ++k) t[k] += b[k];
            }
        }
        done += n;
    }
}

}  // namespace vq
