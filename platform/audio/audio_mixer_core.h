// Internal to platform/audio: the state that the mixer and its players share, and how it crosses
// between the main thread and the mixing thread. mix() takes no lock, allocates nothing and never
// resizes a container:
// - Structure (the buses, where each sends, which voice plays into which bus, each bus's capture)
//   is an immutable MixGraph. The main thread builds a new graph on every structural change and
//   publishes it with one atomic exchange; mix() loads it once per call.
// - A voice's parameters (gains, pitch, position, play/stop, its source) travel through one
//   TripleBuffer per voice, the listener through another; bus mute and volume are relaxed atomics
//   (each is one float or flag, and the next block picks it up).
// - Whatever the mixing thread may still be looking at (a replaced graph, and through it removed
//   voices, buses and captures; a replaced source) is retired on the main thread, tagged with the
//   mix count, and freed by poll() once every mix that could have seen it has returned.
//   Ordering: mix() increments `mixes_begun` (seq_cst) before it loads the graph or any voice's
//   parameters (seq_cst), and stores its number into `mixes_done` (release) when it returns. The
//   main thread publishes (seq_cst), then reads `mixes_begun` (seq_cst) as the tag. A mix numbered
//   above the tag started after the publish in the single total order, so it sees the new state;
//   those numbered up to the tag are over once `mixes_done` (acquire) reaches it.
// - Back from the mixing thread come bus peaks (relaxed atomics: a meter) and, per voice, the
//   generation of the last play that ran to its end (release/acquire).
// Fields marked "main thread" are never touched by mix().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/audio/audio_capture.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_stream.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/audio/triple_buffer.h"
#include "platform/math/transform.h"

namespace vq {

class AudioPlayer;

// Largest block mixed in one pass; longer requests are split.
constexpr int MIX_CHUNK = 512;
constexpr float MIN_PITCH = 0.01f;
constexpr float MAX_PITCH = 16.0f;

// A player's playback with the buffer that the mixer resamples it from; built on the main thread,
// immutable afterwards apart from the buffer's contents, which only mix() writes.
struct VoiceSource {
    std::shared_ptr<AudioStreamPlayback> playback;
    bool live = false;
    std::vector<float> src;  // stereo frames, sized for the highest pitch at the mix rate
};

struct VoiceParams {
    VoiceSource* source = nullptr;
    // Bumped by every play() and set_stream(); a new generation restarts the voice.
    uint32_t generation = 0;
    bool playing = false;
    bool positional = false;
    float gain = 1.0f;
    float pitch = 1.0f;
    Vec3 position{0.0f};
    float unit_size = 1.0f;
    bool attenuation = true;
    float panning = 1.0f;
    float max_gain = 1.4125f;
};

struct AudioVoice {
    TripleBuffer<VoiceParams> params;
    // The generation whose play ran to its end (0: none yet).
    std::atomic<uint32_t> ended_generation{0};

    // Main thread.
    std::string bus_name = MASTER_BUS;

    // Mixing thread (initialised before the voice is first published).
    VoiceParams cur;
    bool active = false;
    int src_frames = 0;  // source frames not yet fully played
    double pos = 0.0;    // read position inside them
    bool ended = false;
    bool ramp_from_last = false;
    float last_gl = 0.0f, last_gr = 0.0f;
};

struct AudioBus {
    std::atomic<bool> mute{false};
    std::atomic<float> gain{1.0f};
    std::atomic<float> peak[2] = {0.0f, 0.0f};

    // Main thread.
    std::string name;
    std::string send;
    std::shared_ptr<AudioCapture> capture;

    // Mixing thread.
    std::vector<float> buf = std::vector<float>(MIX_CHUNK * 2, 0.0f);
    float peak_acc[2] = {0.0f, 0.0f};
};

struct MixGraph {
    struct Bus {
        AudioBus* bus;
        int send;  // an earlier bus; unused for bus 0
        AudioCapture* capture;
    };
    struct Voice {
        AudioVoice* voice;
        int bus;
    };
    std::vector<Bus> buses;
    std::vector<Voice> voices;
    // Keeps everything the raw pointers above name alive while the graph may be in use.
    std::vector<std::shared_ptr<AudioBus>> bus_refs;
    std::vector<std::shared_ptr<AudioVoice>> voice_refs;
    std::vector<std::shared_ptr<AudioCapture>> capture_refs;
};

struct AudioMixerCore {
    explicit AudioMixerCore(int rate);

    std::atomic<int> mix_rate;
    std::shared_ptr<MicrophoneInput> mic;
    TripleBuffer<Transform> listener;
    std::atomic<const MixGraph*> graph{nullptr};
    std::atomic<uint64_t> mixes_begun{0};
    std::atomic<uint64_t> mixes_done{0};

    // Mixing thread.
    std::vector<float> scratch = std::vector<float>(MIX_CHUNK * 2, 0.0f);

    // Main thread.
    Transform listener_value;
    std::vector<std::shared_ptr<AudioBus>> buses;
    std::vector<std::shared_ptr<AudioVoice>> voices;
    std::shared_ptr<const MixGraph> graph_ref;
    std::vector<std::pair<uint64_t, std::shared_ptr<const void>>> retired;
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, AudioPlayer*>> players;
    std::vector<std::unique_ptr<AudioPlayer>> one_shots;

    // Main thread.
    int find_bus(std::string_view name) const;
    // Builds the graph from `buses` and `voices` and swaps it in.
    void publish_graph();
    // Keeps `object` until no running mix can be using it.
    void retire(std::shared_ptr<const void> object);
    // Frees what no mix can see any more.
    void reclaim();
};

}  // namespace vq
