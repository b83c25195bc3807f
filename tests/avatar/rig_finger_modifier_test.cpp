/*
 * Checks that RigFingerModifier turns the finger bones of one hand so that each lies along the
 * segment between two hand joints. Joints come from FingerSynth and go into the modifier,
 * apply_skeleton_modifiers runs it as a child of the skeleton, and bone_dir reads the resulting
 * directions back. The expected direction is the joint difference carried by the inverse palm fix
 * and then by the hand's global rotation. Most tests use the hand-built HandSkeleton, where bones
 * can be left out or added; the PackagedAvatarFingers tests repeat the main checks on the packaged
 * model. The modifier keeps the bones it has looked up, so changed rests need refresh_bones before
 * the next pass.
 */
#include "avatar/rig_finger_modifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/vrm/vrm_importer.h"
#include "pose/finger_synth.h"

namespace vq {
namespace {

// Length of the difference between two unit vectors, which for small values is the angle in
// radians: 1e-4 is about 0.006 degrees.
constexpr float DIR_EPS = 1e-4f;
const char* const FOUR_FINGERS[] = {"Index", "Middle", "Ring", "Little"};
const char* const SEGMENTS[] = {"Proximal", "Intermediate", "Distal"};

// Where a bone points in the skeleton's space: toward its first child, or for a leaf along its
// own offset from its parent, carried by its rotation.
Vec3 bone_dir(const Skeleton3D& sk, int bone) {
    // Starts after the bone itself, which relies on children having higher indices than their
    // parent. A child sitting on the bone's own origin gives no direction and is passed over.
    for (int j = bone + 1; j < sk.bone_count(); ++j) {
        if (sk.bone_parent(j) == bone && glm::length(sk.bone_rest(j).origin) > 1e-6f)
            return glm::normalize(sk.bone_global_pose(j).origin - sk.bone_global_pose(bone).origin);
    }
    // The offset of a leaf must not be zero, or normalizing it would give no usable direction.
    return glm::normalize(sk.bone_global_pose(bone).basis.get_quat() *
                          glm::normalize(sk.bone_rest(bone).origin));
}

float angle_deg(const Vec3& a, const Vec3& b) {
    // Rounding can take the dot product of two unit vectors just past 1, where acos returns NaN;
    // the clamp prevents that.
    return rad_to_deg(std::acos(std::clamp(glm::dot(glm::normalize(a), glm::normalize(b)), -1.0f, 1.0f)));
}

// Reflects across the plane x = 0, which swaps the left and right sides of the body.
Vec3 mirrored(const Vec3& v) {
    return Vec3(-v.x, v.y, v.z);
}

void expect_dir(const Vec3& got, const Vec3& want, const std::string& what) {
    EXPECT_LT(glm::length(got - want), DIR_EPS)
        << what << ": (" << got.x << ", " << got.y << ", " << got.z << ") want (" << want.x << ", " << want.y
        << ", " << want.z << ")";
}

// A hand-built body: hips, both arms, and per hand the three thumb bones and four fingers of
// metacarpal, proximal, intermediate and distal, none with a tip bone. Every bone has its own
// rest turn so that the bone axes differ from the parent frames.
struct HandSkeleton {
    // Owns the bones and, through attach, the modifiers, so references returned by attach last
    // only as long as this object.
    std::unique_ptr<Skeleton3D> sk = std::make_unique<Skeleton3D>();

