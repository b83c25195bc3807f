#include "platform/scene/mtoon_material.h"

#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {
namespace {

constexpr float R = 0.8f;  // sphere radius, centred at (0, 1, 0)

// White light travelling toward -x (the +x half is lit), no ambient: lit and shade pixels show the
// two colours exactly.
class MToonRender : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        env.ambient_energy = 0.0f;
        env.default_light_direction = Vec3(-1, 0, 0);
        env.default_light_energy = 1.0f;
    }
    static MToonParams two_tone() {
        MToonParams p;
        p.color = Color(1, 0.5f, 0, 1);
        p.shade_color = Vec3(0, 0, 1);
        p.shading_toony = 1.0f;
        return p;
    }
    MeshInstance* sphere(const MToonParams& p) {
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->fov_deg = 50;
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
        auto* mi =
            root.make_child<MeshInstance>("Sphere", make_sphere_mesh(R, 48, 24), make_mtoon_material(p));
        mi->set_position(Vec3(0, 1, 0));
        return mi;
    }
    // The pixel of the sphere's front surface at height 1 and this x.
    glm::u8vec4 front(const Image& img, float x) { return at(img, Vec3(x, 1, std::sqrt(R * R - x * x))); }
};

TEST_F(MToonRender, ToonyStepsBetweenLitAndShadeColourWhereShiftPutsIt) {
    const glm::u8vec4 LIT(255, 128, 0, 255), SHADE(0, 0, 255, 255);
    sphere(two_tone());
    Image img = render();
    EXPECT_EQ(front(img, 0.5f), LIT);
    EXPECT_EQ(front(img, -0.5f), SHADE);
    // Hard step: across the front, every pixel is one of the two colours.
    for (float x = -0.7f; x <= 0.7f; x += 0.05f) {
        glm::u8vec4 c = front(img, x);
        EXPECT_TRUE(c == LIT || c == SHADE) << "x " << x << ": " << testing::PrintToString(c);
    }

    // A positive shift moves the boundary into the dark half.
    MToonParams shifted = two_tone();
    shifted.shading_shift = 0.5f;
    sphere(shifted);
    img = render();
    EXPECT_EQ(front(img, -0.3f), LIT);  // N·L about -0.38
    EXPECT_EQ(front(img, -0.7f), SHADE);

    // No toony-ness: a gradient, the middle neither colour.
    MToonParams smooth = two_tone();
    smooth.shading_toony = 0.0f;
    sphere(smooth);
    img = render();
    glm::u8vec4 mid = front(img, 0.0f);
    EXPECT_NEAR(mid.r, 128, 12);
    EXPECT_NEAR(mid.b, 128, 12);
}

TEST_F(MToonRender, RimLightsTheSilhouetteOnly) {
    MToonParams p = two_tone();
    p.rim_color = Vec3(0, 1, 0);
    p.rim_power = 2.0f;
    p.rim_lighting_mix = 0.0f;
    sphere(p);
    Image img = render();
    EXPECT_LT(front(img, 0.0f).g, 140);  // the lit colour's own green, no rim facing the camera
    EXPECT_GT(front(img, 0.75f).g, 250);
    EXPECT_GT(front(img, -0.75f).g, 120);  // the rim shows on the shade side too
    EXPECT_LT(front(img, -0.75f).r, 10);
}

TEST_F(MToonRender, OutlineSurroundsTheSilhouetteWithoutCoveringIt) {
    const Vec3 just_outside(0, 1 + R + 0.07f, 0);
    struct Case {
        MToonParams::OutlineMode mode;
        float width;
        bool outline;
    } cases[] = {
        {MToonParams::OutlineMode::NONE, 0.15f, false},
        {MToonParams::OutlineMode::WORLD, 0.0f, false},
        {MToonParams::OutlineMode::WORLD, 0.15f, true},
        {MToonParams::OutlineMode::SCREEN, 0.04f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.width);
        MToonParams p = two_tone();
        p.outline_mode = c.mode;
        p.outline_width = c.width;
        p.outline_color = Vec3(1, 1, 0);
        p.outline_lighting_mix = 0.0f;
        auto* s = sphere(p);
        EXPECT_EQ(s->material()->next_pass != nullptr, c.outline);
        Image img = render();
        if (c.outline)
            EXPECT_EQ(at(img, just_outside), glm::u8vec4(255, 255, 0, 255));
        else
            EXPECT_TRUE(is_background(at(img, just_outside)));
        EXPECT_EQ(front(img, 0.5f), glm::u8vec4(255, 128, 0, 255));
    }
}

TEST_F(MToonRender, AlphaModes) {
    // Left texel a quarter covered, right texel whole; nearest filtering keeps the halves sharp.
    Image half(2, 1, Color(1));
    half.set_pixel(0, 0, glm::u8vec4(255, 255, 255, 64));
    auto tex = Texture::from_image(half, false);
    tex->filter = Texture::Filter::NEAREST;
    env.default_light_direction = Vec3(0, 0, -1);  // straight onto the quad's face
    struct Case {
        MToonParams::AlphaMode mode;
        int left_r;  // over a black background
    } cases[] = {
        {MToonParams::AlphaMode::OPAQUE, 255},
        {MToonParams::AlphaMode::MASK, 0},
        {MToonParams::AlphaMode::BLEND, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
        MToonParams p;
        p.alpha_mode = c.mode;
        p.main_texture = tex;
        auto mat = make_mtoon_material(p);
        EXPECT_EQ(mat->transparent, c.mode == MToonParams::AlphaMode::BLEND);
        root.make_child<MeshInstance>("Quad", make_quad_mesh(Vec2(2, 1)), mat)->set_position(Vec3(0, 1, 0));
        Image img = render();
        EXPECT_NEAR(at(img, Vec3(-0.5f, 1, 0)).r, c.left_r, 2);
        EXPECT_EQ(at(img, Vec3(0.5f, 1, 0)), glm::u8vec4(255, 255, 255, 255));
    }
}

TEST_F(MToonRender, SkinnedMeshAndItsOutlineFollowTheBone) {
    auto box = make_box_mesh(Vec3(0.6f));
    box->bone_indices.assign(box->vertex_count(), glm::u16vec4(0));
    box->bone_weights.assign(box->vertex_count(), glm::vec4(1, 0, 0, 0));
    auto* skel = root.make_child<Skeleton3D>("Skeleton");
    skel->set_position(Vec3(0, 1, 0));
    int bone = skel->add_bone("Root", -1, Transform());
    MToonParams p = two_tone();
    p.outline_mode = MToonParams::OutlineMode::WORLD;
    p.outline_width = 0.1f;
    p.outline_color = Vec3(1, 1, 0);
    p.outline_lighting_mix = 0.0f;
    skel->make_child<SkinnedMeshInstance>("Box", box, make_mtoon_material(p));
    skel->set_bone_pose_position(bone, Vec3(1, 0, 0));
    Image img = render();
    EXPECT_EQ(renderer().stats().skinned_draws, 2);
    EXPECT_TRUE(is_background(at(img, Vec3(0, 1, 0.3f))));
    EXPECT_EQ(at(img, Vec3(1, 1, 0.3f)), glm::u8vec4(0, 0, 255, 255));        // front face: N·L = 0
    EXPECT_EQ(at(img, Vec3(1.35f, 1, 0.3f)), glm::u8vec4(255, 255, 0, 255));  // beside the +x face
    EXPECT_EQ(renderer().stats().fallback_draws, 0);
}

}  // namespace
}  // namespace vq
