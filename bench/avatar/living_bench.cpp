// What keeps avatars alive, per frame: the spring bones of the default avatar's hair (target: at
// most 20 us) and of 32 such avatars (target: at most 0.3 ms), and the viseme analysis of one
// peer's voice (target: at most 5 us per 10 ms of audio).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "platform/audio/viseme_analyzer.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/support/vrm_fixtures.h"

namespace vq {
namespace {

const VrmModel& hair_model() {
    static std::unique_ptr<VrmModel> m = [] {
        auto r = import_vrm(testing::spring_hair_avatar());
        if (!r.ok()) std::abort();
        return std::move(r.model);
    }();
    return *m;
}

void run_springs(benchmark::State& state, int avatars) {
    std::vector<std::unique_ptr<AvatarRig>> rigs;
    for (int i = 0; i < avatars; ++i) {
        rigs.push_back(std::make_unique<AvatarRig>());
        rigs.back()->setup(hair_model());
        rigs.back()->apply_pose(Transform(Basis(), Vec3(float(i), 1.55f, 0)), std::nullopt, std::nullopt);
        rigs.back()->solve(1.0f / 60.0f);
    }
    int frame = 0;
    for (auto _ : state) {
        ++frame;
        for (auto& rig : rigs) {
            // The head turns back and forth, so the hair always swings.
            rig->set_rotation(
                Basis::from_axis_angle(Vec3(0, 1, 0), 0.5f * std::sin(float(frame) * 0.1f)).get_quat());
            rig->springs()->update(1.0f / 60.0f);
        }
    }
    benchmark::DoNotOptimize(rigs.front()->springs()->tail_world(0));
}

void BM_SpringBonesDefaultAvatar(benchmark::State& state) {
    run_springs(state, 1);
}
BENCHMARK(BM_SpringBonesDefaultAvatar)->Unit(benchmark::kMicrosecond);

void BM_SpringBones32Avatars(benchmark::State& state) {
    run_springs(state, 32);
}
BENCHMARK(BM_SpringBones32Avatars)->Unit(benchmark::kMicrosecond);

// 10 ms of a 48 kHz stereo voice, as the transport hands it on.
void BM_VisemeAnalysis10ms(benchmark::State& state) {
    std::vector<float> stereo(480 * 2);
    for (size_t i = 0; i < 480; ++i)
        stereo[2 * i] = stereo[2 * i + 1] =
            0.3f * std::sin(float(i) * 0.09f) + 0.1f * std::sin(float(i) * 0.31f);
    VisemeAnalyzer a;
    for (auto _ : state) {
        a.feed_stereo(stereo.data(), 480, 48000);
        benchmark::DoNotOptimize(a.weights());
    }
}
BENCHMARK(BM_VisemeAnalysis10ms)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq
BENCHMARK_MAIN();
