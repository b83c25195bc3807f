// Mouth-to-ear voice latency (a plain program; figures on standard output). Goals: at most 60 ms on
// loopback with no jitter, at most 100 ms with 20 ms of jitter; the mesh at most the relay's.
//
// Two real LiveKitTransports, each with its own real mixer, in one room of a real varquel-server
// relay on loopback; then two real MeshTransports connected directly (webrtcbin on loopback, the
// signalling handed across in process), measured the same way. Both frame loops run in real time in 10 ms
// device blocks (480 frames at 48 kHz), the receiver half a block behind the sender (two machines' loops
// never line up). Each block a client hands its microphone block to the mixer, mixes one output block and
// updates its transport, as the application's frame loop does with a device.
//
// Time model, in samples of one shared timeline:
//   - the sender's capture device hands over at step k the block it captured during the previous
//     period, so a sample at offset o of that block left the mouth at (k - 1) B + o;
//   - the receiver's playback device plays the block mixed at step m (wall time (m + 1/2) B) over
//     the following period, so sample o of it reaches the ear at (m + 3/2) B + o.
// A 10 ms Hann-windowed 1 kHz burst goes into the microphone every 400 ms at a random offset
// (so every position within the 20 ms voice packet occurs); its onset is the first sample at half
// its peak, on the mouth side and in the receiver's mixed output alike.
//
// Jitter model: the receiver's voice passes a jittery link on its way in (VoiceDelayLine): every
// 20 ms packet is held for a delay drawn uniformly from [0, J] and never overtakes the packet ahead
// (the relay's socket is an ordered stream). "20 ms of jitter" is J = 20 ms; its mean delay of
// 10 ms counts toward the latency, as a real link's would.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/core/log.h"
#include "tests/support/server_process.h"
#include "transport/dev_livekit_token.h"
#include "transport/livekit_transport.h"
#include "transport/mesh_transport.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RATE = 48000;
constexpr int BLOCK = 480;
constexpr int BURST = 480;               // 10 ms
constexpr int BURST_EVERY = 40 * BLOCK;  // 400 ms
constexpr int SEARCH = RATE * 3 / 10;    // the onset is looked for up to 300 ms after the burst
constexpr double WARMUP_S = 4.0;
constexpr int BURSTS = 30;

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

    Client(std::string identity, bool on_mesh) : id(std::move(identity)) {
        if (on_mesh) {
            auto t = std::make_unique<MeshTransport>(mixer);
            mesh = t.get();
            transport = std::move(t);
        } else {
            auto t = std::make_unique<LiveKitTransport>(mixer);
            lk = t.get();
            transport = std::move(t);
        }
        conns.push_back(transport->peer_media_ready.connect([this](const std::string& peer) {
            voice = mixer.create_player();
            transport->attach_peer_audio(peer, voice.get());
        }));
        conns.push_back(transport->transport_stats.connect([this](const Json& s) { last_stats = s; }));
    }

    Error join(const std::string& url) {
        if (mesh) {
            // The peer with the lower id ("alice") is there first; the other finds it in the room.
            Json peers = id == "bob" ? Json::array({Json{{"id", "alice"}}}) : Json::array();
            Error e = transport->join(Json{{"type", "mesh"}, {"self_id", id}, {"peers", peers}});
            transport->set_mic_enabled(true);
            return e;
        }
        std::string token =
            DevLiveKitToken::mint(vq::testing::ServerProcess::API_KEY, vq::testing::ServerProcess::API_SECRET,
                                  id, DevLiveKitToken::room_grants("latency"));
        return transport->join(
            Json{{"type", "livekit"}, {"url", url}, {"token", token}, {"self_id", id}, {"publish", true}});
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

std::vector<float> burst_shape() {
    std::vector<float> b(BURST);
    for (int i = 0; i < BURST; ++i) {
        double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (BURST - 1));
        b[static_cast<size_t>(i)] = static_cast<float>(0.5 * w * std::sin(2.0 * M_PI * 1000.0 * i / RATE));
    }
    return b;
}

