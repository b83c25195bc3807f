// SlimeVR input and the body of one frame: parsing one OSC bundle of 10 trackers (a position and
// a rotation message each), the same with every message applied to the source, and the body
// assembly of a frame from a headset body tracker and eight fresh SlimeVR trackers.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/xr/simulated_headset.h"
#include "pose/body_assembly.h"
#include "pose/osc.h"
#include "pose/slimevr_source.h"

namespace {

// Each bundle element is a 4-byte big-endian size followed by one encoded message. Index 0 is
// addressed as "head" and the others as "1" to "9", and each gets a position and a rotation, so
// the bundle holds 20 messages.
std::string ten_tracker_bundle() {
    // The explicit length keeps the zero bytes, where a plain C string would end after 7
    // characters. The 16 bytes are "#bundle" with its terminator and an 8-byte time tag of value
    // 1, which OSC reads as "immediately".
    std::string b("#bundle\0\0\0\0\0\0\0\0\1", 16);
    // The longest message needs 56 bytes: a 32-character address padded to 36, the type tags
    // padded to 8 and three floats in 12.
    char msg[96];
    for (int i = 0; i < 10; ++i) {
        const float pos[3] = {0.1f * i, 1.0f - 0.05f * i, 0.2f};
        const float rot[3] = {5.0f * i, 30.0f, -2.0f};
        const std::string who = i == 0 ? "head" : std::to_string(i);
        for (int k = 0; k < 2; ++k) {
            const size_t n = vq::osc_encode_floats(
                msg, "/tracking/trackers/" + who + (k == 0 ? "/position" : "/rotation"), k == 0 ? pos : rot);
            const uint32_t len = uint32_t(n);
            // The braces build a four-character string, zero bytes included: a size of 56 becomes
            // 0, 0, 0, 56.
            b += std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
            b.append(msg, n);
        }
    }
    return b;
}

void BM_OscParseBundle10Trackers(benchmark::State& state) {
    const std::string packet = ten_tracker_bundle();
    double sum = 0;
    // Reading an argument and the address gives the parsed fields a use. args[0] needs a message
    // with at least one argument, and each message here has three.
    auto each = [&](const vq::OscMessage& m) { sum += m.args[0].number + double(m.address.size()); };
    for (auto _ : state) {
        vq::osc_parse(packet, each);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["bytes"] = double(packet.size());
}
BENCHMARK(BM_OscParseBundle10Trackers);

void BM_OscParseAndApplyBundle10Trackers(benchmark::State& state) {
    const std::string packet = ten_tracker_bundle();
    // The source outlives the iterations, so each bundle is applied over the state that earlier
    // ones left.
    vq::SlimeVRSource source;
    auto each = [&](const vq::OscMessage& m) { source.apply(m); };
    for (auto _ : state) benchmark::DoNotOptimize(vq::osc_parse(packet, each));
}
BENCHMARK(BM_OscParseAndApplyBundle10Trackers);

void BM_BodyAssemblyFrame(benchmark::State& state) {
    vq::XRSimScript script;
    std::string msg;
    vq::XRSimScript::parse(
        "body=1\nt=0 hips=0,0.95,0 hips_rot=0,10,0 chest=0,1.3,0 chest_rot=0,0,0 "
        "foot_l=-0.1,0.05,0 foot_l_rot=0,0,0 foot_r=0.1,0.05,0 foot_r_rot=0,0,0 "
        "knee_l=-0.1,0.5,0 knee_r=0.1,0.5,0 elbow_l=-0.3,1.1,0 elbow_r=0.3,1.1,0\n",
        script, msg);
    vq::SimulatedHeadset xr(std::move(script));
    xr.process(0.0);
    vq::BodyAssembly body;
    body.set_body_tracking(true);
    body.set_slimevr(true);
    double now = 10.0;
    // The clock stands still at 10.0, so trackers fed once before the loop do not age however long
    // the benchmark runs.
    body.set_slimevr_clock([&] { return now; });
    body.set_slimevr_active(true, 0, 9, "auto");
    const std::string packet = ten_tracker_bundle();
    auto each = [&](const vq::OscMessage& m) { body.slimevr_source()->apply(m); };
    // Applied once, outside the timed loop, so the parsing is not part of the figure.
    vq::osc_parse(packet, each);
    vq::BodyAssembly::Frame f;
    f.xr = &xr;
    f.foot_spacing = 1.2f;
    const vq::Transform head(vq::Basis(), vq::Vec3(0, 1.6f, 0));
    for (auto _ : state) benchmark::DoNotOptimize(body.body_data(1.0 / 72, head, f));
}
BENCHMARK(BM_BodyAssemblyFrame);

}  // namespace

BENCHMARK_MAIN();
