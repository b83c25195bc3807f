/*
 * Checks geometry on the CPU with inputs small enough to work out by hand. Bone chains are
 * composed into global poses, and those poses become the joint matrices that a skinned mesh reads
 * from its skeleton. Most of the pose checks set one input and read the result again, so a value
 * that fails to follow the change is caught. The remaining tests cover blend shape weights, the
 * sizes and winding of generated primitives, and bounding box arithmetic, including bad indices
 * and empty boxes.
 */
#include <gtest/gtest.h>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace vq {
namespace {

// Compares each axis separately, so eps bounds a component and not the distance. Failures are
// reported at these lines instead of the caller's, so a loop over cases needs SCOPED_TRACE to tell
// which case failed.
void expect_near(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST(Skeleton3D, GlobalPoseComposesParentsAndFollowsPoseChanges) {
    Skeleton3D skel("GeneralSkeleton");
    int hips = skel.add_bone("Hips", -1, Transform::from_translation(Vec3(0, 1, 0)));
    int spine = skel.add_bone("Spine", hips, Transform::from_translation(Vec3(0, 0.5f, 0)));
    int head = skel.add_bone("Head", spine, Transform::from_translation(Vec3(0, 0.5f, 0)));
    EXPECT_EQ(skel.add_bone("Bad", 7, Transform()), -1);  // parents must come first
    EXPECT_EQ(skel.find_bone("Head"), head);
    EXPECT_EQ(skel.find_bone("Tail"), -1);
    expect_near(skel.bone_global_pose(head).origin, Vec3(0, 2, 0));

    uint64_t v = skel.pose_version();
    // The quarter turn about z takes +y to -x. The spine stays at (0, 1.5, 0) and the head's
    // offset (0, 0.5, 0) becomes (-0.5, 0, 0), which puts the head at (-0.5, 1.5, 0).
    skel.set_bone_pose_rotation(spine, Quat(Basis::from_axis_angle(Vec3(0, 0, 1), PI / 2).get_quat()));
    EXPECT_NE(skel.pose_version(), v);
    expect_near(skel.bone_global_pose(head).origin, Vec3(-0.5f, 1.5f, 0));
    expect_near(skel.bone_global_rest(head).origin, Vec3(0, 2, 0));  // rests are untouched
    skel.set_bone_pose_scale(head, Vec3(0.0001f));
    // The tolerance is tightened to 1e-6 because the default 1e-4 is as large as the scale itself
    // and could not tell it from zero.
    expect_near(skel.bone_pose(head).basis.get_scale(), Vec3(0.0001f), 1e-6f);
    skel.reset_pose();
    expect_near(skel.bone_global_pose(head).origin, Vec3(0, 2, 0));
    // Out-of-range indices are ignored rather than crashing.
    skel.set_bone_pose(99, Transform());
    skel.set_bone_rest(-1, Transform());
    // A bone looked up by a name the model lacks (-1) reads as an unnamed identity root.
    int missing = skel.find_bone("Tail");
    EXPECT_EQ(skel.bone_name(missing), "");
    EXPECT_EQ(skel.bone_parent(missing), -1);
    expect_near(skel.bone_global_pose(missing).origin, Vec3(0));
    expect_near(skel.bone_global_rest(99).origin, Vec3(0));
    expect_near(skel.bone_pose(99).origin, Vec3(0));
    expect_near(skel.bone_rest(-1).origin, Vec3(0));
}

TEST(SkinnedMeshInstance, JointMatricesAreIdentityAtRestAndFollowTheSkeleton) {
    Node3D root;
    auto* skel = root.make_child<Skeleton3D>();
    int a = skel->add_bone("A", -1, Transform::from_translation(Vec3(0, 1, 0)));
    skel->add_bone("B", a, Transform::from_translation(Vec3(0, 1, 0)));
    auto* inst = skel->make_child<SkinnedMeshInstance>("Body", make_box_mesh(Vec3(1)));
    EXPECT_EQ(inst->skeleton(), skel);  // found as the nearest ancestor
    std::vector<glm::mat4> joints;
    // Without an explicit skin there is one joint per bone. Each matrix is the bone's global pose
    // times the inverse of its global rest, so an unposed skeleton gives identities.
    inst->compute_joint_matrices(joints);
    ASSERT_EQ(joints.size(), 2u);
    for (auto& m : joints) EXPECT_TRUE(Transform::from_mat4(m).is_equal_approx(Transform()));
    skel->set_bone_pose_position(a, Vec3(0, 3, 0));
    inst->compute_joint_matrices(joints);
    // Moving A from height 1 to 3 carries B from 2 to 4. Undoing B's rest height of 2 leaves a
    // shift of 2.
    expect_near(Transform::from_mat4(joints[1]).origin, Vec3(0, 2, 0));

    // An explicit skin maps joints to bones with their own inverse bind.
    inst->set_skin({{1, Transform::from_translation(Vec3(0, -2, 0))}, {42, Transform()}});
    inst->compute_joint_matrices(joints);
    ASSERT_EQ(joints.size(), 2u);
    // Joint 0 now means bone 1: its pose at height 4 combined with the inverse bind of -2 gives 2
    // again.
    expect_near(Transform::from_mat4(joints[0]).origin, Vec3(0, 2, 0));
    EXPECT_TRUE(Transform::from_mat4(joints[1]).is_equal_approx(Transform()));  // unknown bone: identity

    // A skeleton that is gone is not used.
    auto other = std::make_unique<Skeleton3D>();
    inst->set_skeleton(other.get());
    EXPECT_EQ(inst->skeleton(), other.get());
    other.reset();
    // Once the assigned skeleton is destroyed, lookup falls back to the nearest ancestor. The
    // instance therefore must not go on using the raw pointer it was given.
    EXPECT_EQ(inst->skeleton(), skel);
}

TEST(MeshInstance, BlendShapeWeightsByNameAndIndex) {
    auto mesh = make_box_mesh(Vec3(1));
    // Each shape holds one position offset per vertex, so the vector must be as long as the mesh's
    // vertex list.
    mesh->blend_shapes.push_back({"MTH_A", std::vector<Vec3>(mesh->vertex_count(), Vec3(0, 0.1f, 0)), {}});
    mesh->blend_shapes.push_back({"Blink", std::vector<Vec3>(mesh->vertex_count()), {}});
    MeshInstance inst("Face", mesh);
    uint64_t v = inst.blend_version();
    // Setting by name reports whether the shape exists. Setting by a bad index is silently
    // dropped, and reading one gives 0.
    EXPECT_TRUE(inst.set_blend_shape_weight("Blink", 0.5f));
    EXPECT_FALSE(inst.set_blend_shape_weight("Nope", 1.0f));
    inst.set_blend_shape_weight(0, 1.0f);
    inst.set_blend_shape_weight(5, 1.0f);  // ignored
    EXPECT_FLOAT_EQ(inst.blend_shape_weight(0), 1.0f);
    EXPECT_FLOAT_EQ(inst.blend_shape_weight(1), 0.5f);
    EXPECT_FLOAT_EQ(inst.blend_shape_weight(5), 0.0f);
    EXPECT_GT(inst.blend_version(), v);
}

// One generated mesh with the bounds it must have. Clear convex for shapes whose faces may point
// towards the centre of their bounds, such as the arrow, since the winding check would misjudge
// them.
struct PrimitiveCase {
    const char* name;
    std::shared_ptr<Mesh> mesh;
    Vec3 size;
    Vec3 centre;
    bool convex = true;
};

TEST(PrimitiveMeshes, BoundsMatchTheRequestedSizes) {
    // Radii count twice in the bounds: a 0.12 sphere is 0.24 wide. A capsule's height includes its
    // caps, so the short one, asked for 0.1 with radius 0.2, still comes out 0.4 tall. The arrow
    // runs from the origin along -z, so its centre is at -1.
    PrimitiveCase cases[] = {
        {"box", make_box_mesh(Vec3(0.16f, 0.13f, 0.13f)), Vec3(0.16f, 0.13f, 0.13f), Vec3(0)},
        {"sphere", make_sphere_mesh(0.12f), Vec3(0.24f), Vec3(0)},
        {"capsule", make_capsule_mesh(0.18f, 1.2f), Vec3(0.36f, 1.2f, 0.36f), Vec3(0)},
        {"short capsule", make_capsule_mesh(0.2f, 0.1f), Vec3(0.4f), Vec3(0)},
        {"plane", make_plane_mesh(Vec2(200, 100)), Vec3(200, 0, 100), Vec3(0)},
        {"quad", make_quad_mesh(Vec2(2, 1)), Vec3(2, 1, 0), Vec3(0)},
        {"cone", make_cylinder_mesh(0, 0.06f, 0.18f), Vec3(0.12f, 0.18f, 0.12f), Vec3(0)},
        {"prism", make_prism_mesh(Vec3(0.2f, 0.12f, 0.16f)), Vec3(0.2f, 0.12f, 0.16f), Vec3(0)},
        {"arrow", make_arrow_mesh(2.0f), Vec3(0.12f, 0.12f, 2.0f), Vec3(0, 0, -1), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.mesh->vertex_count(), 3u);
        expect_near(c.mesh->aabb().size(), c.size, 1e-3f);
        expect_near(c.mesh->aabb().center(), c.centre, 1e-3f);
        EXPECT_EQ(c.mesh->normals.size(), c.mesh->vertex_count());
        EXPECT_EQ(c.mesh->uvs.size(), c.mesh->vertex_count());
        for (uint32_t i : c.mesh->indices) ASSERT_LT(i, c.mesh->vertex_count());
        // Every triangle of a convex shape faces away from its centre (outward winding), so
        // back-face culling keeps the outside. Flat shapes have no inside to test.
        if (c.convex && c.size.x > 0 && c.size.y > 0 && c.size.z > 0) {
            Vec3 mid = c.mesh->aabb().center();
            int inward = 0;
            // Writing the bound as t + 2 < size avoids the unsigned wraparound that size - 2 would
            // give on an empty index list.
            for (size_t t = 0; t + 2 < c.mesh->indices.size(); t += 3) {
                Vec3 a = c.mesh->positions[c.mesh->indices[t]], b = c.mesh->positions[c.mesh->indices[t + 1]],
                     d = c.mesh->positions[c.mesh->indices[t + 2]];
                Vec3 n = glm::cross(b - a, d - a);
                // Triangles with almost no area have no usable normal, so their direction is not
                // judged.
                if (glm::length(n) < 1e-9f) continue;
                // The normal is compared with the direction from the middle of the bounds to the
                // triangle's centroid. A negative dot product means the winding faces inward.
                if (glm::dot(n, (a + b + d) / 3.0f - mid) < 0) ++inward;
            }
            EXPECT_EQ(inward, 0);
        }
    }
}

TEST(Aabb, TransformedAndMerged) {
    Aabb box;
    box.expand(Vec3(-1, 0, -1));
    box.expand(Vec3(1, 2, 1));
    Aabb t = box.transformed(Transform(Basis::from_scale(Vec3(2)), Vec3(0, 1, 0)));
    // Scaling by 2 comes before the shift: y 0..2 becomes 0..4, then 1..5.
    expect_near(t.min, Vec3(-2, 1, -2));
    expect_near(t.max, Vec3(2, 5, 2));
    Aabb empty;
    // Merging an empty box must change nothing; treating it as a point or as inverted limits would
    // spoil the size.
    t.merge(empty);
    expect_near(t.size(), Vec3(4, 4, 4));
    EXPECT_TRUE(empty.transformed(Transform()).empty);
}

}  // namespace
}  // namespace vq
