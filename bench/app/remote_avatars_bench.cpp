// Client CPU per remote avatar per frame: decoding its pose packet, placement, interpolation and
// the placeholder's node updates (head, body, hands, 50 finger dots, name tag, voice position).
#include <benchmark/benchmark.h>

#include "app/remote_avatars.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_mixer.h"
#include "platform/scene/node_3d.h"
#include "tests/support/null_transport.h"
#include "transport/session_transport.h"

using namespace vq;

namespace {

// Measures how the cost of a frame grows with the number of remote avatars, with no network in the
// way. This transport stub reports itself connected and lists the ids that the benchmark fills in,
// while packets encoded once beforehand go straight into on_pose. Each timed iteration hands every
// peer one packet, then advances all avatars by a single step.
struct Peers : NullTransport {
    std::vector<std::string> ids;
    std::vector<std::string> get_connected_peers() const override { return ids; }
    TransportState get_state() const override { return TransportState::CONNECTED; }
    // Reports success without touching the player, so no voice data is fed in from here.
    Error attach_peer_audio(const std::string&, AudioPlayer*) override { return Error::OK; }
};

std::string full_packet(float t) {
    PoseRecord p;
    p.timestamp_ms = static_cast<int64_t>(t * 1000);
    p.head = Transform(Basis::from_euler(Vec3(0.1f, t, 0)), Vec3(0.2f * t, 1.65f, 0.1f));
    p.hand_l = Transform(Basis::from_euler(Vec3(0, 0.3f, t)), Vec3(-0.3f, 1.2f, -0.3f));
    p.hand_r = Transform(Basis::from_euler(Vec3(t, 0.3f, 0)), Vec3(0.3f, 1.2f, -0.3f));
    // 25 points per hand give the 50 finger dots; x is mirrored between hands, so i = 10 gives 0.1
    // left and -0.1 right.
    for (int i = 0; i < 25; ++i) {
        p.fingers_l.push_back(Vec3(0.01f * i, 0.002f * i, -0.004f * i));
        p.fingers_r.push_back(Vec3(-0.01f * i, 0.002f * i, -0.004f * i));
    }
    p.body.set_xform("hips", Transform(Basis(), Vec3(0, 0.95f, 0)));
    p.body.set_hint("knee_l", Vec3(-0.1f, 0.5f, 0));
    return PoseCodec::encode(p);
}

void BM_RemoteAvatarsFrame(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Scheduler scheduler;
    Node3D root("Main");
    Node3D* home = root.make_child<Node3D>("HomeSpace");
    AudioMixer mixer;
    AppSettings settings;
    PeerPrefs prefs = PeerPrefs::load_or_create_at("/nonexistent/peers.cfg");
    Peers transport;
    // The context and set_transport take pointers to these locals, which are declared before
    // avatars and so are destroyed after it.
    RemoteAvatars::Context c;
    c.home = home;
    c.scene_root = &root;
    c.mixer = &mixer;
    c.settings = &settings;
    c.peer_prefs = &prefs;
    RemoteAvatars avatars(c);
    avatars.set_transport(&transport);
    for (int i = 0; i < count; ++i) {
        std::string id = "peer-" + std::to_string(i);
        // The id is listed before its coroutine is spawned, so the transport already reports the
        // peer when that runs.
        transport.ids.push_back(id);
        scheduler.spawn(avatars.on_peer_ready(id));
    }
    scheduler.tick();
    scheduler.tick();
    std::vector<std::string> packets;
    // Encoding happens outside the timed loop, leaving only the receiving side measured.
    for (int k = 0; k < 8; ++k) packets.push_back(full_packet(0.1f * k));
    double t = 0;
    size_t frame = 0;
    Transform local_head = Transform::from_translation(Vec3(0, 1.6f, 0));
    for (auto _ : state) {
        // Cycles through the eight packets, so frame 8 uses packet 0 again.
        const std::string& packet = packets[frame++ % packets.size()];
        for (auto& id : transport.ids) avatars.on_pose(id, packet, t);
        avatars.advance(1.0 / 72.0, t, local_head, Vec3(0, 1.6f, 0));
        t += 1.0 / 72.0;
    }
    // Inverting the rate yields time per avatar and frame: 100 iterations with 8 avatars in 8 ms
    // of CPU give 8 ms / 800 = 10 us.
    state.counters["per_avatar"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RemoteAvatarsFrame)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
