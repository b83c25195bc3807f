/*
 * Mixes voices into stereo buses and writes bus 0 to the output. Control code edits the lists of
 * buses and voices, then publish_graph builds a snapshot of them and swaps its pointer in; mix()
 * loads that pointer once per call, so a change of the lists is heard from a later call on.
 * Replaced snapshots wait in a retired list until the mixes that could still use them are done,
 * and poll() frees them, so it has to be called regularly. Bus gains, mutes and peaks cross
 * between the threads as atomics in the bus objects and need no new snapshot.
 */
#include "platform/audio/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/audio_mixer_core.h"

namespace vq {

// Zero and negative input is caught first because log10 has no finite value there. An amplitude of
// 0.5 gives about -6.02 dB, and very small ones stop at SILENCE_DB.
float linear_to_db(float linear) {
    if (linear <= 0.0f) return SILENCE_DB;
    return std::max(SILENCE_DB, 20.0f * std::log10(linear));
}

// 0 dB gives 1 and -20 dB gives 0.1.
float db_to_linear(float db) {
    return std::pow(10.0f, db / 20.0f);
}

AudioMixerCore::AudioMixerCore(int rate) : mix_rate(rate), mic(std::make_shared<MicrophoneInput>(rate)) {}

int AudioMixerCore::find_bus(std::string_view name) const {
    for (size_t i = 0; i < buses.size(); ++i)
        if (buses[i]->name == name) return static_cast<int>(i);
    return -1;
}

// Has to follow a change to the buses, their sends, their captures or the voices, or mix() goes on
// with the old lists. Names are resolved to indices here, so the mixing thread compares no
// strings.
void AudioMixerCore::publish_graph() {
    auto g = std::make_shared<MixGraph>();
    g->buses.reserve(buses.size());
    for (size_t i = 0; i < buses.size(); ++i) {
        int target = find_bus(buses[i]->send);
        // mix() runs from the last bus down to 0, so a bus may only send to a lower index; this
        // also rules out loops. Bus 2 sending to bus 1 is kept, while bus 2 sending to bus 3 or to
        // an unknown name goes to bus 0.
        int send = (target >= 0 && target < static_cast<int>(i)) ? target : 0;
        g->buses.push_back({buses[i].get(), send, buses[i]->capture.get()});
        // The entries used while mixing are raw pointers; these references keep their targets
        // alive as long as the graph exists.
        g->bus_refs.push_back(buses[i]);
        if (buses[i]->capture) g->capture_refs.push_back(buses[i]->capture);
    }
    g->voices.reserve(voices.size());
    for (const auto& v : voices) {
        // A voice whose bus does not exist plays on bus 0, as find_bus gives -1 and the maximum
        // lifts it to 0.
        g->voices.push_back({v.get(), std::max(0, find_bus(v->bus_name))});
        g->voice_refs.push_back(v);
    }
    // The swap comes before retire() reads mixes_begun. A mix that still loaded the old pointer
    // has then already been counted, because mix() counts itself before it loads; the sequentially
    // consistent order on both sides makes this hold.
    graph.exchange(g.get(), std::memory_order_seq_cst);
    if (graph_ref) retire(std::move(graph_ref));
    graph_ref = std::move(g);
}

void AudioMixerCore::retire(std::shared_ptr<const void> object) {
    if (!object) return;
    retired.emplace_back(mixes_begun.load(std::memory_order_seq_cst), std::move(object));
}

// An object retired when 7 mixes had begun stays while mixes_done is 6 and is freed once it
// reaches 7. The release happens on the calling thread, not inside mix().
void AudioMixerCore::reclaim() {
    uint64_t done = mixes_done.load(std::memory_order_acquire);
    std::erase_if(retired, [done](const auto& r) { return r.first <= done; });
}

namespace {

// Mixing thread: takes the voice's newest parameters. A new generation (play, or a new source)
// restarts it from the top of its source.
void update_voice(AudioVoice& v) {
    if (!v.params.update()) return;
    const VoiceParams& p = v.params.read();
    // Within one generation new parameters keep the read position, and the other branch can only
    // clear active, so a gain change does not revive a voice that has ended.
    if (p.generation != v.cur.generation) {
        v.src_frames = 0;
        v.pos = 0.0;
        v.ended = false;
        // The first block then starts at its own gain instead of gliding from that of the previous
        // playback.
        v.ramp_from_last = false;
        // render_voice dereferences the source unchecked, so a voice without one must not become
        // active.
        v.active = p.playing && p.source;
    } else if (!p.playing) {
        v.active = false;
    }
    // Copied last, since the comparison above needs the old generation.
    v.cur = p;
}

// Renders `n` frames of a voice into `out` (stereo) at the mixer rate, stepping through the
// source by its rate and pitch with linear interpolation. Reads only the source frames this
// block needs, so a generator's underrun count means a real shortage.
void render_voice(AudioVoice& v, int mix_rate, int n, float* out) {
    VoiceSource& source = *v.cur.source;
    // Source frames per output frame: a 24000 Hz source mixed at 48000 Hz gives 0.5 at pitch 1 and
    // 1.0 at pitch 2.
    double step = static_cast<double>(source.playback->sample_rate()) / mix_rate * v.cur.pitch;
    // One past the whole position of the last output frame: from position 0 with step 0.5, 512
    // output frames end at 255.5 and need 256 source frames.
    int need = static_cast<int>(std::floor(v.pos + (n - 1) * step)) + 1;
    // The buffer is sized for the highest pitch at the mix rate of set_stream/play; after a drop
    // of the mixing rate it may be short, and the block's tail is silence rather than a resize here.
    need = std::min(need, static_cast<int>(source.src.size() / 2));
    // Frames left over from the previous block lie at the front of the buffer, so only the
    // difference is read, behind them.
    if (v.src_frames < need && !v.ended) {
        int want = need - v.src_frames;
        int got = source.playback->read(source.src.data() + 2 * v.src_frames, want);
        v.src_frames += got;
        // A short read ends a finite source for good. A live one is merely late and is asked again
        // in the next block.
        if (got < want && !source.live) v.ended = true;
    }
    float* s = source.src.data();
    const int have = v.src_frames;
    // With no resampling and no fraction the frames are copied unchanged, and whatever the source
    // did not deliver becomes silence.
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
            // The last buffered frame has no right neighbour and is interpolated with itself.
            int j = i + 1 < have ? i + 1 : i;
            out[2 * k] = s[2 * i] + (s[2 * j] - s[2 * i]) * f;
            out[2 * k + 1] = s[2 * i + 1] + (s[2 * j + 1] - s[2 * i + 1]) * f;
        }
    }
    // The whole part is what this block has consumed and the fraction carries over. Five output
    // frames at step 0.5 from position 0 end at 2.5: of three buffered frames two are dropped, and
    // the next block starts at 0.5 on the third.
    double end = v.pos + n * step;
    int adv = static_cast<int>(std::floor(end));
    if (adv >= have) {
        v.src_frames = 0;
        v.pos = end - adv;
        // Checked only once the buffered frames are used up, so the frames of a short last read
        // are still heard.
        if (v.ended) {
            v.active = false;
            // Storing the generation rather than a flag lets poll() ignore the end of an earlier
            // playback when the player has been started again meanwhile.
            v.ended_generation.store(v.cur.generation, std::memory_order_release);
        }
        return;
    }
    // Source and destination can overlap, which memcpy would not allow.
    std::memmove(s, s + 2 * adv, sizeof(float) * 2 * (have - adv));
    v.src_frames = have - adv;
    v.pos = end - adv;
}

