/*
 * Aims finger bones along the segments between tracked joints. The first run looks the bones up
 * into a chain ordered parents first, and later runs reuse it until refresh_bones is called. A run
 * first reads the rotations of parents it does not influence, then walks the chain, where each
 * link's new rotation becomes the starting point of the links below it.
 */
#include "avatar/rig_finger_modifier.h"

#include "platform/ik/ik_chain.h"
#include "pose/pose_codec.h"

namespace vq {

namespace {

// Below this a segment (metres) or a bone offset has no direction.
constexpr float MIN_LENGTH = 1e-6f;

Quat rotation_of(const Transform& t) {
    return t.basis.get_quat();
}

}  // namespace

void RigFingerModifier::_resolve(const Skeleton3D& skeleton) {
    // Set before the lookup can fail, so a skeleton without the hand bone is not searched again at
    // every run.
    _resolved = true;
    _chain.clear();
    _chain.reserve(FINGERS.size());
    _hand_id = skeleton.find_bone(side_prefix + "Hand");
    if (_hand_id < 0) return;

    for (const FingerBone& f : FINGERS) {
        const int bone = skeleton.find_bone(side_prefix + f.suffix);
        if (bone < 0) continue;

        Vec3 offset(0.0f);
        for (int j = bone + 1; j < skeleton.bone_count(); ++j) {
            if (skeleton.bone_parent(j) == bone) {
                offset = skeleton.bone_rest(j).origin;
                break;
            }
        }
        // A bone with no child, such as a fingertip, takes its own offset from its parent as its
        // direction.
        if (glm::length(offset) < MIN_LENGTH) offset = skeleton.bone_rest(bone).origin;
        if (glm::length(offset) < MIN_LENGTH) continue;  // a bone without length cannot be aimed

        // Joint numbers count from 1, so IndexProximal's 7 and 8 become entries 6 and 7 of joints.
        Link link{bone,
                  f.from - 1,
                  f.to - 1,
                  glm::normalize(offset),
                  glm::normalize(rotation_of(skeleton.bone_rest(bone))),
                  PARENT_FIXED};
        const int parent = skeleton.bone_parent(bone);
        // Climbs to the nearest driven ancestor. If that is the direct parent its link index is
        // stored; if an undriven bone lies between, the parent must be read live; reaching the
        // root leaves PARENT_FIXED.
        for (int a = parent; a >= 0 && link.parent_link == PARENT_FIXED; a = skeleton.bone_parent(a)) {
            for (size_t k = 0; k < _chain.size(); ++k) {
                if (_chain[k].bone != a) continue;
                link.parent_link = a == parent ? static_cast<int>(k) : PARENT_LIVE;
                break;
            }
        }
        _chain.push_back(link);
    }
}

void RigFingerModifier::process_modification(Skeleton3D& skeleton) {
    if (!_resolved) _resolve(skeleton);
    if (_hand_id < 0 || joints.size() < static_cast<size_t>(PoseCodec::FINGER_JOINT_COUNT)) return;

    // Everything not below a bone this pass bends is read before the first write.
    const std::vector<Transform>& globals = skeleton.global_poses();
    const Quat hand = glm::normalize(rotation_of(globals[_hand_id]));
    for (size_t i = 0; i < _chain.size(); ++i) {
        if (_chain[i].parent_link != PARENT_FIXED) continue;
        const int parent = skeleton.bone_parent(_chain[i].bone);
        _parent_rot[i] = parent >= 0 ? glm::normalize(rotation_of(globals[parent])) : Quat(1, 0, 0, 0);
    }
    // Applied right to left: palm frame to hand bone, then hand bone to skeleton space. Segments
    // are differences of positions, so no translation is needed.
    const Quat to_skeleton = glm::normalize(hand * palm_fix_inv);

    for (size_t i = 0; i < _chain.size(); ++i) {
        const Link& link = _chain[i];
        if (link.parent_link >= 0) {
            _parent_rot[i] = _link_rot[link.parent_link];
        } else if (link.parent_link == PARENT_LIVE) {
            _parent_rot[i] =
                glm::normalize(rotation_of(skeleton.bone_global_pose(skeleton.bone_parent(link.bone))));
        }
        const Quat& p = _parent_rot[i];

        const Vec3 segment = joints[link.to] - joints[link.from];
        if (glm::length(segment) < MIN_LENGTH) {
            // This bone stays as it is; its children still start from where it points.
            _link_rot[i] = glm::normalize(p * rotation_of(skeleton.bone_pose(link.bone)));
            continue;
        }
        const Vec3 wanted = glm::normalize(to_skeleton * segment);
        // The turn starts from the rest rotation, not from the last pose, so repeated runs do not
        // build up twist.
        const Quat rest_global = p * link.rest;
        const Vec3 current = glm::normalize(rest_global * link.axis);
        const Quat turned = glm::normalize(shortest_arc(current, wanted) * rest_global);
        _link_rot[i] = turned;
        // Removes the parent's rotation to get a local one; a segment already along the rest
        // direction gives back link.rest.
        skeleton.set_bone_pose_rotation(link.bone, glm::normalize(glm::inverse(p) * turned));
    }
}

}  // namespace vq
