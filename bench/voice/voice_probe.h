// Mouth-to-ear voice between two real clients, shared by bench_voice (loopback) and bench_relay_net
// (the lossy, jittery namespace test bed). Each client is a real transport with its own real mixer;
// both frame loops run in real time in 10 ms device blocks (480 frames at 48 kHz), the receiver half a
// block behind the sender (two machines' loops never line up). Each block a client hands its
// microphone block to the mixer, mixes one output block and updates its transport, as the
// application's frame loop does with a device. Benchmark code only; one thread.
//
// Time model, in samples of one shared timeline:
//   - the sender's capture device hands over at step k the block it captured during the previous
//     period, so a sample at offset o of that block left the mouth at (k - 1) B + o;
//   - the receiver's playback device plays the block mixed at step m (wall time (m + 1/2) B) over
//     the following period, so sample o of it reaches the ear at (m + 3/2) B + o.
// A 10 ms Hann-windowed 1 kHz burst goes into the microphone every 400 ms at a random offset
// (so every position within the 20 ms voice packet occurs); its onset is the first sample at half
// its peak, on the mouth side and in the receiver's mixed output alike. With `tone` a quiet
// continuous tone lies under the bursts, so that the ear falling silent is a stall: the playback
// buffer ran dry.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "transport/livekit_transport.h"
#include "transport/mesh_transport.h"

namespace vq::bench {

struct VoiceProbe {
    static constexpr int RATE = 48000;
    static constexpr int BLOCK = 480;
    static constexpr int BURST = 480;               // 10 ms
    static constexpr int BURST_EVERY = 40 * BLOCK;  // 400 ms
    static constexpr int SEARCH = RATE * 3 / 10;    // the onset is looked for up to 300 ms after the burst
    static constexpr float BURST_PEAK = 0.5f;
    static constexpr float TONE_PEAK = 0.05f;
    static constexpr float SILENT = 1e-4f;  // below this the ear hears nothing
    static constexpr double STALL_S = 0.100;

    struct Options {
        std::string url;                                       // the relay (not for the mesh)
        std::function<std::string(const std::string&)> token;  // the relay's token for an identity
        bool mesh = false;
        bool udp = true;        // the relay's UDP path where it offers one
        double jitter_s = 0.0;  // an artificial jittery link on the receiver's voice (0: none)
        bool tone = false;
        unsigned seed = 1;
        int bursts = 30;
        double warmup_s = 4.0;
    };

    struct Result {
        std::vector<double> latency_ms;
        int missed = 0;
        double target_ms = 0.0, fill_ms = 0.0, jitter_ms = 0.0;
        long underruns = -1;
        int stalls = 0;  // silences over STALL_S while the mouth spoke (with `tone`)
        double longest_silence_ms = 0.0;
        bool udp_used = false;
    };

    struct BufferState {
        double fill = 0.0, target = 0.0, jitter_s = 0.0;
    };

    struct Client {
        std::string id;
        AudioMixer mixer{RATE};
        std::unique_ptr<SessionTransport> transport;
        LiveKitTransport* lk = nullptr;
        MeshTransport* mesh = nullptr;
        std::unique_ptr<AudioPlayer> voice;  // the peer's voice, flat: no distance or panning
        std::vector<Connection> conns;
        std::vector<float> out = std::vector<float>(2 * BLOCK);
        Json last_stats;

        Client(std::string identity, const Options& o) : id(std::move(identity)) {
            if (o.mesh) {
                auto t = std::make_unique<MeshTransport>(mixer);
                mesh = t.get();
                transport = std::move(t);
            } else {
                auto t = std::make_unique<LiveKitTransport>(mixer);
                lk = t.get();
                lk->debug_set_udp(o.udp);
                transport = std::move(t);
            }
            conns.push_back(transport->peer_media_ready.connect([this](const std::string& peer) {
                voice = mixer.create_player();
                transport->attach_peer_audio(peer, voice.get());
            }));
            conns.push_back(transport->transport_stats.connect([this](const Json& s) { last_stats = s; }));
        }

