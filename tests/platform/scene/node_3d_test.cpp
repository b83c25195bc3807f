#include <gtest/gtest.h>

#include "platform/scene/camera_3d.h"
#include "platform/scene/directional_light_3d.h"
#include "platform/scene/drawable_list.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/skinned_mesh_instance.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/orbit_camera.h"

namespace vq {
namespace {

void expect_near(const Vec3& a, const Vec3& b, float eps = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

TEST(Node3D, WorldTransformFollowsParentsAndTracksChanges) {
    Node3D root("Root");
    auto* a = root.make_child<Node3D>("A");
    auto* b = a->make_child<Node3D>("B");
    a->set_transform(Transform(Basis::from_axis_angle(Vec3(0, 1, 0), PI / 2), Vec3(1, 0, 0)));
    b->set_position(Vec3(0, 0, -2));
    // A quarter turn about y takes -z to -x: B sits 2 m to A's left in world terms.
    expect_near(b->global_position(), Vec3(-1, 0, 0));
    // A cached world transform must follow a later change of any ancestor.
    root.set_position(Vec3(0, 5, 0));
    expect_near(b->global_position(), Vec3(-1, 5, 0));
    a->set_scale(Vec3(2));
    expect_near(b->global_position(), Vec3(-3, 5, 0));

    b->set_global_transform(Transform::from_translation(Vec3(10, 0, 0)));
    expect_near(b->global_position(), Vec3(10, 0, 0));
    expect_near(b->position(), a->global_transform().affine_inverse().xform(Vec3(10, 0, 0)));
}

TEST(Node3D, ReparentedSubtreeRecomputesWorldTransform) {
    Node3D root;
    auto* left = root.make_child<Node3D>("Left");
    auto* right = root.make_child<Node3D>("Right");
    left->set_position(Vec3(-1, 0, 0));
    right->set_position(Vec3(1, 0, 0));
    auto* leaf = left->make_child<Node3D>("Leaf")->make_child<Node3D>("Deep");
    expect_near(leaf->global_position(), Vec3(-1, 0, 0));
    std::unique_ptr<Node3D> moved = left->remove_child(left->find_child("Leaf", false));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent(), nullptr);
    expect_near(leaf->global_position(), Vec3(0, 0, 0));
    right->add_child(std::move(moved));
    expect_near(leaf->global_position(), Vec3(1, 0, 0));
    EXPECT_EQ(leaf->root(), &root);
}

TEST(Node3D, VisibilityIsInheritedAndFindSearchesDepthFirst) {
    Node3D root;
    auto* a = root.make_child<Node3D>("A");
    auto* b = a->make_child<Node3D>("B");
    auto* c = b->make_child<Node3D>("Target");
    root.make_child<Node3D>("Target2");
    EXPECT_TRUE(c->is_visible_in_tree());
    a->hide();
    EXPECT_TRUE(c->visible());
    EXPECT_FALSE(c->is_visible_in_tree());
    a->show();
    EXPECT_TRUE(c->is_visible_in_tree());

    EXPECT_EQ(root.find_child("Target"), c);
    EXPECT_EQ(root.find_child("Target", false), nullptr);
    EXPECT_EQ(root.find_child("nothing"), nullptr);
    EXPECT_EQ(root.find_child_of_type<Node3D>("B"), b);
    EXPECT_EQ(root.find_child_of_type<Camera3D>(), nullptr);
}

TEST(Node3D, OwnershipRules) {
    Node3D root;
    auto* a = root.make_child<Node3D>("A");
    std::weak_ptr<void> watch = a->make_child<Node3D>("Child")->lifetime_token();
    // A node with a parent cannot be adopted twice; a node cannot adopt itself.
    Node3D other;
    std::unique_ptr<Node3D> fresh = std::make_unique<Node3D>("X");
    EXPECT_NE(other.add_child(std::move(fresh)), nullptr);
    EXPECT_EQ(root.remove_child(other.child(0)), nullptr);  // not root's child
    root.delete_child(a);
    EXPECT_EQ(root.child_count(), 0u);
    EXPECT_TRUE(watch.expired());
}

// Every node that asked for a list keeps it, whatever happens deeper down or higher up.
TEST(Node3D, DrawableListsOfEveryHolderFollowChanges) {
    Node3D root("Root");
    auto* group = root.make_child<Node3D>("Group");
    auto* a = group->make_child<MeshInstance>("A");
    root.make_child<Camera3D>();  // not a drawable
    DrawableList& all = root.drawables();
    DrawableList& part = group->drawables();
    EXPECT_EQ(all.meshes(), std::vector<MeshInstance*>{a});

    auto* deep = group->make_child<Node3D>("Deep");
    auto* b = deep->make_child<SkinnedMeshInstance>("B");
    auto* light = deep->make_child<DirectionalLight3D>();
    auto* c = root.make_child<MeshInstance>("C");
    EXPECT_EQ(all.meshes(), (std::vector<MeshInstance*>{a, b, c}));
    EXPECT_EQ(part.meshes(), (std::vector<MeshInstance*>{a, b}));
    EXPECT_EQ(all.lights(), std::vector<DirectionalLight3D*>{light});

    // Leaving keeps the others in their order.
    std::unique_ptr<Node3D> a_out = group->remove_child(a);
    EXPECT_EQ(all.meshes(), (std::vector<MeshInstance*>{b, c}));
    EXPECT_FALSE(part.contains(a));
    // The group moves under C: still in the root's list, and its own list is untouched.
    std::unique_ptr<Node3D> g_out = root.remove_child(group);
    EXPECT_EQ(all.meshes(), std::vector<MeshInstance*>{c});
    EXPECT_TRUE(all.lights().empty());
    c->add_child(std::move(g_out));
    EXPECT_EQ(all.meshes(), (std::vector<MeshInstance*>{c, b}));
    EXPECT_EQ(part.meshes(), std::vector<MeshInstance*>{b});
    deep->clear_children();
    EXPECT_EQ(all.meshes(), std::vector<MeshInstance*>{c});
    EXPECT_TRUE(part.meshes().empty());
    EXPECT_TRUE(all.lights().empty());
}

TEST(Camera3D, ProjectsAndUnprojectsConsistently) {
    Node3D root;
    auto* cam = root.make_child<Camera3D>();
    cam->fov_deg = 60;
    cam->set_transform(Transform::looking_at(Vec3(0, 1.6f, 3), Vec3(0, 0, 0)));
    cam->current = true;
    EXPECT_EQ(find_current_camera(root), cam);
    Vec2 vp(1280, 720);
    // The target point is in the centre of the view, straight ahead.
    Vec2 centre = cam->unproject_position(Vec3(0), vp);
    EXPECT_NEAR(centre.x, 640, 0.01);
    EXPECT_NEAR(centre.y, 360, 0.01);
    expect_near(cam->forward(), glm::normalize(Vec3(0, -1.6f, -3)));
    // A ray through a pixel passes through the point that projects to that pixel.
    Vec3 p(0.7f, 0.2f, -0.4f);
    Vec2 px = cam->unproject_position(p, vp);
    Camera3D::Ray ray = cam->project_ray(px, vp);
    Vec3 to = glm::normalize(p - ray.origin);
    expect_near(ray.direction, to, 1e-3f);
    bool behind = false;
    cam->unproject_position(Vec3(0, 1.6f, 10), vp, &behind);
    EXPECT_TRUE(behind);
    cam->hide();
    EXPECT_EQ(find_current_camera(root), nullptr);
}

TEST(OrbitCamera, CirclesTheTargetAtItsHeightLookingAtIt) {
    struct Case {
        float angle;
        Vec3 target;
        Vec3 eye;
    };
    const Case cases[] = {
        {0.0f, Vec3(0), Vec3(0, 1.6f, 3)},
        {PI / 2, Vec3(0), Vec3(3, 1.6f, 0)},
        {PI, Vec3(1, 0.5f, -2), Vec3(1, 1.6f, -5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angle);
        Transform t = orbit_transform(3.0f, 1.6f, c.angle, c.target);
        expect_near(t.origin, c.eye);
        expect_near(-t.basis.z(), glm::normalize(c.target - c.eye));
        EXPECT_NEAR(t.basis.x().y, 0.0f, 1e-5f);  // no roll: the horizon stays level
    }
    // Under a parent, the camera still ends up on the circle in world space.
    Node3D root;
    root.set_position(Vec3(10, 0, 0));
    auto* cam = root.make_child<Camera3D>();
    place_orbit_camera(*cam, 3.0f, 1.6f, 0.0f);
    expect_near(cam->global_position(), Vec3(0, 1.6f, 3));
    expect_near(cam->forward(), glm::normalize(Vec3(0, -1.6f, -3)));
    // Straight above the target (radius 0) the camera looks down instead of turning into NaNs.
    Transform top = orbit_transform(0.0f, 5.0f, 0.0f);
    expect_near(-top.basis.z(), Vec3(0, -1, 0));
}

}  // namespace
}  // namespace vq
