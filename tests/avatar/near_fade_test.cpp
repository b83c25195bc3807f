/*
 * Checks how NearFade replaces the materials of a model's meshes with copies that discard what
 * lies too close to the camera. Shader text goes through patch_fade_shader, while
 * build_fade_overrides walks a node tree, gives each mesh it can fade a copy and lists the copies
 * in fade_materials. set_near_fade then writes the band into those copies, so it has to follow the
 * build. The NearFadePatch tests read source text and parameters without drawing anything. The
 * NearFadeRender tests draw and compare pixels, shares of the view and counts of compiled
 * programs.
 */
#include "avatar/near_fade.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/text.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/mtoon_material.h"
#include "platform/scene/primitive_meshes.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {
namespace {

namespace fs = std::filesystem;

// The shade colour equals the lit colour, so the step between light and shade does not change the
// colour of a surface.
MToonParams orange() {
    MToonParams p;
    p.color = Color(1, 0.5f, 0, 1);
    p.shade_color = Vec3(1, 0.5f, 0);
    return p;
}

TEST(NearFadePatch, InsertsUniformsAndDitherAtTheStartOfTheFragmentStage) {
    auto mtoon = make_mtoon_material(orange());
    auto patched = NearFade::patch_fade_shader(*mtoon);
    ASSERT_TRUE(patched);
    const std::string& src = patched->fragment_source();
    // One search for the whole text pins three things together: both uniforms default to 0, they
    // follow each other, and they stand directly before the fragment function.
    size_t decl =
        src.find("uniform float _vq_fade_from = 0.0;\nuniform float _vq_fade_gone = 0.0;\n\nvoid fragment()");
    ASSERT_NE(decl, std::string::npos) << src;
    // Index of the first character after the opening brace, since the search starts at the
    // declarations and finds the brace of fragment().
    size_t body = src.find('{', decl) + 1;
    // The 5 extra characters are the newline and four spaces put before the marker, so the marker
    // must be the very first thing in the body.
    EXPECT_EQ(src.substr(body, std::string(NearFade::PATCH_MARKER).size() + 5),
              "\n    " + std::string(NearFade::PATCH_MARKER));
    // Searching from the body on means that a discard placed ahead of fragment() would not count.
    EXPECT_NE(src.find("if (_vq_f < _vq_n) discard;", body), std::string::npos);
    // Everything else is the host source, untouched.
    std::string host = mtoon->fragment_source();
    EXPECT_EQ(src.substr(0, decl), host.substr(0, host.find("void fragment()")));
    EXPECT_EQ(patched->vertex_source(), mtoon->vertex_source());

    // No fragment function, or no body: nothing to patch, and the surface keeps its material.
    for (const char* bad : {"void main() { FRAG_COLOR = vec4(1.0); }", "void fragment();"}) {
        SCOPED_TRACE(bad);
        auto m = Material::shader("", bad);
        // The first source has main() but no fragment(); the second declares fragment() without a
        // brace to insert after. Both must give null.
        EXPECT_FALSE(NearFade::patch_fade_shader(*m));
        Node3D model;
        auto* mi = model.make_child<MeshInstance>("Mesh", make_box_mesh(Vec3(1)), m);
        NearFade fade;
        fade.build_fade_overrides(model);
        // Compares pointers: the mesh must still hold the same material object, not an equal copy.
        EXPECT_EQ(mi->material(), m);
        EXPECT_TRUE(fade.fade_materials().empty());
    }
}

TEST(NearFadePatch, WrapsEveryPassAndSetsTheBand) {
    MToonParams p = orange();
    p.outline_mode = MToonParams::OutlineMode::WORLD;
    p.outline_width = 0.02f;
    Node3D model;
    auto toon = make_mtoon_material(p);
    auto standard = Material::lit(Color(1));
    standard->next_pass = Material::shader("", "void main() {}");  // cannot fade: dropped
    auto* a = model.make_child<MeshInstance>("Toon", make_box_mesh(Vec3(1)), toon);
    auto* b = model.make_child<Node3D>("Group")->make_child<MeshInstance>("Plain", make_box_mesh(Vec3(1)),
                                                                          standard);
    auto* empty = model.make_child<MeshInstance>("NoMesh", nullptr, Material::lit(Color(1)));
    // Kept so that the check after the build can tell whether the node without a mesh was given
    // another material.
    auto empty_mat = empty->material();

    NearFade fade;
    fade.set_near_fade(0.3f);  // no model yet: nothing to do
    fade.build_fade_overrides(model);
    // The dropped next pass of the standard material and the material of the node without a mesh
    // add nothing to the list.
    ASSERT_EQ(fade.fade_materials().size(), 3u);  // toon, its outline, the standard one
    EXPECT_EQ(empty->material(), empty_mat);
    ASSERT_NE(a->material(), toon);
    ASSERT_TRUE(a->material()->next_pass);
    EXPECT_NE(a->material()->next_pass->fragment_source().find(NearFade::PATCH_MARKER), std::string::npos);
    // The outline is drawn with front faces culled; a copy that lost this flag would cover the
    // surface instead of edging it.
    EXPECT_TRUE(a->material()->next_pass->cull_front_faces);
    EXPECT_EQ(b->material()->next_pass, nullptr);
    EXPECT_EQ(toon->fragment_source(), mtoon_fragment_source());  // the original is left alone

    // Gives -1 for a parameter that was never set, which keeps it apart from one set to 0.
    // std::get throws if the value is not a float.
    auto param = [](const Material& m, const char* name) {
        const MaterialParam* v = m.param(name);
        return v ? std::get<float>(*v) : -1.0f;
    };
    // Copies start neutral.
    EXPECT_EQ(param(*b->material(), "distance_fade_start"), 0.0f);
    // The neutral end is slightly above the start of 0, so the band has a width even before
    // set_near_fade is called.
    EXPECT_EQ(param(*b->material(), "distance_fade_end"), 0.001f);
    EXPECT_EQ(param(*a->material(), "_vq_fade_from"), -1.0f);  // the uniform's own default, 0

    // Both cases fit a band 0.1 m deep that is cut off at zero: 0.3 gives 0.3 - 0.1 = 0.2, while
    // 0.05 would give -0.05 and so ends at 0.
    struct Case {
        float visible_from, gone;
    } cases[] = {{0.3f, 0.2f}, {0.05f, 0.0f}};
    for (const Case& c : cases) {
        fade.set_near_fade(c.visible_from);
        EXPECT_FLOAT_EQ(param(*a->material(), "_vq_fade_from"), c.visible_from);
        EXPECT_FLOAT_EQ(param(*a->material(), "_vq_fade_gone"), c.gone);
        EXPECT_FLOAT_EQ(param(*a->material()->next_pass, "_vq_fade_gone"), c.gone);
        // The standard material takes the same two distances under its own names: the start is
        // where the surface is gone, the end where it is fully visible.
        EXPECT_FLOAT_EQ(param(*b->material(), "distance_fade_start"), c.gone);
        EXPECT_FLOAT_EQ(param(*b->material(), "distance_fade_end"), c.visible_from);
    }
}

TEST(NearFadePatch, IncludesAreInlinedUpToEightLevels) {
    // The process id in the folder name keeps test programs running at the same time from deleting
    // each other's files.
    fs::path dir = fs::temp_directory_path() / strf("vq_fade_inc_%d", int(getpid()));
    fs::create_directories(dir / "sub");
    // level0.glsl includes sub/level1.glsl, which includes ../level2.glsl, and so on to level 9.
    auto name = [](int i) { return i % 2 ? strf("sub/level%d.glsl", i) : strf("level%d.glsl", i); };
    for (int i = 0; i <= 9; ++i) {
        std::ofstream f(dir / name(i));
        f << "// level " << i << "\n";
        // Includes resolve against the folder of the file that holds them: level1 in sub names
        // ../level2.glsl, and level2 one folder up names sub/level3.glsl. The spaces around the
        // directive must not hide it.
        if (i < 9) f << "  #include \"" << (i % 2 ? "../" : "") << name(i + 1) << "\"  \n";
    }
    std::string code = "#include \"level0.glsl\"\n#include \"missing.glsl\"\nvoid fragment() {}";
    std::string out = NearFade::flatten_includes(code, dir.string(), 0);
    // The flattened text is a string of its own, so the files can go before the checks and no
    // failure leaves them behind.
    fs::remove_all(dir);
    // Depths 0..8 read level0..level8; level8's include of level9 stays a line.
    for (int i = 0; i <= 8; ++i) EXPECT_NE(out.find(strf("// level %d\n", i)), std::string::npos) << i;
    EXPECT_EQ(out.find("// level 9"), std::string::npos);
    EXPECT_NE(out.find("#include \"sub/level9.glsl\""), std::string::npos);
    // An include that cannot be read stays as written, and the text after it still follows
    // directly.
    EXPECT_NE(out.find("#include \"missing.glsl\"\nvoid fragment() {}"), std::string::npos) << out;
}

TEST(NearFadePatch, RigsBuiltTogetherShareOnePatchedShader) {
    // A source no other test has wrapped, so that the shared cache has not seen it.
    auto source = Material::shader("", mtoon_fragment_source() + "\n// rigs built together\n");
    // The cache is shared by the whole process and may already hold shaders from other tests, so
    // only the growth from here is compared.
    size_t before = NearFade::cached_shader_count();
    Node3D models[2];
    NearFade fades[2];
    // Each model gets its own material object with the same source, so sharing can only come from
    // the source text.
    for (Node3D& m : models) m.make_child<MeshInstance>("Body", make_box_mesh(Vec3(1)), source->duplicate());
    std::thread t0([&] { fades[0].build_fade_overrides(models[0]); });
    std::thread t1([&] { fades[1].build_fade_overrides(models[1]); });
    // Both threads must be finished before the count and the lists are read, as the main thread
    // reads them without a lock.
    t0.join();
    t1.join();
    // Whichever thread comes first, the second must end up with the same entry and not add
    // another.
    EXPECT_EQ(NearFade::cached_shader_count(), before + 1);
    ASSERT_EQ(fades[0].fade_materials().size(), 1u);
    ASSERT_EQ(fades[1].fade_materials().size(), 1u);
    const Material& m0 = *fades[0].fade_materials()[0];
    const Material& m1 = *fades[1].fade_materials()[0];
    EXPECT_NE(&m0, &m1);  // per rig: the fade values are the rig's own
    EXPECT_EQ(m0.source_version(), m1.source_version());
    // The key depends on the material's source and not on which object carries it, so a duplicate
    // finds the same entry.
    EXPECT_EQ(NearFade::shader_key(*source), NearFade::shader_key(*source->duplicate()));
}

class NearFadeRender : public RenderTest {
protected:
    // A wall 2 m wide facing the camera, `distance` metres in front of it, faded at 0.3 m.
    float visible_share(std::shared_ptr<Material> mat, float distance) {
        // Clears away the nodes of the previous call. The camera is then made anew and stored in
        // the fixture's pointer, so that the pointer refers to a node in the current tree.
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->fov_deg = 50;
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
        Node3D* model = root.make_child<Node3D>("Model");
        // The camera stands at z = 5 looking toward -z, so a distance of 0.21 puts the wall at z =
        // 4.79.
        model->make_child<MeshInstance>("Wall", make_quad_mesh(Vec2(2)), std::move(mat))
            ->set_position(Vec3(0, 1, 5 - distance));
        NearFade fade;
        fade.build_fade_overrides(*model);
        fade.set_near_fade(0.3f);
        Image img = render();
        int shown = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) shown += !is_background(img.pixel(x, y));
        return float(shown) / float(W * H);
    }
};

