// The thumbnail renderer on a generated avatar, drawn headless by the real renderer: a 512-pixel
// PNG with a transparent background and the head in the middle; and its framing and crop on
// scenes and renders made to show each rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "avatar/avatar_thumbnailer.h"
#include "platform/core/log.h"
#include "platform/render/png.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/platform/render/render_fixture.h"
#include "tests/support/server_process.h"

namespace vq {
namespace {

using Thumb = AvatarThumbnailer;

// Opaque rectangles on a transparent image.
Image canvas(int w, int h, std::vector<std::array<int, 4>> boxes) {
    Image img(w, h);
    for (auto [x, y, bw, bh] : boxes)
        for (int yy = y; yy < y + bh; ++yy)
            for (int xx = x; xx < x + bw; ++xx) img.set_pixel(xx, yy, {200, 150, 100, 255});
    return img;
}

class AvatarThumbnailerRender : public RenderTest {};

TEST_F(AvatarThumbnailerRender, GeneratedAvatarComesOutAsATransparentPortrait) {
    testing::TempFolder folder("thumbnailer");
    std::string cmd = "'" + testing::bin_dir() + "/varquel-avatar-gen' --no-thumbnail --variant 3 '" +
                      folder.path + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string vrm;
    for (auto& f : std::filesystem::directory_iterator(folder.path))
        if (f.path().extension() == ".vrm") vrm = f.path().string();
    ASSERT_FALSE(vrm.empty());
    VrmImportResult imported = import_vrm_file(vrm);
    ASSERT_TRUE(imported.ok()) << imported.message;

    Scheduler scheduler;
    AvatarThumbnailer thumbnailer(&renderer());
    auto png =
        scheduler.run_until_complete(thumbnailer.snapshot(std::move(imported.model->scene)), 20000,
                                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    ASSERT_TRUE(png);
    std::optional<Image> img = decode_image(*png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, Thumb::OUT_PX);
    ASSERT_EQ(img->height, Thumb::OUT_PX);
    for (auto [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}, {5, 256}, {506, 256}})
        EXPECT_EQ(img->pixel(x, y).w, 0) << x << "," << y;

    // The figure starts just below the top edge (the headroom), and the head is centred.
    int top = -1;
    for (int y = 0; y < img->height && top < 0; ++y)
        for (int x = 0; x < img->width; ++x)
            if (img->pixel(x, y).w == 255) {
                top = y;
                break;
            }
    ASSERT_GT(top, 0);
    EXPECT_LT(top, 80);
    int left = img->width, right = -1;
    for (int y = top; y < top + 60; ++y)
        for (int x = 0; x < img->width; ++x)
            if (img->pixel(x, y).w > 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, left);
    EXPECT_NEAR((left + right) / 2.0, 256.0, 20.0);
    // Opaque, lit pixels: the model was drawn, not only its outline.
    glm::u8vec4 face = img->pixel(256, top + 80);
    EXPECT_EQ(face.w, 255);
    EXPECT_GT(int(face.x) + face.y + face.z, 60);
}

TEST_F(AvatarThumbnailerRender, NothingToFrameOrTooLittleDrawnGivesNothing) {
    Scheduler scheduler;
    AvatarThumbnailer thumbnailer(&renderer());
    LogCapture log;
    auto empty = scheduler.run_until_complete(thumbnailer.snapshot(std::make_unique<Node3D>("Empty")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(log.contains("AvatarThumbnailer: no skeleton and no usable mesh bounds"));

    // A speck far away: drawn in a few pixels only.
    auto speck = std::make_unique<Node3D>("Speck");
    auto* far = speck->make_child<MeshInstance>("Big");
    far->set_mesh(make_box_mesh(Vec3(0.001f, 2.0f, 0.001f)));
    auto* dot = speck->make_child<MeshInstance>("Dot");
    dot->set_mesh(make_box_mesh(Vec3(0.002f)));
    far->set_visible(false);  // frames the camera for 2 m but draws nothing
    auto tiny = scheduler.run_until_complete(thumbnailer.snapshot(std::move(speck)), 20000, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(tiny->empty());
    EXPECT_TRUE(log.contains("AvatarThumbnailer: render came out empty"));

    AvatarThumbnailer none(nullptr);
    EXPECT_TRUE(scheduler.run_until_complete(none.snapshot(std::make_unique<Node3D>("X")))->empty());
}

TEST(AvatarThumbnailerFraming, FlatMeshesFallBackToTheSkeleton) {
    Node3D scene("Model");
    auto* flat = scene.make_child<MeshInstance>("Floor");
    flat->set_mesh(make_box_mesh(Vec3(3.0f, 0.005f, 3.0f)));
    auto* sk = scene.make_child<Skeleton3D>("GeneralSkeleton");
    int hips = sk->add_bone("Hips", -1, Transform(Basis(), Vec3(0, 1.0f, 0)));
    sk->add_bone("Head", hips, Transform(Basis(), Vec3(0, 0.5f, 0)));
    std::optional<Thumb::Extent> e = Thumb::extent(scene);
    ASSERT_TRUE(e);
    // span 0.5: from y 0.4 to 1.8, x and z within head ± 0.5.
    EXPECT_NEAR(e->half_h, 0.7f, 1e-4f);
    EXPECT_NEAR(e->half_w, 0.5f, 1e-4f);
    EXPECT_NEAR(e->center.y, 1.1f, 1e-4f);
    EXPECT_NEAR(e->depth, 0.5f, 1e-4f);

    // A tall mesh counts, merged with the skeleton's box.
    flat->set_mesh(make_box_mesh(Vec3(0.2f, 3.0f, 0.2f)));
    e = Thumb::extent(scene);
    EXPECT_NEAR(e->half_h, (1.8f + 1.5f) / 2, 1e-4f);
    EXPECT_FALSE(Thumb::extent(*std::make_unique<Node3D>("Nothing")));
}

TEST(AvatarThumbnailerCrop, CutsASquareAroundTheHead) {
    struct Case {
        const char* what;
        Image image;
        Thumb::Square expected;
    };
    const Case cases[] = {
        // Head 40 wide at x 480..520, body below; used height 400 from y 100: pad 20, side 248+20.
        {"upright figure", canvas(1024, 1024, {{480, 100, 40, 60}, {440, 160, 120, 340}}), {366, 80, 268}},
        // The same with a long stick held out to the right: the crop stays on the head.
        {"object held out",
         canvas(1024, 1024, {{480, 100, 40, 60}, {440, 160, 120, 340}, {560, 300, 400, 10}}),
         {366, 80, 268}},
        // Filling the render's height: the crop starts at the top edge and fits inside the image.
        {"taller than the render", canvas(60, 100, {{20, 0, 20, 100}}), {0, 0, 60}},
        // A head at the left edge: the square is pushed inside the image.
        {"head at the edge", canvas(400, 400, {{0, 50, 30, 300}}), {0, 35, 201}},
    };
    for (const Case& c : cases) {
        std::optional<Thumb::Square> s = Thumb::bust_square(c.image);
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->x, c.expected.x) << c.what;
        EXPECT_EQ(s->top, c.expected.top) << c.what;
        EXPECT_EQ(s->side, c.expected.side) << c.what;
        std::optional<Image> out = decode_image(Thumb::crop_bust(c.image));
        ASSERT_TRUE(out) << c.what;
        EXPECT_EQ(out->width, 512);
        EXPECT_EQ(out->height, 512);
    }
    EXPECT_FALSE(Thumb::bust_square(canvas(100, 100, {{10, 10, 7, 50}})));
    EXPECT_FALSE(Thumb::bust_square(canvas(100, 100, {{10, 10, 50, 7}})));
    EXPECT_TRUE(Thumb::bust_square(canvas(100, 100, {{10, 10, 8, 8}})));
}

}  // namespace
}  // namespace vq