    // Without hands the finger bones hang directly from the lower arm; without fingers each arm
    // ends at the hand or lower arm.
    explicit HandSkeleton(bool hands = true, bool fingers = true, bool twist_helper = false) {
        const int hips = sk->add_bone("Hips", -1, Transform::from_translation(Vec3(0, 1, 0)));
        for (const char* side : {"Left", "Right"}) {
            // The sign turns the x offsets around, so the left arm extends toward +x and the right
            // arm toward -x.
            const float s = std::string(side) == "Left" ? 1.0f : -1.0f;
            int parent = sk->add_bone(std::string(side) + "UpperArm", hips,
                                      Transform::from_translation(Vec3(s * 0.2f, 0.4f, 0)));
            parent = sk->add_bone(std::string(side) + "LowerArm", parent,
                                  Transform::from_translation(Vec3(s * 0.28f, 0, 0)));
            if (hands)
                parent = sk->add_bone(std::string(side) + "Hand", parent,
                                      Transform::from_translation(Vec3(s * 0.25f, 0, 0)));
            if (!fingers) continue;
            // Counts the finger bones of one side to give each another turn: the first thumb bone
            // gets 0.15 rad, and the index metacarpal as fourth bone 0.6 rad.
            int n = 0;
            auto add = [&](const std::string& name, int p, const Vec3& offset) {
                ++n;
                const Basis turn(
                    glm::angleAxis(0.15f * static_cast<float>(n), glm::normalize(Vec3(1, 2 * s, 3))));
                return sk->add_bone(std::string(side) + name, p,
                                    Transform(turn, Vec3(s * offset.x, offset.y, offset.z)));
            };
            int b = add("ThumbMetacarpal", parent, Vec3(0.02f, -0.01f, 0.02f));
            b = add("ThumbProximal", b, Vec3(0.03f, 0.0f, 0.01f));
            add("ThumbDistal", b, Vec3(0.025f, 0.005f, 0.0f));
            // Spreads the metacarpals across the palm: index at 0.03, middle at 0.01, ring at
            // -0.01 and little at -0.03.
            float z = 0.03f;
            for (const char* finger : FOUR_FINGERS) {
                b = add(std::string(finger) + "Metacarpal", parent, Vec3(0.02f, 0.0f, z));
                b = add(std::string(finger) + "Proximal", b, Vec3(0.06f, 0.0f, 0.0f));
                // Some rigs put an undriven helper between two finger bones.
                if (twist_helper && std::string(finger) == "Index")
                    b = add("IndexTwist", b, Vec3(0.02f, 0.0f, 0.0f));
                // With the helper in place, b is the helper, so the parent of the index
                // intermediate is not the proximal bone but one that no joint segment drives.
                b = add(std::string(finger) + "Intermediate", b, Vec3(0.035f, 0.002f, 0.0f));
                add(std::string(finger) + "Distal", b, Vec3(0.025f, 0.0f, 0.001f));
                z -= 0.02f;
            }
        }
        // The arm solver has already turned the hand.
        const int hand = sk->find_bone("RightHand");
        // The index is negative when the skeleton was built without hands. Only the right hand is
        // turned; the left stays at rest.
        if (hand >= 0)
            sk->set_bone_pose_rotation(hand, glm::angleAxis(0.9f, glm::normalize(Vec3(0.3f, 1, -0.4f))));
    }