// The first index in [from, to) at which |x| reaches half the peak of that range; -1 for silence.
long onset(const std::vector<float>& x, long from, long to) {
    to = std::min<long>(to, static_cast<long>(x.size()));
    float peak = 0.0f;
    for (long i = from; i < to; ++i) peak = std::max(peak, std::abs(x[static_cast<size_t>(i)]));
    if (peak < 1e-3f) return -1;
    for (long i = from; i < to; ++i)
        if (std::abs(x[static_cast<size_t>(i)]) >= 0.5f * peak) return i;
    return -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

struct Result {
    std::vector<double> latency_ms;
    int missed = 0;
    double target_ms = 0.0, fill_ms = 0.0, jitter_ms = 0.0;
    long underruns = -1;
};

// Sleeps until `t` (a steady-clock point); returns at once when it has passed.
void wait_until(Clock::time_point t) {
    std::this_thread::sleep_until(t);
}

bool run(const std::string& url, bool on_mesh, double jitter_s, unsigned seed, Result& r) {
    Client alice("alice", on_mesh), bob("bob", on_mesh);
    std::mt19937 rng(seed);
    if (jitter_s > 0.0 && bob.lk) {
        bob.lk->debug_set_voice_delay(
            [&rng, jitter_s] { return std::uniform_real_distribution<double>(0.0, jitter_s)(rng); });
    }
    // The mesh's signalling, handed across as the control plane would.
    alice.conns.push_back(alice.transport->signaling_out.connect(
        [&bob](const std::string&, const Json& p) { bob.transport->handle_signaling("alice", p); }));
    bob.conns.push_back(bob.transport->signaling_out.connect(
        [&alice](const std::string&, const Json& p) { alice.transport->handle_signaling("bob", p); }));
    if (alice.join(url) != Error::OK || bob.join(url) != Error::OK) return false;
    alice.transport->add_expected_peer("bob", Json::object());

    const auto period = std::chrono::microseconds(1000000LL * BLOCK / RATE);
    auto t0 = Clock::now();
    long k = 0;
    auto step_both = [&](const float* mic) {
        wait_until(t0 + k * period);
        alice.step(mic);
        wait_until(t0 + k * period + period / 2);
        bob.step(nullptr);
        ++k;
    };
    // Connect and wire the voice (silence flows from the start of the timeline below).
    while (bob.buffer("alice").target <= 0.0) {
        step_both(nullptr);
        if (k > 1000) return false;
    }

    const long warmup = static_cast<long>(WARMUP_S * RATE);
    const long mouth_len = warmup + static_cast<long>(BURSTS) * BURST_EVERY + SEARCH + 4 * BLOCK;
    std::vector<float> mouth(static_cast<size_t>(mouth_len), 0.0f);
    std::vector<long> onsets;
    const std::vector<float> shape = burst_shape();
    const long shape_onset = onset(shape, 0, BURST);
    std::uniform_int_distribution<int> where(0, BURST_EVERY - BURST - 2 * 960);
    for (int b = 0; b < BURSTS; ++b) {
        long start = warmup + static_cast<long>(b) * BURST_EVERY + where(rng);
        std::copy(shape.begin(), shape.end(), mouth.begin() + start);
        onsets.push_back(start + shape_onset);
    }
    std::vector<float> ear(static_cast<size_t>(mouth_len + 4 * BLOCK), 0.0f);

    const long steps = mouth_len / BLOCK;
    double target_sum = 0.0, fill_sum = 0.0, jitter_sum = 0.0;
    int samples = 0;
    Json stats_at_start;
    for (long s = 0; s < steps; ++s) {
        // Step s hands over the block captured during the previous period.
        const float* mic = s >= 1 ? mouth.data() + (s - 1) * BLOCK : nullptr;
        wait_until(t0 + k * period);
        alice.step(mic);
        wait_until(t0 + k * period + period / 2);
        bob.step(nullptr);
        ++k;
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
        }
    }
    for (long m : onsets) {
        long e = onset(ear, m, m + SEARCH);
        if (e < 0)
            ++r.missed;
        else
            r.latency_ms.push_back(1000.0 * static_cast<double>(e - m) / RATE);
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

void report(const char* name, const Result& r, double goal_ms) {
    const double median = percentile(r.latency_ms, 0.5);
    std::printf(
        "%-22s mouth-to-ear median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f  (goal <= %.0f ms: %s)\n",
        name, median, percentile(r.latency_ms, 0.95), percentile(r.latency_ms, 0.0),
        percentile(r.latency_ms, 1.0), goal_ms, median <= goal_ms ? "met" : "MISSED");
    std::printf(
        "%-22s jitter buffer: target %.1f ms, mean fill %.1f ms, measured jitter %.1f ms, "
        "underruns %ld, bursts heard %zu of %d\n",
        "", r.target_ms, r.fill_ms, r.jitter_ms, r.underruns, r.latency_ms.size(),
        static_cast<int>(r.latency_ms.size()) + r.missed);
}

}  // namespace

int main() {
    if (!std::getenv("VARQUEL_BIN_DIR")) {
        // The server binary sits beside this one.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
        ::setenv("VARQUEL_BIN_DIR", self.c_str(), 1);
    }
    LogCapture quiet;  // the transports' connection lines would drown the figures
    vq::testing::ServerProcess server;
    if (!server.start(/*media=*/true, /*control=*/false)) {
        std::fprintf(stderr, "varquel-server did not start: %s\n", server.log().c_str());
        return 1;
    }
    std::printf(
        "voice mouth to ear: capture block + frame loop + 20 ms Opus packet + relay + jitter buffer + "
        "mixer + playback block (10 ms blocks, %d bursts each)\n",
        BURSTS);
    struct Case {
        const char* name;
        bool mesh;
        double jitter_s;
        double goal_ms;
    };
    const Case cases[] = {{"relay, no jitter", false, 0.0, 60.0},
                          {"relay, 20 ms of jitter", false, 0.020, 100.0},
                          {"mesh, no jitter", true, 0.0, 60.0}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        Result r;
        if (!run(server.media_url(), c.mesh, c.jitter_s, seed++, r)) {
            std::fprintf(stderr, "%s: the voice never got through\n", c.name);
            return 1;
        }
        report(c.name, r, c.goal_ms);
    }
    return 0;
}
