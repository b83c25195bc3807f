// RigFingerModifier: bends one hand's finger bones to match that hand's 25 finger-joint positions
// (palm frame, wrist first, as hand tracking or FingerSynth gives them). Each rig attaches two,
// "LeftFingers" and "RightFingers", to its skeleton right after the arm solvers, so they start from
// the hand's final pose; the rig sets the fields, the skeleton's modification pass runs it. Every
// bone keeps its rest roll and turns only as far as needed to lie along its measured segment.
// Main thread; allocation-free once the bones are looked up.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/ik/skeleton_modifier.h"

namespace vq {

class RigFingerModifier : public SkeletonModifier {
public:
    // One driven finger bone: the bone-name suffix and the hand-joint numbers (wrist = 1, so joint
    // k is entry k - 1 of `joints`) of its segment's start and end.
    struct FingerBone {
        const char* suffix;
        int from;
        int to;
    };
    // Thumb, index, middle, ring, little, each from the knuckle outward, so a parent is always
    // bent before its child. The metacarpals of the four fingers are not driven.
    static constexpr std::array<FingerBone, 15> FINGERS{{
        {"ThumbMetacarpal", 2, 3},
        {"ThumbProximal", 3, 4},
        {"ThumbDistal", 4, 5},
        {"IndexProximal", 7, 8},
        {"IndexIntermediate", 8, 9},
        {"IndexDistal", 9, 10},
        {"MiddleProximal", 12, 13},
        {"MiddleIntermediate", 13, 14},
        {"MiddleDistal", 14, 15},
        {"RingProximal", 17, 18},
        {"RingIntermediate", 18, 19},
        {"RingDistal", 19, 20},
        {"LittleProximal", 22, 23},
        {"LittleIntermediate", 23, 24},
        {"LittleDistal", 24, 25},
    }};

    explicit RigFingerModifier(std::string name, std::string side_prefix = "Right")
        : SkeletonModifier(std::move(name)), side_prefix(std::move(side_prefix)) {}

    std::string side_prefix;        // "Left" or "Right": the prefix of this side's bone names
    Quat palm_fix_inv{1, 0, 0, 0};  // inverse of the side's hand fix, kept in step by the rig
    std::vector<Vec3> joints;       // palm frame; empty while the hand is not tracked

    // Forgets the bone lookup (after the side changed or a rig changed bone rests); the next run
    // looks the bones up again.
    void refresh_bones() { _resolved = false; }
    // What the lookup found; known after the first run.
    bool has_hand() const { return _hand_id >= 0; }
    int finger_bone_count() const { return static_cast<int>(_chain.size()); }

    void process_modification(Skeleton3D& skeleton) override;

private:
    struct Link {
        int bone;
        int from;  // indices into `joints`
        int to;
        Vec3 axis;  // the bone's direction in its own rest frame
        Quat rest;
        // Where the parent's current rotation comes from: an earlier link (this frame's result),
        // PARENT_FIXED (untouched by this modifier, read once up front) or PARENT_LIVE (a bone below
        // a driven one that this modifier does not drive itself; read after the writes before it).
        int parent_link;
    };
    static constexpr int PARENT_FIXED = -1;
    static constexpr int PARENT_LIVE = -2;

    void _resolve(const Skeleton3D& skeleton);

    bool _resolved = false;
    int _hand_id = -1;
    std::vector<Link> _chain;
    // Per link, this frame: its parent's rotation and its own new rotation, in the skeleton's space.
    std::array<Quat, FINGERS.size()> _parent_rot{}, _link_rot{};
};

}  // namespace vq
