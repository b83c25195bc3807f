// The mixer driven the way the audio device drives it: mix() on its own thread while the main
// thread changes players and buses. Built with -fsanitize=thread this also proves that no state
// is shared without synchronisation; in every build it checks that mix() never allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream_generator.h"
#include "platform/audio/audio_stream_wav.h"
#include "tests/support/counting_allocator.h"

namespace vq {
namespace {

constexpr int RATE = 48000;
constexpr int PLAYERS = 32;
constexpr int BLOCK = 256;

// Mono sine with a peak of 0.4. The number of frames divided by the rate gives the length, so 2205
// frames at 22050 Hz last 0.1 s.
std::vector<float> tone(int frames, float freq, int rate) {
    std::vector<float> s(frames);
    for (int i = 0; i < frames; ++i) s[i] = 0.4f * std::sin(6.2831853f * freq * i / rate);
    return s;
}

// Mixes on its own thread until stopped, like the device callback, and checks every block.
class MixThread {
public:
    explicit MixThread(AudioMixer& m) : _thread([this, &m] { run(m); }) {}
    ~MixThread() { stop(); }
    void stop() {
        // The flag is seen only between blocks, so a block in progress is completed before the
        // join. The joinable() test lets the destructor call this again after an explicit stop().
        _stop.store(true);
        if (_thread.joinable()) _thread.join();
    }
    int blocks() const { return _blocks.load(); }
    int bad_samples() const { return _bad.load(); }

private:
    void run(AudioMixer& m) {
        std::vector<float> out(2 * BLOCK);
        while (!_stop.load()) {
            {
                // The inner scope holds mix() alone, which keeps the checks below out of the
                // allocation count.
                test::CountAllocationsHere counting;
                m.mix(out.data(), BLOCK);
            }
            for (float v : out)
                if (!std::isfinite(v) || std::fabs(v) > 1.0f) _bad.fetch_add(1);
            _blocks.fetch_add(1);
            std::this_thread::yield();
        }
    }