    RigFingerModifier& attach(const char* side) {
        return *sk->make_child<RigFingerModifier>(std::string(side) + "Fingers", side);
    }
    int bone(const std::string& name) const { return sk->find_bone(name); }
    // Global rotation of the hand. The modifier turns finger bones only, so this reads the same
    // before and after a pass.
    Quat hand_rot(const char* side) const {
        return sk->bone_global_pose(bone(std::string(side) + "Hand")).basis.get_quat();
    }
};

// Snapshot of every bone's pose relative to its parent, used to show that a pass changed nothing.
std::vector<Transform> poses_of(const Skeleton3D& sk) {
    std::vector<Transform> out;
    for (int i = 0; i < sk.bone_count(); ++i) out.push_back(sk.bone_pose(i));
    return out;
}

// Every driven bone lies along its segment, carried from the palm frame by the palm fix and the
// hand's pose, whatever the curls and whatever the bones' own rest frames.
TEST(RigFingerModifier, EachBonePointsAlongItsSegmentInTheHandsFrame) {
    struct Case {
        float thumb, index, outer;
        Quat palm_fix_inv;
        bool twist_helper;
    };
    const Quat some_fix = glm::angleAxis(0.7f, glm::normalize(Vec3(1, -2, 0.5f)));
    // glm's quaternion constructor takes w first, so this is the identity.
    const Quat none(1, 0, 0, 0);
    // Covers straight fingers, full curl and mixed curls, with and without a palm fix, and last a
    // chain broken by the helper bone.
    for (const Case& c :
         {Case{0, 0, 0, none, false}, Case{1, 1, 1, none, false}, Case{0.3f, 0.7f, 0.5f, some_fix, false},
          Case{1, 0, 1, some_fix, false}, Case{0.5f, 0.8f, 0.5f, some_fix, true}}) {
        SCOPED_TRACE(testing::Message() << "curls " << c.thumb << " " << c.index << " " << c.outer
                                        << " helper " << c.twist_helper);
        HandSkeleton h(true, true, c.twist_helper);
        RigFingerModifier& m = h.attach("Right");
        m.palm_fix_inv = c.palm_fix_inv;
        m.joints = FingerSynth::synth("right", c.thumb, c.index, c.outer);
        // Read from right to left: the inverse palm fix takes a joint direction into the hand's
        // frame, then the hand's global rotation takes it into the skeleton's space.
        const Quat carry = h.hand_rot("Right") * c.palm_fix_inv;
        const uint64_t before = h.sk->pose_version();
        apply_skeleton_modifiers(*h.sk);
        // The version has to change when poses are written, as the tests below take an unchanged
        // version to mean that nothing was written.
        EXPECT_NE(h.sk->pose_version(), before);
        // Three driven bones for each of five fingers. The metacarpals of the four long fingers
        // and the twist helper are not among them.
        EXPECT_EQ(m.finger_bone_count(), 15);
        for (const auto& f : RigFingerModifier::FINGERS) {
            // The table numbers hand joints from 1 while the list starts at 0. The index proximal
            // runs from joint 7 to 8, so it uses joints[7] - joints[6].
            const Vec3 want = glm::normalize(carry * (m.joints[f.to - 1] - m.joints[f.from - 1]));
            expect_dir(bone_dir(*h.sk, h.bone(std::string("Right") + f.suffix)), want, f.suffix);
        }
        // The other hand has no joints of its own and no modifier: untouched.
        EXPECT_TRUE(h.sk->bone_pose(h.bone("LeftIndexProximal"))
                        .is_equal_approx(h.sk->bone_rest(h.bone("LeftIndexProximal"))));
    }
}

TEST(RigFingerModifier, ShortOrEmptyJointListsLeaveTheFingersAlone) {
    // An empty list stands for a hand without data, and 24 joints are still too few for the
    // modifier to use.
    for (size_t count : {size_t(0), size_t(24)}) {
        HandSkeleton h;
        RigFingerModifier& m = h.attach("Right");
        const int prox = h.bone("RightIndexProximal");
        // A pose other than the rest pose, so a modifier that put the fingers back to rest would
        // be noticed too.
        h.sk->set_bone_pose_rotation(prox, glm::angleAxis(0.4f, Vec3(0, 0, 1)));  // someone else's pose
        std::vector<Vec3> full = FingerSynth::synth("right", 1, 1, 1);
        m.joints.assign(full.begin(), full.begin() + static_cast<long>(count));
        const auto before = poses_of(*h.sk);
        // Read after the test's own write above, so any later change comes from the modifier.
        const uint64_t version = h.sk->pose_version();
        apply_skeleton_modifiers(*h.sk);
        apply_skeleton_modifiers(*h.sk);
        // Stricter than equal poses: writing the same values again would also raise the version.
        EXPECT_EQ(h.sk->pose_version(), version) << count;
        EXPECT_EQ(poses_of(*h.sk), before) << count;
    }
}

TEST(RigFingerModifier, EqualConsecutiveJointsKeepThatBoneAndTheRestOfTheFingerFollows) {
    HandSkeleton h;
    RigFingerModifier& m = h.attach("Right");
    const int prox = h.bone("RightIndexProximal");
    const Quat kept = glm::angleAxis(0.4f, glm::normalize(Vec3(0, 1, 1)));
    h.sk->set_bone_pose_rotation(prox, kept);
    m.joints = FingerSynth::synth("right", 0.5f, 0.6f, 0.2f);
    // A segment of zero length has no direction to aim at. Moving joints[7] also changes where the
    // next segment starts, which the loop below allows for by computing from the altered list.
    m.joints[7] = m.joints[6];  // index knuckle and middle joint (hand joints 7 and 8) coincide
    apply_skeleton_modifiers(*h.sk);

    // Compared as matrices because a quaternion and its negative are the same rotation.
    EXPECT_TRUE(Basis(h.sk->bone_pose(prox).basis).is_equal_approx(Basis(kept)));
    // No palm fix is set in this test, so the hand's rotation alone carries the joints.
    const Quat carry = h.hand_rot("Right");
    for (const auto& f : RigFingerModifier::FINGERS) {
        if (std::string(f.suffix) == "IndexProximal") continue;
        const Vec3 want = glm::normalize(carry * (m.joints[f.to - 1] - m.joints[f.from - 1]));
        expect_dir(bone_dir(*h.sk, h.bone(std::string("Right") + f.suffix)), want, f.suffix);
    }
}

TEST(RigFingerModifier, WithoutFingerBonesOrHandBoneNothingHappens) {
    struct Case {
        bool hands, fingers;
    };
    // First a hand without fingers, then fingers without a hand.
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        HandSkeleton h(c.hands, c.fingers);
        RigFingerModifier& m = h.attach("Right");
        m.joints = FingerSynth::synth("right", 1, 1, 1);
        const auto before = poses_of(*h.sk);
        const uint64_t version = h.sk->pose_version();
        // Several passes, so that a failed lookup on the first does not lead to a write on a later
        // one.
        for (int frame = 0; frame < 3; ++frame) apply_skeleton_modifiers(*h.sk);
        EXPECT_EQ(h.sk->pose_version(), version) << c.hands << c.fingers;
        EXPECT_EQ(poses_of(*h.sk), before);
        EXPECT_EQ(m.has_hand(), c.hands);
        // Zero in both cases: finger bones that do exist are not driven either when the hand is
        // missing.
        EXPECT_EQ(m.finger_bone_count(), 0);
    }
}

TEST(RigFingerModifier, RefreshBonesPicksUpChangedRests) {
    HandSkeleton h;
    RigFingerModifier& m = h.attach("Right");
    m.joints = FingerSynth::synth("right", 0.2f, 0.8f, 0.4f);
    // This pass makes the modifier look up its bones and their rests, so the change below meets
    // values already held.
    apply_skeleton_modifiers(*h.sk);

    // A rig swaps in a distal bone with another rest turn and offset.
    const int distal = h.bone("RightMiddleDistal");
    h.sk->set_bone_rest(distal,
                        Transform(Basis(glm::angleAxis(1.2f, Vec3(1, 0, 0))), Vec3(0.0f, 0.02f, 0.01f)));
    // The pose carries the offset as well as the rotation, so it is brought in line with the new
    // rest before the modifier runs.
    h.sk->set_bone_pose(distal, h.sk->bone_rest(distal));
    // Has to come between the changed rest and the next pass, which would otherwise aim the bone
    // by the rest it held before.
    m.refresh_bones();
    apply_skeleton_modifiers(*h.sk);
    // The middle distal bone runs from hand joint 14 to 15, hence the list entries 13 and 14.
    const Vec3 want = glm::normalize(h.hand_rot("Right") * (m.joints[14] - m.joints[13]));
    // The distal bone is a leaf, so bone_dir measures it along its new rest offset; a result based
    // on the previous offset would miss the tolerance.
    expect_dir(bone_dir(*h.sk, distal), want, "MiddleDistal");
}

// Whatever turn the incoming pose gave a finger bone, it leaves with its rest roll: the result
// depends on the rests, the hand and the joints only.
TEST(RigFingerModifier, BonesKeepTheirRestRollNotTheIncomingPose) {
    HandSkeleton plain, turned;
    for (const auto& f : RigFingerModifier::FINGERS) {
        const int b = turned.bone(std::string("Right") + f.suffix);
        // Multiplying on the right turns each bone by 0.5 rad about its own z axis, on top of its
        // rest rotation.
        turned.sk->set_bone_pose_rotation(
            b, turned.sk->bone_rest(b).basis.get_quat() * glm::angleAxis(0.5f, Vec3(0, 0, 1)));
    }
    for (HandSkeleton* h : {&plain, &turned}) {
        h->attach("Right").joints = FingerSynth::synth("right", 0.4f, 0.3f, 0.9f);
        apply_skeleton_modifiers(*h->sk);
    }
    // Compares all bones, not just the driven ones, and with position as well as rotation.
    for (int i = 0; i < plain.sk->bone_count(); ++i)
        EXPECT_TRUE(turned.sk->bone_pose(i).is_equal_approx(plain.sk->bone_pose(i)))
            << plain.sk->bone_name(i);
}

// The packaged avatar, as rigs get it.
class PackagedAvatarFingers : public testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("VARQUEL_BIN_DIR");  // the packaged media sit beside the programs
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use sk
        // without checking it.
        ASSERT_TRUE(bin);
        VrmImportResult r = import_vrm_file(std::string(bin) + "/resources/media/Vadaderuvura Vev.vrm");
        ASSERT_TRUE(r.ok()) << r.message;
        model = std::move(r.model);
        // A plain pointer into the model, usable only while the fixture holds the model.
        sk = model->skeleton;
        ASSERT_TRUE(sk);
    }
    Vec3 dir(const std::string& bone) const {
        const int b = sk->find_bone(bone);
        EXPECT_GE(b, 0) << bone;
        // The failed expectation above does not stop the function, so a missing bone returns a
        // zero vector instead of being used as an index.
        return b < 0 ? Vec3(0) : bone_dir(*sk, b);
    }

    std::unique_ptr<VrmModel> model;
    Skeleton3D* sk = nullptr;
};

