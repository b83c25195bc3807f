// varquel-sound-gen: synthesises the four packaged event sounds into a folder (default "media"):
// bubble_pop.wav, bubble_pop_reverse.wav, looped_bell.wav (with a "smpl" loop over the whole
// sound) and cuckoo_clock.wav, and bot_voice.wav, the synthetic speech the demo bots talk with.
// Mono, 16-bit, 22050 Hz, deterministic output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"

namespace {

// Every length in seconds and every frequency is turned into samples with this rate, and the files
// are written with it.
constexpr int RATE = 22050;
constexpr double TAU = 6.283185307179586;

// Scales the loudest sample to `peak`: from 0.5 to 0.7 is a gain of 1.4. Pure silence is returned
// as it is, since it would divide by zero.
std::vector<float> normalised(std::vector<float> s, float peak) {
    float m = 0.0f;
    for (float v : s) m = std::max(m, std::fabs(v));
    if (m > 0.0f)
        for (float& v : s) v *= peak / m;
    return s;
}

// Linear ramps that make the outermost sample exactly zero. A length of 0 leaves that edge alone,
// and 0.01 s covers 220 samples.
void fade_edges(std::vector<float>& s, double in_s, double out_s) {
    int in = static_cast<int>(in_s * RATE), out = static_cast<int>(out_s * RATE);
    for (int i = 0; i < in && i < static_cast<int>(s.size()); ++i) s[i] *= static_cast<float>(i) / in;
    for (int i = 0; i < out && i < static_cast<int>(s.size()); ++i)
        s[s.size() - 1 - i] *= static_cast<float>(i) / out;
}

// A water drop: a sine gliding quickly upward under a fast exponential decay.
std::vector<float> bubble_pop() {
    int n = static_cast<int>(0.16 * RATE);
    std::vector<float> s(n);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / RATE;
        // Climbs by equal ratios, not equal steps: 320 Hz at the start, about 645 Hz at 0.035 s,
        // then 1300 Hz from 0.07 s on.
        double f = 320.0 * std::pow(1300.0 / 320.0, std::min(1.0, t / 0.07));
        // The phase is summed sample by sample because the frequency changes; sin(TAU * f * t)
        // would sweep further than f says.
        phase += TAU * f / RATE;
        double env = (1.0 - std::exp(-t / 0.002)) * std::exp(-t / 0.035);
        s[i] = static_cast<float>(env * (std::sin(phase) + 0.15 * std::sin(2.0 * phase)));
    }
    // After 0.16 s the decay has only come down to about 1 %, so the fade takes the rest to zero.
    fade_edges(s, 0.0, 0.01);
    return normalised(s, 0.7f);
}

// A small bell: inharmonic partials, each with its own decay.
std::vector<float> bell() {
    const double base = 880.0;
    // The three tables run in parallel, one column per partial: the third sounds at 880 * 2.76 =
    // 2429 Hz with amplitude 0.35. Higher partials die away sooner. The loop below relies on five
    // columns.
    const double ratio[] = {1.0, 2.0, 2.76, 4.07, 5.40};
    const double amp[] = {1.0, 0.45, 0.35, 0.18, 0.1};
    const double decay[] = {0.55, 0.35, 0.25, 0.15, 0.1};
    int n = static_cast<int>(1.2 * RATE);
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / RATE;
        double v = 0.0;
        for (int k = 0; k < 5; ++k)
            v += amp[k] * std::exp(-t / decay[k]) * std::sin(TAU * base * ratio[k] * t);
        s[i] = static_cast<float>(v * (1.0 - std::exp(-t / 0.002)));
    }
    // Ends in silence, so the loop the file carries restarts without a click.
    fade_edges(s, 0.0, 0.15);
    return normalised(s, 0.6f);
}

// Adds to what is already in `s`, so notes may overlap, and drops whatever runs past the end.
void add_note(std::vector<float>& s, double start, double len, double f) {
    int a = static_cast<int>(start * RATE), n = static_cast<int>(len * RATE);
    for (int i = 0; i < n && a + i < static_cast<int>(s.size()); ++i) {
        double t = static_cast<double>(i) / RATE;
        // Rises in 15 ms and reaches zero over the last 60 ms, so a note starts and stops without
        // a click whatever its length.
        double env = std::min(1.0, t / 0.015) * std::min(1.0, (len - t) / 0.06) * std::exp(-t / 0.4);
        double ph = TAU * f * t + 0.02 * std::sin(TAU * 5.0 * t);
        s[a + i] +=
            static_cast<float>(env * (std::sin(ph) + 0.3 * std::sin(2 * ph) + 0.08 * std::sin(3 * ph)));
    }
}

// "Cu-ckoo, cu-ckoo": a falling major third, twice.
std::vector<float> cuckoo() {
    // Long enough for both calls: the last note starts at 0.62 + 0.21 s and ends at 1.17 s.
    std::vector<float> s(static_cast<size_t>(1.25 * RATE), 0.0f);
    for (double start : {0.0, 0.62}) {
        add_note(s, start + 0.0, 0.17, 740.0);
        // 740 / 587.33 is 1.26, the ratio of four semitones.
        add_note(s, start + 0.21, 0.34, 587.33);
    }
    fade_edges(s, 0.0, 0.02);
    return normalised(s, 0.65f);
}

