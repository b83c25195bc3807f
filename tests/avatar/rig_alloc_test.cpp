// Posing allocates nothing per frame once the bones are looked up: the full-body IK (foot
// placement, spine, arms, legs) and both hands' finger modifiers, counted with a replaced
// operator new over a few hundred frames of a moving pose.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <tuple>

#include "avatar/rig_finger_modifier.h"
#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/ik/ik_spine.h"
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
    Node3D rig("Rig");
    auto* skel = rig.make_child<Node3D>("Model")->make_child<Skeleton3D>("GeneralSkeleton");
    test::add_humanoid_bones(*skel);
    auto target = [&](const char* n, Vec3 p) {
        Node3D* t = rig.make_child<Node3D>(n);
        t->set_position(p);
        return t;
    };
    Node3D *head = target("HeadTarget", Vec3(0, 1.55f, 0)), *hip = target("HipTarget", Vec3(0, 1, 0)),
           *hand_l = target("HandLTarget", Vec3(0.3f, 1.0f, 0.2f)),
           *hand_r = target("HandRTarget", Vec3(-0.3f, 1.0f, 0.2f)),
           *foot_l = target("FootLTarget", Vec3(0.1f, 0.1f, 0)),
           *foot_r = target("FootRTarget", Vec3(-0.1f, 0.1f, 0)),
           *knee_l = target("KneeLTarget", Vec3(0.1f, 0.5f, 0.3f)),
           *knee_r = target("KneeRTarget", Vec3(-0.1f, 0.5f, 0.3f)),
           *gaze = target("GazeTarget", Vec3(0, 1.55f, 0));
    auto* spine = skel->make_child<IkSpine>();
    spine->head_target = head, spine->hip_target = hip, spine->chain_curve_direction = Vec3(0, 15, 15);
    auto* arm_l = skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    auto* arm_r = skel->make_child<IkLimb>("ArmR", IkLimb::Preset::RIGHT_ARM);
    arm_l->target = hand_l, arm_r->target = hand_r;
    for (auto [name, preset, foot, knee] : {std::tuple{"LegL", IkLimb::Preset::LEFT_LEG, foot_l, knee_l},
                                            std::tuple{"LegR", IkLimb::Preset::RIGHT_LEG, foot_r, knee_r}}) {
        auto* leg = skel->make_child<IkLimb>(name, preset);
        leg->target = foot, leg->pole_target = knee, leg->lower_twist_offset = PI;
        leg->upper_limb_twist = leg->lower_limb_twist = 0.25f, leg->twist_overflow = PI / 4;
    }
    auto* place = rig.make_child<IkFootPlacement>();
    place->skeleton = skel, place->head_target = gaze, place->hip_target = hip;
    place->foot_l_target = foot_l, place->foot_r_target = foot_r;

    Vec3 start = skel->bone_global_pose(skel->find_bone("LeftHand")).origin;
    // Walking about: the feet step, the hands reach, the head bobs.
    long n = allocations_per_run([&](int i) {
        float t = static_cast<float>(i) / 30.0f;
        Vec3 h(0.6f * std::sin(t), 1.5f + 0.05f * std::sin(3 * t), 0.6f * std::cos(0.7f * t));
        head->set_position(h);
        gaze->set_position(h);
        hand_l->set_position(h + Vec3(0.3f, -0.4f + 0.1f * std::sin(2 * t), 0.25f));
        hand_r->set_position(h + Vec3(-0.3f, -0.45f, 0.2f + 0.1f * std::cos(2 * t)));
        place->update(1.0f / 30.0f);
        apply_skeleton_modifiers(*skel);
    });
    EXPECT_EQ(n, 0);
    // It did pose: the hand moved from where it started.
    EXPECT_GT(glm::length(skel->bone_global_pose(skel->find_bone("LeftHand")).origin - start), 0.05f);
}

TEST(RigAllocations, FingerModifiersAllocateNothingPerFrame) {
    Skeleton3D skel;
    test::add_humanoid_bones(skel);
    for (const char* side : {"Left", "Right"}) {
        const std::string p = side;
        const float s = p == "Left" ? 1.0f : -1.0f;
        const int hand = skel.find_bone(p + "Hand");
        int b = skel.add_bone(p + "ThumbMetacarpal", hand,
                              Transform::from_translation(Vec3(0.02f * s, 0, 0.02f)));
        for (const char* seg : {"ThumbProximal", "ThumbDistal"})
            b = skel.add_bone(p + seg, b, Transform::from_translation(Vec3(0.03f * s, 0, 0.01f)));
        float z = 0.03f;
        for (const char* finger : {"Index", "Middle", "Ring", "Little"}) {
            b = skel.add_bone(p + finger + "Metacarpal", hand,
                              Transform::from_translation(Vec3(0.02f * s, 0, z)));
            for (const char* seg : {"Proximal", "Intermediate", "Distal"})
                b = skel.add_bone(p + finger + seg, b, Transform::from_translation(Vec3(0.05f * s, 0, 0)));
            z -= 0.02f;
        }
    }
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
