#include "tests/platform/render/render_fixture.h"

#include <functional>
#include <thread>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"

namespace vq {
namespace {

constexpr glm::u8vec4 BLACK(0, 0, 0, 255), RED(255, 0, 0, 255), GREEN(0, 255, 0, 255), BLUE(0, 0, 255, 255);

class SceneResources : public RenderTest {
protected:
    MeshInstance* box(Node3D& parent, const char* name, Color c) {
        return parent.make_child<MeshInstance>(name, make_box_mesh(Vec3(0.6f)), Material::unshaded(c));
    }
};

// The scene is rendered once before each change, so what the second frame draws comes from a
// drawables list kept up to date by the change, not from a fresh walk.
TEST_F(SceneResources, DrawablesFollowTheTree) {
    struct Scene {
        Node3D *left, *right;
        MeshInstance* red;
        std::unique_ptr<Node3D> detached;
    };
    struct Case {
        const char* what;
        std::function<void(Scene&)> change;
        int draws;
        glm::u8vec4 left, right;
    } cases[] = {
        {"nothing", [](Scene&) {}, 1, RED, BLACK},
        {"add under a group", [this](Scene& s) { box(*s.right, "Green", Color(0, 1, 0, 1)); }, 2, RED, GREEN},
        {"add a subtree rendered on its own before",
         [this](Scene& s) {
             auto sub = std::make_unique<Node3D>("Sub");
             box(*sub->make_child<Node3D>("Inner"), "Blue", Color(0, 0, 1, 1));
             renderer().render(*sub, camera, *target);  // gives the subtree a list of its own
             s.right->add_child(std::move(sub));
         },
         2, RED, BLUE},
        {"remove and keep", [](Scene& s) { s.detached = s.left->remove_child(s.red); }, 0, BLACK, BLACK},
        {"delete", [](Scene& s) { s.left->delete_child(s.red); }, 0, BLACK, BLACK},
        {"clear a group's children", [](Scene& s) { s.left->clear_children(); }, 0, BLACK, BLACK},
        {"reparent", [](Scene& s) { s.right->add_child(s.left->remove_child(s.red)); }, 1, BLACK, RED},
        {"reparent the group under a hidden node",
         [this](Scene& s) {
             auto* hidden = root.make_child<Node3D>("Hidden");
             hidden->hide();
             hidden->add_child(root.remove_child(s.left));
         },
         0, BLACK, BLACK},
        {"hide the group", [](Scene& s) { s.left->hide(); }, 0, BLACK, BLACK},
        {"hide and show again",
         [](Scene& s) {
             s.left->hide();
             s.left->show();
         },
         1, RED, BLACK},
        {"hide the mesh only", [](Scene& s) { s.red->hide(); }, 0, BLACK, BLACK},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
        Scene s;
        s.left = root.make_child<Node3D>("Left");
        s.left->set_position(Vec3(-1, 1, 0));
        s.right = root.make_child<Node3D>("Right");
        s.right->set_position(Vec3(1, 1, 0));
        s.red = box(*s.left, "Red", Color(1, 0, 0, 1));
        render();
        c.change(s);
        Image img = render();
        EXPECT_EQ(renderer().stats().draw_calls, c.draws);
        EXPECT_EQ(at(img, Vec3(-1, 1, 0.3f)), c.left);
        EXPECT_EQ(at(img, Vec3(1, 1, 0.3f)), c.right);
    }
}

TEST_F(SceneResources, ReleasedHandlesAreFreedAtTheNextRender) {
    render();
    RenderResources base = renderer().resources();
    auto mat = Material::shader("",
                                "uniform sampler2D tex;\nin vec2 v_uv;\n"
                                "void fragment() { FRAG_COLOR = texture(tex, v_uv); }\n"
                                "void main() { fragment(); }\n");
    mat->set_param("tex", Texture::from_image(Image(2, 2, Color(0, 0, 1, 1))));
    auto* quad = root.make_child<MeshInstance>("Quad", make_quad_mesh(Vec2(1)), std::move(mat));
    quad->set_position(Vec3(0, 1, 0));
    EXPECT_EQ(at(render(), Vec3(0, 1, 0)), BLUE);
    RenderResources used = renderer().resources();
    EXPECT_EQ(used.meshes, base.meshes + 1);
    EXPECT_EQ(used.textures, base.textures + 1);
    EXPECT_EQ(used.materials, base.materials + 1);
    EXPECT_EQ(used.programs, base.programs + 1);

    // New data of the same mesh replaces its buffers rather than adding a record.
    quad->mesh()->positions = make_quad_mesh(Vec2(2))->positions;
    quad->mesh()->mark_changed();
    EXPECT_EQ(at(render(), Vec3(0.8f, 1.8f, 0)), BLUE);
    EXPECT_EQ(renderer().resources().meshes, used.meshes);

    // The node, and with it the last reference to its mesh, material and texture, dies on a
    // worker; nothing is freed there, the next render frees it all.
    std::unique_ptr<Node3D> gone = root.remove_child(quad);
    std::thread([node = std::move(gone)]() mutable { node.reset(); }).join();
    EXPECT_EQ(renderer().resources().meshes, used.meshes);
    render();
    RenderResources after = renderer().resources();
    EXPECT_EQ(after.meshes, base.meshes);
    EXPECT_EQ(after.textures, base.textures);
    EXPECT_EQ(after.materials, base.materials);
    EXPECT_EQ(after.programs, base.programs);  // no material uses that source any more
}

TEST_F(SceneResources, TextureKinds) {
    // A streaming texture: pixels replaced by the CPU, uploaded once per change, in place while the
    // size stays.
    auto video = Texture::streaming(2, 2, Color(1, 0, 0, 1));
    auto* screen =
        root.make_child<MeshInstance>("Screen", make_quad_mesh(Vec2(1)), Material::textured(video));
    screen->set_position(Vec3(-0.8f, 1, 0));
    EXPECT_EQ(at(render(), Vec3(-0.8f, 1, 0)), RED);
    EXPECT_EQ(renderer().stats().texture_uploads, 1);
    render();
    EXPECT_EQ(renderer().stats().texture_uploads, 0);
    size_t textures = renderer().resources().textures;
    Image frame = video->image();
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) frame.set_pixel(x, y, GREEN);
    video->set_image(frame);
    EXPECT_EQ(at(render(), Vec3(-0.8f, 1, 0)), GREEN);
    EXPECT_EQ(renderer().stats().texture_uploads, 1);
    EXPECT_EQ(renderer().resources().textures, textures);
    video->set_image(Image(4, 4, Color(0, 0, 1, 1)));  // a new size
    EXPECT_EQ(at(render(), Vec3(-0.8f, 1, 0)), BLUE);

    // A render target's colour, drawn into as a UI canvas would be; white once the target is gone.
    auto canvas = RenderTarget::create(4, 4);
    ASSERT_TRUE(canvas);
    RenderEnvironment fill;
    fill.clear_color = Color(0, 1, 0, 1);
    Node3D empty;
    renderer().render(empty, nullptr, *canvas, fill);
    std::shared_ptr<Texture> tex = canvas->texture();
    EXPECT_EQ(tex->kind(), Texture::Kind::RENDER_TARGET);
    EXPECT_EQ(tex->width(), 4);
    auto* panel = root.make_child<MeshInstance>("Panel", make_quad_mesh(Vec2(1)), Material::textured(tex));
    panel->set_position(Vec3(0.8f, 1, 0));
    EXPECT_EQ(at(render(), Vec3(0.8f, 1, 0)), GREEN);
    canvas.reset();
    EXPECT_EQ(at(render(), Vec3(0.8f, 1, 0)), glm::u8vec4(255, 255, 255, 255));
}

}  // namespace
}  // namespace vq
