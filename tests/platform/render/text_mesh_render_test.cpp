/*
 * Renders a single text mesh, facing the camera except where a test turns it, and checks the
 * pixels against the geometry the mesh reports. The fixture projects the plate and ink bounds
 * through the camera into pixel rectangles, while the colour tests sort rendered pixels into
 * bright ink, dark plate and grey background. The rectangles come from the text as it is at the
 * time of the call, so they fit an image only if the text has not changed since its render.
 */
#include "tests/platform/render/render_fixture.h"

#include <algorithm>
#include <cmath>

#include "platform/core/log.h"
#include "platform/scene/text_mesh.h"

namespace vq {
namespace {

// A grey background, so that the dark plate shows, and text big enough to measure in pixels.
class TextRender : public RenderTest {
protected:
    static constexpr int PX = 180;
    static constexpr uint8_t GREY = 128;

    void SetUp() override {
        RenderTest::SetUp();
        target->clear_color = Color(GREY / 255.0f, GREY / 255.0f, GREY / 255.0f, 1);
        camera->set_transform(Transform::looking_at(Vec3(0, 0, 1), Vec3(0, 0, 0)));
        text = root.make_child<TextMesh>("Text", "", PX);
    }

    struct Rect {
        // Starts inside out, so the first add() sets all four edges. Until then empty() is true
        // and contains() rejects every image pixel, which makes stray_pixels() with a Rect{} check
        // the whole image.
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        bool empty() const { return x1 < x0; }
        // Both edges are inclusive: x0 = 3 and x1 = 5 make a width of 3.
        int width() const { return empty() ? 0 : x1 - x0 + 1; }
        void add(int x, int y) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        bool contains(int x, int y, int margin = 0) const {
            return x >= x0 - margin && x <= x1 + margin && y >= y0 - margin && y <= y1 + margin;
        }
    };
    // The pixels of a box in the text's plane.
    Rect project(Vec2 lo, Vec2 hi) {
        Rect r;
        // Image rows run downwards, so lo.y ends up as the bottom edge, and a turned text can swap
        // sides too; taking the extremes of all four corners makes their order irrelevant.
        for (Vec2 c : {lo, hi, Vec2(lo.x, hi.y), Vec2(hi.x, lo.y)}) {
            Vec2 p = camera->unproject_position(text->global_transform().xform(Vec3(c, 0)), Vec2(W, H));
            // floor gives the pixel that holds the point even off the image: -0.5 becomes -1,
            // where a bare cast would give 0.
            r.add(int(std::floor(p.x)), int(std::floor(p.y)));
        }
        return r;
    }
    Rect plate_rect() { return project(-text->plate_size_m() * 0.5f, text->plate_size_m() * 0.5f); }
    Rect ink_rect() {
        const Aabb& b = text->ink_bounds();
        return project(Vec2(b.min), Vec2(b.max));
    }
    // Glyph edge pixels blended with the plate can fall below 200 and then do not count, so
    // measured ink may be slightly narrower than the layout.
    static bool is_ink(glm::u8vec4 c) { return c.r > 200 && c.g > 200 && c.b > 200; }
    static bool is_grey(glm::u8vec4 c) {
        return std::abs(int(c.r) - GREY) <= 3 && std::abs(int(c.b) - GREY) <= 3;
    }
    // Red from 1 to 87 counts as plate, well clear of the 125 to 131 that is_grey accepts; pure
    // black is not plate.
    static bool is_plate(glm::u8vec4 c) { return c.r < GREY - 40 && c.r > 0; }
    static Rect ink_of(const Image& img) {
        Rect r;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                if (is_ink(img.pixel(x, y))) r.add(x, y);
        return r;
    }
    // Outside the plate (and a pixel of filtering) everything is background.
    static int stray_pixels(const Image& img, const Rect& plate) {
        int n = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                if (!plate.contains(x, y, 1) && !is_grey(img.pixel(x, y))) ++n;
        return n;
    }

