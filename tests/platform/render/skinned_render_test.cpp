#include "tests/platform/render/render_fixture.h"

#include "platform/scene/mesh_instance.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace vq {
namespace {

// A square column 0.2 m wide from y = 0 to y = 2, in rings every 0.25 m. The lower bone carries
// the rings below y = 1, the upper bone those above, the ring at y = 1 is shared half and half.
// The blend shape "Wide" pushes the rings up to y = 0.5 outwards by 0.3 m on each side.
std::shared_ptr<Mesh> make_column() {
    auto m = std::make_shared<Mesh>();
    const int rings = 9;
    const Vec2 corners[4] = {{-0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, -0.1f}, {-0.1f, -0.1f}};
    BlendShape wide{"Wide", {}, {}};
    for (int r = 0; r < rings; ++r) {
        float y = 0.25f * r;
        for (const Vec2& c : corners) {
            m->positions.push_back(Vec3(c.x, y, c.y));
            float w1 = y < 0.99f ? 0.0f : (y < 1.01f ? 0.5f : 1.0f);
            m->bone_indices.push_back(glm::u16vec4(0, 1, 0, 0));
            m->bone_weights.push_back(glm::vec4(1.0f - w1, w1, 0, 0));
            wide.position_deltas.push_back(y <= 0.51f ? Vec3(c.x > 0 ? 0.3f : -0.3f, 0, 0) : Vec3(0));
        }
    }
    for (int r = 0; r + 1 < rings; ++r)
        for (uint32_t s = 0; s < 4; ++s) {
            uint32_t a = r * 4 + s, b = r * 4 + (s + 1) % 4, c = a + 4, d = b + 4;
            m->indices.insert(m->indices.end(), {a, b, d, a, d, c});
        }
    for (uint32_t base : {0u, uint32_t(rings - 1) * 4}) {  // caps
        m->indices.insert(m->indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
    }
    m->blend_shapes.push_back(std::move(wide));
    m->generate_normals();
    return m;
}

class SkinnedRender : public RenderTest {};

TEST_F(SkinnedRender, BentTwoBoneColumnWithBlendShapeHasTheExpectedSilhouette) {
    auto* skel = root.make_child<Skeleton3D>("GeneralSkeleton");
    int lower = skel->add_bone("Lower", -1, Transform());
    int upper = skel->add_bone("Upper", lower, Transform::from_translation(Vec3(0, 1, 0)));
    auto* column =
        skel->make_child<SkinnedMeshInstance>("Column", make_column(), Material::unshaded(Color(1, 0, 0, 1)));
    column->set_position(Vec3(5, 0, 0));  // ignored: skinned meshes are drawn in the skeleton's space
    column->material()->double_sided = true;

    Image rest = render();
    EXPECT_EQ(renderer().stats().skinned_draws, 1);
    EXPECT_EQ(at(rest, Vec3(0, 1.8f, 0)), glm::u8vec4(255, 0, 0, 255));  // colour exact: unshaded red
    EXPECT_EQ(at(rest, Vec3(0, 0.3f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_TRUE(is_background(at(rest, Vec3(0.3f, 0.25f, 0))));
    EXPECT_TRUE(is_background(at(rest, Vec3(-0.7f, 1.0f, 0))));

    // Bend the upper bone a quarter turn about z: the top half now points along -x.
    skel->set_bone_pose_rotation(upper, Basis::from_axis_angle(Vec3(0, 0, 1), PI / 2).get_quat());
    column->set_blend_shape_weight("Wide", 1.0f);
    Image bent = render();
    EXPECT_TRUE(is_background(at(bent, Vec3(0, 1.8f, 0))));
    EXPECT_EQ(at(bent, Vec3(-0.7f, 1.0f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(at(bent, Vec3(-0.95f, 1.0f, 0)), glm::u8vec4(255, 0, 0, 255));
    // The blend shape widens the foot of the column to 0.8 m but not its middle.
    EXPECT_EQ(at(bent, Vec3(0.3f, 0.25f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(at(bent, Vec3(-0.3f, 0.25f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_TRUE(is_background(at(bent, Vec3(0.3f, 0.85f, 0))));
    // Moving the skeleton node moves the whole skinned mesh.
    skel->set_position(Vec3(0.5f, 0, 0));
    Image moved = render();
    EXPECT_EQ(at(moved, Vec3(0.75f, 0.25f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_TRUE(is_background(at(moved, Vec3(-0.25f, 0.25f, 0))));
}

// Skinning reads only the weight slots a mesh uses: the upper bone's weight in any slot, with the
// slots before it unused or the lower bone's, still bends the column, and so does the last slot
// once an edit starts using it.
TEST_F(SkinnedRender, EveryWeightSlotInUseIsRead) {
    auto* skel = root.make_child<Skeleton3D>();
    int lower = skel->add_bone("Lower", -1, Transform());
    int upper = skel->add_bone("Upper", lower, Transform::from_translation(Vec3(0, 1, 0)));
    skel->set_bone_pose_rotation(upper, Basis::from_axis_angle(Vec3(0, 0, 1), PI / 2).get_quat());
    EXPECT_EQ(Mesh().skin_influences(), 0);
    for (int slot = 1; slot < Mesh::MAX_BONE_INFLUENCES; ++slot) {
        SCOPED_TRACE(slot);
        auto mesh = make_column();
        for (size_t v = 0; v < mesh->positions.size(); ++v) {
            glm::vec4 w = mesh->bone_weights[v], moved(w.x, 0, 0, 0);
            glm::u16vec4 b(0, 0, 0, 0);
            moved[slot] = w.y;
            b[slot] = uint16_t(upper);
            mesh->bone_weights[v] = moved;
            mesh->bone_indices[v] = b;
        }
        EXPECT_EQ(mesh->skin_influences(), slot + 1);
        auto* column =
            skel->make_child<SkinnedMeshInstance>("Column", mesh, Material::unshaded(Color(1, 0, 0, 1)));
        column->material()->double_sided = true;
        Image bent = render();
        EXPECT_TRUE(is_background(at(bent, Vec3(0, 1.8f, 0))));
        EXPECT_EQ(at(bent, Vec3(-0.7f, 1.0f, 0)), glm::u8vec4(255, 0, 0, 255));
        EXPECT_EQ(at(bent, Vec3(0, 0.3f, 0)), glm::u8vec4(255, 0, 0, 255));
        skel->delete_child(column);
        render();
    }
    // One slot: the whole column follows the upper bone, until an edit hands the foot to the lower
    // bone in the last slot.
    auto mesh = make_column();
    for (size_t v = 0; v < mesh->positions.size(); ++v) {
        mesh->bone_weights[v] = glm::vec4(1, 0, 0, 0);
        mesh->bone_indices[v] = glm::u16vec4(uint16_t(upper), 0, 0, 0);
    }
    EXPECT_EQ(mesh->skin_influences(), 1);
    auto* column =
        skel->make_child<SkinnedMeshInstance>("Column", mesh, Material::unshaded(Color(1, 0, 0, 1)));
    column->material()->double_sided = true;
    Image rigid = render();
    EXPECT_TRUE(is_background(at(rigid, Vec3(0, 0.3f, 0))));
    EXPECT_EQ(at(rigid, Vec3(-0.3f, 1.0f, 0)), glm::u8vec4(255, 0, 0, 255));
    for (size_t v = 0; v < mesh->positions.size(); ++v)
        if (mesh->positions[v].y < 0.99f) {
            mesh->bone_weights[v] = glm::vec4(0, 0, 0, 1);
            mesh->bone_indices[v] = glm::u16vec4(uint16_t(upper), 0, 0, uint16_t(lower));
        }
    mesh->mark_changed();
    Image edited = render();
    EXPECT_EQ(at(edited, Vec3(0, 0.3f, 0)), glm::u8vec4(255, 0, 0, 255));
}

TEST_F(SkinnedRender, UnchangedPoseIsNotUploadedAgain) {
    auto* skel = root.make_child<Skeleton3D>();
    int lower = skel->add_bone("Lower", -1, Transform());
    skel->add_bone("Upper", lower, Transform::from_translation(Vec3(0, 1, 0)));
    auto mesh = make_column();
    for (int i = 0; i < 3; ++i)
        skel->make_child<SkinnedMeshInstance>("Column", mesh, Material::lit(Color(1)));
    render();
    EXPECT_EQ(renderer().stats().bone_uploads, 3);
    EXPECT_EQ(renderer().stats().blend_uploads, 1);  // one shared mesh
    render();
    EXPECT_EQ(renderer().stats().bone_uploads, 0);
    EXPECT_EQ(renderer().stats().blend_uploads, 0);
    EXPECT_EQ(renderer().stats().skinned_draws, 3);
    skel->set_bone_pose_position(lower, Vec3(0, 0.1f, 0));
    render();
    EXPECT_EQ(renderer().stats().bone_uploads, 3);
}

}  // namespace
}  // namespace vq
