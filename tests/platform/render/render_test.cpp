/*
 * Draws small scenes into the fixture's 160x120 offscreen target and checks the pixel that a world
 * point projects to, together with the renderer's counters. The scene, camera, environment and
 * target are new for each test, but the display and its renderer are shared by the whole program.
 * Draw, skip and fallback counts are therefore compared directly after a render, while compiled
 * programs are compared with a count taken earlier in the same test. A test that clears the root
 * also deletes the camera and has to make another before it renders.
 */
#include "tests/platform/render/render_fixture.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/floor.h"
#include "platform/render/png.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace vq {
namespace {

// Adds a shorthand for placing a mesh and a tolerant pixel comparison to the shared fixture.
class Render : public RenderTest {
protected:
    // The node belongs to root, so the returned pointer is good only until the node is deleted,
    // for example by clear_children(). A null material is passed on as it is.
    MeshInstance* add(const char* name, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> mat, Vec3 pos) {
        auto* mi = root.make_child<MeshInstance>(name, std::move(mesh), std::move(mat));
        mi->set_position(pos);
        return mi;
    }
    // Compares all four channels, alpha included. The tolerance absorbs blend rounding: a
    // half-covered 255 may come out as 127 or 128.
    static bool near(glm::u8vec4 c, glm::u8vec4 want, int tol = 3) {
        for (int i = 0; i < 4; ++i)
            if (std::abs(int(c[i]) - int(want[i])) > tol) return false;
        return true;
    }
};

TEST_F(Render, DepthTestAndHiddenSubtrees) {
    // Drawn in red at z = -1, behind the green box at z = 1 as the camera at z = 5 sees them.
    add("Far", make_sphere_mesh(0.5f), Material::unshaded(Color(1, 0, 0, 1)), Vec3(0, 1, -1));
    // Added after the far one: only the depth test can put it in front.
    auto* near_box =
        add("Near", make_box_mesh(Vec3(0.4f)), Material::unshaded(Color(0, 1, 0, 1)), Vec3(0, 1, 1));
    Image img = render();
    EXPECT_EQ(at(img, Vec3(0, 1, 1)), glm::u8vec4(0, 255, 0, 255));
    // On its way to this point the line of sight crosses the near box's front, z = 1.2, at about x
    // = 0.25. The box ends at 0.2, so the sphere shows past it.
    EXPECT_EQ(at(img, Vec3(0.4f, 1, -1)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(renderer().stats().draw_calls, 2);

    auto* group = root.make_child<Node3D>("Group");
    // remove_child() hands over ownership and the group takes it. The group sits at the origin, so
    // the box keeps its place in the world.
    group->add_child(root.remove_child(near_box));
    // Only the parent is hidden; the box must vanish with it and cost no draw call.
    group->hide();
    img = render();
    EXPECT_EQ(at(img, Vec3(0, 1, 1)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(renderer().stats().draw_calls, 1);
}

TEST_F(Render, FaceCulling) {
    // Turning the quad half round shows its back. cull_front swaps which side is dropped, so the
    // unturned quad disappears and the turned one appears. double_sided wins over it, as the last
    // case shows.
    struct Case {
        bool double_sided, cull_front, turned, visible;
    } cases[] = {
        {false, false, false, true}, {false, false, true, false}, {true, false, true, true},
        {false, true, false, false}, {false, true, true, true},   {true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.double_sided << c.cull_front << c.turned);
        // Deletes the camera too, so the fixture's pointer has to be replaced before the next
        // render.
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
        auto mat = Material::unshaded(Color(1));
        mat->double_sided = c.double_sided;
        mat->cull_front_faces = c.cull_front;
        auto* quad = add("Quad", make_quad_mesh(Vec2(1)), mat, Vec3(0, 1, 0));
        if (c.turned) quad->set_rotation(Basis::from_axis_angle(Vec3(0, 1, 0), PI).get_quat());
        EXPECT_EQ(!is_background(at(render(), Vec3(0, 1, 0))), c.visible);
    }
    // A mirrored node (negative scale) keeps its outside facing out.
    root.clear_children();
    camera = root.make_child<Camera3D>("Camera");
    camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
    auto* quad = add("Mirrored", make_quad_mesh(Vec2(1)), Material::unshaded(Color(1)), Vec3(0, 1, 0));
    // A negative scale on one axis reverses the winding of the triangles. If the renderer did not
    // allow for that, the front would be culled as a back.
    quad->set_basis(Basis::from_scale(Vec3(-1, 1, 1)));
    EXPECT_FALSE(is_background(at(render(), Vec3(0, 1, 0))));
}

TEST_F(Render, LitMaterialShadesByTheDirectionalLight) {
    auto* box = add("Box", make_box_mesh(Vec3(1)), Material::lit(Color(1, 1, 1, 1)), Vec3(0, 1, 0));
    // The turn points the front face's normal to about (0.64, 0, 0.77), towards the light, and
    // brings the face on its left into view pointing away from it. One image then holds both a lit
    // and an unlit side.
    box->set_rotation(Basis::from_euler(Vec3(0, deg_to_rad(40), 0)).get_quat());
    env.ambient_energy = 0.2f;
    env.default_light_direction = Vec3(-1, 0, 0);  // light travels toward -x: the +x face is lit
    Image img = render();
    // The edge between the two faces lies near x = -0.06, so these points fall on either side of
    // it.
    glm::u8vec4 lit_side = at(img, Vec3(0.3f, 1, 0.45f)), dark_side = at(img, Vec3(-0.3f, 1, 0.45f));
    EXPECT_GT(lit_side.r, 150);
    EXPECT_NEAR(dark_side.r, 51, 4);    // ambient only: 0.2 * 255
    EXPECT_EQ(lit_side.r, lit_side.b);  // white light keeps white white
}

TEST_F(Render, TransparentObjectsDrawBackToFrontUnlessPrioritySaysOtherwise) {
    // The near quad is added first, so drawing in tree order would be wrong.
    add("NearBlue", make_quad_mesh(Vec2(1)), Material::transparent_color(Color(0, 0, 1, 0.5f)),
        Vec3(0, 1, 0.5f));
    auto* far_red = add("FarRed", make_quad_mesh(Vec2(1)), Material::transparent_color(Color(1, 0, 0, 0.5f)),
                        Vec3(0, 1, -0.5f));
    // Each quad covers half. Red leaves 128 on black, then blue halves that to 64 and adds 128 of
    // its own.
    Image img = render();
    // Red over black, then blue over that.
    EXPECT_TRUE(near(at(img, Vec3(0, 1, 0)), glm::u8vec4(64, 0, 128, 255), 3));
    // Priority is compared before distance. The next frame must pick up the change without the
    // material being added again.
    far_red->material()->render_priority = 1;  // drawn later, on top, although farther
    img = render();
    // The same sum in the other order: blue is halved to 64 and red ends at 128.
    EXPECT_TRUE(near(at(img, Vec3(0, 1, 0)), glm::u8vec4(128, 0, 64, 255), 3));
    // Opaque objects draw first whatever the order: a transparent quad in front still blends.
    add("Wall", make_quad_mesh(Vec2(3)), Material::unshaded(Color(0, 1, 0, 1)), Vec3(0, 1, -1));
    img = render();
    // The wall's 255 green is halved by each quad to about 64, and red, drawn last, stays near
    // 128. If the wall were drawn after the quads, both lower bounds would fail.
    glm::u8vec4 c = at(img, Vec3(0, 1, 0));
    EXPECT_GT(c.g, 40);
    EXPECT_GT(c.r, 100);
}

TEST_F(Render, InterleavedTransparentDrawsKeepTheirOwnTextures) {
    // One material drawn far and near with another program's draw between them: the second use
    // must bind its texture again.
    auto red = Material::textured(Texture::from_image(Image(1, 1, Color(1, 0, 0, 1))));
    // Transparent materials are drawn back to front, which puts the blue quad between the two uses
    // of red: distances of about 6, 5 and 4 from the camera. As opaque ones they might not
    // alternate.
    red->set_transparent(true);
    auto other = Material::shader("", R"(
in vec2 v_uv;
uniform sampler2D tex;
void fragment() { FRAG_COLOR = vec4(texture(tex, v_uv).rgb, 0.5); }
void main() { fragment(); }
)");
    other->set_param("tex", Texture::from_image(Image(1, 1, Color(0, 0, 1, 1))));
    other->set_transparent(true);
    add("Far", make_quad_mesh(Vec2(2)), red, Vec3(0, 1, -1));
    add("Middle", make_quad_mesh(Vec2(0.2f)), other, Vec3(-0.5f, 1, 0));
    add("Near", make_quad_mesh(Vec2(0.4f)), red, Vec3(0.5f, 1, 1));
    Image img = render();
    // Would come out blue if the texture of the middle draw were still bound.
    EXPECT_EQ(at(img, Vec3(0.5f, 1, 1)), glm::u8vec4(255, 0, 0, 255));
    // Half blue over the opaque red behind it, so the blue quad has its own texture too.
    EXPECT_TRUE(near(at(img, Vec3(-0.5f, 1, 0)), glm::u8vec4(128, 0, 128, 255), 3));
}

TEST_F(Render, BrokenShaderLogsOnceAndDrawsTheFallback) {
    LogCapture log;
    auto broken =
        Material::shader("", "void fragment() { FRAG_COLOR = vec4(1.0) +; }\nvoid main() { fragment(); }");
    add("Broken", make_box_mesh(Vec3(1)), broken, Vec3(0, 1, 0));
    // A different material object with the same source, so the failure has to be remembered by
    // source and not by material.
    add("AlsoBroken", make_box_mesh(Vec3(0.2f)), broken->duplicate(), Vec3(1, 1, 0));
    // The same source on a skinned mesh is another program variant, but still the same broken shader.
    auto skinned = make_box_mesh(Vec3(0.2f));
    // Every vertex is bound wholly to bone 0, the smallest valid skin.
    skinned->bone_indices.assign(skinned->vertex_count(), glm::u16vec4(0));
    skinned->bone_weights.assign(skinned->vertex_count(), glm::vec4(1, 0, 0, 0));
    auto* skel = root.make_child<Skeleton3D>();
    skel->set_position(Vec3(-1, 1, 0));
    skel->add_bone("Root", -1, Transform());
    skel->make_child<SkinnedMeshInstance>("SkinnedBroken", skinned, broken);
    Image img = render();
    // The second frame would repeat the message if the failure were not remembered.
    render();
    // Magenta is the colour of the fallback.
    EXPECT_EQ(at(img, Vec3(0, 1, 0.5f)), glm::u8vec4(255, 0, 255, 255));
    EXPECT_EQ(at(img, Vec3(-1, 1, 0.1f)), glm::u8vec4(255, 0, 255, 255));
    // Three objects and one draw each. Two frames have been rendered, so the counter covers only
    // the latest one.
    EXPECT_EQ(renderer().stats().fallback_draws, 3);
    std::string text = log.text();
    size_t first = text.find("Renderer: fragment shader does not compile");
    ASSERT_NE(first, std::string::npos) << text;
    // Searches on from just after the first match for any other renderer message, not just the
    // same one.
    EXPECT_EQ(text.find("Renderer: ", first + 1), std::string::npos) << text;
    // The broken source still reports its failure when asked for directly.
    EXPECT_EQ(renderer().warm_up(*broken), Error::INVALID_DATA);
}

TEST_F(Render, ProgramsWarmedUpOffTheMainThreadAreTheOnesDrawn) {
    LogCapture log;
    // Builds a shader that fills with one colour. The text is pasted into the vec4 call, so a
    // stray "+" in it gives a source that cannot compile.
    auto flat = [](const char* rgb) {
        return Material::shader("", std::string("void fragment() { FRAG_COLOR = vec4(") + rgb +
                                        ", 1.0); }\nvoid main() { fragment(); }");
    };
    // Asks again until the answer is no longer BUSY, with up to 5000 waits of 1 ms. If time runs
    // out it returns BUSY, which fails the checks on its result.
    auto warm = [&](const Material& m) {
        Error e = Error::BUSY;
        for (int i = 0; i < 5000 && (e = renderer().warm_up_async(m)) == Error::BUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return e;
    };
    auto green = flat("0.0, 1.0, 0.0");
    auto broken = flat("0.0, 1.0 +, 0.0");
    // The renderer is shared with the tests that ran before, so only the increase from here means
    // anything.
    int compiled = renderer().stats().programs_compiled;
    EXPECT_EQ(warm(*green), Error::OK);
    EXPECT_EQ(warm(*broken), Error::INVALID_DATA);
    EXPECT_EQ(warm(*broken), Error::INVALID_DATA);  // known broken: not compiled or reported again
    // Only green counts; the failed compile does not.
    EXPECT_EQ(renderer().stats().programs_compiled, compiled + 1);
    std::string text = log.text();
    size_t first = text.find("Renderer: fragment shader does not compile");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Renderer: ", first + 1), std::string::npos) << text;

    add("Green", make_box_mesh(Vec3(1)), green, Vec3(0, 1, 0));
    // A draw that needs a program still being compiled off the main thread makes it itself.
    auto blue = flat("0.0, 0.0, 1.0");
    // The result is ignored on purpose: the next render should find the compile still under way.
    renderer().warm_up_async(*blue);
    add("Blue", make_box_mesh(Vec3(0.4f)), blue, Vec3(1.2f, 1, 0));
    Image img = render();
    EXPECT_EQ(at(img, Vec3(0, 1, 0.5f)), glm::u8vec4(0, 255, 0, 255));
    EXPECT_EQ(at(img, Vec3(1.2f, 1, 0.2f)), glm::u8vec4(0, 0, 255, 255));
    // Green was already there from its warm-up, so the draw adds just the one for blue.
    EXPECT_EQ(renderer().stats().programs_compiled, compiled + 2);
    EXPECT_EQ(renderer().warm_up_async(*blue), Error::OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the dropped compile ends meanwhile
    render();
    // When the background compile finishes after the draw has made the program, it must not be
    // counted as another.
    EXPECT_EQ(renderer().stats().programs_compiled, compiled + 2);
}

TEST_F(Render, PatchedSourcesRecompileAndStandardDistanceFadeDithers) {
    // The standard source goes in through the custom shader path, so it has to work there
    // unchanged before it is patched.
    auto mat = Material::shader("", Material::standard_fragment_source());
    mat->set_albedo(Color(1, 1, 0, 1));
    add("Box", make_box_mesh(Vec3(1)), mat, Vec3(0, 1, 0));
    Image img = render();
    EXPECT_EQ(at(img, Vec3(0, 1, 0.5f)), glm::u8vec4(255, 255, 0, 255));

    // Insert a step at the start of fragment(), as a fade patch would, and recompile.
    std::string src = mat->fragment_source();
    size_t head = src.find("void fragment()");
    // Stops here if the text is not found, because the search for the brace and the insert below
    // depend on its position.
    ASSERT_NE(head, std::string::npos);
    size_t brace = src.find('{', head);
    // The box is about 4.5 m from the camera, so the test for 100 m discards every one of its
    // pixels. An empty picture therefore proves that the new source is in use.
    src.insert(brace + 1, "\n    // PATCH: test\n    if (length(v_view_position) < 100.0) discard;\n");
    int before = renderer().stats().programs_compiled;
    mat->set_shader_source("", src);
    img = render();
    EXPECT_TRUE(is_background(at(img, Vec3(0, 1, 0.5f))));
    EXPECT_EQ(renderer().stats().programs_compiled, before + 1);

    // A second material with the same source shares the compiled program.
    auto twin = Material::shader("", src);
    add("Twin", make_box_mesh(Vec3(0.3f)), twin, Vec3(1, 1, 0));
    render();
    EXPECT_EQ(renderer().stats().programs_compiled, before + 1);

    // The standard fade: gone nearer than 10 m, so the box 4.5 m away vanishes; 1 m and 2 m
    // bound a dither band, past which it is whole.
    auto std_mat = Material::unshaded(Color(0, 1, 1, 1));
    // Removes the patched boxes, and with them the camera, which is set up again below.
    root.clear_children();
    camera = root.make_child<Camera3D>("Camera");
    camera->fov_deg = 50;
    camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
    add("Faded", make_box_mesh(Vec3(1)), std_mat, Vec3(0, 1, 0));
    std_mat->set_distance_fade(10.0f, 12.0f);
    img = render();
    EXPECT_TRUE(is_background(at(img, Vec3(0, 1, 0.5f))));
    // The box at 4.5 m is now past the far end of the band, so each of its pixels is drawn.
    std_mat->set_distance_fade(1.0f, 2.0f);
    img = render();
    EXPECT_EQ(at(img, Vec3(0, 1, 0.5f)), glm::u8vec4(0, 255, 255, 255));
}

TEST_F(Render, BadInputIsSkippedOrReplaced) {
    auto empty_mesh = std::make_shared<Mesh>();
    auto bad_indices = make_box_mesh(Vec3(1));
    // Moves the indices out of the range of the mesh's vertices, so the renderer has to notice
    // this before it draws.
    for (auto& i : bad_indices->indices) i += 1000;
    add("Empty", empty_mesh, Material::lit(Color(1)), Vec3(0));
    add("BadIndices", bad_indices, Material::lit(Color(1)), Vec3(0));
    add("NoMaterial", make_box_mesh(Vec3(0.3f)), nullptr, Vec3(-1, 1, 0));
    // An image that never arrived and a target texture with no target both sample as white.
    add("NoImage", make_quad_mesh(Vec2(0.5f)), Material::textured(Texture::from_image(Image())),
        Vec3(0, 1, 0));
    add("NoExternal", make_quad_mesh(Vec2(0.5f)), Material::textured(Texture::render_target_color()),
        Vec3(1, 1, 0));
    root.make_child<MeshInstance>("NoMesh");
    Image img = render();
    // The empty mesh and the one with bad indices. The node with no mesh at all is not counted as
    // skipped.
    EXPECT_EQ(renderer().stats().skipped, 2);
    // Missing material, missing image and missing external texture each still draw, with a
    // replacement.
    EXPECT_EQ(renderer().stats().draw_calls, 3);
    EXPECT_EQ(at(img, Vec3(0, 1, 0)), glm::u8vec4(255, 255, 255, 255));
    EXPECT_EQ(at(img, Vec3(1, 1, 0)), glm::u8vec4(255, 255, 255, 255));
    EXPECT_FALSE(is_background(at(img, Vec3(-1, 1, 0.15f))));
    // The mesh is fixed later: it draws once it is marked changed.
    empty_mesh->positions = make_box_mesh(Vec3(0.2f))->positions;
    empty_mesh->mark_changed();
    render();
    // Only the mesh with bad indices is left. The repaired one got positions but no indices, and
    // that is enough for it not to be skipped.
    EXPECT_EQ(renderer().stats().skipped, 1);
}

TEST_F(Render, TexturesMapTopLeftToUvOrigin) {
    Image img(2, 2);
    img.set_pixel(0, 0, {255, 0, 0, 255});  // top left
    img.set_pixel(1, 0, {0, 255, 0, 255});  // top right
    img.set_pixel(0, 1, {0, 0, 255, 255});  // bottom left
    img.set_pixel(1, 1, {255, 255, 255, 255});
    auto tex = Texture::from_image(img, false);
    // Linear filtering would mix the four texels and spoil the exact comparisons.
    tex->filter = Texture::Filter::NEAREST;
    add("Quad", make_quad_mesh(Vec2(1)), Material::textured(tex), Vec3(0, 1, 0));
    Image out = render();
    // 0.3 from the quad's centre along each axis lies well inside one texel. Row 0 of the image
    // must appear at the top, at y = 1.3.
    EXPECT_EQ(at(out, Vec3(-0.3f, 1.3f, 0)), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(at(out, Vec3(0.3f, 1.3f, 0)), glm::u8vec4(0, 255, 0, 255));
    EXPECT_EQ(at(out, Vec3(-0.3f, 0.7f, 0)), glm::u8vec4(0, 0, 255, 255));
    // A render target's colour can be sampled as a texture (UI canvases, video), multisampled
    // ones included.
    auto canvas = RenderTarget::create(8, 8, 4);
    ASSERT_TRUE(canvas);
    canvas->clear_color = Color(1, 0.5f, 0, 1);
    Node3D empty;
    // With an empty scene and no camera, only the clear colour reaches the canvas.
    renderer().render(empty, nullptr, *canvas);
    add("Canvas", make_quad_mesh(Vec2(0.5f)), Material::textured(canvas->texture()), Vec3(1.2f, 1, 0));
    out = render();
    EXPECT_TRUE(near(at(out, Vec3(1.2f, 1, 0)), glm::u8vec4(255, 128, 0, 255), 2));

    // A target can also draw into a texture someone else owns (XR swapchain images).
    auto wrapped = RenderTarget::for_texture(canvas->color_texture_name(), 8, 8);
    ASSERT_TRUE(wrapped);
    RenderEnvironment green;
    green.clear_color = Color(0, 1, 0, 1);
    renderer().render(empty, nullptr, *wrapped, green);
    // The green was drawn through wrapped but is read through canvas, which shows that both use
    // the same texture.
    EXPECT_EQ(canvas->read_pixels().pixel(4, 4), glm::u8vec4(0, 255, 0, 255));
    // The wrapper does not own the texture, so it may not change its size.
    EXPECT_FALSE(wrapped->resize(16, 16));
    wrapped.reset();
    EXPECT_NE(canvas->color_texture_name(), 0u);
    // In OpenGL the name 0 stands for no texture, so there is nothing to wrap.
    EXPECT_FALSE(RenderTarget::for_texture(0, 8, 8));
}

TEST_F(Render, MultisampledTargetsSmoothEdgesAndReadBack) {
    add("Box", make_box_mesh(Vec3(1)), Material::unshaded(Color(1, 1, 1, 1)), Vec3(0, 1, 0));
    auto ms = RenderTarget::create(W, H, 4);
    ASSERT_TRUE(ms);
    // Asks for 4 samples but accepts any number above 1, since the driver may support fewer.
    ASSERT_GT(ms->samples(), 1);
    ms->clear_color = Color(0, 0, 0, 1);
    renderer().render(root, camera, *ms);
    Image img = ms->read_pixels();
    ASSERT_EQ(img.width, W);
    // Unshaded white on black gives only 0 or 255 without multisampling, so a value between 20 and
    // 235 has to come from an edge.
    int partial = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t v = img.pixel(x, y).r;
            if (v > 20 && v < 235) ++partial;
        }
    EXPECT_GT(partial, 10);  // edge pixels between background and white
    // Resolving the samples must not soften the inside of the box.
    EXPECT_EQ(at(img, Vec3(0, 1, 0.5f)), glm::u8vec4(255, 255, 255, 255));
}

TEST_F(Render, TextOverlayAndFloor) {
    root.add_child(make_floor());
    // Looks down from standing height, so that the lower part of the picture is filled with floor.
    camera->set_transform(Transform::looking_at(Vec3(0, 1.6f, 3), Vec3(0, 0, 0)));
    Image floor = render();
    // Grid lines are brighter than the floor between them.
    int bright = 0, dark = 0;
    for (int x = 0; x < W; ++x) {
        // A row close to the near edge, where the grid lines are spread widest.
        glm::u8vec4 c = floor.pixel(x, H - 10);
        ASSERT_FALSE(is_background(c));
        (c.r > 70 ? bright : dark)++;
    }
    EXPECT_GT(bright, 0);
    // The lines are thin, so most of the row has to be the darker floor.
    EXPECT_GT(dark, bright);
    // Draws over the floor picture already in the target, which is not cleared first.
    renderer().draw_text(*target, 4, 4, "build dev\npeers: a", 1.0f, Color(1, 1, 0, 1));
    Image text = target->read_pixels();
    int yellow = 0;
    // Looks only at the top left corner, where text starting at (4, 4) has to appear.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 80; ++x) {
            glm::u8vec4 c = text.pixel(x, y);
            if (c.r > 200 && c.g > 200 && c.b < 60) ++yellow;
        }
    EXPECT_GT(yellow, 20);
    EXPECT_GT(Renderer::text_width("build dev", 2.0f), Renderer::text_width("build", 2.0f));
    // The overlay font is ASCII: punctuation shows as its look-alike, anything else as "?".
    EXPECT_EQ(overlay_ascii("home: no anchor \xe2\x80\x94 saved \xc2\xb7 \xe2\x80\x9cok\xe2\x80\x9d"),
              "home: no anchor - saved . \"ok\"");
    // One "?" stands for one character and not for one byte: the accented letter takes two bytes
    // here and the emoji four.
    EXPECT_EQ(overlay_ascii("caf\xc3\xa9 \xf0\x9f\x99\x82"), "caf? ?");
    // The literal is split because a "b" straight after \x94 would be read as another hex digit.
    // Equal widths show that the text is converted before it is measured.
    EXPECT_EQ(Renderer::text_width("a\xe2\x80\x94"
                                   "b"),
              Renderer::text_width("a-b"));
}

TEST_F(Render, PngRoundTripAndScreenshot) {
    add("Box", make_box_mesh(Vec3(1)), Material::lit(Color(0.2f, 0.6f, 1.0f, 1)), Vec3(0, 1, 0));
    Image img = render();
    std::string png = encode_png(img);
    ASSERT_GT(png.size(), 8u);
    // The PNG signature starts with a byte that is not text, and the three letters follow it.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto back = decode_image(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, img.width);
    EXPECT_EQ(back->height, img.height);
    // PNG loses nothing, so the pixels must match exactly.
    EXPECT_EQ(back->pixels, img.pixels);
    EXPECT_FALSE(decode_image("not an image"));
    EXPECT_FALSE(decode_image(""));
    // An image without pixels gives an empty string, not a file with no content.
    EXPECT_TRUE(encode_png(Image()).empty());
    Image half = resize_image(img, W / 2, H / 2);
    EXPECT_EQ(half.width, W / 2);

    Display& d = *display();
    // This draws the display's own frame instead of the fixture's target, so the size checks below
    // use d.width() and d.height(), not W and H.
    d.render_frame(root, camera, "status");
    // The process id keeps test programs running at the same time from sharing one file.
    std::string path = strf("/tmp/vq_render_test_%d.png", int(getpid()));
    ASSERT_EQ(d.save_screenshot(path), Error::OK);
    auto shot = load_image(path);
    // Removed before the checks, so that a failing one leaves nothing behind in /tmp.
    unlink(path.c_str());
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, d.width());
    EXPECT_EQ(shot->height, d.height());
    EXPECT_TRUE(d.headless());
    EXPECT_EQ(d.save_screenshot("/nonexistent-dir/x.png") == Error::OK, false);
}

TEST_F(Render, SigtermBecomesOneQuitRequest) {
    Display& d = *display();
    int quits = 0;
    // The display outlives this test, so the connection is held in a local that ends with it,
    // before the counter it refers to.
    Connection c = d.quit_requested.connect([&] { ++quits; });
    ASSERT_EQ(std::raise(SIGTERM), 0);  // SDL's handler turns it into SDL_QUIT
    // The signal only leaves an event behind; it is this call that turns it into a QUIT input
    // event and raises quit_requested. Without a handler, SIGTERM would end the test program.
    std::vector<InputEvent> events = d.poll_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, InputEvent::Type::QUIT);
    EXPECT_TRUE(d.quit());
    // A second poll must not announce the same request again.
    d.poll_events();
    EXPECT_EQ(quits, 1);
}

// A UI canvas's draw list: commands in order, each with its texture (none: white), its scissor
// rectangle and its base vertex, alpha-blended; the list's top row lands in the target's row 0.
TEST_F(RenderTest, TwoDimensionalListsDrawTexturedScissoredAndBlended) {
    Image two(2, 1);
    two.set_pixel(0, 0, {0, 255, 0, 255});
    two.set_pixel(1, 0, {0, 0, 255, 255});
    auto texture = Texture::from_image(two, false);
    texture->filter = Texture::Filter::NEAREST;

    DrawList2D list;
    // As large as the target, so one unit in the list is one pixel.
    list.size = Vec2(W, H);
    // Adds the corners in order around the rectangle. The division makes the texture coordinates
    // run from 0 at a to 1 at b, so both must differ on each axis.
    auto quad = [&](Vec2 a, Vec2 b, uint32_t color) {
        for (Vec2 p : {a, Vec2(b.x, a.y), b, Vec2(a.x, b.y)})
            list.vertices.push_back({p, (p - a) / (b - a), color});
    };
    // Alpha is the top byte and red the lowest, so 0xff0000ff is opaque red and 0x80000000 is
    // black at 128 of 255.
    const uint32_t RED = 0xff0000ff, WHITE = 0xffffffff, HALF_BLACK = 0x80000000;
    quad(Vec2(0), Vec2(W, H), RED);
    quad(Vec2(0), Vec2(W, H), WHITE);
    quad(Vec2(0), Vec2(W, H), HALF_BLACK);
    // One set of six indices serves all the quads; the base vertex at the end of each command, 0,
    // 4 or 8, selects which four vertices they mean.
    list.indices = {0, 1, 2, 0, 2, 3};
    const Vec2 full(W, H), mid(W / 2, H / 2);
    list.commands = {
        {nullptr, Vec2(0), full, 0, 6, 0},
        {texture.get(), Vec2(0), mid, 0, 6, 4},         // the top-left quarter: the left texel
        {nullptr, mid, full, 0, 6, 8},                  // the bottom-right quarter: darkened
        {texture.get(), mid, Vec2(W, H / 2), 0, 6, 4},  // an empty rectangle draws nothing
    };
    renderer().draw_2d(list, *target, Color(0, 0, 0, 1));
    Image img = target->read_pixels();
    // Lets the checks count rows from the top as the list does: y = 10 reads image row 109.
    auto canvas = [&](int x, int y) { return img.pixel(x, H - 1 - y); };  // read back bottom row first
    // The textured quad spans the whole canvas, so its left texel fills the left half, and the
    // scissor keeps only the top part of it.
    EXPECT_EQ(canvas(10, 10), glm::u8vec4(0, 255, 0, 255));
    // Still plain red, so the textured command stayed inside its rectangle.
    EXPECT_EQ(canvas(W - 10, 10), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(canvas(10, H - 10), glm::u8vec4(255, 0, 0, 255));
    const glm::u8vec4 dark = canvas(W - 10, H - 10);
    // 128/255 black over red leaves 255 * (1 - 0.502), or about 127.
    EXPECT_NEAR(dark.x, 127, 2);
    EXPECT_EQ(dark.y, 0);
}

}  // namespace
}  // namespace vq
