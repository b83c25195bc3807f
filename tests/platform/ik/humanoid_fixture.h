// A small humanoid skeleton for the IK tests and benchmark: facing +z (its left is +x), identity
// rest rotations, head bone at 1.55 m, legs 0.85 m, arms 0.53 m from shoulder to wrist.
#pragma once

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

}  // namespace vq::test