        Error join(const Options& o) {
            if (mesh) {
                // The peer with the lower id ("alice") is there first; the other finds it in the room.
                Json peers = id == "bob" ? Json::array({Json{{"id", "alice"}}}) : Json::array();
                Error e = transport->join(Json{{"type", "mesh"}, {"self_id", id}, {"peers", peers}});
                transport->set_mic_enabled(true);
                return e;
            }
            return transport->join(Json{{"type", "livekit"},
                                        {"url", o.url},
                                        {"token", o.token(id)},
                                        {"self_id", id},
                                        {"publish", true}});
        }

        BufferState buffer(const std::string& peer) const {
            if (mesh) {
                auto b = mesh->voice_buffer_state(peer);
                return {b.fill, b.target, b.jitter_s};
            }
            auto b = lk->voice_buffer_state(peer);
            return {b.fill, b.target, b.jitter_s};
        }

        void step(const float* mic) {
            if (mic) mixer.microphone_input()->push(mic, BLOCK);
            mixer.mix(out.data(), BLOCK);
            transport->update(double(BLOCK) / RATE);
            mixer.poll();
        }
    };

    static std::vector<float> burst_shape() {
        std::vector<float> b(BURST);
        for (int i = 0; i < BURST; ++i) {
            double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (BURST - 1));
            b[static_cast<size_t>(i)] =
                static_cast<float>(BURST_PEAK * w * std::sin(2.0 * M_PI * 1000.0 * i / RATE));
        }
        return b;
    }

    // The first index in [from, to) at which |x| reaches half the peak of that range; -1 when the
    // range holds no burst (its peak stays under `least`).
    static long onset(const std::vector<float>& x, long from, long to, float least) {
        to = std::min<long>(to, static_cast<long>(x.size()));
        float peak = 0.0f;
        for (long i = from; i < to; ++i) peak = std::max(peak, std::abs(x[static_cast<size_t>(i)]));
        if (peak < least) return -1;
        for (long i = from; i < to; ++i)
            if (std::abs(x[static_cast<size_t>(i)]) >= 0.5f * peak) return i;
        return -1;
    }

    static double percentile(std::vector<double> v, double p) {
        if (v.empty()) return NAN;
        std::sort(v.begin(), v.end());
        size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
        return v[i];
    }

