// AvatarRig: one humanoid avatar model made posable. The rig is a node holding the model, the
// target points that tracking drives (head, hips, hands, feet, knee poles, gaze) and the IK
// components that bend the skeleton toward them: spine, arms, fingers and legs on the skeleton (run
// in that order), foot placement beside the model. setup() measures the model once (eye height and
// offset, arm lengths, crouch ratio, bone fixes that turn tracked orientations into bone
// orientations, the mouth's blend shapes) and gives every surface a fade-capable material copy.
// Each frame the owner calls apply_pose() with the tracked head, hands, fingers and body, then
// solve() to run the solvers. Tracking uses forward = -z, up = +y; models face +z at rest.
// setup() runs on a worker thread while the rig is outside the scene (the fade's shader cache is
// the only shared state, and it is locked); everything else on the main thread. Owned by whoever
// shows it (the own avatar, a peer's avatar, the mirror).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "avatar/near_fade.h"
#include "platform/core/error.h"
#include "platform/scene/node_3d.h"
#include "platform/vrm/vrm_model.h"
#include "pose/pose_codec.h"

namespace vq {

class AvatarFace;
class IkFootPlacement;
class IkLimb;
class IkSpine;
class MeshInstance;
class RigFingerModifier;
class SpringBones;
class Skeleton3D;

class AvatarRig : public Node3D {
public:
    // Axis columns (images of x, y, z).
    static const Basis MIRROR_X;       // reflection across x = 0
    static const Basis HAND_VARIANT;   // right palm frame -> right hand bone
    static const Basis IPOSE_VARIANT;  // right hand hanging in the idle I-pose
    static const Basis GAZE_FLIP;      // half turn about y
    static constexpr float CULL_MARGIN_M = 16.0f;

    struct MouthTarget {
        MeshInstance* mesh = nullptr;
        int blend_shape = -1;
        float full_weight = 1.0f;
    };

    explicit AvatarRig(std::string name = "AvatarRig");
    ~AvatarRig() override;

    // Instantiates `model`'s prototype (its expressions give the mouth shapes).
    Error setup(const VrmModel& model);
    // Adopts an already built model node; `expressions` may name its mouth shapes ("aa", "A", "a").
    // INVALID_DATA when `model` is null or has no skeleton (nothing is kept then).
    Error setup(std::unique_ptr<Node3D> model, std::span<const VrmExpression> expressions = {});

    void set_hand_variant(const Basis& v_right);
    void set_ipose_variant(const Basis& v_right);
    // The 24 right-handed axis-aligned rotations; HAND_VARIANT is entry 11, IPOSE_VARIANT entry 23.
    static std::vector<Basis> hand_variants();

    // Targets (rig space); apply_pose writes them, solve() follows them.
    Node3D* head_target = nullptr;
    Node3D* hip_target = nullptr;
    Node3D* hand_l_target = nullptr;
    Node3D* hand_r_target = nullptr;
    Node3D* foot_l_target = nullptr;
    Node3D* foot_r_target = nullptr;
    Node3D* knee_l_target = nullptr;
    Node3D* knee_r_target = nullptr;
    Node3D* gaze_target = nullptr;

    // One frame's tracking: head = the eye pose, hands = palm poses (none when not tracked),
    // fingers = 25 palm-frame joints or empty, body = the keyed body points ("hips", "foot_l",
    // "foot_r" are read).
    void apply_pose(const Transform& head, const std::optional<Transform>& hand_l,
                    const std::optional<Transform>& hand_r, std::span<const Vec3> fingers_l = {},
                    std::span<const Vec3> fingers_r = {}, const PoseBody& body = {});
    // Runs foot placement, then the skeleton's solvers, then the spring bones, for a frame of
    // `delta` seconds.
    void solve(float delta);

    // Scales the model so that its eyes stand at `eye_y` metres.
    void fit_height(float eye_y);
    void set_crouch_ratio(float ratio);
    void set_arm_length(float mult);
    void set_seated(bool seated);
    // Height of the model's top above its eyes at the current scale.
    float head_clearance_m();
    void hide_head();
    void set_mouth_open(float weight);
    void set_near_fade(float visible_from) { _fade.set_near_fade(visible_from); }
    // Spring-bone steps a second (0 leaves hair and clothes at rest); for far avatars and the
    // setting that turns them off. Null springs() when the model has none.
    void set_spring_rate_hz(float hz);
    SpringBones* springs() const { return _springs.get(); }
    // Blinking, the eyes and the mouth shapes; null when the rig was set up from a bare node.
    AvatarFace* face() const { return _face.get(); }

