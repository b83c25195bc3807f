// Posing one full-body rig per frame: foot placement, then spine, both arms and both legs on the
// skeleton, in the rig's order. The avatar budget is 50 us per rig (IK and fingers), 2 ms for 32.
#include <benchmark/benchmark.h>

#include <cmath>
#include <tuple>

#include "avatar/rig_finger_modifier.h"
#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/ik/ik_spine.h"
#include "pose/finger_synth.h"
#include "tests/platform/ik/humanoid_fixture.h"

namespace vq {
namespace {

void BM_FullBodyRig(benchmark::State& state) {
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
        leg->target_rotation_influence = 0.5f;
    }
    auto* place = rig.make_child<IkFootPlacement>();
    place->skeleton = skel, place->head_target = gaze, place->hip_target = hip;
    place->foot_l_target = foot_l, place->foot_r_target = foot_r;

    float t = 0.0f;
    for (auto _ : state) {
        t += 1.0f / 90.0f;
        Vec3 h(0.3f * std::sin(t), 1.5f + 0.03f * std::sin(3 * t), 0.3f * std::cos(0.7f * t));
        head->set_position(h);
        gaze->set_position(h);
        hand_l->set_position(h + Vec3(0.3f, -0.4f + 0.1f * std::sin(2 * t), 0.25f));
        hand_r->set_position(h + Vec3(-0.3f, -0.45f, 0.2f + 0.1f * std::cos(2 * t)));
        place->update(1.0f / 90.0f);
        apply_skeleton_modifiers(*skel);
        benchmark::DoNotOptimize(skel->global_poses().data());
    }
}
BENCHMARK(BM_FullBodyRig);

// Both hands' finger modifiers, the rest of the 50 us per rig.
void BM_BothHandsFingers(benchmark::State& state) {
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