void voice_gains(const VoiceParams& v, const Transform& listener, float& gl, float& gr) {
    gl = gr = v.gain;
    if (!v.positional) return;
    Vec3 local = listener.xform_inv(v.position);
    float d = glm::length(local);
    float att = 1.0f;
    // Gain falls with the inverse of the distance and is capped at max_gain; the small lower bound
    // avoids a division by zero at the listener's own position.
    if (v.attenuation) att = std::min(v.unit_size / std::max(d, 1e-6f), v.max_gain);
    float pan = d > 1e-6f ? std::clamp(local.x / d, -1.0f, 1.0f) * v.panning : 0.0f;
    // Panning only lowers the far side and never raises the near one. With gain 1, unit_size 2,
    // distance 4 along +x, panning 0.5 and a max_gain of at least 0.5, the attenuation is 0.5, so
    // left gets 0.25 and right 0.5.
    gl = v.gain * att * std::min(1.0f, 1.0f - pan);
    gr = v.gain * att * std::min(1.0f, 1.0f + pan);
}

std::shared_ptr<AudioBus> make_bus(std::string_view name, std::string_view send) {
    auto bus = std::make_shared<AudioBus>();
    bus->name = std::string(name);
    bus->send = std::string(send);
    return bus;
}

}  // namespace

