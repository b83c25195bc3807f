/*
 * Runs the skeleton modifiers and the foot placer on a small scene: a model node holding a
 * humanoid skeleton, with plain nodes beside it as targets. A modifier test attaches a solver,
 * moves its targets, runs apply_skeleton_modifiers and reads the resulting global poses back.
 * Modifiers work in attach order on one shared skeleton, so what the spine writes is the input of
 * an arm attached after it. Foot placement sits a stage earlier: from the head target it sets the
 * hip and foot targets through update, and it carries planted feet over from frame to frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ik/ik_foot_placement.h"
#include "platform/ik/ik_limb.h"
#include "platform/ik/ik_spine.h"
#include "tests/platform/ik/humanoid_fixture.h"

namespace vq {
namespace {

struct Rig {
    Node3D root{"Rig"};
    Node3D* model = root.make_child<Node3D>("Model");
    Skeleton3D* skel = model->make_child<Skeleton3D>("GeneralSkeleton");
    Rig() { test::add_humanoid_bones(*skel); }
    Node3D* target(const char* name, const Vec3& p) {
        Node3D* n = root.make_child<Node3D>(name);
        n->set_position(p);
        return n;
    }
    // Gives a position in the skeleton's own space. It can be compared with target positions
    // directly because the model node keeps its default transform in the tests that call this.
    Vec3 bone_pos(const char* name) const { return skel->bone_global_pose(skel->find_bone(name)).origin; }
    Quat bone_rot(const char* name) const {
        return skel->bone_global_pose(skel->find_bone(name)).basis.get_quat();
    }
};

bool same_rotation(const Quat& a, const Quat& b, float eps = 1e-3f) {
    // q and -q are the same rotation, hence the absolute value. The dot product is the cosine of
    // half the angle between the two, so the default eps of 0.001 accepts about 5 degrees.
    return std::abs(glm::dot(a, b)) > 1.0f - eps;
}

TEST(IkSpine, ReachesTheHeadTargetKeepingBoneLengths) {
    Rig rig;
    auto* spine = rig.skel->make_child<IkSpine>();
    spine->hip_target = rig.target("HipTarget", Vec3(0, 0.95f, 0));
    spine->head_target = rig.target("HeadTarget", Vec3(0, 1.4f, 0.2f));
    spine->chain_curve_direction = Vec3(0, 15, 15);
    spine->head_target->set_rotation(glm::angleAxis(0.4f, Vec3(1, 0, 0)));
    spine->hip_target->set_rotation(glm::angleAxis(0.3f, Vec3(0, 1, 0)));
    std::vector<float> rest_lengths;
    // Bones 0 to 4 are taken as one line from hips to head, so the rest offset of bone b is the
    // length between b - 1 and b. The four add up to the 0.55 used at the end.
    for (int b = 1; b <= 4; ++b) rest_lengths.push_back(glm::length(rig.skel->bone_rest(b).origin));

    apply_skeleton_modifiers(*rig.skel);
    ASSERT_EQ(spine->chain().size(), 5u);
    EXPECT_LT(glm::length(rig.bone_pos("Head") - Vec3(0, 1.4f, 0.2f)), 1e-3f);
    EXPECT_LT(glm::length(rig.bone_pos("Hips") - Vec3(0, 0.95f, 0)), 1e-5f);
    EXPECT_TRUE(same_rotation(rig.bone_rot("Head"), glm::angleAxis(0.4f, Vec3(1, 0, 0))));
    const auto& g = rig.skel->global_poses();
    for (int b = 1; b <= 4; ++b)
        EXPECT_NEAR(glm::length(g[b].origin - g[b - 1].origin), rest_lengths[b - 1], 1e-4f);
    // The spine between takes part of the hips' turn.
    Vec3 chest_side = rig.bone_rot("Chest") * Vec3(1, 0, 0);
    // A turn of 0.3 about +Y carries the side axis (1, 0, 0) to z = -sin(0.3), about -0.3. The
    // head target has no such turn, so a chest at zero would mean that nothing of the hips'
    // rotation was passed up.
    EXPECT_LT(chest_side.z, -0.01f);

    // A head out of reach: the chain straightens toward it.
    spine->head_target->set_position(Vec3(0, 3.0f, 0));
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_NEAR(rig.bone_pos("Head").y, 0.95f + 0.55f, 1e-3f);
}

TEST(IkSpine, ACompressedChainBowsTowardTheCurveDirection) {
    for (float curve_z : {15.0f, -15.0f}) {
        Rig rig;
        auto* spine = rig.skel->make_child<IkSpine>();
        spine->hip_target = rig.target("HipTarget", Vec3(0, 1.0f, 0));
        spine->head_target = rig.target("HeadTarget", Vec3(0, 1.4f, 0));
        spine->chain_curve_direction = Vec3(0, 15, curve_z);
        apply_skeleton_modifiers(*rig.skel);
        EXPECT_LT(spine->last_error(), 1e-3f);
        // A positive product means that the chest moved to the side the curve points to. Hips and
        // head are 0.4 apart on a 0.55 chain, so the surplus has to bow out somewhere, and
        // flipping curve_z must flip the side.
        EXPECT_GT(rig.bone_pos("Chest").z * curve_z, 0.01f) << curve_z;
    }
}

TEST(IkLimb, ArmReachesTargetWithTheHandsOrientation) {
    Rig rig;
    auto* arm = rig.skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    arm->target = rig.target("HandLTarget", Vec3(0.35f, 1.2f, 0.25f));
    const Quat hand = glm::angleAxis(0.7f, glm::normalize(Vec3(1, 1, 0)));
    arm->target->set_rotation(hand);
    apply_skeleton_modifiers(*rig.skel);
    ASSERT_TRUE(arm->has_bones());
    EXPECT_LT(glm::length(rig.bone_pos("LeftHand") - Vec3(0.35f, 1.2f, 0.25f)), 1e-4f);
    EXPECT_TRUE(same_rotation(rig.bone_rot("LeftHand"), hand));
    EXPECT_NEAR(glm::length(rig.bone_pos("LeftLowerArm") - rig.bone_pos("LeftUpperArm")), 0.28f, 1e-5f);
    // Without a pole the elbow goes back, behind the shoulder-to-hand line.
    Vec3 sh = rig.bone_pos("LeftUpperArm"), el = rig.bone_pos("LeftLowerArm"), wr = rig.bone_pos("LeftHand");
    Vec3 axis = glm::normalize(wr - sh);
    Vec3 side = (el - sh) - axis * glm::dot(el - sh, axis);
    EXPECT_LT(side.z, -0.01f);

    // Out of reach: straight toward the target, the hand at full reach.
    arm->target->set_position(Vec3(2.0f, 1.37f, 0));
    apply_skeleton_modifiers(*rig.skel);
    // The shoulder is at x = 0.15 and the arm measures 0.28 + 0.25 = 0.53. The target shares the
    // shoulder's height, so the hand ends at x = 0.68.
    EXPECT_LT(glm::length(rig.bone_pos("LeftHand") - Vec3(0.15f + 0.53f, 1.37f, 0)), 1e-4f);
}

TEST(IkLimb, LegBendsTowardItsPoleOnEitherSide) {
    for (float pole_z : {0.5f, -0.5f}) {
        SCOPED_TRACE(pole_z);
        Rig rig;
        auto* leg = rig.skel->make_child<IkLimb>("LegL", IkLimb::Preset::LEFT_LEG);
        leg->target = rig.target("FootLTarget", Vec3(0.1f, 0.3f, 0));
        leg->pole_target = rig.target("KneeLTarget", Vec3(0.1f, 0.5f, pole_z));
        leg->lower_twist_offset = PI;
        apply_skeleton_modifiers(*rig.skel);
        EXPECT_LT(glm::length(rig.bone_pos("LeftFoot") - Vec3(0.1f, 0.3f, 0)), 1e-4f);
        EXPECT_GT(rig.bone_pos("LeftLowerLeg").z * pole_z, 0.01f);
        // A quarter-turn roll takes the knee out of the pole's plane, to the side.
        leg->roll_offset = PI / 2;
        apply_skeleton_modifiers(*rig.skel);
        Vec3 knee = rig.bone_pos("LeftLowerLeg");
        EXPECT_LT(glm::length(rig.bone_pos("LeftFoot") - Vec3(0.1f, 0.3f, 0)), 1e-4f);
        // Hip and foot both have x = 0.1 and z = 0, so the roll axis is vertical, and a quarter
        // turn trades the knee's offset in z for one in x.
        EXPECT_NEAR(knee.z, 0.0f, 1e-3f);
        EXPECT_GT(std::abs(knee.x - 0.1f), 0.1f);
    }
}

TEST(IkLimb, TwistIsSharedAndTheLegOffsetReadsRestAsUntwisted) {
    Rig rig;
    auto* leg = rig.skel->make_child<IkLimb>("LegL", IkLimb::Preset::LEFT_LEG);
    leg->target = rig.target("FootLTarget", Vec3(0.1f, 0.2f, 0.05f));
    leg->pole_target = rig.target("KneeLTarget", Vec3(0.1f, 0.5f, 0.4f));
    leg->lower_twist_offset = PI;
    leg->lower_limb_twist = 0.25f;
    leg->twist_overflow = PI / 4;
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_NEAR(leg->last_twist(), 0.0f, 0.05f);

    // Toes turned out by 60 degrees about the shin: the shin takes a quarter of it.
    leg->target->set_rotation(glm::angleAxis(deg_to_rad(60), Vec3(0, 1, 0)));
    leg->target_rotation_influence = 1.0f;
    apply_skeleton_modifiers(*rig.skel);
    // last_twist reports the whole twist, not the shin's quarter. The foot turns about the
    // vertical while the twist is measured about the slanted shin, hence the wide tolerance of
    // 0.15 rad.
    EXPECT_NEAR(std::abs(leg->last_twist()), deg_to_rad(60), 0.15f);

    // A turn past the half turn keeps its side within the overflow instead of flipping.
    leg->target->set_rotation(glm::angleAxis(deg_to_rad(170), Vec3(0, 1, 0)));
    apply_skeleton_modifiers(*rig.skel);
    float before = leg->last_twist();
    // Taken alone, 195 degrees would read as -165, a jump of 335 from the previous 170. With the
    // overflow reaching 180 + 45 = 225 it stays at 195, a change of 25 and below the 40 allowed.
    // The limb keeps its side from the call before, so the 170 pose must be solved first.
    leg->target->set_rotation(glm::angleAxis(deg_to_rad(195), Vec3(0, 1, 0)));
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_LT(std::abs(leg->last_twist() - before), deg_to_rad(40));
}

TEST(IkLimb, RefreshBonesReadsChangedRests) {
    Rig rig;
    auto* arm = rig.skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    arm->target = rig.target("HandLTarget", Vec3(3, 1.37f, 0));
    int hand = rig.skel->find_bone("LeftHand");
    Transform longer = rig.skel->bone_rest(hand);
    longer.origin *= 2.0f;
    rig.skel->set_bone_rest(hand, longer);
    // Rest and pose hold their own positions, so both are changed, and refresh_bones then has the
    // limb pick up the new length. The target is out of reach along x, so the hand's x shows the
    // length of the stretched arm: 0.15 + 0.28 + 0.5 = 0.93.
    rig.skel->set_bone_pose_position(hand, longer.origin);
    arm->refresh_bones();
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_NEAR(rig.bone_pos("LeftHand").x, 0.15f + 0.28f + 0.5f, 1e-4f);

    auto* missing = rig.skel->make_child<IkLimb>("ArmX", IkLimb::Preset::RIGHT_ARM);
    missing->upper_bone = "NoSuchBone";
    missing->refresh_bones();
    missing->target = arm->target;
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_FALSE(missing->has_bones());
}

TEST(IkSolvers, DegenerateTargetsLeaveFinitePoses) {
    Rig rig;
    auto* spine = rig.skel->make_child<IkSpine>();
    spine->hip_target = rig.target("HipTarget", Vec3(0, 1, 0));
    spine->head_target = rig.target("HeadTarget", Vec3(0, 1, 0));  // head on the hips
    auto* arm = rig.skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    arm->target = rig.target("HandLTarget", Vec3(0));
    auto* leg = rig.skel->make_child<IkLimb>("LegL", IkLimb::Preset::LEFT_LEG);
    leg->target = rig.target("FootLTarget", Vec3(0));
    leg->pole_target = leg->target;  // pole on the target itself
    for (int frame = 0; frame < 3; ++frame) {
        // Set anew in each frame because solving may have moved the shoulder and the hip joint.
        // The later frames start from the pose that the degenerate targets left, so the solvers
        // must cope with their own output too.
        arm->target->set_position(rig.bone_pos("LeftUpperArm"));  // hand on the shoulder
        leg->target->set_position(rig.bone_pos("LeftUpperLeg"));
        apply_skeleton_modifiers(*rig.skel);
    }
    auto finite = [](const Vec3& v) {
        return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
    };
    for (const Transform& t : rig.skel->global_poses())
        EXPECT_TRUE(finite(t.basis.x()) && finite(t.basis.y()) && finite(t.basis.z()) && finite(t.origin));
}

struct Recorder : SkeletonModifier {
    Recorder(std::string n, std::vector<std::string>& log) : SkeletonModifier(n), _log(log) {}
    void process_modification(Skeleton3D&) override { _log.push_back(name()); }
    // Refers to the test's own log, which the recorders share so that their order shows.
    std::vector<std::string>& _log;
};

TEST(SkeletonModifiers, RunInAttachOrderAndLaterOnesSeeEarlierPoses) {
    Rig rig;
    std::vector<std::string> log;
    rig.skel->make_child<Recorder>("A", log);
    rig.skel->make_child<Node3D>("NotAModifier");
    rig.skel->make_child<Recorder>("B", log)->set_active(false);
    rig.skel->make_child<Recorder>("C", log);
    apply_skeleton_modifiers(*rig.skel);
    EXPECT_EQ(log, (std::vector<std::string>{"A", "C"}));

    // The spine moves the chest; an arm attached after it reaches from the moved shoulder.
    Rig r2;
    auto* spine = r2.skel->make_child<IkSpine>();
    // The hips drop from 1.0 to 0.8 and take the shoulder along. Had the arm been solved first,
    // the spine would then have carried the hand off its target.
    spine->hip_target = r2.target("HipTarget", Vec3(0, 0.8f, 0));
    spine->head_target = r2.target("HeadTarget", Vec3(0, 1.35f, 0));
    auto* arm = r2.skel->make_child<IkLimb>("ArmL", IkLimb::Preset::LEFT_ARM);
    arm->target = r2.target("HandLTarget", Vec3(0.3f, 1.0f, 0.2f));
    apply_skeleton_modifiers(*r2.skel);
    EXPECT_LT(glm::length(r2.bone_pos("LeftHand") - Vec3(0.3f, 1.0f, 0.2f)), 1e-4f);
}

struct Walker : Rig {
    IkFootPlacement* place = root.make_child<IkFootPlacement>();
    Node3D* gaze = target("GazeTarget", Vec3(0, 1.55f, 0));
    Node3D* hip = target("HipTarget", Vec3(0, 1, 0));
    Node3D* foot_l = target("FootLTarget", Vec3(0.1f, 0, 0));
    Node3D* foot_r = target("FootRTarget", Vec3(-0.1f, 0, 0));
    Walker() {
        place->skeleton = skel;
        place->head_target = gaze;
        place->hip_target = hip;
        place->foot_l_target = foot_l;
        place->foot_r_target = foot_r;
    }
    // Moves the head before each update, so the placer sees the new position in the same frame.
    // With no step given it just lets time pass, so that steps in progress can finish.
    void frames(int n, const Vec3& head_step = Vec3(0)) {
        for (int i = 0; i < n; ++i) {
            gaze->set_position(gaze->position() + head_step);
            place->update(1.0f / 60.0f);
        }
    }
};

TEST(IkFootPlacement, MeasuresTheSkeletonAndFollowsItsScale) {
    Walker w;
    w.place->remeasure();
    EXPECT_NEAR(w.place->leg_length(IkFootPlacement::LEFT), 0.85f, 1e-5f);
    EXPECT_NEAR(w.place->hip_offset().y, -0.55f, 1e-5f);
    EXPECT_NEAR(w.place->leg_hip_offset(IkFootPlacement::RIGHT).x, -0.1f, 1e-5f);
    EXPECT_NEAR(w.place->floor_offset(), 0.1f / 0.85f, 1e-4f);
    w.model->set_scale(Vec3(2.0f));
    w.place->remeasure();
    w.gaze->set_position(Vec3(0, 3.1f, 0));
    w.frames(1);
    EXPECT_NEAR(w.hip->position().y, 3.1f - 1.1f, 1e-4f);  // offsets are unscaled; placement scales them
    EXPECT_NEAR(w.place->hip_offset().y, -0.55f, 1e-5f);
}

TEST(IkFootPlacement, FeetStayPlantedWithinTheThresholdAndStepBeyondIt) {
    Walker w;
    w.frames(1);
    const Vec3 start_l = w.foot_l->position(), start_r = w.foot_r->position();
    EXPECT_NEAR(start_l.x, 0.1f, 1e-5f);
    EXPECT_NEAR(start_l.y, 0.1f, 1e-4f);  // the ankle's height above the floor
    // Leaning 5 cm, slowly: below the standing threshold, nothing steps.
    w.frames(50, Vec3(0, 0, 0.001f));
    EXPECT_EQ(w.foot_l->position(), start_l);
    EXPECT_EQ(w.foot_r->position(), start_r);
    // 30 cm further: the feet step, one at a time, and land at their homes under the hips.
    bool both_in_air = false;
    // The first 30 frames of 1 cm take the head from 0.05 to 0.35. The other 270 stand still for
    // 4.5 seconds so that the feet settle.
    for (int i = 0; i < 300; ++i) {
        w.frames(1, Vec3(0, 0, i < 30 ? 0.01f : 0.0f));
        both_in_air |=
            w.place->is_stepping(IkFootPlacement::LEFT) && w.place->is_stepping(IkFootPlacement::RIGHT);
    }
    EXPECT_FALSE(both_in_air);
    // A foot may come to rest short of 0.35, since one that is within the threshold of its home
    // does not step again.
    EXPECT_NEAR(w.foot_l->position().z, 0.35f, 0.076f);
    EXPECT_NEAR(w.foot_r->position().z, 0.35f, 0.076f);
    EXPECT_NEAR(w.foot_l->position().y, 0.1f, 1e-4f);
    EXPECT_FALSE(w.place->is_stepping(IkFootPlacement::LEFT));
}

TEST(IkFootPlacement, FeetLandOnTheGroundTheRaysFind) {
    Walker w;
    // A step 0.3 m high for z > 0.2; the floor elsewhere.
    w.place->ray_cast = [](const Vec3& from, const Vec3& to, Vec3& hit) {
        float ground = from.z > 0.2f ? 0.3f : 0.0f;
        // A hit needs a ray that starts at or above the ground and ends at or below it. At z = 0.5
        // a ray from y = 1 to y = -1 hits at 0.3, while one starting at y = 0.2 is already under
        // the step and misses.
        if (from.y < ground || to.y > ground) return false;
        hit = Vec3(from.x, ground, from.z);
        return true;
    };
    w.frames(1);
    EXPECT_NEAR(w.foot_l->position().y, 0.1f, 1e-4f);
    w.frames(60, Vec3(0, 0.3f / 60.0f, 0.6f / 60.0f));
    w.frames(200);
    // Ground 0.3 plus ankle height 0.1. The hips follow the raised head: 1.55 + 0.3 - 0.55 = 1.3.
    EXPECT_NEAR(w.foot_l->position().y, 0.4f, 1e-4f);
    EXPECT_NEAR(w.foot_r->position().y, 0.4f, 1e-4f);
    EXPECT_NEAR(w.hip->position().y, 1.3f, 1e-4f);  // standing up on the step
}

TEST(IkFootPlacement, SwitchesLeaveTheirTargetsAlone) {
    Walker w;
    w.place->hip_placement = false;
    w.place->foot_r_placement = false;
    w.hip->set_position(Vec3(5, 5, 5));
    w.foot_r->set_position(Vec3(-5, 0, 0));
    w.frames(40, Vec3(0.01f, 0, 0));
    EXPECT_EQ(w.hip->position(), Vec3(5, 5, 5));
    EXPECT_EQ(w.foot_r->position(), Vec3(-5, 0, 0));
    EXPECT_GT(w.foot_l->position().x, 0.2f);  // the left foot still walks
}

TEST(IkFootPlacement, CrouchThenHunch) {
    struct Case {
        float head_y, crouch, hunch, hip_y;
    };
    // Standing head 1.55, hips 0.55 below; the legs take up to crouch x 1.55 of the drop.
    const Case cases[] = {
        {1.55f, 0.4f, 0.5f, 1.0f},                  // standing
        {1.35f, 0.4f, 0.5f, 0.8f},                  // within the crouch: hips follow the head
        {0.75f, 0.4f, 1.0f, 1.0f - 0.62f},          // beyond it, full hunch: hips stop
        {0.75f, 0.4f, 0.5f, 1.0f - 0.62f - 0.09f},  // half of the excess 0.18 still lowers the hips
        {0.75f, 0.25f, 0.0f, 0.75f - 0.55f},        // no hunch: the hips follow all the way
    };
    // A new Walker for each case keeps planted feet and measurements out of the next one. In the
    // fourth case the head at 0.75 has dropped 0.8; the legs take 0.4 x 1.55 = 0.62, and half of
    // the remaining 0.18 goes to the hunch, so the hips end at 1 - 0.62 - 0.09 = 0.29.
    for (const Case& c : cases) {
        Walker w;
        w.place->crouch_ratio = c.crouch;
        w.place->hunch_ratio = c.hunch;
        w.gaze->set_position(Vec3(0, c.head_y, 0));
        w.frames(1);
        EXPECT_NEAR(w.hip->position().y, c.hip_y, 1e-4f) << c.head_y << " " << c.crouch << " " << c.hunch;
    }
}

}  // namespace
}  // namespace vq
