// The standard humanoid bones: one set of names for every imported avatar, the names the rig looks
// bones up by. VRM 0.x and 1.0 name their humanoid bones differently (lowerCamel, and the thumb
// joints shifted by one in 0.x); both map onto this enum. Pure functions, any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vq {

enum class HumanoidBone : int {
    HIPS,
    SPINE,
    CHEST,
    UPPER_CHEST,
    NECK,
    HEAD,
    LEFT_EYE,
    RIGHT_EYE,
    JAW,
    LEFT_SHOULDER,
    LEFT_UPPER_ARM,
    LEFT_LOWER_ARM,
    LEFT_HAND,
    LEFT_THUMB_METACARPAL,
    LEFT_THUMB_PROXIMAL,
    LEFT_THUMB_DISTAL,
    LEFT_INDEX_PROXIMAL,
    LEFT_INDEX_INTERMEDIATE,
    LEFT_INDEX_DISTAL,
    LEFT_MIDDLE_PROXIMAL,
    LEFT_MIDDLE_INTERMEDIATE,
    LEFT_MIDDLE_DISTAL,
    LEFT_RING_PROXIMAL,
    LEFT_RING_INTERMEDIATE,
    LEFT_RING_DISTAL,
    LEFT_LITTLE_PROXIMAL,
    LEFT_LITTLE_INTERMEDIATE,
    LEFT_LITTLE_DISTAL,
    RIGHT_SHOULDER,
    RIGHT_UPPER_ARM,
    RIGHT_LOWER_ARM,
    RIGHT_HAND,
    RIGHT_THUMB_METACARPAL,
    RIGHT_THUMB_PROXIMAL,
    RIGHT_THUMB_DISTAL,
    RIGHT_INDEX_PROXIMAL,
    RIGHT_INDEX_INTERMEDIATE,
    RIGHT_INDEX_DISTAL,
    RIGHT_MIDDLE_PROXIMAL,
    RIGHT_MIDDLE_INTERMEDIATE,
    RIGHT_MIDDLE_DISTAL,
    RIGHT_RING_PROXIMAL,
    RIGHT_RING_INTERMEDIATE,
    RIGHT_RING_DISTAL,
    RIGHT_LITTLE_PROXIMAL,
    RIGHT_LITTLE_INTERMEDIATE,
    RIGHT_LITTLE_DISTAL,
    LEFT_UPPER_LEG,
    LEFT_LOWER_LEG,
    LEFT_FOOT,
    LEFT_TOES,
    RIGHT_UPPER_LEG,
    RIGHT_LOWER_LEG,
    RIGHT_FOOT,
    RIGHT_TOES,
    COUNT
};

constexpr int HUMANOID_BONE_COUNT = static_cast<int>(HumanoidBone::COUNT);

// "Hips", "LeftThumbMetacarpal", ...; "" for COUNT.
std::string_view humanoid_bone_name(HumanoidBone bone);
// From our own name ("LeftUpperArm").
std::optional<HumanoidBone> humanoid_bone_from_name(std::string_view name);
// From a VRM humanoid bone name: major 0 reads 0.x names ("leftThumbIntermediate"), 1 reads 1.0's.
std::optional<HumanoidBone> humanoid_bone_from_vrm(std::string_view vrm_name, int vrm_major);
// The bones a model must have to count as humanoid.
bool humanoid_bone_required(HumanoidBone bone);

}  // namespace vq