    // The head's forward (-z) made horizontal and normalised; (0, 0, -1) when 0.05 or shorter.
    static Vec3 facing_flat(const Transform& head);

    // Read-outs (tests, tools, the roster).
    Node3D* model() const { return _model; }
    Skeleton3D* skeleton() const { return _skeleton; }
    IkFootPlacement* placement() const { return _placement; }
    IkSpine* spine() const { return _spine; }
    IkLimb* arm_limb(bool left) const { return left ? _arm_limb_l : _arm_limb_r; }
    RigFingerModifier* fingers(bool left) const { return left ? _fingers_l : _fingers_r; }
    float fit_factor() const { return _fit_factor; }
    float head_rest_y() const { return _head_rest_y; }
    float eye_rest_y() const { return _eye_rest_y; }
    Vec3 eye_offset_in_head() const { return _eye_off_bone; }
    float eye_forward_rest() const { return _eye_fwd_rest; }
    float arm_length_rest(bool left) const { return left ? _ipose_arm_l : _ipose_arm_r; }
    Vec3 ipose_offset(bool left) const { return left ? _ipose_off_l : _ipose_off_r; }
    const Basis& head_fix() const { return _fix_head; }
    const Basis& foot_fix(bool left) const { return left ? _fix_foot_l : _fix_foot_r; }
    const Basis& hand_fix(bool left) const { return left ? _fix_hand_l : _fix_hand_r; }
    float crouch_standing() const { return _crouch_standing; }
    float hunch_standing() const { return _hunch_standing; }
    float arm_length_mult() const { return _arm_length_mult; }
    bool seated() const { return _seated; }
    Vec3 seat_anchor() const { return _seat_anchor; }
    Vec3 seat_forward() const { return _seat_fwd; }
    const std::vector<MouthTarget>& mouth_targets() const { return _mouth_targets; }
    const NearFade& near_fade() const { return _fade; }

private:
    Node3D* _make_target(const char* name, const Vec3& position);
    void _resolve_mouth(std::span<const VrmExpression> expressions);
    void _update_seated_pose(const Transform& head);
    void _place_knee_poles();
    void _log_hip_mode();
    int _bone(const char* name) const;

    Node3D* _model = nullptr;
    Skeleton3D* _skeleton = nullptr;
    IkFootPlacement* _placement = nullptr;
    IkSpine* _spine = nullptr;
    IkLimb* _arm_limb_l = nullptr;
    IkLimb* _arm_limb_r = nullptr;
    RigFingerModifier* _fingers_l = nullptr;
    RigFingerModifier* _fingers_r = nullptr;

    float _head_rest_y = 0.0f, _eye_rest_y = 0.0f, _eye_fwd_rest = 0.0f;
    Vec3 _eye_off_bone{0.0f};
    float _fit_factor = 1.0f;
    float _top_rest_y = 0.0f;
    Basis _fix_head, _fix_foot_l, _fix_foot_r, _hand_base_l, _hand_base_r, _fix_hand_l, _fix_hand_r;
    std::vector<MouthTarget> _mouth_targets;
    Vec3 _ipose_off_l{-0.18f, -0.88f, 0.0f}, _ipose_off_r{0.18f, -0.88f, 0.0f};
    Vec3 _ipose_base_l{-0.18f, -0.88f, 0.0f}, _ipose_base_r{0.18f, -0.88f, 0.0f};
    float _ipose_arm_l = 0.7f, _ipose_arm_r = 0.7f;
    bool _hand_seen_l = false, _hand_seen_r = false;
    Basis _ipose_basis_r, _ipose_basis_l;
    struct ArmRest {
        int bone;
        Transform rest;
    };
    std::vector<ArmRest> _arm_rests;
    float _arm_length_mult = 1.0f;
    bool _seated = false, _seat_anchor_set = false;
    Vec3 _seat_anchor{0.0f}, _seat_fwd{0.0f, 0.0f, -1.0f};
    float _crouch_standing = 0.4f, _hunch_standing = 0.5f;
    int _hip_dbg_state = -1;
    bool _hip_dbg_pending = false;
    NearFade _fade;
    std::unique_ptr<SpringBones> _springs;
    std::unique_ptr<AvatarFace> _face;
};

}  // namespace vq
