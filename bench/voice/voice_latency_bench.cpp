// Mouth-to-ear voice latency (a plain program; figures on standard output). Goals: at most 60 ms on
// loopback with no jitter, at most 100 ms with 20 ms of jitter; the mesh at most the relay's.
//
// Two real LiveKitTransports, each with its own real mixer, in one room of a real varquel-server
// relay on loopback; then two real MeshTransports connected directly (webrtcbin on loopback, the
// signalling handed across in process), measured the same way (bench/voice/voice_probe.h holds the
// frame loops and the time model). The same measure through a lossy, jittery network is
// bench_relay_net's.
//
// Jitter model: the receiver's voice passes a jittery link on its way in (VoiceDelayLine): every
// 20 ms packet is held for a delay drawn uniformly from [0, J] and never overtakes the packet ahead
// (the relay's socket is an ordered stream). "20 ms of jitter" is J = 20 ms; its mean delay of
// 10 ms counts toward the latency, as a real link's would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/voice/voice_probe.h"
#include "platform/core/log.h"
#include "tests/support/server_process.h"
#include "transport/dev_livekit_token.h"

using namespace vq;
using vq::bench::VoiceProbe;

namespace {

void report(const char* name, const VoiceProbe::Result& r, double goal_ms) {
    const double median = VoiceProbe::percentile(r.latency_ms, 0.5);
    std::printf(
        "%-22s mouth-to-ear median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f  (goal <= %.0f ms: %s)\n",
        name, median, VoiceProbe::percentile(r.latency_ms, 0.95), VoiceProbe::percentile(r.latency_ms, 0.0),
        VoiceProbe::percentile(r.latency_ms, 1.0), goal_ms, median <= goal_ms ? "met" : "MISSED");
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
        VoiceProbe::Options{}.bursts);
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
        VoiceProbe::Options o;
        o.url = server.media_url();
        o.token = [](const std::string& id) {
            return DevLiveKitToken::mint(vq::testing::ServerProcess::API_KEY,
                                         vq::testing::ServerProcess::API_SECRET, id,
                                         DevLiveKitToken::room_grants("latency"));
        };
        o.mesh = c.mesh;
        o.jitter_s = c.jitter_s;
        o.seed = seed++;
        VoiceProbe::Result r;
        if (!VoiceProbe::run(o, r)) {
            std::fprintf(stderr, "%s: the voice never got through\n", c.name);
            return 1;
        }
        report(c.name, r, c.goal_ms);
    }
    return 0;
}
