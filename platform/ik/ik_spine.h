// IkSpine: the spine solver. Bends the bone chain from the hips bone up to the head bone so that
// the hips sit on the hip target and the head reaches the head target, keeping every bone's length.
// The hip target's basis is the body's facing in the model's convention (the hips bone keeps its rest
// orientation relative to it); the head target's basis is the head bone's own orientation. The twist
// between the two is spread along the chain by length, and a compressed chain bows toward
// `chain_curve_direction` (given in the hip target's frame, +z forward, +y up). Attached to a
// Skeleton3D and run by apply_skeleton_modifiers. Main thread; allocates only when it (re)reads the
// bones.
#pragma once

#include <string>
#include <vector>

#include "platform/ik/skeleton_modifier.h"

namespace vq {

class IkSpine : public SkeletonModifier {
public:
    explicit IkSpine(std::string name = "Spine") : SkeletonModifier(std::move(name)) {}

    Node3D* head_target = nullptr;
    Node3D* hip_target = nullptr;
    Vec3 chain_curve_direction{0.0f};
    std::string hip_bone = "Hips";
    std::string head_bone = "Head";
    int max_iterations = 10;
    float tolerance = 1e-4f;

    // Forgets the cached chain; the next run reads the bones again.
    void refresh_bones() { _resolved = false; }
    // Bones of the chain, hips first; empty when the skeleton lacks either end or they do not link.
    const std::vector<int>& chain() const { return _chain; }
    // Distance left between the head bone and the head target after the last run.
    float last_error() const { return _last_error; }

    void process_modification(Skeleton3D& skeleton) override;

private:
    void _resolve(const Skeleton3D& skeleton);

    bool _resolved = false;
    std::vector<int> _chain;
    std::vector<float> _lengths, _fraction;
    std::vector<Vec3> _joints;
    std::vector<Quat> _global_rot;
    float _last_error = 0.0f;
};

}  // namespace vq
