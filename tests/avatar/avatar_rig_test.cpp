/*
 * Checks how a rig measures a humanoid model and then turns tracked head, hand, hip and foot poses
 * into targets and solved bones. Setup tests use either the packaged avatar or small skeletons
 * from make_model(), whose known bone positions give exact expected numbers. Pose tests call
 * apply_pose(), which places the targets, and add solve() when the bones themselves are examined.
 * Models face +z with their left at +x, while tracking faces -z with left at -x, so many expected
 * values contain a half turn about y.
 */
#include "avatar/avatar_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"

namespace vq {
namespace {

const VrmModel& packaged_avatar() {
    // Imported once and shared by all tests that use it, because importing is slow next to the
    // tests themselves; callers get it as const.
    static std::unique_ptr<VrmModel> model = [] {
        const char* bin = std::getenv("VARQUEL_BIN_DIR");
        auto r = import_vrm_file(std::string(bin ? bin : ".") + "/resources/media/Vadaderuvura Vev.vrm");
        EXPECT_TRUE(r.ok()) << r.message;
        return std::move(r.model);
    }();
    return *model;
}

// A bare humanoid facing +z (its left at +x): head bone at `head_y`, optional eyes, arms and a
// mesh with a mouth shape.
struct ModelSpec {
    std::string skeleton_name = "GeneralSkeleton";
    float head_y = 1.5f;
    bool eyes = false;
    bool arms = true;
    bool forearms = true;
    bool mesh = true;
    float look_offset = 0.0f;  // length of a "LookOffset" node, 0 for none
};

std::unique_ptr<Node3D> make_model(const ModelSpec& s) {
    auto root = std::make_unique<Node3D>("Model");
    auto* sk = root->make_child<Skeleton3D>(s.skeleton_name);
    auto t = [](float x, float y, float z) { return Transform::from_translation(Vec3(x, y, z)); };
    int hips = sk->add_bone("Hips", -1, t(0, 0.9f, 0));
    int chest = sk->add_bone("Chest", hips, t(0, 0.3f, 0));
    // The neck takes up the difference so that the head bone lands on `head_y`: for 1.5 the sum is
    // 0.9 + 0.3 + 0.1 + 0.2. Chest and shoulders stay where they are.
    int neck = sk->add_bone("Neck", chest, t(0, s.head_y - 1.4f, 0));
    int head = sk->add_bone("Head", neck, t(0, 0.2f, 0));
    if (s.eyes) {
        sk->add_bone("LeftEye", head, t(0.03f, 0.08f, 0.07f));
        sk->add_bone("RightEye", head, t(-0.03f, 0.08f, 0.07f));
    }
    for (float side : {1.0f, -1.0f}) {
        std::string p = side > 0 ? "Left" : "Right";
        if (s.arms) {
            int ua = sk->add_bone(p + "UpperArm", chest, t(0.15f * side, 0.1f, 0));
            // The hand hangs on the forearm, so a model without forearms has no hands either.
            if (s.forearms) {
                int la = sk->add_bone(p + "LowerArm", ua, t(0.25f * side, 0, 0));
                sk->add_bone(p + "Hand", la, t(0.22f * side, 0, 0));
            }
        }
        int ul = sk->add_bone(p + "UpperLeg", hips, t(0.09f * side, -0.05f, 0));
        int ll = sk->add_bone(p + "LowerLeg", ul, t(0, -0.4f, 0));
        // The foot ends at 0.9 - 0.05 - 0.4 - 0.4 = 0.05 m above the floor.
        sk->add_bone(p + "Foot", ll, t(0, -0.4f, 0));
    }
    // The node sits under the skeleton, not the head bone; its position is the offset from the
    // head to the eyes.
    if (s.look_offset > 0) sk->make_child<Node3D>("LookOffset")->set_position(Vec3(0, s.look_offset, 0));
    if (s.mesh) {
        auto box = make_box_mesh(Vec3(0.3f, 1.8f, 0.2f));
        box->blend_shapes.push_back({"Fcl_MTH_A", std::vector<Vec3>(box->vertex_count()), {}});
        auto* mi = root->make_child<MeshInstance>("Body", box);
        mi->set_position(Vec3(0, 0.9f, 0));
    }
    return root;
}

Transform head_at(Vec3 p, float yaw = 0, float pitch = 0) {
    // The Euler vector takes pitch first, the parameters yaw first. With both at 0 the head looks
    // along -z, a positive yaw turns it towards -x and a negative pitch looks down.
    return Transform(Basis::from_euler(Vec3(pitch, yaw, 0)), p);
}

void expect_near(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST(AvatarRigSetup, MeasuresThePackagedAvatar) {
    const VrmModel& m = packaged_avatar();
    AvatarRig rig;
    ASSERT_EQ(rig.setup(m), Error::OK);
    ASSERT_TRUE(rig.model());
    EXPECT_EQ(rig.child(0), rig.model());
    ASSERT_TRUE(rig.skeleton());
    const Skeleton3D& sk = *rig.skeleton();
    EXPECT_EQ(sk.name(), "GeneralSkeleton");

    // Targets in their order, the knee poles hidden.
    std::vector<std::string> names;
    // Child 0 is the model, so the targets start at 1.
    for (size_t i = 1; i < rig.child_count(); ++i) names.push_back(rig.child(i)->name());
    EXPECT_EQ(names, (std::vector<std::string>{"HeadTarget", "HipTarget", "HandLTarget", "HandRTarget",
                                               "FootLTarget", "FootRTarget", "KneeLTarget", "KneeRTarget",
                                               "Placement", "GazeTarget"}));
    EXPECT_FALSE(rig.knee_l_target->visible());
    // Solvers on the skeleton run in this order.
    std::vector<std::string> mods;
    for (const auto& c : sk.children())
        if (dynamic_cast<SkeletonModifier*>(c.get())) mods.push_back(c->name());
    EXPECT_EQ(mods, (std::vector<std::string>{"Spine", "ArmL", "ArmR", "LeftFingers", "RightFingers", "LegL",
                                              "LegR"}));

    // The eyes come from the look offset: in front of and above the head bone.
    int head = sk.find_bone("Head");
    const Transform& h = sk.bone_global_rest(head);
    EXPECT_FLOAT_EQ(rig.head_rest_y(), h.origin.y);
    // The offset is stored in the head bone's own axes, so it goes through the bone's rest
    // orientation before it can be added to a position.
    Vec3 eye = h.origin + h.basis.orthonormalized().xform(rig.eye_offset_in_head());
    EXPECT_NEAR(rig.eye_rest_y(), eye.y, 1e-5f);
    EXPECT_GT(rig.eye_rest_y(), rig.head_rest_y());
    EXPECT_GT(rig.eye_forward_rest(), 0.0f);
    expect_near(rig.eye_offset_in_head(), m.look_at.offset_from_head, 1e-5f);

    // Crouch from the eye-to-hips span; hunch fully to the spine.
    float span = glm::length(eye - sk.bone_global_rest(sk.find_bone("Hips")).origin);
    // The ratio compares the eye-to-hips span with the eye height less 5 cm. With eyes at 1.5 m
    // straight above hips at 0.9 m it would be 0.6 / 1.45, about 0.41, inside the limits of 0.25
    // and 0.6.
    EXPECT_NEAR(rig.placement()->crouch_ratio, std::clamp(span / (rig.eye_rest_y() - 0.05f), 0.25f, 0.6f),
                1e-5f);
    EXPECT_FLOAT_EQ(rig.placement()->hunch_ratio, 1.0f);
    EXPECT_FLOAT_EQ(rig.crouch_standing(), rig.placement()->crouch_ratio);

    // I-pose: the shoulder lowered by the arm, relative to the eye, in tracking axes (left at -x).
    for (bool left : {true, false}) {
        const char* side = left ? "Left" : "Right";
        Vec3 s = sk.bone_global_rest(sk.find_bone(std::string(side) + "UpperArm")).origin;
        Vec3 e = sk.bone_global_rest(sk.find_bone(std::string(side) + "LowerArm")).origin;
        Vec3 w = sk.bone_global_rest(sk.find_bone(std::string(side) + "Hand")).origin;
        float arm = glm::length(s - e) + glm::length(e - w);
        EXPECT_NEAR(rig.arm_length_rest(left), arm, 1e-5f);
        // The hand hangs straight down from the shoulder by the full arm. For a shoulder at (0.15,
        // 1.3, 0), an arm of 0.47 and an eye at (0, 1.58, 0.07) this is (0.15, -0.75, -0.07); the
        // half turn makes it (-0.15, -0.75, 0.07).
        Vec3 off = s + Vec3(0, -arm, 0) - eye;
        expect_near(rig.ipose_offset(left), Vec3(-off.x, off.y, -off.z), 1e-5f);
        EXPECT_EQ(rig.ipose_offset(left).x < 0, left);
        // Straight after setup the hand hangs from the initial head target.
        Node3D* target = left ? rig.hand_l_target : rig.hand_r_target;
        expect_near(target->position(), Vec3(0, 1.6f, 0) + rig.ipose_offset(left), 1e-5f);
    }

    // Bone fixes: a half turn about y times the bone's rest orientation.
    Basis half = Basis::from_axis_angle(Vec3(0, 1, 0), PI);
    EXPECT_TRUE(rig.head_fix().is_equal_approx(half * h.basis.orthonormalized()));
    EXPECT_TRUE(rig.foot_fix(true).is_equal_approx(
        half * sk.bone_global_rest(sk.find_bone("LeftFoot")).basis.orthonormalized()));
    Basis hand_base_r = half * sk.bone_global_rest(sk.find_bone("RightHand")).basis.orthonormalized();
    // Hands carry one more axis rotation than head and feet, and it is applied on the left;
    // swapping the factors would give another orientation.
    EXPECT_TRUE(rig.hand_fix(false).is_equal_approx(AvatarRig::HAND_VARIANT * hand_base_r));

    // The mouth opens through the "aa" expression.
    ASSERT_FALSE(rig.mouth_targets().empty());
    const auto& mouth = rig.mouth_targets()[0];
    EXPECT_EQ(mouth.mesh->mesh()->blend_shapes[size_t(mouth.blend_shape)].name, "A");
    rig.set_mouth_open(0.5f);
    // The opening is a share of the weight that the expression gives the shape, not the shape's
    // weight itself.
    EXPECT_FLOAT_EQ(mouth.mesh->blend_shape_weight(mouth.blend_shape), 0.5f * mouth.full_weight);
    // Every surface got a fade-capable copy.
    EXPECT_FALSE(rig.near_fade().fade_materials().empty());
}

TEST(AvatarRigSetup, RefusesWhatIsNotAHumanoid) {
    LogCapture log;
    AvatarRig none;
    EXPECT_EQ(none.setup(nullptr), Error::INVALID_DATA);
    EXPECT_EQ(none.child_count(), 0u);

    AvatarRig bare;
    EXPECT_EQ(bare.setup(std::make_unique<Node3D>("NoSkeleton")), Error::INVALID_DATA);
    // A refused model leaves no targets behind, so the rig is as empty as before the call.
    EXPECT_EQ(bare.child_count(), 0u);
    EXPECT_EQ(bare.model(), nullptr);

    ModelSpec s;
    // The skeleton's name does not matter, and this model is accepted.
    s.skeleton_name = "Armature";
    AvatarRig other;
    EXPECT_EQ(other.setup(make_model(s)), Error::OK);
    EXPECT_EQ(other.skeleton()->name(), "Armature");
}

TEST(AvatarRigSetup, FindsTheEyesByLookOffsetThenEyeBonesThenTheHeadHeight) {
    struct Case {
        const char* what;
        float look;
        bool eyes;
        float eye_y;
    };
    // All heads are at 1.5 m, so the eyes are expected at 1.5 + 0.1, at 1.5 + 0.08 from the eye
    // bones, and at 1.5 * 1.06. The first case has eye bones as well, which shows that the look
    // offset wins over them.
    const Case cases[] = {
        {"look offset", 0.1f, true, 1.6f},
        {"look offset too short: eye bones", 0.0005f, true, 1.58f},
        {"neither: 6 % above the head", 0.0f, false, 1.59f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelSpec s;
        s.head_y = 1.5f;
        s.look_offset = c.look;
        s.eyes = c.eyes;
        AvatarRig rig;
        ASSERT_EQ(rig.setup(make_model(s)), Error::OK);
        EXPECT_NEAR(rig.head_rest_y(), 1.5f, 1e-5f);
        EXPECT_NEAR(rig.eye_rest_y(), c.eye_y, 1e-5f);
    }
}

TEST(AvatarRigSetup, MouthFallsThroughWeakClipsToKnownShapes) {
    auto model = make_model({});
    std::vector<VrmExpression> exprs(1);
    exprs[0].name = "aa";
    exprs[0].binds.push_back({"Body", 0, 0.0005f});  // too weak to count
    AvatarRig rig;
    ASSERT_EQ(rig.setup(std::move(model), exprs), Error::OK);
    ASSERT_EQ(rig.mouth_targets().size(), 1u);
    EXPECT_EQ(rig.mouth_targets()[0].blend_shape, 0);  // found by the name "Fcl_MTH_A"
    EXPECT_FLOAT_EQ(rig.mouth_targets()[0].full_weight, 1.0f);

    ModelSpec plain;
    plain.mesh = false;
    AvatarRig mute;
    ASSERT_EQ(mute.setup(make_model(plain)), Error::OK);
    EXPECT_TRUE(mute.mouth_targets().empty());
    mute.set_mouth_open(1.0f);  // nothing to open, nothing breaks
    // Without meshes the tag sits 0.15 m above the eyes, scaled.
    mute.fit_height(mute.eye_rest_y() * 2.0f);
    EXPECT_NEAR(mute.head_clearance_m(), 0.3f, 1e-5f);
}

TEST(AvatarRigSetup, HandVariantsAreTheTwentyFourAxisRotations) {
    auto v = AvatarRig::hand_variants();
    ASSERT_EQ(v.size(), 24u);
    for (size_t i = 0; i < v.size(); ++i) {
        // A determinant of 1 rules out mirrored axes, and the loop below rules out repeats.
        EXPECT_NEAR(glm::determinant(v[i].m), 1.0f, 1e-6f);
        for (size_t j = 0; j < i; ++j) EXPECT_FALSE(v[i] == v[j]);
    }
    // The constants are tied to positions in the list, so reordering how the variants are
    // generated breaks these two lines.
    EXPECT_EQ(v[11], AvatarRig::HAND_VARIANT);
    EXPECT_EQ(v[23], AvatarRig::IPOSE_VARIANT);
}

class AvatarRigPose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rig.setup(packaged_avatar()), Error::OK); }
    void frames(const Transform& head, int n, std::optional<Transform> l = {},
                std::optional<Transform> r = {}, const PoseBody& body = {}) {
        for (int i = 0; i < n; ++i) {
            // Targets first, then the solvers that reach for them; in the other order the bones
            // would lag a frame behind the pose.
            rig.apply_pose(head, l, r, {}, {}, body);
            rig.solve(1.0f / 60.0f);
        }
    }
    Vec3 bone_world(const char* name) {
        const Skeleton3D& sk = *rig.skeleton();
        return sk.global_transform().xform(sk.bone_global_pose(sk.find_bone(name)).origin);
    }
    AvatarRig rig;
};

TEST_F(AvatarRigPose, EyesLandOnTheTrackedHeadAndHandsReachTheirTargets) {
    rig.fit_height(1.5f);
    Transform head = head_at(Vec3(0.2f, 1.5f, -0.3f), 0.3f);
    Transform hand(Basis::from_euler(Vec3(0.4f, 0, 0)), Vec3(0.35f, 1.75f, -0.45f));  // right hand raised
    // The bones get 30 frames to settle, and the checks below still allow 2 cm.
    frames(head, 30, std::nullopt, hand);
    const Skeleton3D& sk = *rig.skeleton();
    // The tracked pose is that of the eyes, not of the head bone, so the bone's world pose plus
    // the eye offset is what has to meet it.
    Transform hb = sk.global_transform() * sk.bone_global_pose(sk.find_bone("Head"));
    expect_near(hb.xform(rig.eye_offset_in_head()), head.origin, 0.02f);
    expect_near(bone_world("RightHand"), hand.origin, 0.02f);
    EXPECT_GT(bone_world("RightHand").y, bone_world("Head").y);
    // The left hand hangs beside the body, below the hips; the feet stand on the floor.
    EXPECT_LT(bone_world("LeftHand").y, bone_world("Hips").y + 0.15f);
    EXPECT_LT(bone_world("LeftHand").x, head.origin.x);
    EXPECT_LT(bone_world("LeftFoot").y, 0.15f);
    EXPECT_LT(bone_world("RightFoot").y, 0.15f);
}

TEST_F(AvatarRigPose, IdleHandsHangInTheIPoseAndTurnWithTheHead) {
    for (float yaw : {0.0f, PI / 2}) {
        SCOPED_TRACE(yaw);
        Transform head = head_at(Vec3(0, 1.5f, 0), yaw);
        rig.apply_pose(head, std::nullopt, std::nullopt);
        Basis y = Basis::from_axis_angle(Vec3(0, 1, 0), yaw);
        // Only apply_pose() has run here, as it places the targets by itself. The offset turns
        // with the head about the vertical axis.
        expect_near(rig.hand_l_target->position(), head.origin + y.xform(rig.ipose_offset(true)));
    }
    // A bigger avatar hangs its hands further out.
    rig.fit_height(rig.eye_rest_y() * 2.0f);
    Transform head = head_at(Vec3(0, 3, 0));
    rig.apply_pose(head, std::nullopt, std::nullopt);
    // The offset is kept in the model's unscaled size, so a fit factor of 2 has to be applied when
    // it is used.
    expect_near(rig.hand_r_target->position(), head.origin + rig.ipose_offset(false) * 2.0f);

    // A hand seen once stays where it was last given.
    Transform hand = Transform::from_translation(Vec3(0.3f, 1.2f, -0.3f));
    rig.apply_pose(head, hand, std::nullopt);
    // The head moves and turns a good way, yet the hand neither follows it nor drops back into the
    // idle pose.
    rig.apply_pose(head_at(Vec3(1, 3, 1), 1.0f), std::nullopt, std::nullopt);
    expect_near(rig.hand_l_target->position(), hand.origin);
}

TEST_F(AvatarRigPose, FacingFallsBackWhenLookingStraightDown) {
    // Looking straight down leaves no usable horizontal direction. The function is static and has
    // no earlier heading to use, so the fixed answer is -z, compared exactly.
    EXPECT_EQ(AvatarRig::facing_flat(head_at(Vec3(0), 0, -PI / 2)), Vec3(0, 0, -1));
    expect_near(AvatarRig::facing_flat(head_at(Vec3(0), PI / 2, -0.5f)), Vec3(-1, 0, 0));
    // Looking down, the gaze stays level with the eyes, behind them by the eyes' forward offset.
    rig.apply_pose(head_at(Vec3(0, 1.5f, 0), 0, -PI / 2), std::nullopt, std::nullopt);
    // The head faces -z here, so a positive z lies behind the eyes.
    expect_near(rig.gaze_target->position(), Vec3(0, 1.5f, rig.eye_forward_rest()));
}

TEST_F(AvatarRigPose, FitCrouchAndArmLengthKeepToTheirRanges) {
    float eye = rig.eye_rest_y();
    // Far too small a height is not used for scaling and leaves the factor at 1, whereas one that
    // is too large is limited to 20.
    rig.fit_height(0.005f);
    EXPECT_FLOAT_EQ(rig.fit_factor(), 1.0f);
    rig.fit_height(eye * 40.0f);
    EXPECT_FLOAT_EQ(rig.fit_factor(), 20.0f);
    EXPECT_NEAR(rig.model()->scale().y, 20.0f, 1e-4f);
    rig.fit_height(eye * 1.1f);
    EXPECT_NEAR(rig.fit_factor(), 1.1f, 1e-5f);

    float standing = rig.crouch_standing();
    // Zero stands for the value measured at setup; a given ratio is limited to 0.6 like the
    // measured one.
    rig.set_crouch_ratio(0.0f);
    EXPECT_FLOAT_EQ(rig.crouch_standing(), standing);
    rig.set_crouch_ratio(0.9f);
    EXPECT_FLOAT_EQ(rig.crouch_standing(), 0.6f);
    EXPECT_FLOAT_EQ(rig.placement()->crouch_ratio, 0.6f);

    Skeleton3D& sk = *rig.skeleton();
    int forearm = sk.find_bone("LeftLowerArm"), hand = sk.find_bone("RightHand");
    Transform forearm_rest = sk.bone_rest(forearm), hand_rest = sk.bone_rest(hand);
    Vec3 ipose = rig.ipose_offset(true);
    rig.set_arm_length(0.1f);
    EXPECT_FLOAT_EQ(rig.arm_length_mult(), 0.25f);
    expect_near(sk.bone_rest(forearm).origin, forearm_rest.origin * 0.25f, 1e-6f);
    // Scaling starts from the original rest each time. If it built on the previous call, 0.25
    // followed by 2 would give half the length instead of double.
    rig.set_arm_length(2.0f);
    expect_near(sk.bone_rest(hand).origin, hand_rest.origin * 2.0f, 1e-6f);
    // At twice the length the idle hand hangs one more arm length lower.
    expect_near(rig.ipose_offset(true), ipose - Vec3(0, rig.arm_length_rest(true), 0), 1e-5f);
    rig.set_arm_length(1.0f);
    EXPECT_EQ(sk.bone_rest(forearm), forearm_rest);
    EXPECT_EQ(sk.bone_rest(hand), hand_rest);
    // The current pose has to return along with the rest, or the hand would stay stretched until
    // something posed it again.
    EXPECT_EQ(sk.bone_pose(hand).origin, hand_rest.origin);
    expect_near(rig.ipose_offset(true), ipose, 1e-6f);

    // Without forearms only the idle hands move.
    ModelSpec s;
    s.forearms = false;
    AvatarRig stubby;
    ASSERT_EQ(stubby.setup(make_model(s)), Error::OK);
    Vec3 before = stubby.ipose_offset(false);
    stubby.set_arm_length(1.5f);
    // Without forearms there is no arm to measure and 0.7 m is assumed, so a factor of 1.5 lowers
    // the hand by 0.7 * 0.5 = 0.35 m.
    expect_near(stubby.ipose_offset(false), before - Vec3(0, 0.7f * 0.5f, 0), 1e-6f);
}

TEST_F(AvatarRigPose, SeatFollowsTheHeadOnlyPastItsSlack) {
    rig.set_seated(true);
    EXPECT_FALSE(rig.placement()->hip_placement);
    Transform head = head_at(Vec3(0, 1.2f, 0));
    rig.apply_pose(head, std::nullopt, std::nullopt);
    expect_near(rig.seat_anchor(), Vec3(0));

    rig.apply_pose(head_at(Vec3(0.1f, 1.2f, 0)), std::nullopt, std::nullopt);
    expect_near(rig.seat_anchor(), Vec3(0));
    rig.apply_pose(head_at(Vec3(0.2f, 1.2f, 0)), std::nullopt, std::nullopt);
    // Outside the slack, each call closes 8 % of the gap: 0.2 * 0.08 = 0.016. A lean of 0.1 m
    // above moved nothing.
    expect_near(rig.seat_anchor(), Vec3(0.016f, 0, 0));
    for (int i = 0; i < 200; ++i) rig.apply_pose(head_at(Vec3(0.2f, 1.2f, 0)), std::nullopt, std::nullopt);
    // At 8 % a step the gap shrinks as 0.2, 0.184, 0.169, 0.156, 0.143, which puts the anchor near
    // 0.057, between the two bounds. Without slack it would creep on to 0.2.
    EXPECT_GE(rig.seat_anchor().x, 0.05f);  // stops within the slack
    EXPECT_LT(rig.seat_anchor().x, 0.065f);

    rig.apply_pose(head_at(Vec3(0.2f, 1.2f, 0), deg_to_rad(20)), std::nullopt, std::nullopt);
    expect_near(rig.seat_forward(), Vec3(0, 0, -1));
    // Nodding is not turning: 35 degrees of pitch leave the seat's heading alone, as do the 20
    // degrees of yaw before it.
    rig.apply_pose(head_at(Vec3(0.2f, 1.2f, 0), 0, deg_to_rad(-35)), std::nullopt, std::nullopt);
    expect_near(rig.seat_forward(), Vec3(0, 0, -1));
    rig.apply_pose(head_at(Vec3(0.2f, 1.2f, 0), deg_to_rad(40)), std::nullopt, std::nullopt);
    // Yaw measured from -z. One step covers 12 % of the 40 degrees, which is 4.8.
    float turned = std::atan2(-rig.seat_forward().x, -rig.seat_forward().z);
    EXPECT_NEAR(rad_to_deg(turned), 40.0f * 0.12f, 0.05f);

    // A new seat forgets the old anchor.
    rig.set_seated(false);
    EXPECT_TRUE(rig.placement()->hip_placement);
    rig.set_seated(true);
    rig.apply_pose(head_at(Vec3(1, 1.2f, 1)), std::nullopt, std::nullopt);
    // The first pose after sitting down sets the anchor at once, under the head at floor level,
    // with neither slack nor gradual approach.
    expect_near(rig.seat_anchor(), Vec3(1, 0, 1));
}

TEST_F(AvatarRigPose, SeatedPostureHangsFeetFromHighChairsAndFacesTheSeat) {
    rig.set_seated(true);
    const IkFootPlacement& pl = *rig.placement();
    // So high that the legs cannot reach: the feet hang straight below the hips.
    Transform head = head_at(Vec3(0, 3.0f, 0));
    rig.apply_pose(head, std::nullopt, std::nullopt);
    Vec3 hip = rig.hip_target->position();
    for (auto side : {IkFootPlacement::LEFT, IkFootPlacement::RIGHT}) {
        Node3D* foot = side == IkFootPlacement::LEFT ? rig.foot_l_target : rig.foot_r_target;
        float leg = pl.leg_length(side);
        // The foot hangs at 97 % of the leg's length, just short of full stretch; a leg of 0.8 m
        // would put it 0.776 m below the hips.
        EXPECT_NEAR(foot->position().y, hip.y - 0.97f * leg, 1e-4f);
        EXPECT_NEAR(foot->position().z, hip.z, 1e-4f);
        EXPECT_EQ(foot->position().x < hip.x, side == IkFootPlacement::LEFT);
    }
    // A seat facing sideways turns the hips with it.
    rig.set_seated(false);
    // Sitting down again clears the heading too, so the next pose's yaw is taken over whole
    // instead of by 12 % a call.
    rig.set_seated(true);
    rig.apply_pose(head_at(Vec3(0, 1.2f, 0), -PI / 2), std::nullopt, std::nullopt);
    expect_near(rig.seat_forward(), Vec3(1, 0, 0));
    expect_near(rig.hip_target->basis().z(), Vec3(1, 0, 0));
    EXPECT_LT(rig.hip_target->position().x, 0.0f);     // behind the eyes
    EXPECT_GT(rig.foot_l_target->position().x, 0.0f);  // knees forward, feet ahead
}

TEST_F(AvatarRigPose, BodyHipsAndFeetTakeOverFromThePlacement) {
    LogCapture log;
    rig.set_seated(true);
    PoseBody body;
    Transform hips(Basis(), Vec3(0, 0.9f, -0.1f));
    // The body gives hips and a left foot but no right foot, so both ways of placing a foot are
    // seen in the same frames.
    body.set_xform("hips", hips);
    body.set_xform("foot_l", Transform::from_translation(Vec3(-0.1f, 0.05f, 0)));
    frames(head_at(Vec3(0, 1.5f, 0)), 2, std::nullopt, std::nullopt, body);
    EXPECT_FALSE(rig.placement()->hip_placement);
    EXPECT_FALSE(rig.placement()->foot_l_placement);
    EXPECT_TRUE(rig.placement()->foot_r_placement);  // not seated while the body drives the hips
    expect_near(rig.hip_target->position(), hips.origin);
    // The given hips have no rotation, which means facing -z in tracking, so the model's forward
    // axis, +z, has to end up there.
    expect_near(rig.hip_target->basis().z(), Vec3(0, 0, -1));
    expect_near(rig.foot_l_target->position(), Vec3(-0.1f, 0.05f, 0));
    EXPECT_NE(log.text().find("[varquel] hipdbg AvatarRig FBT: rest="), std::string::npos) << log.text();

    frames(head_at(Vec3(0, 1.5f, 0)), 1);
    // The flag is off for a different reason than above: first because the body supplied the hips,
    // now because the seat does. The label in the log line tells the two apart.
    EXPECT_FALSE(rig.placement()->hip_placement);  // seated again, without body hips
    EXPECT_NE(log.text().find("[varquel] hipdbg AvatarRig solver: rest="), std::string::npos);
}

TEST_F(AvatarRigPose, HeadClearanceAndHiding) {
    float clear = rig.head_clearance_m();
    EXPECT_GT(clear, 0.05f);
    EXPECT_LT(clear, 0.4f);
    rig.fit_height(rig.eye_rest_y() * 2.0f);
    EXPECT_NEAR(rig.head_clearance_m(), clear * 2.0f, 1e-5f);
    rig.hide_head();
    const Skeleton3D& sk = *rig.skeleton();
    // The bone is shrunk to almost nothing, and this holds right after the call, with no solve in
    // between.
    EXPECT_LT(sk.bone_global_pose(sk.find_bone("Head")).basis.get_scale().x, 0.001f);
}

}  // namespace
}  // namespace vq
