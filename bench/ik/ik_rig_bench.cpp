// Posing one full-body rig per frame: foot placement, then spine, both arms and both legs on the
// skeleton, in the rig's order. The avatar budget is 50 us per rig (IK and fingers), 2 ms for 32.
#include <benchmark/benchmark.h>

#include "avatar/rig_finger_modifier.h"
#include "pose/finger_synth.h"
#include "tests/platform/ik/humanoid_fixture.h"

namespace vq {
namespace {

void BM_FullBodyRig(benchmark::State& state) {
    test::FullBodyIkRig r(0.5f);
    float t = 0.0f;
    for (auto _ : state) {
        t += 1.0f / 90.0f;
        r.walk(t, 1.0f / 90.0f, 0.3f, 0.03f);
        benchmark::DoNotOptimize(r.skel->global_poses().data());
    }
}
BENCHMARK(BM_FullBodyRig);

// Both hands' finger modifiers, the rest of the 50 us per rig.
void BM_BothHandsFingers(benchmark::State& state) {
    Skeleton3D skel;
    test::add_humanoid_bones(skel);
    test::add_finger_bones(skel);
    auto* left = skel.make_child<RigFingerModifier>("LeftFingers", "Left");
    auto* right = skel.make_child<RigFingerModifier>("RightFingers", "Right");

    // Open and closed hands in turn, copied into place as the rig does with each new packet.
    const std::vector<Vec3> open_l = FingerSynth::synth("left", 0.1f, 0.2f, 0.1f),
                            fist_l = FingerSynth::synth("left", 1.0f, 0.9f, 1.0f),
                            open_r = FingerSynth::synth("right", 0.2f, 0.1f, 0.0f),
                            fist_r = FingerSynth::synth("right", 0.9f, 1.0f, 0.8f);
    bool fist = false;
    for (auto _ : state) {
        fist = !fist;
        left->joints = fist ? fist_l : open_l;
        right->joints = fist ? open_r : fist_r;
        apply_skeleton_modifiers(skel);
        benchmark::DoNotOptimize(skel.global_poses().data());
    }
}
BENCHMARK(BM_BothHandsFingers);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
