// IkLimb: the two-bone limb solver for arms and legs (upper bone, lower bone, and the leaf bone: hand
// or foot). The end reaches the target's position analytically; the middle joint bends toward the
// pole target, or without one toward the preset's natural side (elbows back, knees forward) carried by
// the limb's parent bone. The target's basis is the leaf bone's wanted orientation; the twist it asks
// of the leaf about the lower bone is shared out between the two bones. Attached to a Skeleton3D and
// run by apply_skeleton_modifiers. Main thread; allocation-free once the bones are read.
//
// Settings (angles in radians):
// - upper_twist_offset: a constant turn of the upper bone about its own axis.
// - lower_twist_offset: where the leaf's twist is measured from, as an angle from the inside of the
//   bend (the side the limb folds toward) about the lower bone. A limb whose leaf faces away from the
//   fold at rest (a foot's toes point away from the folding calf) needs pi.
// - roll_offset: turns the bend plane about the root-to-target line.
// - upper_limb_twist, lower_limb_twist: the share of the leaf's twist each bone takes.
// - twist_inflection_point_offset: moves the point at which a growing twist wraps to the other side.
// - twist_overflow: how far past a half turn a twist keeps its side before it wraps, so that a wrist
//   turning steadily does not flip at exactly pi.
// - target_rotation_influence: how much the leaf follows the target's basis (0: it stays carried by
//   the lower bone).
// - pole_offset: a rotation applied to the bend direction, in the skeleton's space.
// - target_position_influence: per axis of the target's frame, how much the target's orientation
//   pushes the bend direction (the elbow follows the turn of the hand).
#pragma once

#include <string>

#include "platform/ik/skeleton_modifier.h"

namespace vq {

class IkLimb : public SkeletonModifier {
public:
    enum class Preset : uint8_t { LEFT_ARM, RIGHT_ARM, LEFT_LEG, RIGHT_LEG };

    IkLimb(std::string name, Preset preset);

    Preset preset() const { return _preset; }
    // Sets the bone names and the natural bend side of the preset; the bones are read again.
    void set_preset(Preset p);

    Node3D* target = nullptr;
    Node3D* pole_target = nullptr;
    std::string upper_bone, lower_bone, leaf_bone;
    // The side the middle joint bends toward when there is no pole target, in the model's frame
    // (+z forward), carried by the limb's parent bone.
    Vec3 natural_bend{0, 0, -1};

    float upper_twist_offset = 0.0f;
    float lower_twist_offset = 0.0f;
    float roll_offset = 0.0f;
    float upper_limb_twist = 0.0f;
    float lower_limb_twist = 0.5f;
    float twist_inflection_point_offset = 0.0f;
    float twist_overflow = 0.0f;
    float target_rotation_influence = 1.0f;
    Quat pole_offset{1, 0, 0, 0};
    Vec3 target_position_influence{0.0f};

    // Forgets the cached bone indices and lengths (after a bone's rest changed) and reads them again
    // on the next run.
    void refresh_bones() { _resolved = false; }
    bool has_bones() const { return _upper >= 0 && _lower >= 0 && _leaf >= 0; }
    // The leaf's twist about the lower bone found by the last run, after offsets and wrapping.
    float last_twist() const { return _last_twist; }

    void process_modification(Skeleton3D& skeleton) override;

private:
    void _resolve(const Skeleton3D& skeleton);

    Preset _preset;
    bool _resolved = false;
    int _upper = -1, _lower = -1, _leaf = -1;
    float _last_twist = 0.0f;
    bool _has_last_twist = false;
};

}  // namespace vq
