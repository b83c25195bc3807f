/*
 * Follows spring-bone hair from import to simulation. Some tests import a generated avatar, or
 * hand JSON straight to the reader, and inspect the resulting springs, colliders and problem
 * lines. The others drive an AvatarRig step by step, posing the head and then solving, and measure
 * where the joint tails end up. Hair shape is compared in the head bone's frame, so that moving or
 * turning the avatar cancels out and only the hair's own motion remains. The HairRig tests share
 * one imported model, while the simulation state belongs to the rig each of them builds.
 */
#include "avatar/spring_bones.h"

#include <gtest/gtest.h>

#include <cmath>

#include "avatar/avatar_rig.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "platform/vrm/vrm_spring_reader.h"
#include "tests/support/vrm_fixtures.h"

namespace vq {
namespace {

// Imported on the first call and kept for the whole run, since the tests only read it. Tests that
// need other spring data import their own model.
const VrmModel& hair_model() {
    static std::unique_ptr<VrmModel> model = [] {
        auto r = import_vrm(testing::spring_hair_avatar());
        EXPECT_TRUE(r.ok()) << r.message;
        return std::move(r.model);
    }();
    return *model;
}

bool finite(const Vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A rig of the hair avatar standing at `at`, facing -z, its spring bones run at `fps`.
struct HairRig {
    AvatarRig rig;
    Vec3 at;
    float fps;
    float yaw = 0.0f;

    // Runs int(fps) frames, about one simulated second, with yaw still 0, so the hair has come to
    // rest before a test takes its first reading.
    explicit HairRig(Vec3 at_ = Vec3(0), float fps_ = 60.0f) : at(at_), fps(fps_) {
        EXPECT_EQ(rig.setup(hair_model()), Error::OK);
        for (int i = 0; i < int(fps); ++i) frame();
    }
    Transform head() const {
        return Transform(Basis::from_axis_angle(Vec3(0, 1, 0), yaw), at + Vec3(0, 1.55f, 0));
    }
    // The pose goes in before the solve, so the springs react to this frame's head movement. The
    // step is always 1/fps; a test that wants another step has to call apply_pose and solve
    // itself.
    void frame() {
        rig.apply_pose(head(), std::nullopt, std::nullopt);
        rig.solve(1.0f / fps);
    }
    // The frame count follows the rate: 3 seconds are 72 frames at 24 fps and 432 at 144 fps.
    void run(float seconds) {
        for (int i = 0; i < int(seconds * fps); ++i) frame();
    }
    Skeleton3D& sk() const { return *rig.skeleton(); }
    // The last joint's tail in the head bone's frame.
    Vec3 tip_in_head() const {
        SpringBones* s = rig.springs();
        // Read from the solved skeleton and not from head(), which is only the requested pose.
        // Undoing this transform leaves a position that is the same for any place or heading of
        // the avatar once the hair hangs still.
        const Transform head_w = sk().global_transform() * sk().bone_global_pose(sk().find_bone("Head"));
        return head_w.affine_inverse().xform(s->tail_world(s->joint_count() - 1));
    }
    Vec3 collider_centre() const {
        const Transform head_w = sk().global_transform() * sk().bone_global_pose(sk().find_bone("Head"));
        // The offset is applied in the head bone's frame, so the centre follows the head when it
        // turns.
        return head_w.xform(Vec3(0, 0.06f, 0));
    }
};

TEST(SpringBones, ImportReadsTheChainAndItsCollider) {
    const VrmModel& m = hair_model();
    ASSERT_EQ(m.springs.springs.size(), 1u);
    EXPECT_EQ(m.springs.joint_count(), 3u);  // Hair1, Hair2 and the leaf Hair3 with a made-up end
    ASSERT_EQ(m.springs.colliders.size(), 1u);
    EXPECT_EQ(m.springs.colliders[0].bone, m.skeleton->find_bone("Head"));
    EXPECT_FLOAT_EQ(m.springs.colliders[0].radius, 0.1f);
    EXPECT_EQ(m.springs.collider_groups.size(), 1u);
    const Json d = m.describe();
    EXPECT_EQ(d["springs"]["joints"], 3);
    EXPECT_EQ(d["springs"]["colliders"], 1);
    EXPECT_EQ(d["springs"]["collider_groups"], 1);
    EXPECT_EQ(d["look_at"], "bone");
}

TEST(SpringBones, HairSwingsAfterAHeadTurnAndSettles) {
    HairRig h;
    ASSERT_NE(h.rig.springs(), nullptr);
    const Vec3 settled = h.tip_in_head();
    float lag = 0.0f;
    float nearest = 1e9f;
    // Smallest distance allowed between a tail and the collider centre: the collider radius of 0.1
    // plus a margin of 0.02. With the tolerance in the last check, 0.119 still passes.
    const float reach = 0.1f + 0.02f;
    for (int i = 1; i <= 8; ++i) {
        // A quarter turn in eight equal steps, 11.25 degrees per frame. Hair fixed rigidly to the
        // head would keep the same tip_in_head() throughout and leave lag at zero.
        h.yaw = PI / 2.0f * float(i) / 8.0f;
        h.frame();
        lag = std::max(lag, glm::length(h.tip_in_head() - settled));
        for (int j = 0; j < h.rig.springs()->joint_count(); ++j)
            nearest = std::min(nearest, glm::length(h.rig.springs()->tail_world(j) - h.collider_centre()));
    }
    EXPECT_GT(lag, 0.02f) << "the hair turned rigidly with the head";
    // Five seconds at 60 fps. The distance is still tracked here because the hair can also swing
    // into the head on its way back.
    for (int i = 0; i < 300; ++i) {
        h.frame();
        for (int j = 0; j < h.rig.springs()->joint_count(); ++j)
            nearest = std::min(nearest, glm::length(h.rig.springs()->tail_world(j) - h.collider_centre()));
    }
    EXPECT_LT(glm::length(h.tip_in_head() - settled), 0.005f) << "the hair did not settle";
    EXPECT_GE(nearest, reach - 1e-3f) << "the hair went into the head";
}

TEST(SpringBones, AnyFrameRateSettlesTheSame) {
    // Both constructors have already simulated a second, so the tips are compared after four
    // seconds at each rate.
    HairRig slow(Vec3(0), 24.0f), fast(Vec3(0), 144.0f);
    slow.run(3.0f);
    fast.run(3.0f);
    EXPECT_LT(glm::length(slow.tip_in_head() - fast.tip_in_head()), 0.01f);
}

TEST(SpringBones, JumpsAndStallsStayFinite) {
    HairRig h;
    const Vec3 settled = h.tip_in_head();
    // A peer's pose arriving 10 m away, then a frame of a whole second, then a turn at once.
    h.at = Vec3(10, 0, -3);
    h.frame();
    h.rig.apply_pose(h.head(), std::nullopt, std::nullopt);
    h.rig.solve(1.0f);
    h.yaw = PI;
    h.rig.apply_pose(h.head(), std::nullopt, std::nullopt);
    // A NaN step must not reach the stored tails: one bad value there would carry over into later
    // frames, and the run below could not settle.
    h.rig.solve(std::nanf(""));
    for (int j = 0; j < h.rig.springs()->joint_count(); ++j) {
        ASSERT_TRUE(finite(h.rig.springs()->tail_world(j)));
        // The avatar has moved by more than 10 m, so this bound also catches a tail left behind at
        // the old place.
        EXPECT_LT(glm::length(h.rig.springs()->tail_world(j) - h.collider_centre()), 0.5f);
    }
    h.run(5.0f);
    EXPECT_LT(glm::length(h.tip_in_head() - settled), 0.005f);
}

TEST(SpringBones, RateZeroLeavesTheHairAtRest) {
    HairRig h;
    // With the rate at zero the head still turns, but the hair bones must keep their rest
    // rotation. Setting a rate again afterwards has to restart the simulation without producing
    // NaN.
    h.rig.set_spring_rate_hz(0.0f);
    h.yaw = 1.0f;
    h.frame();
    const Skeleton3D& sk = h.sk();
    int hair = sk.find_bone("Hair2");
    EXPECT_TRUE(sk.bone_pose(hair).basis.is_equal_approx(sk.bone_rest(hair).basis));
    h.rig.set_spring_rate_hz(20.0f);
    h.run(1.0f);
    for (int j = 0; j < h.rig.springs()->joint_count(); ++j)
        EXPECT_TRUE(finite(h.rig.springs()->tail_world(j)));
}

// Bad spring data is clamped or skipped with one line per kind of fault, never refused.
TEST(SpringBones, BadDataIsClampedOrSkipped) {
    struct Case {
        const char* name;
        std::string secondary;
        size_t joints;
        const char* problem;  // a piece of the problem line, "" for none
    };
    // These two lists are long enough to pass the reader's limits, so it must cut them short and
    // report "more than".
    std::string many_colliders = "[";
    for (int i = 0; i < 3000; ++i) many_colliders += std::string(i ? "," : "") + R"({"radius":0.01})";
    many_colliders += "]";
    std::string many_groups = "[";
    for (int i = 0; i < 2000; ++i)
        many_groups += std::string(i ? "," : "") + R"({"bones":[61],"hitRadius":0.01})";
    many_groups += "]";
    // Naming node 61 alone brings in the whole chain, which is why cases that list only that node
    // expect three joints. Listing 61 and 62, or 61 in two groups, overlaps and must still give
    // three.
    const Case cases[] = {
        {"absurd values", R"({"boneGroups":[{"stiffiness":1e30,"dragForce":-5,"gravityPower":"x",
            "hitRadius":1e9,"bones":[61]}],"colliderGroups":[]})",
         3, "clamped"},
        {"missing nodes", R"({"boneGroups":[{"bones":[9999,-3,61],"colliderGroups":[7]}],
            "colliderGroups":[{"node":12345,"colliders":[{"radius":0.1}]}]})",
         3, "missing"},
        {"a joint named twice", R"({"boneGroups":[{"bones":[61,62]},{"bones":[61]}],"colliderGroups":[]})", 3,
         "twice"},
        {"thousands of colliders",
         R"({"boneGroups":[{"bones":[61],"colliderGroups":[0]}],
            "colliderGroups":[{"node":6,"colliders":)" +
             many_colliders + "}]}",
         3, "more than"},
        {"thousands of springs", R"({"boneGroups":)" + many_groups + R"(,"colliderGroups":[]})", 3,
         "more than"},
        {"not objects", R"({"boneGroups":[1,"a",null,{"bones":"x"}],"colliderGroups":{"a":1}})", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = import_vrm(testing::spring_hair_avatar(c.secondary));
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.model->springs.joint_count(), c.joints);
        size_t lines = 0;
        bool found = false;
        for (const auto& p : r.model->problems)
            if (p.starts_with("spring bones: ")) ++lines, found |= p.find(c.problem) != std::string::npos;
        // An empty search text is found in any line, so the result only counts for cases that name
        // a problem.
        if (*c.problem) {
            EXPECT_TRUE(found);
        }
        // Thousands of faulty entries must not yield thousands of lines.
        EXPECT_LE(lines, 3u);
        for (const auto& s : r.model->springs.springs)
            for (const auto& j : s.joints) {
                // The absurd case tests these ranges: a stiffness of 1e30 has to come out at 4 or
                // less, a drag of -5 between 0 and 1, and a hit radius of 1e9 at 1 or less.
                EXPECT_TRUE(std::isfinite(j.stiffness) && j.stiffness <= 4.0f);
                EXPECT_TRUE(j.drag >= 0.0f && j.drag <= 1.0f);
                EXPECT_LE(j.hit_radius, 1.0f);
            }
        AvatarRig rig;
        ASSERT_EQ(rig.setup(*r.model), Error::OK);
        for (int i = 0; i < 30; ++i) {
            rig.apply_pose(
                Transform(Basis::from_axis_angle(Vec3(0, 1, 0), 0.1f * float(i)), Vec3(0, 1.5f, 0)),
                std::nullopt, std::nullopt);
            rig.solve(1.0f / 60.0f);
        }
        // springs() is tested first, so a rig without any ends the loop before it is dereferenced.
        for (int j = 0; rig.springs() && j < rig.springs()->joint_count(); ++j)
            EXPECT_TRUE(finite(rig.springs()->tail_world(j)));
    }
}

