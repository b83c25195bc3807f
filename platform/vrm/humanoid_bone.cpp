/*
 * Maps between the humanoid bone enum, its standard names and the names VRM files use. A VRM name
 * is first brought to the standard spelling, with the 0.x thumb joints shifted, and then looked up
 * in the same table as a standard name, so that table alone decides which names exist. Lookups
 * that fail return an empty result and leave the reaction to the caller.
 */
#include "platform/vrm/humanoid_bone.h"

#include <array>
#include <cctype>
#include <string>

namespace vq {

namespace {

// Indexed by enum value, so the order must follow HumanoidBone exactly. A missing entry would
// still compile and leave an empty name at the end.
constexpr std::array<std::string_view, HUMANOID_BONE_COUNT> NAMES = {
    "Hips",
    "Spine",
    "Chest",
    "UpperChest",
    "Neck",
    "Head",
    "LeftEye",
    "RightEye",
    "Jaw",
    "LeftShoulder",
    "LeftUpperArm",
    "LeftLowerArm",
    "LeftHand",
    "LeftThumbMetacarpal",
    "LeftThumbProximal",
    "LeftThumbDistal",
    "LeftIndexProximal",
    "LeftIndexIntermediate",
    "LeftIndexDistal",
    "LeftMiddleProximal",
    "LeftMiddleIntermediate",
    "LeftMiddleDistal",
    "LeftRingProximal",
    "LeftRingIntermediate",
    "LeftRingDistal",
    "LeftLittleProximal",
    "LeftLittleIntermediate",
    "LeftLittleDistal",
    "RightShoulder",
    "RightUpperArm",
    "RightLowerArm",
    "RightHand",
    "RightThumbMetacarpal",
    "RightThumbProximal",
    "RightThumbDistal",
    "RightIndexProximal",
    "RightIndexIntermediate",
    "RightIndexDistal",
    "RightMiddleProximal",
    "RightMiddleIntermediate",
    "RightMiddleDistal",
    "RightRingProximal",
    "RightRingIntermediate",
    "RightRingDistal",
    "RightLittleProximal",
    "RightLittleIntermediate",
    "RightLittleDistal",
    "LeftUpperLeg",
    "LeftLowerLeg",
    "LeftFoot",
    "LeftToes",
    "RightUpperLeg",
    "RightLowerLeg",
    "RightFoot",
    "RightToes",
};

}  // namespace

std::string_view humanoid_bone_name(HumanoidBone bone) {
    int i = static_cast<int>(bone);
    return i >= 0 && i < HUMANOID_BONE_COUNT ? NAMES[size_t(i)] : std::string_view();
}

std::optional<HumanoidBone> humanoid_bone_from_name(std::string_view name) {
    for (int i = 0; i < HUMANOID_BONE_COUNT; ++i)
        if (NAMES[size_t(i)] == name) return static_cast<HumanoidBone>(i);
    return std::nullopt;
}

std::optional<HumanoidBone> humanoid_bone_from_vrm(std::string_view vrm_name, int vrm_major) {
    // VRM names start in lower case. Refusing the rest keeps a standard name such as "Hips" from
    // passing as a VRM one.
    if (vrm_name.empty() || !std::islower(static_cast<unsigned char>(vrm_name[0]))) return std::nullopt;
    std::string name(vrm_name);
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    if (vrm_major == 0) {
        // 0.x counts the thumb from its first visible joint: its Proximal is our Metacarpal.
        for (const char* side : {"Left", "Right"}) {
            std::string thumb = std::string(side) + "Thumb";
            // For major 0, "leftThumbProximal" becomes "LeftThumbMetacarpal" and
            // "leftThumbIntermediate" becomes "LeftThumbProximal"; "leftThumbDistal" matches no
            // case here and keeps its name.
            if (name == thumb + "Proximal") return humanoid_bone_from_name(thumb + "Metacarpal");
            if (name == thumb + "Intermediate") return humanoid_bone_from_name(thumb + "Proximal");
            // Without this the name would reach the lookup below and land on the bone that 0.x's
            // Proximal already maps to.
            if (name == thumb + "Metacarpal") return std::nullopt;
        }
    } else {
        if (name.ends_with("ThumbIntermediate")) return std::nullopt;
    }
    return humanoid_bone_from_name(name);
}

// Fifteen bones: hips, spine, head and three joints for each limb. The importer refuses a model
// that lacks one, while chest, neck, toes, eyes and fingers stay optional.
bool humanoid_bone_required(HumanoidBone bone) {
    switch (bone) {
        case HumanoidBone::HIPS:
        case HumanoidBone::SPINE:
        case HumanoidBone::HEAD:
        case HumanoidBone::LEFT_UPPER_ARM:
        case HumanoidBone::LEFT_LOWER_ARM:
        case HumanoidBone::LEFT_HAND:
        case HumanoidBone::RIGHT_UPPER_ARM:
        case HumanoidBone::RIGHT_LOWER_ARM:
        case HumanoidBone::RIGHT_HAND:
        case HumanoidBone::LEFT_UPPER_LEG:
        case HumanoidBone::LEFT_LOWER_LEG:
        case HumanoidBone::LEFT_FOOT:
        case HumanoidBone::RIGHT_UPPER_LEG:
        case HumanoidBone::RIGHT_LOWER_LEG:
        case HumanoidBone::RIGHT_FOOT:
            return true;
        default:
            return false;
    }
}

}  // namespace vq