    // Owned by root, which hands out a plain pointer.
    TextMesh* text = nullptr;
};

TEST_F(TextRender, GlyphsDrawInkWhereTheyAreLaidOutOnTheirPlate) {
    text->set_text("I      I");
    ASSERT_EQ(text->glyph_quads(), 2);  // blanks draw nothing
    Image img = render();
    Rect plate = plate_rect(), laid = ink_rect(), ink = ink_of(img);
    ASSERT_FALSE(ink.empty());
    // Opposite corners of the ink lie within a pixel of the laid-out box, so all ink between them
    // does too.
    EXPECT_TRUE(laid.contains(ink.x0, ink.y0, 1) && laid.contains(ink.x1, ink.y1, 1))
        << "ink " << ink.x0 << "," << ink.y0 << " - " << ink.x1 << "," << ink.y1;
    EXPECT_GE(ink.width(), laid.width() - 3);  // both strokes reach the laid-out edges
    EXPECT_EQ(stray_pixels(img, plate), 0);

    // Centred: the two strokes sit either side of the origin, the blanks between them stay plate.
    Vec2 c = camera->unproject_position(Vec3(0), Vec2(W, H));
    int cx = int(c.x), cy = int(c.y);
    EXPECT_NEAR((ink.x0 + ink.x1) * 0.5f, c.x, 2.0f);
    EXPECT_NEAR((ink.y0 + ink.y1) * 0.5f, c.y, 4.0f);
    for (int x = cx - 8; x <= cx + 8; ++x)
        EXPECT_TRUE(is_plate(img.pixel(x, cy))) << x << " " << ::testing::PrintToString(img.pixel(x, cy));
    // One pixel in from the corners, clear of the filtered edge.
    EXPECT_TRUE(is_plate(img.pixel(plate.x0 + 1, plate.y0 + 1)));
    EXPECT_TRUE(is_plate(img.pixel(plate.x1 - 1, plate.y1 - 1)));
}

TEST_F(TextRender, ChangedTextLaysTheMeshOutAgain) {
    text->set_text("I");
    Image one = render();
    uint64_t layouts = text->layout_count();
    text->set_text("I");  // unchanged: no new layout
    EXPECT_EQ(text->layout_count(), layouts);

    text->set_text("IIIIIIII");
    // No render has run since set_text, so the new layout does not depend on drawing.
    EXPECT_EQ(text->layout_count(), layouts + 1);
    EXPECT_EQ(text->glyph_quads(), 8);
    Image eight = render();
    EXPECT_GT(ink_of(eight).width(), 4 * ink_of(one).width());
    EXPECT_EQ(stray_pixels(eight, plate_rect()), 0);

    text->set_text("");
    EXPECT_EQ(text->plate_size_m(), Vec2(0.0f));
    Image none = render();
    EXPECT_EQ(stray_pixels(none, Rect{}), 0);  // nothing at all
}

TEST_F(TextRender, SeenFromItsFrontOnlyUnlessDoubleSided) {
    text->set_text("II");
    // A half turn about y puts the back of the text towards the camera.
    text->set_transform(Transform(Basis::from_axis_angle(Vec3(0, 1, 0), 3.14159265f), Vec3(0)));
    EXPECT_EQ(stray_pixels(render(), Rect{}), 0);
    text->material()->double_sided = true;
    EXPECT_FALSE(ink_of(render()).empty());
}

TEST_F(TextRender, GlyphsStandUprightAndOnesOutsideTheAtlasDrawAHollowBox) {
    text->set_text("T");
    Image img = render();
    Rect ink = ink_of(img);
    ASSERT_GT(ink.width(), 8);
    auto ink_in_row = [&](int y) {
        int n = 0;
        for (int x = ink.x0; x <= ink.x1; ++x) n += is_ink(img.pixel(x, y));
        return n;
    };
    // Row y0 is the top one, so a T drawn upside down would have its narrow stem there and fail.
    EXPECT_GT(ink_in_row(ink.y0), 3 * ink_in_row(ink.y1));  // the bar on top

    text->set_text("\xe4\xb8\xad");  // U+4E2D
    ASSERT_EQ(text->glyph_quads(), 1);
    img = render();
    ink = ink_of(img);
    ASSERT_GE(ink.width(), 6);
    // The middle of the ink box shows plate, so the glyph is an outline and not a filled block.
    EXPECT_TRUE(is_plate(img.pixel((ink.x0 + ink.x1) / 2, (ink.y0 + ink.y1) / 2)));
    EXPECT_EQ(stray_pixels(img, plate_rect()), 0);
}

TEST_F(TextRender, WithoutItsFontTextDrawsOnlyThePlate) {
    // Has to exist before the load below, or the message would be missed.
    LogCapture log;
    text->set_font(FontAtlas::load("/nonexistent/NoSuchFont.ttf", PX));
    EXPECT_TRUE(log.contains("FontAtlas: cannot load the font /nonexistent/NoSuchFont.ttf")) << log.text();
    text->set_text("Ada");
    EXPECT_EQ(text->glyph_quads(), 0);
    // The plate is still sized for the text although no glyph has a quad.
    EXPECT_GT(text->plate_size_m().x, 0.0f);
    Image img = render();
    EXPECT_TRUE(ink_of(img).empty());
    Rect plate = plate_rect();
    EXPECT_TRUE(is_plate(img.pixel((plate.x0 + plate.x1) / 2, (plate.y0 + plate.y1) / 2)));
    EXPECT_EQ(stray_pixels(img, plate), 0);
}

}  // namespace
}  // namespace vq