// VRM 1.0 chains: each joint swings toward the next, which must be its child.
TEST(SpringBones, V1ChainsAreReadJointToJoint) {
    Skeleton3D sk;
    auto t = [](float y) { return Transform::from_translation(Vec3(0, y, 0)); };
    int root = sk.add_bone("Root", -1, t(1.5f));
    int a = sk.add_bone("A", root, t(-0.1f));
    int b = sk.add_bone("B", a, t(-0.1f));
    int c = sk.add_bone("C", b, t(-0.1f));
    int other = sk.add_bone("Other", root, t(0.2f));
    // Maps node index to bone index: node 1 in the JSON below is bone A, and node 4 is Other.
    std::vector<int> node_bone = {root, a, b, c, other};
    std::vector<std::string> problems;
    // The faults are an unknown collider shape, a string and a huge number in an offset, a group
    // entry 99 that has no collider, and a second spring going from Other to B, which is not its
    // child.
    Json ext = Json::parse(R"({
        "colliders":[{"node":0,"shape":{"capsule":{"offset":[0,0,0],"radius":0.05,"tail":[0,0.2,0]}}},
                     {"node":0,"shape":{"cube":{}}},
                     {"node":0,"shape":{"sphere":{"offset":[0,"nan",1e9],"radius":0.05}}}],
        "colliderGroups":[{"colliders":[0,1,2,99]}],
        "springs":[{"name":"tail","joints":[{"node":1,"stiffness":2,"dragForce":0.3},{"node":2},{"node":3}],
                    "colliderGroups":[0],"center":0},
                   {"name":"broken","joints":[{"node":4},{"node":2}]}]})");
    VrmSpringBones s = read_spring_bones(ext, 1, node_bone, sk, problems);
    ASSERT_EQ(s.springs.size(), 1u);
    ASSERT_EQ(s.springs[0].joints.size(), 2u);  // C ends the chain
    EXPECT_EQ(s.springs[0].joints[0].bone, a);
    EXPECT_FLOAT_EQ(s.springs[0].joints[0].stiffness, 2.0f);
    // A joint's tail is the next joint's offset in its own frame, here the step from B to C.
    EXPECT_EQ(s.springs[0].joints[1].tail, Vec3(0, -0.1f, 0));
    EXPECT_EQ(s.springs[0].center, root);
    ASSERT_EQ(s.colliders.size(), 3u);
    EXPECT_TRUE(s.colliders[0].capsule);
    // The unknown shape keeps its slot with bone -1, so the indices used by the groups stay valid.
    // The group holds 0, 1 and 2; only 99 is dropped.
    EXPECT_EQ(s.colliders[1].bone, -1);
    EXPECT_TRUE(finite(s.colliders[2].offset));
    EXPECT_LE(s.colliders[2].offset.z, 10.0f);
    EXPECT_EQ(s.collider_groups[0].size(), 3u);
    EXPECT_FALSE(problems.empty());
}

}  // namespace
}  // namespace vq