AudioMixer::AudioMixer(int mix_rate)
    : _core(std::make_shared<AudioMixerCore>(mix_rate > 0 ? mix_rate : DEFAULT_MIX_RATE)) {
    // The master bus must be the first entry: index 0 is the output and the fallback for
    // unresolved names, and remove_bus and set_bus_send refuse to touch it.
    _core->buses.push_back(make_bus(MASTER_BUS, ""));
    // mix() dereferences the graph without a null check, so one has to exist from the start.
    _core->publish_graph();
}

AudioMixer::~AudioMixer() {
    // One-shots belong to the mixer; players owned elsewhere keep the core alive on their own.
    _core->one_shots.clear();
}

int AudioMixer::mix_rate() const {
    return _core->mix_rate.load(std::memory_order_relaxed);
}

// A running mix() keeps the rate it loaded at its start. Zero and negative rates are ignored, as
// the rate is a divisor in render_voice.
void AudioMixer::set_mix_rate(int rate) {
    if (rate <= 0) return;
    _core->mix_rate.store(rate, std::memory_order_relaxed);
    _core->mic->set_sample_rate(rate);
}

int AudioMixer::bus_count() const {
    return static_cast<int>(_core->buses.size());
}

// A name already in use returns the existing index. A new bus gets the highest index, so it can
// send to any bus made before it.
int AudioMixer::add_bus(std::string_view name) {
    int existing = _core->find_bus(name);
    if (existing >= 0) return existing;
    _core->buses.push_back(make_bus(name, MASTER_BUS));
    _core->publish_graph();
    return static_cast<int>(_core->buses.size()) - 1;
}

int AudioMixer::find_bus(std::string_view name) const {
    return _core->find_bus(name);
}

std::string AudioMixer::bus_name(int index) const {
    if (index < 0 || index >= static_cast<int>(_core->buses.size())) return {};
    return _core->buses[index]->name;
}

// Later buses move down by one, so indices held by callers go stale. Voices and buses that named
// the removed one fall back to bus 0 when the graph is rebuilt.
Error AudioMixer::remove_bus(std::string_view name) {
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    if (i == 0) return Error::INVALID_PARAMETER;
    // The retired graph keeps the bus until the mixing thread is done with it.
    _core->buses.erase(_core->buses.begin() + i);
    _core->publish_graph();
    return Error::OK;
}

Error AudioMixer::set_bus_mute(std::string_view name, bool mute) {
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    _core->buses[i]->mute.store(mute, std::memory_order_relaxed);
    return Error::OK;
}

bool AudioMixer::is_bus_mute(std::string_view name) const {
    int i = _core->find_bus(name);
    return i >= 0 && _core->buses[i]->mute.load(std::memory_order_relaxed);
}