TEST_F(PackagedAvatarFingers, StraightFingersPointAlongTheHandAndFullCurlBendsEachJointBySegmentAngle) {
    auto& m = *sk->make_child<RigFingerModifier>("RightFingers", "Right");
    // Read once for the whole test, since the modifier does not turn the hand itself.
    const Quat hand = sk->bone_global_pose(sk->find_bone("RightHand")).basis.get_quat();
    const Vec3 straight = glm::normalize(hand * Vec3(0, 1, 0));  // the synthetic hand's finger direction

    m.joints = FingerSynth::synth("right", 0, 0, 0);
    apply_skeleton_modifiers(*sk);
    EXPECT_EQ(m.finger_bone_count(), 15);
    for (const char* finger : FOUR_FINGERS)
        for (const char* seg : SEGMENTS)
            expect_dir(dir(std::string("Right") + finger + seg), straight, std::string(finger) + seg);

    // The thumb stays straight; only the four fingers are curled, and only they are measured.
    m.joints = FingerSynth::synth("right", 0, 1, 1);
    apply_skeleton_modifiers(*sk);
    const Vec3 bend_axis = glm::normalize(hand * Vec3(1, 0, 0));
    for (const char* finger : FOUR_FINGERS) {
        // Each angle is taken from the segment before it, so the loop checks the bend of every
        // joint by itself and not the sum up to that point.
        Vec3 prev = straight;
        for (int k = 0; k < 3; ++k) {
            const Vec3 d = dir(std::string("Right") + finger + SEGMENTS[k]);
            EXPECT_NEAR(angle_deg(prev, d), FingerSynth::SEG_MAX_DEG[k], 0.1f) << finger << SEGMENTS[k];
            // A zero dot product means the segment is perpendicular to the bend axis; a sideways
            // lean would show here even if the angle were right.
            EXPECT_NEAR(glm::dot(d, bend_axis), 0.0f, 1e-4f) << "bends in the finger's plane";
            prev = d;
        }
    }
}