    std::atomic<bool> _stop{false};
    std::atomic<int> _blocks{0};
    std::atomic<int> _bad{0};
    // Declared last because members are initialised in this order: the flag and the counters must
    // exist before the thread that uses them starts.
    std::thread _thread;
};

TEST(AudioMixerConcurrency, MainThreadChangesEverythingWhileMixing) {
    AudioMixer m(RATE);
    const std::vector<std::string> buses = {"Voices", "Effects", "Music", "LKVoice_a"};
    const std::vector<std::string> transient = {"Tmp0", "Tmp1", "Tmp2"};
    for (const auto& b : buses) m.add_bus(b);
    m.set_bus_send("LKVoice_a", "Voices");
    auto looped = AudioStreamWav::from_samples(tone(2205, 440.0f, 22050), 1, 22050);
    looped->set_loop(true);
    auto blip = AudioStreamWav::from_samples(tone(600, 880.0f, RATE), 1, RATE);  // finishes quickly

    std::vector<std::unique_ptr<AudioPlayer>> players;
    // One plain counter per slot, shared by successive players in that slot. It needs no atomics
    // as long as the finished handlers run on this thread and not on the mixing one.
    std::vector<int> finished(PLAYERS, 0);
    std::vector<Connection> connections;
    // The index fixes the kind of player: odd ones are positional, and the remainder picks the
    // stream. Slots 0, 4, 8 get a generator, 1, 5, 9 the looped tone, 2, 10, 18 the microphone,
    // and the rest, such as 3 and 6, the short blip. A recreated slot therefore gets the same kind
    // again.
    auto make_player = [&](int i) {
        auto p = i % 2 ? m.create_positional_player() : m.create_player();
        if (i % 4 == 0) {
            p->set_stream(std::make_shared<AudioStreamGenerator>(RATE, 0.1f));
        } else if (i % 4 == 1) {
            p->set_stream(looped);
        } else if (i % 8 == 2) {
            p->set_stream(m.microphone_stream());
        } else {
            p->set_stream(blip);
        }
        p->set_bus(buses[i % buses.size()]);
        connections.push_back(p->finished.connect([&finished, i] { ++finished[i]; }));
        p->play();
        return p;
    };
    for (int i = 0; i < PLAYERS; ++i) players.push_back(make_player(i));
    auto capture = m.add_capture("Voices", 0.05f);

    // A fixed seed gives the same sequence of choices in each run. How many of them fit in the
    // time limit, and how they interleave with mixing, still varies.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    std::vector<float> push(2 * BLOCK, 0.1f);
    std::vector<float> mic(BLOCK, 0.05f);
    std::vector<float> drain(2 * 4096);
    int recreated = 0;

    MixThread mixer(m);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
        AudioPlayer& p = *players[pick(PLAYERS)];
        switch (pick(10)) {
            case 0:
                p.set_volume_db(real(-30.0f, 6.0f));
                break;
            case 1:
                p.set_pitch_scale(real(0.5f, 2.0f));
                break;
            case 2:
                p.set_position({real(-5, 5), real(0, 2), real(-5, 5)});
                break;
            case 3: {
                // Sometimes a bus that is not there at the moment: the player falls back to Master.
                bool tmp = pick(3) == 0;
                p.set_bus(tmp ? transient[pick(3)] : buses[pick(4)]);
                break;
            }
            case 4:
                p.play();
                break;
            case 5:
                p.stop();
                break;
            case 6: {
                const std::string& b = pick(2) ? buses[pick(4)] : transient[pick(3)];
                // Muting is chosen one time in four and unmuting three times, so sound keeps
                // passing through the buses for most of the run.
                if (pick(2))
                    m.set_bus_mute(b, pick(4) == 0);
                else
                    m.set_bus_volume_db(b, real(-20.0f, 0.0f));
                break;
            }
            case 7: {
                const std::string& t = transient[pick(3)];
                // Each transient bus is toggled between present and absent. A new one sends only
                // to a permanent bus, and those lead to Master directly or through Voices, so the
                // random routing cannot form a loop.
                if (m.find_bus(t) >= 0) {
                    m.remove_bus(t);
                } else {
                    m.add_bus(t);
                    m.set_bus_send(t, buses[pick(4)]);
                }
                break;
            }
            case 8: {
                if (pick(4) == 0) {
                    capture = m.add_capture(pick(2) ? "Voices" : "Effects", 0.05f);
                } else if (pick(8) == 0) {
                    // `capture` may still hold the Effects capture at this point, and the frame
                    // step below goes on reading from it.
                    m.remove_capture("Effects");
                } else {
                    m.play_one_shot(blip, buses[pick(4)], -6.0f);
                }
                break;
            }
            case 9: {
                // A peer leaves and another joins: the player goes away while mixing.
                int i = pick(PLAYERS);
                // The new player is built before the assignment destroys the old one, so for a
                // moment the mixer knows both.
                players[i] = make_player(i);
                ++recreated;
                break;
            }
        }
        // Sixteen random changes happen for each simulated frame, so many of them reach the mixer
        // between two polls.
        if (step % 16 == 0) {
            // What the frame loop does each frame.
            for (auto& q : players)
                if (auto g = q->generator_playback())
                    g->push_frames(push.data(), std::min(BLOCK, g->frames_available()));
            m.microphone_input()->push(mic.data(), BLOCK);
            m.set_listener(Transform(Basis::from_euler({0, real(-3, 3), 0}), {real(-1, 1), 1.6f, 0}));
            capture->get_buffer(drain.data(), 4096);
            for (const auto& b : buses) EXPECT_GE(m.bus_peak_db(b, pick(2)), SILENCE_DB);  // never NaN
            m.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Joining first makes the counters final and leaves this thread as the only caller of mix()
    // for the rest of the test.
    mixer.stop();

    EXPECT_GT(mixer.blocks(), 100);
    EXPECT_EQ(mixer.bad_samples(), 0);
    EXPECT_EQ(test::allocations_counted(), 0);
    EXPECT_GT(recreated, 0);
    int finished_total = 0;
    for (int f : finished) finished_total += f;
    EXPECT_GT(finished_total, 0);  // finished events came through while the mixer ran

    // Once the changes stop, the mixer settles on the main thread's last word.
    for (auto& p : players) p->stop();
    std::vector<float> out(2 * BLOCK);
    // Ten blocks are 2560 frames, about 53 ms. A one-shot of the 600-frame blip needs three blocks
    // to end, and the poll after each block lets the finished ones be freed. Only the last block
    // is checked for silence.
    for (int i = 0; i < 10; ++i) {
        m.mix(out.data(), BLOCK);
        m.poll();
    }
    EXPECT_EQ(m.one_shot_count(), 0);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    auto last = m.create_player();
    last->set_stream(AudioStreamWav::from_samples(std::vector<float>(4800, 0.5f), 1, RATE));
    last->play();
    m.mix(out.data(), BLOCK);
    // The left sample of frame 100. The loop above changed only the named buses and not Master, so
    // the source level must arrive unchanged.
    EXPECT_FLOAT_EQ(out[2 * 100], 0.5f);
}

}  // namespace
}  // namespace vq
