#include <gtest/gtest.h>

#include "platform/scene/font_atlas.h"
#include "platform/scene/text_mesh.h"

namespace vq {
namespace {

TEST(FontAtlas, CoversLatin1AndTheCommonPunctuation) {
    auto atlas = FontAtlas::shared(26);
    ASSERT_TRUE(atlas->has_font()) << FontAtlas::DEFAULT_FONT_PATH;
    EXPECT_EQ(FontAtlas::shared(26), atlas);  // built once per size
    EXPECT_NE(FontAtlas::shared(40), atlas);
    for (char32_t cp = 0x20; cp <= 0x7E; ++cp) EXPECT_TRUE(atlas->glyph(cp)) << std::hex << uint32_t(cp);
    for (char32_t cp = 0xA0; cp <= 0xFF; ++cp) EXPECT_TRUE(atlas->glyph(cp)) << std::hex << uint32_t(cp);
    for (char32_t cp : utf8_decode("— · “ ” é ü … ‘’ € –"))
        EXPECT_TRUE(atlas->glyph(cp)) << std::hex << uint32_t(cp);
    EXPECT_FALSE(atlas->glyph(0x4E2D));
    EXPECT_EQ(&atlas->glyph_or_box(0x4E2D), &atlas->box());
    EXPECT_GT(atlas->box().size.x, 0.0f);

    // Metrics are in layout pixels, whatever the raster size behind them.
    EXPECT_NEAR(atlas->ascent() + atlas->descent(), 26.0f * 1.16f, 2.0f);
    auto big = FontAtlas::shared(200);
    EXPECT_NEAR(big->glyph('M')->advance / atlas->glyph('M')->advance, 200.0f / 26.0f, 0.5f);
    EXPECT_LE(big->texture()->height(), 2048);
    const FontAtlas::Glyph* m = atlas->glyph('M');
    EXPECT_LT(m->uv_min.x, m->uv_max.x);
    EXPECT_LT(m->uv_min.y, m->uv_max.y);
}

TEST(FontAtlas, Utf8DecodingReplacesEachBadSequenceOnce) {
    struct Case {
        const char* text;
        std::u32string want;
    } cases[] = {
        {"Ab", U"Ab"},
        {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", U"\u00e9\u2014\U0001F600"},
        {"a\xffz", U"a\uFFFDz"},          // not a lead byte
        {"a\xe2\x80", U"a\uFFFD"},        // truncated at the end
        {"\xe2\x80z", U"\uFFFDz"},        // truncated by an ASCII byte
        {"\xc0\xaf", U"\uFFFD"},          // overlong
        {"\xed\xa0\x80", U"\uFFFD"},      // a surrogate
        {"\xf4\x90\x80\x80", U"\uFFFD"},  // above U+10FFFF
        {"", U""},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_decode(c.text), c.want) << c.text;
}

TEST(TextMesh, LayoutIsCentredAndSizedInPixelsPerMetre) {
    TextMesh t("T", "Hello", 90);
    const Aabb& ink = t.ink_bounds();
    ASSERT_FALSE(ink.empty);
    EXPECT_NEAR(ink.center().x, 0.0f, 0.01f);
    // 90 px per em at 900 px per metre: a capital is well under 0.1 m tall.
    EXPECT_GT(ink.size().y, 0.05f);
    EXPECT_LT(ink.size().y, 0.1f);
    EXPECT_GT(t.plate_size_m().x, ink.size().x);
    EXPECT_GT(t.plate_size_m().y, ink.size().y);
    EXPECT_EQ(t.mesh()->triangle_count(), size_t(2 * (1 + 5)));

    // Two lines: twice as tall less the leading, each centred on its own.
    Vec2 one = t.plate_size_m();
    t.set_text("Hello\nHi");
    EXPECT_NEAR(t.plate_size_m().x, one.x, 1e-4f);
    EXPECT_GT(t.plate_size_m().y, 1.8f * (one.y - 12.0f / TextMesh::PX_PER_M));
    EXPECT_NEAR(t.ink_bounds().center().x, 0.0f, 0.01f);
}

}  // namespace
}  // namespace vq