TEST_F(NearFadeRender, DithersThroughTheBandAndDropsWhatIsNearer) {
    env.ambient_energy = 1.0f;
    struct Case {
        // Inclusive bounds on the share of the view that shows the wall. With the band from 0.2 to
        // 0.3, the point straight ahead at 0.25 m is (0.25 - 0.2) / 0.1 = 50 % visible; the
        // farther edges raise the share of the whole view.
        float distance, low, high;
    } cases[] = {
        {0.15f, 0.0f, 0.0f},  // nearer than the gone distance
        // Off the axis the wall is farther: about 30 % and 73 % of the view are past the gone
        // distance by the band's share.
        {0.21f, 0.2f, 0.4f},
        {0.25f, 0.63f, 0.83f},
        {0.5f, 1.0f, 1.0f},
    };
    // Both kinds of material are held to the same bounds, so they have to fade alike.
    for (bool toon : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (toon ? "mtoon " : "standard ") << c.distance);
            auto mat = toon ? make_mtoon_material(orange()) : Material::unshaded(Color(1, 0.5f, 0, 1));
            float share = visible_share(mat, c.distance);
            EXPECT_GE(share, c.low);
            EXPECT_LE(share, c.high);
        }
    }
}

TEST_F(NearFadeRender, UnfadedCopyDrawsLikeTheOriginalAndCompilesOncePerSource) {
    env.default_light_direction = Vec3(-1, -0.2f, -0.3f);
    MToonParams p = orange();
    p.shade_color = Vec3(0.2f, 0, 0.5f);
    p.rim_color = Vec3(0, 0.6f, 0);
    auto original = make_mtoon_material(p);
    auto* mi = root.make_child<MeshInstance>("Sphere", make_sphere_mesh(0.8f), original);
    mi->set_position(Vec3(0, 1, 0));
    // Drawn before wrapping, so the program of the unwrapped material is already compiled when the
    // counter is read below.
    Image plain = render();

    NearFade fade;
    // set_near_fade is not called here, so the copy keeps its neutral band and must not discard a
    // single pixel.
    fade.build_fade_overrides(root);
    int before = renderer().stats().programs_compiled;
    Image wrapped = render();
    EXPECT_EQ(renderer().stats().programs_compiled, before + 1);
    EXPECT_EQ(plain.pixels, wrapped.pixels);

    // Another rig's copy of a material with the same source reuses the compiled program.
    auto* twin =
        root.make_child<MeshInstance>("Twin", make_box_mesh(Vec3(0.3f)), make_mtoon_material(orange()));
    twin->set_position(Vec3(1.5f, 1, 0));
    NearFade other;
    // Wrapping one material only adds the copy to the list; the mesh shows it once set_material is
    // called below.
    ASSERT_TRUE(other.fade_wrap_material(twin->material()));
    twin->set_material(other.fade_materials()[0]);
    render();
    // The twin differs from the sphere in mesh and colours, but those are not part of the source,
    // so no further program is needed.
    EXPECT_EQ(renderer().stats().programs_compiled, before + 1);
    EXPECT_EQ(renderer().stats().fallback_draws, 0);
}

}  // namespace
}  // namespace vq