// The target is stored unchecked, and publish_graph decides whether it can be used. bus_send()
// therefore returns the requested name, which can differ from where the sound goes.
Error AudioMixer::set_bus_send(std::string_view name, std::string_view target) {
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    if (i == 0) return Error::INVALID_PARAMETER;
    _core->buses[i]->send = std::string(target);
    _core->publish_graph();
    return Error::OK;
}

std::string AudioMixer::bus_send(std::string_view name) const {
    int i = _core->find_bus(name);
    return i >= 0 ? _core->buses[i]->send : std::string();
}

Error AudioMixer::set_bus_volume_db(std::string_view name, float db) {
    int i = _core->find_bus(name);
    if (i < 0) return Error::DOES_NOT_EXIST;
    _core->buses[i]->gain.store(db_to_linear(db), std::memory_order_relaxed);
    return Error::OK;
}

// The peak covers the whole last finished mix() call. It is taken after the bus volume but before
// mute and clamping, so a muted bus still shows a level and a loud one can read above 0 dB.
float AudioMixer::bus_peak_db(std::string_view name, int channel) const {
    int i = _core->find_bus(name);
    if (i < 0 || channel < 0 || channel > 1) return SILENCE_DB;
    return linear_to_db(_core->buses[i]->peak[channel].load(std::memory_order_relaxed));
}

std::shared_ptr<AudioCapture> AudioMixer::add_capture(std::string_view bus, float buffer_length_s) {
    int i = _core->find_bus(bus);
    if (i < 0) return nullptr;
    // Half a second at 48000 Hz gives 24000 frames; a zero or negative length still gets a ring of
    // one frame.
    auto capture = std::make_shared<AudioCapture>(
        std::max(1, static_cast<int>(std::lround(static_cast<double>(buffer_length_s) * mix_rate()))));
    // A replaced capture stays alive in the retired graph until the mixing thread has let go.
    _core->buses[i]->capture = capture;
    _core->publish_graph();
    return capture;
}

void AudioMixer::remove_capture(std::string_view bus) {
    int i = _core->find_bus(bus);
    if (i < 0 || !_core->buses[i]->capture) return;
    _core->buses[i]->capture.reset();
    _core->publish_graph();
}

void AudioMixer::set_listener(const Transform& listener) {
    // This copy serves listener(), while the write on the next line hands the value to the mixing
    // thread.
    _core->listener_value = listener;
    _core->listener.write(listener);
}

