// Mixer and voice-codec cost. Goals: 32 positional voices and 4 metered buses at 48 kHz in at
// most 2 % of one core ("rt_percent"); Opus encode plus decode of one 20 ms frame in at most
// 0.15 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_generator.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/audio/opus_codec.h"

namespace vq {
namespace {

constexpr int RATE = 48000;
constexpr int BLOCK = 512;

std::vector<float> noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> s(n);
    for (float& v : s) v = d(rng);
    return s;
}

// Voices as in a full room: each peer's generator at 48 kHz with the jitter servo's pitch
// (so every voice resamples), spread over four buses, each bus metered; the listener moves.
void BM_Mix32PositionalVoices4Buses(benchmark::State& state) {
    const bool generators = state.range(0) == 1;
    AudioMixer m(RATE);
    const char* buses[] = {"LKVoice_a", "LKVoice_b", "LKVoice_c", "LKVoice_d"};
    for (const char* b : buses) m.add_bus(b);
    auto wav = AudioStreamWav::from_samples(noise(22050, 1), 1, 22050);
    wav->set_loop(true);
    std::vector<std::unique_ptr<AudioPlayer>> players;
    std::vector<std::shared_ptr<AudioGeneratorPlayback>> gens;
    for (int i = 0; i < 32; ++i) {
        auto p = m.create_positional_player();
        if (generators) {
            p->set_stream(std::make_shared<AudioStreamGenerator>(RATE, 0.15f));
            gens.push_back(p->generator_playback());
            p->set_pitch_scale(1.0f + 0.0005f * (i % 20 - 10));
        } else {
            p->set_stream(wav);
        }
        p->set_bus(buses[i % 4]);
        p->set_unit_size(3.0f);
        p->set_position(
            {std::cos(i * 0.7f) * (1.0f + i * 0.2f), 1.6f, std::sin(i * 0.7f) * (1.0f + i * 0.2f)});
        p->play();
        players.push_back(std::move(p));
    }
    std::vector<float> out(2 * BLOCK);
    std::vector<float> push = noise(2 * BLOCK, 2);
    float t = 0.0f;
    for (auto _ : state) {
        // What the frame loop adds per block: a pushed block per voice, a new listener pose.
        for (auto& g : gens) g->push_frames(push.data(), std::min(BLOCK, g->frames_available()));
        m.set_listener(Transform(Basis::from_euler({0, t, 0}), {0, 1.6f, 0}));
        t += 0.01f;
        m.mix(out.data(), BLOCK);
        for (const char* b : buses) benchmark::DoNotOptimize(m.bus_peak_db(b, 0));
        benchmark::DoNotOptimize(out.data());
    }
    // Real time per block is BLOCK / RATE seconds; the rate counter is "seconds of audio per second".
    state.counters["audio_s_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * BLOCK / RATE, benchmark::Counter::kIsRate);
    // The inverted rate of (audio seconds / 100) is CPU seconds per audio second, in percent.
    state.counters["rt_percent"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK / RATE / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Mix32PositionalVoices4Buses)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("generators")
    ->Unit(benchmark::kMicrosecond);

void BM_OpusEncodeDecode20ms(benchmark::State& state) {
    OpusVoiceEncoder enc;
    OpusVoiceDecoder dec;
    enc.init();
    dec.init();
    std::vector<float> speechlike(OPUS_FRAME_SAMPLES * 50);
    for (size_t i = 0; i < speechlike.size(); ++i)
        speechlike[i] = 0.3f * std::sin(i * 0.03f) * std::sin(i * 0.0007f) + 0.05f * std::sin(i * 0.41f);
    std::string packet;
    float out[OPUS_FRAME_SAMPLES];
    size_t f = 0;
    for (auto _ : state) {
        enc.encode(&speechlike[(f % 50) * OPUS_FRAME_SAMPLES], packet);
        dec.decode(packet, out);
        benchmark::DoNotOptimize(out);
        ++f;
    }
}
BENCHMARK(BM_OpusEncodeDecode20ms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