TEST_F(PackagedAvatarFingers, MirroredJointsBendTheLeftHandAsTheMirrorImageOfTheRight) {
    auto& right = *sk->make_child<RigFingerModifier>("RightFingers", "Right");
    auto& left = *sk->make_child<RigFingerModifier>("LeftFingers", "Left");
    right.joints = FingerSynth::synth("right", 0.6f, 0.9f, 0.35f);
    // The left list is the exact mirror image of the right one, so any difference in the results
    // comes from the modifier or the avatar's bones.
    for (const Vec3& j : right.joints) left.joints.push_back(mirrored(j));
    apply_skeleton_modifiers(*sk);

    EXPECT_EQ(left.finger_bone_count(), 15);
    for (const auto& f : RigFingerModifier::FINGERS) {
        const Vec3 r = dir(std::string("Right") + f.suffix), l = dir(std::string("Left") + f.suffix);
        // Wider than DIR_EPS, at about 0.1 degrees, because each side is carried by the avatar's
        // own hand bone and the two need not mirror each other exactly.
        EXPECT_LT(glm::length(l - mirrored(r)), 2e-3f) << f.suffix;
    }
    // Not merely mirrored rest poses: the bent fingers moved.
    EXPECT_GT(angle_deg(dir("LeftIndexDistal"), dir("LeftIndexProximal")), 90.0f);
}

}  // namespace
}  // namespace vq