    // False when the voice never got through.
    static bool run(const Options& o, Result& r) {
        using Clock = std::chrono::steady_clock;
        Client alice("alice", o), bob("bob", o);
        std::mt19937 rng(o.seed);
        if (o.jitter_s > 0.0 && bob.lk) {
            bob.lk->debug_set_voice_delay(
                [&rng, j = o.jitter_s] { return std::uniform_real_distribution<double>(0.0, j)(rng); });
        }
        // The mesh's signalling, handed across as the control plane would.
        alice.conns.push_back(alice.transport->signaling_out.connect(
            [&bob](const std::string&, const Json& p) { bob.transport->handle_signaling("alice", p); }));
        bob.conns.push_back(bob.transport->signaling_out.connect(
            [&alice](const std::string&, const Json& p) { alice.transport->handle_signaling("bob", p); }));
        if (alice.join(o) != Error::OK || bob.join(o) != Error::OK) return false;
        alice.transport->add_expected_peer("bob", Json::object());

        const auto period = std::chrono::microseconds(1000000LL * BLOCK / RATE);
        auto t0 = Clock::now();
        long k = 0;
        auto step_both = [&](const float* mic) {
            std::this_thread::sleep_until(t0 + k * period);
            alice.step(mic);
            std::this_thread::sleep_until(t0 + k * period + period / 2);
            bob.step(nullptr);
            ++k;
        };
        // Connect and wire the voice (silence flows from the start of the timeline below).
        while (bob.buffer("alice").target <= 0.0) {
            step_both(nullptr);
            if (k > 1000) return false;
        }

        const long warmup = static_cast<long>(o.warmup_s * RATE);
        const long mouth_len = warmup + static_cast<long>(o.bursts) * BURST_EVERY + SEARCH + 4 * BLOCK;
        std::vector<float> mouth(static_cast<size_t>(mouth_len), 0.0f);
        if (o.tone)
            for (long i = 0; i < mouth_len; ++i)
                mouth[static_cast<size_t>(i)] =
                    TONE_PEAK * static_cast<float>(std::sin(2.0 * M_PI * 300.0 * i / RATE));
        std::vector<long> onsets;
        const std::vector<float> shape = burst_shape();
        const long shape_onset = onset(shape, 0, BURST, 0.0f);
        std::uniform_int_distribution<int> where(0, BURST_EVERY - BURST - 2 * 960);
        for (int b = 0; b < o.bursts; ++b) {
            long start = warmup + static_cast<long>(b) * BURST_EVERY + where(rng);
            for (int i = 0; i < BURST; ++i)
                mouth[static_cast<size_t>(start + i)] += shape[static_cast<size_t>(i)];
            onsets.push_back(start + shape_onset);
        }
        std::vector<float> ear(static_cast<size_t>(mouth_len + 4 * BLOCK), 0.0f);

        const long steps = mouth_len / BLOCK;
        double target_sum = 0.0, fill_sum = 0.0, jitter_sum = 0.0;
        int samples = 0;
        Json stats_at_start;
        for (long s = 0; s < steps; ++s) {
            // Step s hands over the block captured during the previous period.
            step_both(s >= 1 ? mouth.data() + (s - 1) * BLOCK : nullptr);
            // The block mixed at step s plays over [s + 3/2, s + 5/2) blocks of the timeline.
            const long at = s * BLOCK + BLOCK + BLOCK / 2;
            for (int i = 0; i < BLOCK && at + i < static_cast<long>(ear.size()); ++i)
                ear[static_cast<size_t>(at + i)] = bob.out[2 * static_cast<size_t>(i)];
            if (s * BLOCK >= warmup) {
                auto st = bob.buffer("alice");
                target_sum += st.target;
                fill_sum += st.fill;
                jitter_sum += st.jitter_s;
                ++samples;
                if (stats_at_start.is_null() && !bob.last_stats.is_null()) stats_at_start = bob.last_stats;
                if (bob.lk) r.udp_used |= bob.lk->is_media_over_udp();
            }
        }
        const float least = o.tone ? BURST_PEAK * 0.4f : 1e-3f;
        for (long m : onsets) {
            long e = onset(ear, m, m + SEARCH, least);
            if (e < 0)
                ++r.missed;
            else
                r.latency_ms.push_back(1000.0 * static_cast<double>(e - m) / RATE);
        }
        if (o.tone) {
            // Silences of the ear while the mouth spoke, from the end of the warm-up.
            const long end = mouth_len - SEARCH;
            long run = 0;
            auto close_run = [&] {
                double ms = 1000.0 * static_cast<double>(run) / RATE;
                r.longest_silence_ms = std::max(r.longest_silence_ms, ms);
                if (ms > STALL_S * 1000.0) ++r.stalls;
                run = 0;
            };
            for (long i = warmup; i < end; ++i) {
                if (std::abs(ear[static_cast<size_t>(i)]) < SILENT)
                    ++run;
                else if (run > 0)
                    close_run();
            }
            if (run > 0) close_run();
        }
        const double buffer_s = LiveKitTransport::PEER_BUFFER_S;
        if (samples > 0) {
            r.target_ms = 1000.0 * buffer_s * target_sum / samples;
            r.fill_ms = 1000.0 * buffer_s * fill_sum / samples;
            r.jitter_ms = 1000.0 * jitter_sum / samples;
        }
        auto underruns = [](const Json& s) {
            if (!s.is_object() || !s.contains("peers") || !s["peers"].contains("alice")) return -1L;
            return static_cast<long>(json_int(s["peers"]["alice"], "underruns", -1));
        };
        if (underruns(stats_at_start) >= 0 && underruns(bob.last_stats) >= 0)
            r.underruns = underruns(bob.last_stats) - underruns(stats_at_start);
        alice.transport->leave();
        bob.transport->leave();
        return true;
    }
};

}  // namespace vq::bench
