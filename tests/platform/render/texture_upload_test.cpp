#include "tests/platform/render/render_fixture.h"

#include <chrono>
#include <thread>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"

namespace vq {
namespace {

// A texture with detail at every scale, so that a wrong band or mip level shows.
Image pattern(int w, int h) {
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.set_pixel(x, y, glm::u8vec4((x * 37) & 255, (y * 53) & 255, ((x ^ y) * 11) & 255, 255));
    return img;
}

class TextureUpload : public RenderTest {
protected:
    // One textured quad; near fills much of the target, far is minified and samples the mips.
    Image draw(std::shared_ptr<Texture> texture, bool far) {
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->set_transform(Transform::looking_at(Vec3(0, 1, far ? 12.0f : 3.0f), Vec3(0, 1, 0)));
        root.make_child<MeshInstance>("Quad", make_quad_mesh(Vec2(2.0f)),
                                      Material::textured(std::move(texture)))
            ->set_position(Vec3(0, 1, 0));
        return render();
    }
    // Slices of `max_bytes` until complete, as frames would call them; how many did work.
    int upload_in_slices(const Texture& t, size_t max_bytes) {
        int slices = 0;
        for (UploadProgress p; !p.complete && slices < 100000;) {
            p = renderer().upload_slice(t, max_bytes);
            EXPECT_LE(p.done, p.total);
            if (p.waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                ++slices;
        }
        return slices;
    }
};

TEST_F(TextureUpload, BandsDrawExactlyLikeOneUpload) {
    // Odd sizes too: bands and mip levels end part-way and the filter meets one-texel edges. The
    // large ones get their storage and smaller levels from the GL worker where there is one.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{37, 5}, std::pair{512, 512}, std::pair{1031, 257}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        auto whole = Texture::from_image(pattern(w, h));
        auto banded = Texture::from_image(pattern(w, h));
        EXPECT_GT(upload_in_slices(*banded, w > 100 ? 64 * 1024 : 300), 3);
        for (bool far : {false, true}) {
            Image want = draw(whole, far);
            Image got = draw(banded, far);
            EXPECT_EQ(renderer().stats().texture_uploads, 0) << "the banded texture was uploaded again";
            EXPECT_EQ(got.pixels, want.pixels) << (far ? "minified" : "magnified");
        }
    }
}

TEST_F(TextureUpload, PartlyUploadedDrawsAsMissingUntilItsLastBand) {
    auto texture = Texture::from_image(pattern(64, 64));
    Image missing = draw(nullptr, false);
    Image full = draw(Texture::from_image(pattern(64, 64)), false);
    ASSERT_NE(missing.pixels, full.pixels);

    UploadProgress p = renderer().upload_slice(*texture, 1024);
    ASSERT_FALSE(p.complete);
    EXPECT_GT(p.done, 0u);
    // Drawn meanwhile as missing, and the draw neither uploads it nor disturbs the slices.
    EXPECT_EQ(draw(texture, false).pixels, missing.pixels);
    EXPECT_EQ(renderer().stats().texture_uploads, 0);
    UploadProgress next = renderer().upload_slice(*texture, 1024);
    EXPECT_GT(next.done, p.done);

    // A change of the pixels part-way restarts it with the new image.
    texture->set_image(pattern(64, 64));
    upload_in_slices(*texture, 4096);
    EXPECT_EQ(draw(texture, false).pixels, full.pixels);
    EXPECT_TRUE(renderer().upload_slice(*texture, 1).complete);  // nothing left to do
}

TEST_F(TextureUpload, LargeTextureReleasedOrChangedMidUploadLeavesNoTrace) {
    // Released while the worker may still be making its storage or its smaller levels, at each
    // stage of the upload: what the worker holds is freed after it, and nothing else draws wrong.
    Image full = draw(Texture::from_image(pattern(512, 512)), true);
    draw(nullptr, false);
    size_t textures = renderer().resources().textures;
    for (int slices : {1, 2, 9, 40}) {
        SCOPED_TRACE(slices);
        auto texture = Texture::from_image(pattern(512, 512));
        for (int i = 0; i < slices; ++i) {
            if (renderer().upload_slice(*texture, 64 * 1024).complete) break;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        texture.reset();
        draw(nullptr, false);  // the frame that frees it
        EXPECT_EQ(renderer().resources().textures, textures);
    }
    // Changed while its smaller levels are being made: the new pixels are what is drawn.
    auto texture = Texture::from_image(Image(512, 512, Color(0, 0, 1, 1)));
    UploadProgress p;
    while (!p.complete && !(p.waiting && p.done == p.total)) p = renderer().upload_slice(*texture, 1 << 20);
    texture->set_image(pattern(512, 512));
    upload_in_slices(*texture, 1 << 20);
    EXPECT_EQ(draw(texture, true).pixels, full.pixels);
}

}  // namespace
}  // namespace vq