bool write(const std::string& dir, const char* name, const std::vector<float>& s, const vq::WavLoop* loop) {
    std::string path = vq::path_join(dir, name);
    if (vq::write_file_atomic(path, vq::encode_wav_pcm16(s, 1, RATE, loop), 0644) != vq::Error::OK) {
        std::fprintf(stderr, "varquel-sound-gen: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s: %.2f s\n", path.c_str(), static_cast<double>(s.size()) / RATE);
    return true;
}

// Speech-like babble: a glottal pulse train with a wandering pitch through three formant
// resonators, one vowel per syllable, syllables grouped into phrases with pauses.
std::vector<float> bot_voice() {
    struct Vowel {
        double f1, f2, f3;
    };
    const Vowel vowels[] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {440, 1020, 2240}};
    const int syllables_per_phrase[] = {4, 6, 3, 5};
    std::vector<float> s;
    // A fixed seed makes every run produce the same voice.
    uint32_t seed = 12345;
    auto rnd = [&] {
        // Relies on unsigned arithmetic wrapping at 32 bits. The low 8 bits are dropped and the
        // other 24 scaled to a value from 0 up to but not including 1.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    // Counted in cycles, not radians, and kept across syllables so that the pulse train does not
    // restart with each one.
    double phase = 0;
    for (int phrase : syllables_per_phrase) {
        for (int k = 0; k < phrase; ++k) {
            // Vowel, length and pitch take one draw each and the noise one per sample, so adding
            // or moving a draw changes everything after it.
            const Vowel& v = vowels[static_cast<int>(rnd() * 5) % 5];
            double len = 0.14 + rnd() * 0.12;
            double f0 = 120 + rnd() * 40;
            int n = static_cast<int>(len * RATE);
            // Two-pole resonators, one per formant.
            double y[3][2] = {};
            double freqs[3] = {v.f1, v.f2, v.f3};
            for (int i = 0; i < n; ++i) {
                double t = static_cast<double>(i) / n;
                // Swings up, then down, with a slight fall overall: a 140 Hz syllable is near 149
                // Hz after a quarter and near 124 Hz after three quarters.
                double pitch = f0 * (1.0 + 0.08 * std::sin(TAU * t) - 0.05 * t);
                phase += pitch / RATE;
                double pulse = 0;
                if (phase >= 1.0) {
                    // Keeps the remainder instead of resetting to zero. At 140 Hz a cycle lasts
                    // 157.5 samples, and dropping the half would put the pitch off.
                    phase -= 1.0;
                    pulse = 1.0;
                }
                double excitation = pulse + 0.02 * (rnd() - 0.5);
                double out = 0;
                for (int f = 0; f < 3; ++f) {
                    // Stays below 1, so each resonance dies out; the higher formants get a smaller
                    // value and ring for less time.
                    double r = std::exp(-TAU * (60.0 + 20.0 * f) / RATE);
                    double c = 2 * r * std::cos(TAU * freqs[f] / RATE);
                    double yn = excitation + c * y[f][0] - r * r * y[f][1];
                    // The older output has to be saved before the newer one is overwritten.
                    y[f][1] = y[f][0];
                    y[f][0] = yn;
                    out += yn / (f + 1);
                }
                double env = std::sin(std::min(1.0, t * 1.0) * TAU / 2);  // rise and fall per syllable
                s.push_back(static_cast<float>(out * env));
            }
        }
        // A pause follows each phrase, the last included, so the voice does not run into itself
        // when repeated.
        s.insert(s.end(), static_cast<size_t>(0.35 * RATE), 0.0f);
    }
    return normalised(std::move(s), 0.6f);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "media";
    if (vq::make_dirs(dir) != vq::Error::OK) {
        std::fprintf(stderr, "varquel-sound-gen: cannot create %s\n", dir.c_str());
        return 1;
    }
    auto pop = bubble_pop();
    auto reversed = pop;
    std::reverse(reversed.begin(), reversed.end());
    // The sharp attack of the pop is now the ending, so 4 ms of fade round it off. The start is
    // already silent from the pop's own fade.
    fade_edges(reversed, 0.0, 0.004);
    vq::WavLoop whole;
    // Stops at the first file that cannot be written: later sounds are not even synthesised, while
    // files already written stay.
    bool ok = write(dir, "bubble_pop.wav", pop, nullptr) &&
              write(dir, "bubble_pop_reverse.wav", reversed, nullptr) &&
              write(dir, "looped_bell.wav", bell(), &whole) &&
              write(dir, "cuckoo_clock.wav", cuckoo(), nullptr) &&
              write(dir, "bot_voice.wav", bot_voice(), nullptr);
    return ok ? 0 : 1;
}