Transform AudioMixer::listener() const {
    return _core->listener_value;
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
    // The list owns the player, as no one else holds it; poll() destroys it once it no longer
    // plays.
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

// Works in two passes: the first clears _playing and collects ids without running foreign code,
// the second emits the signals, so handlers already see their player as stopped.
void AudioMixer::poll() {
    std::vector<uint64_t> ended;
    for (auto& [id, player] : _core->players) {
        if (player->_playing &&
            player->_voice->ended_generation.load(std::memory_order_acquire) == player->_generation) {
            player->_playing = false;
            ended.push_back(id);
        }
    }
    // A handler may free any player, so each one is looked up again before it is told.
    for (uint64_t id : ended) {
        for (auto& [pid, player] : _core->players) {
            if (pid == id) {
                player->finished.emit();
                // Leaving the loop at once matters, because the handler may have removed the very
                // entry the iterator stands on.
                break;
            }
        }
    }
    // Comes after the signals, so a one-shot that ended still emits finished before it is
    // destroyed.
    std::erase_if(_core->one_shots, [](const std::unique_ptr<AudioPlayer>& p) { return !p->is_playing(); });
    _core->reclaim();
}

// Calls must not overlap: they share the scratch and bus buffers, and mixes_done assumes that
// mixes finish in the order they began.
void AudioMixer::mix(float* stereo_out, int frames) {
    AudioMixerCore& c = *_core;
    // Counting comes before loading the graph; in the other order a graph could be retired and
    // freed while this call holds it.
    const uint64_t number = c.mixes_begun.fetch_add(1, std::memory_order_seq_cst) + 1;
    const MixGraph& g = *c.graph.load(std::memory_order_seq_cst);
    c.listener.update();
    const Transform& listener = c.listener.read();
    const int rate = c.mix_rate.load(std::memory_order_relaxed);
    for (const MixGraph::Voice& gv : g.voices) update_voice(*gv.voice);

    // Peaks gather in the bus's own field and are published once at the end, so a meter read in
    // the middle of a mix never sees a half-measured block.
    for (const MixGraph::Bus& gb : g.buses) gb.bus->peak_acc[0] = gb.bus->peak_acc[1] = 0.0f;

    float* scratch = c.scratch.data();
    // Works in pieces of at most MIX_CHUNK frames, which lets the caller ask for any number of
    // frames with buffers of fixed size.
    for (int done = 0; done < frames;) {
        int n = std::min(MIX_CHUNK, frames - done);
        for (const MixGraph::Bus& gb : g.buses) std::memset(gb.bus->buf.data(), 0, sizeof(float) * 2 * n);

        for (const MixGraph::Voice& gv : g.voices) {
            AudioVoice& v = *gv.voice;
            if (!v.active) continue;
            float gl, gr;
            voice_gains(v.cur, listener, gl, gr);
            float sl = v.ramp_from_last ? v.last_gl : gl;
            float sr = v.ramp_from_last ? v.last_gr : gr;
            v.last_gl = gl;
            v.last_gr = gr;
            v.ramp_from_last = true;
            render_voice(v, rate, n, scratch);
            float* dst = g.buses[gv.bus].bus->buf.data();
            // Gains glide across the block so that moving sources do not click.
            float dl = (gl - sl) / n, dr = (gr - sr) / n;
            // A positional source is folded to mono first, so that the two gains alone place it. A
            // glide from 0 to 1 over four frames uses 0, 0.25, 0.5 and 0.75, and the next block
            // starts at 1.
            if (v.cur.positional) {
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

        // Counting down means that a bus has received the sound of its senders before it is scaled
        // and passed on.
        for (int i = static_cast<int>(g.buses.size()) - 1; i >= 0; --i) {
            const MixGraph::Bus& gb = g.buses[i];
            AudioBus& bus = *gb.bus;
            const float gain = bus.gain.load(std::memory_order_relaxed);
            const bool mute = bus.mute.load(std::memory_order_relaxed);
            float* b = bus.buf.data();
            float pl = 0.0f, pr = 0.0f;
            for (int k = 0; k < n; ++k) {
                b[2 * k] *= gain;
                b[2 * k + 1] *= gain;
                pl = std::max(pl, std::fabs(b[2 * k]));
                pr = std::max(pr, std::fabs(b[2 * k + 1]));
            }
            bus.peak_acc[0] = std::max(bus.peak_acc[0], pl);
            bus.peak_acc[1] = std::max(bus.peak_acc[1], pr);
            // The capture gets samples before clamping, so they can exceed the range of -1 to 1.
            if (gb.capture) gb.capture->feed(b, n);
            if (i == 0) {
                float* out = stereo_out + 2 * done;
                if (mute) {
                    std::memset(out, 0, sizeof(float) * 2 * n);
                } else {
                    // Only the final output is limited; sums on the other buses may pass 1 and be
                    // turned down again by a later gain.
                    for (int k = 0; k < 2 * n; ++k) out[k] = std::clamp(b[k], -1.0f, 1.0f);
                }
            } else if (!mute) {
                float* t = g.buses[gb.send].bus->buf.data();
                for (int k = 0; k < 2 * n; ++k) t[k] += b[k];
            }
        }
        done += n;
    }
    for (const MixGraph::Bus& gb : g.buses)
        for (int ch = 0; ch < 2; ++ch)
            gb.bus->peak[ch].store(gb.bus->peak_acc[ch], std::memory_order_relaxed);
    // Must stay the last step: once reclaim() reads this number it may free the graph, buses and
    // voices used above.
    c.mixes_done.store(number, std::memory_order_release);
}

}  // namespace vq
