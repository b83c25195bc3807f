// A small humanoid skeleton for the IK tests and benchmarks: facing +z (its left is +x), identity
// rest rotations, head bone at 1.55 m, legs 0.85 m, arms 0.53 m from shoulder to wrist; with
// finger bones, and as a full-body IK rig (foot placement, spine, arms and legs) as avatars pose.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <tuple>

#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/ik/ik_spine.h"
#include "platform/ik/skeleton_modifier.h"
#include "platform/scene/skeleton_3d.h"

namespace vq::test {

inline void add_humanoid_bones(Skeleton3D& s) {
    auto t = [](float x, float y, float z) { return Transform::from_translation(Vec3(x, y, z)); };
    int hips = s.add_bone("Hips", -1, t(0, 1.0f, 0));
    int spine = s.add_bone("Spine", hips, t(0, 0.1f, 0));
    int chest = s.add_bone("Chest", spine, t(0, 0.15f, 0));
    int neck = s.add_bone("Neck", chest, t(0, 0.2f, 0));
    s.add_bone("Head", neck, t(0, 0.1f, 0));
    for (float side : {1.0f, -1.0f}) {
        std::string p = side > 0 ? "Left" : "Right";
        int sh = s.add_bone(p + "Shoulder", chest, t(0.05f * side, 0.12f, 0));
        int ua = s.add_bone(p + "UpperArm", sh, t(0.1f * side, 0, 0));
        int la = s.add_bone(p + "LowerArm", ua, t(0.28f * side, 0, 0));
        s.add_bone(p + "Hand", la, t(0.25f * side, 0, 0));
        int ul = s.add_bone(p + "UpperLeg", hips, t(0.1f * side, -0.05f, 0));
        int ll = s.add_bone(p + "LowerLeg", ul, t(0, -0.42f, 0));
        s.add_bone(p + "Foot", ll, t(0, -0.43f, 0));
    }
}

// Thumb (metacarpal, proximal, distal) and four fingers (metacarpal to distal) under each hand.
inline void add_finger_bones(Skeleton3D& skel) {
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
}

// The humanoid under "Rig/Model/GeneralSkeleton" with its targets and IK nodes, as an avatar rig
// sets them up. walk(t) moves head and hands as a person walking about, then poses the skeleton.
struct FullBodyIkRig {
    Node3D rig{"Rig"};
    Skeleton3D* skel = nullptr;
    Node3D *head = nullptr, *hip = nullptr, *hand_l = nullptr, *hand_r = nullptr, *foot_l = nullptr,
           *foot_r = nullptr, *knee_l = nullptr, *knee_r = nullptr, *gaze = nullptr;
    IkFootPlacement* place = nullptr;

    explicit FullBodyIkRig(float leg_rotation_influence = 1.0f) {
        skel = rig.make_child<Node3D>("Model")->make_child<Skeleton3D>("GeneralSkeleton");
        add_humanoid_bones(*skel);
        auto target = [&](const char* n, Vec3 p) {
            Node3D* t = rig.make_child<Node3D>(n);
            t->set_position(p);
            return t;
        };
        head = target("HeadTarget", Vec3(0, 1.55f, 0)), hip = target("HipTarget", Vec3(0, 1, 0));
        hand_l = target("HandLTarget", Vec3(0.3f, 1.0f, 0.2f));
        hand_r = target("HandRTarget", Vec3(-0.3f, 1.0f, 0.2f));
        foot_l = target("FootLTarget", Vec3(0.1f, 0.1f, 0)),
        foot_r = target("FootRTarget", Vec3(-0.1f, 0.1f, 0));
        knee_l = target("KneeLTarget", Vec3(0.1f, 0.5f, 0.3f));
        knee_r = target("KneeRTarget", Vec3(-0.1f, 0.5f, 0.3f));
        gaze = target("GazeTarget", Vec3(0, 1.55f, 0));
        auto* spine = skel->make_child<IkSpine>();
        spine->head_target = head, spine->hip_target = hip, spine->chain_curve_direction = Vec3(0, 15, 15);
        auto* arm_l = skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
        auto* arm_r = skel->make_child<IkLimb>("ArmR", IkLimb::Preset::RIGHT_ARM);
        arm_l->target = hand_l, arm_r->target = hand_r;
        for (auto [name, preset, foot, knee] :
             {std::tuple{"LegL", IkLimb::Preset::LEFT_LEG, foot_l, knee_l},
              std::tuple{"LegR", IkLimb::Preset::RIGHT_LEG, foot_r, knee_r}}) {
            auto* leg = skel->make_child<IkLimb>(name, preset);
            leg->target = foot, leg->pole_target = knee, leg->lower_twist_offset = PI;
            leg->upper_limb_twist = leg->lower_limb_twist = 0.25f, leg->twist_overflow = PI / 4;
            leg->target_rotation_influence = leg_rotation_influence;
        }
        place = rig.make_child<IkFootPlacement>();
        place->skeleton = skel, place->head_target = gaze, place->hip_target = hip;
        place->foot_l_target = foot_l, place->foot_r_target = foot_r;
    }

    // `radius` of the walk about, `bob` of the head, seconds `t` and the frame's `dt`.
    void walk(float t, float dt, float radius, float bob) {
        Vec3 h(radius * std::sin(t), 1.5f + bob * std::sin(3 * t), radius * std::cos(0.7f * t));
        head->set_position(h);
        gaze->set_position(h);
        hand_l->set_position(h + Vec3(0.3f, -0.4f + 0.1f * std::sin(2 * t), 0.25f));
        hand_r->set_position(h + Vec3(-0.3f, -0.45f, 0.2f + 0.1f * std::cos(2 * t)));
        place->update(dt);
        apply_skeleton_modifiers(*skel);
    }
};

}  // namespace vq::test
