// Posing allocates nothing per frame once the bones are looked up: the full-body IK (foot
// placement, spine, arms, legs) and both hands' finger modifiers, counted with a replaced
// operator new over a few hundred frames of a moving pose.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "avatar/rig_finger_modifier.h"
#include "pose/finger_synth.h"
#include "tests/platform/ik/humanoid_fixture.h"
#include "tests/support/counting_allocator.h"

namespace vq {
namespace {

// Allocations made by `frame(i)` for frames 10 onward (the first ones may look bones up).
template <typename F>
long allocations_per_run(F&& frame, int frames = 300) {
    for (int i = 0; i < 10; ++i) frame(i);
    test::reset_allocations_counted();
    {
        test::CountAllocationsHere counting;
        for (int i = 10; i < frames; ++i) frame(i);
    }
    return test::allocations_counted();
}

TEST(RigAllocations, FullBodyIkAllocatesNothingPerFrame) {
    test::FullBodyIkRig r;
    Skeleton3D* skel = r.skel;
    Vec3 start = skel->bone_global_pose(skel->find_bone("LeftHand")).origin;
    // Walking about: the feet step, the hands reach, the head bobs.
    long n =
        allocations_per_run([&](int i) { r.walk(static_cast<float>(i) / 30.0f, 1.0f / 30.0f, 0.6f, 0.05f); });
    EXPECT_EQ(n, 0);
    // It did pose: the hand moved from where it started.
    EXPECT_GT(glm::length(skel->bone_global_pose(skel->find_bone("LeftHand")).origin - start), 0.05f);
}

TEST(RigAllocations, FingerModifiersAllocateNothingPerFrame) {
    Skeleton3D skel;
    test::add_humanoid_bones(skel);
    test::add_finger_bones(skel);
    auto* left = skel.make_child<RigFingerModifier>("LeftFingers", "Left");
    auto* right = skel.make_child<RigFingerModifier>("RightFingers", "Right");
    const std::vector<Vec3> open_l = FingerSynth::synth("left", 0.1f, 0.2f, 0.1f),
                            fist_l = FingerSynth::synth("left", 1.0f, 0.9f, 1.0f),
                            open_r = FingerSynth::synth("right", 0.2f, 0.1f, 0.0f),
                            fist_r = FingerSynth::synth("right", 0.9f, 1.0f, 0.8f);
    // Open and closed hands in turn, copied into place as the rig does with each new packet.
    long n = allocations_per_run([&](int i) {
        bool fist = i % 2;
        left->joints = fist ? fist_l : open_l;
        right->joints = fist ? open_r : fist_r;
        apply_skeleton_modifiers(skel);
    });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(left->finger_bone_count(), 15);
    EXPECT_EQ(right->finger_bone_count(), 15);
}

}  // namespace
}  // namespace vq
