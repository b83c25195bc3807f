// Avatar rigs of the packaged default avatar: setting one up (target: at most 20 ms, on a worker),
// posing one per frame with IK and both hands' fingers (target: at most 50 us) and posing 32 of
// them (target: at most 2 ms of CPU per frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "avatar/avatar_rig.h"
#include "platform/vrm/vrm_importer.h"
#include "pose/finger_synth.h"

namespace vq {
namespace {

const VrmModel& model() {
    static std::unique_ptr<VrmModel> m = [] {
        const char* bin = std::getenv("VARQUEL_BIN_DIR");
        std::string dir = bin ? bin : "build/bin";
        auto r = import_vrm_file(dir + "/resources/media/Vadaderuvura Vev.vrm");
        if (!r.ok()) {
            fprintf(stderr, "set VARQUEL_BIN_DIR to the build's bin folder: %s\n", r.message.c_str());
            std::exit(1);
        }
        return std::move(r.model);
    }();
    return *m;
}

void BM_RigSetup(benchmark::State& state) {
    const VrmModel& m = model();
    for (auto _ : state) {
        AvatarRig rig;
        if (rig.setup(m) != Error::OK) state.SkipWithError("setup failed");
        benchmark::DoNotOptimize(rig.skeleton());
    }
}
BENCHMARK(BM_RigSetup)->Unit(benchmark::kMillisecond);

// One frame of tracking for rig `k` at time t: a swaying head, hands moving, fingers curling.
struct Tracking {
    std::vector<Vec3> open_l = FingerSynth::synth("left", 0, 0, 0),
                      open_r = FingerSynth::synth("right", 0, 0, 0),
                      fist_l = FingerSynth::synth("left", 1, 1, 1),
                      fist_r = FingerSynth::synth("right", 1, 1, 1);
    void pose(AvatarRig& rig, float t, int k) {
        float phase = t + 0.37f * float(k);
        Transform head(Basis::from_euler(Vec3(0.1f * std::sin(phase), 0.5f * std::sin(0.3f * phase), 0)),
                       Vec3(0.3f * std::sin(0.5f * phase), 1.55f + 0.03f * std::sin(2 * phase),
                            0.2f * std::cos(0.4f * phase)));
        Transform hl(Basis::from_euler(Vec3(0.4f, 0.2f * std::sin(phase), 0)),
                     head.origin + Vec3(-0.25f, -0.35f + 0.15f * std::sin(1.3f * phase), -0.25f));
        Transform hr(Basis::from_euler(Vec3(0.3f, 0, 0.3f * std::cos(phase))),
                     head.origin + Vec3(0.25f, -0.3f + 0.2f * std::cos(1.1f * phase), -0.3f));
        bool closed = std::sin(3 * phase) > 0;
        rig.apply_pose(head, hl, hr, closed ? fist_l : open_l, closed ? fist_r : open_r);
        rig.solve(1.0f / 90.0f);
    }
};

void BM_PoseRigs(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<std::unique_ptr<AvatarRig>> rigs;
    for (int i = 0; i < n; ++i) {
        rigs.push_back(std::make_unique<AvatarRig>());
        rigs.back()->setup(model());
        rigs.back()->fit_height(1.5f + 0.01f * float(i % 20));
    }
    Tracking tracking;
    float t = 0;
    for (auto _ : state) {
        t += 1.0f / 90.0f;
        for (int i = 0; i < n; ++i) tracking.pose(*rigs[size_t(i)], t, i);
        benchmark::DoNotOptimize(rigs[0]->skeleton()->global_poses().data());
    }
}
BENCHMARK(BM_PoseRigs)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
