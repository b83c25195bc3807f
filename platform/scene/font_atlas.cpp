/*
 * Turns a font file into one texture of glyph coverage plus layout metrics, and decodes UTF-8 into
 * the code points that glyphs are looked up by. load() rasterises the covered code points, places
 * the bitmaps to learn the atlas height, then copies them in and converts the metrics from raster
 * to layout pixels. When FreeType or the font fails, _build_without_font() fills the atlas
 * instead. shared() keeps one atlas per size in a process-wide cache, under the mutex that also
 * guards the set of reported fonts.
 */
#include "platform/scene/font_atlas.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

struct Range {
    char32_t first, last;
};
// ASCII, Latin-1, general punctuation (dashes, quotes, bullets, ellipsis, per mille, guillemets),
// the euro and trade mark signs, and the replacement character.
constexpr Range COVERED[] = {{0x20, 0x7E},     {0xA0, 0xFF},     {0x2010, 0x2027}, {0x2030, 0x203A},
                             {0x20AC, 0x20AC}, {0x2122, 0x2122}, {0xFFFD, 0xFFFD}};

constexpr int ATLAS_W = 1024;
constexpr int PAD = 3;    // atlas pixels around each glyph, so filtering and mip levels do not bleed
constexpr int SOLID = 8;  // the solid block the plates sample

struct Bitmap {
    char32_t cp;
    int w, h, left, top;
    float advance;
    std::vector<uint8_t> gray;
};

// Values up to 1 give 1; 300 gives 512, and 512 stays 512.
int next_pow2(int v) {
    int p = 1;
    while (p < v) p <<= 1;
    return p;
}

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

// Which missing fonts were already reported.
std::set<std::string>& reported_missing() {
    static std::set<std::string> s;
    return s;
}

}  // namespace

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // n counts the continuation bytes the lead byte calls for: 0 for ASCII, 2 for 0xE2. A
        // stray continuation byte, or 0xF8 and above, gives -1.
        int n = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (n < 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        size_t j = 1;
        for (; j <= size_t(n) && i + j < text.size(); ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            if ((c & 0xC0) != 0x80) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j <= size_t(n)) {  // truncated
            out.push_back(0xFFFD);
            // Skips only the bytes accepted so far, so the one that broke the sequence is read
            // again as a start: E2 82 41 gives U+FFFD, then A.
            i += j;
            continue;
        }
        // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, below 0x80,
        // so this overlong form becomes U+FFFD, as do surrogates and values past 0x10FFFF.
        static constexpr char32_t MIN[] = {0, 0x80, 0x800, 0x10000};
        bool bad = cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
        out.push_back(bad ? 0xFFFD : cp);
        i += size_t(n) + 1;
    }
    return out;
}

const FontAtlas::Glyph* FontAtlas::glyph(char32_t code_point) const {
    auto it = _glyphs.find(code_point);
    return it == _glyphs.end() ? nullptr : &it->second;
}

const FontAtlas::Glyph& FontAtlas::glyph_or_box(char32_t code_point) const {
    const Glyph* g = glyph(code_point);
    return g ? *g : _box;
}

std::shared_ptr<const FontAtlas> FontAtlas::shared(int pixel_size) {
    static std::map<int, std::shared_ptr<const FontAtlas>> cache;
    // Clamped before the lookup, as load() clamps too, so sizes below 4 share the entry for 4.
    pixel_size = std::max(4, pixel_size);
    {
        std::lock_guard<std::mutex> lock(cache_mutex());
        auto it = cache.find(pixel_size);
        if (it != cache.end()) return it->second;
    }
    // Built outside the lock: two threads racing for a new size build it twice, and the first kept wins.
    auto atlas = load(DEFAULT_FONT_PATH, pixel_size);
    std::lock_guard<std::mutex> lock(cache_mutex());
    return cache.emplace(pixel_size, std::move(atlas)).first->second;
}

void FontAtlas::_build_without_font(const std::string& why) {
    {
        // This takes the same non-recursive mutex as shared(), which is why shared() must not hold
        // it while it calls load().
        std::lock_guard<std::mutex> lock(cache_mutex());
        if (reported_missing().insert(_path).second)
            log_warning("FontAtlas", strf("cannot load the font %s (%s): text draws only its backing plate",
                                          _path.c_str(), why.c_str()));
    }
    float px = float(_pixel_size);
    _ascent = 0.8f * px;
    _descent = 0.2f * px;
    _line_height = 1.17f * px;
    _box.advance = 0.6f * px;  // sizes the plate; nothing is drawn
    Image img(SOLID, SOLID, Color(1, 1, 1, 1));
    _solid_uv = Vec2(0.5f);
    _texture = Texture::from_image(std::move(img), false);
    _texture->repeat = false;
}

std::shared_ptr<const FontAtlas> FontAtlas::load(const std::string& font_path, int pixel_size) {
    std::shared_ptr<FontAtlas> a(new FontAtlas());
    a->_path = font_path;
    a->_pixel_size = std::max(4, pixel_size);
    // Size 24 is rasterised at 48 and scaled back by 0.5; size 64 stops at 96 and scales by 2/3.
    const int raster = std::min(a->_pixel_size * OVERSAMPLE, MAX_RASTER_PX);
    const float to_layout = float(a->_pixel_size) / float(raster);

    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) {
        a->_build_without_font("FreeType did not start");
        return a;
    }
    FT_Face face = nullptr;
    FT_Error err = FT_New_Face(lib, font_path.c_str(), 0, &face);
    if (err != 0 || FT_Set_Pixel_Sizes(face, 0, FT_UInt(raster)) != 0) {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(lib);
        a->_build_without_font(err == FT_Err_Cannot_Open_Resource ? "no such file" : strf("error %d", err));
        return a;
    }

    std::vector<Bitmap> bitmaps;
    for (const Range& r : COVERED)
        for (char32_t cp = r.first; cp <= r.last; ++cp) {
            FT_UInt index = FT_Get_Char_Index(face, FT_ULong(cp));
            // Index 0 means the font lacks the character; leaving it out makes glyph_or_box() fall
            // back to the box.
            if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face->glyph;
            const FT_Bitmap& bm = g->bitmap;
            // A blank such as the space has no rows and passes whatever its pixel mode, since its
            // advance is still needed.
            if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.rows > 0) continue;
            Bitmap b{
                cp, int(bm.width), int(bm.rows), g->bitmap_left, g->bitmap_top, float(g->advance.x) / 64.0f,
                {}};
            b.gray.resize(size_t(b.w) * size_t(b.h));
            // Copied row by row because pitch, the distance between rows, can exceed the width,
            // and copied at all because the next FT_Load_Glyph reuses the slot.
            for (int y = 0; y < b.h; ++y)
                std::copy_n(bm.buffer + ptrdiff_t(y) * bm.pitch, b.w, b.gray.begin() + ptrdiff_t(y) * b.w);
            bitmaps.push_back(std::move(b));
        }
    // FreeType gives these in 1/64 pixel, with the descender negative below the baseline. They
    // belong to the face, so they are read before it is freed.
    const FT_Size_Metrics& m = face->size->metrics;
    a->_ascent = float(m.ascender) / 64.0f * to_layout;
    a->_descent = float(-m.descender) / 64.0f * to_layout;
    a->_line_height = float(m.height) / 64.0f * to_layout;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);

    // The box: an outline the size of a capital, its stroke a twelfth of the em.
    Bitmap box{0,
               std::max(4, raster * 55 / 100),
               std::max(5, raster * 70 / 100),
               raster * 8 / 100,
               std::max(5, raster * 70 / 100),
               float(raster) * 0.7f,
               {}};
    box.gray.assign(size_t(box.w) * size_t(box.h), 0);
    // At raster 48 the box is 26 by 33 with a stroke of 4.
    const int stroke = std::max(1, raster / 12);
    for (int y = 0; y < box.h; ++y)
        for (int x = 0; x < box.w; ++x)
            if (x < stroke || y < stroke || x >= box.w - stroke || y >= box.h - stroke)
                box.gray[size_t(y) * size_t(box.w) + size_t(x)] = 255;

    // Shelf packing in code-point order, the solid block first.
    struct Place {
        int x, y;
    };
    std::vector<Place> places(bitmaps.size());
    // Starts at 17, past the solid block at PAD and a gap of 2 * PAD; shelf starts at the block's
    // height so the next row clears it.
    int x = PAD + SOLID + 2 * PAD, y = PAD, shelf = SOLID;
    auto place = [&](const Bitmap& b) {
        if (x + b.w + PAD > ATLAS_W) {
            x = PAD;
            y += shelf + 2 * PAD;
            shelf = 0;
        }
        Place p{x, y};
        x += b.w + 2 * PAD;
        shelf = std::max(shelf, b.h);
        return p;
    };
    Place box_at = place(box);
    for (size_t i = 0; i < bitmaps.size(); ++i) places[i] = place(bitmaps[i]);
    const int height = next_pow2(y + shelf + PAD);

    // White even where transparent: only alpha is written below, so filtering at a glyph's edge
    // blends coverage and brings in no dark colour.
    Image img(ATLAS_W, height, Color(1, 1, 1, 0));
    auto blit = [&](const Bitmap& b, Place p) {
        for (int yy = 0; yy < b.h; ++yy)
            for (int xx = 0; xx < b.w; ++xx)
                img.pixels[(size_t(p.y + yy) * ATLAS_W + size_t(p.x + xx)) * 4 + 3] =
                    b.gray[size_t(yy) * size_t(b.w) + size_t(xx)];
    };
    for (int yy = 0; yy < SOLID; ++yy)
        for (int xx = 0; xx < SOLID; ++xx)
            img.pixels[(size_t(PAD + yy) * ATLAS_W + size_t(PAD + xx)) * 4 + 3] = 255;
    // The block's centre, 4 texels from its edges, so filtering reads covered texels around it.
    a->_solid_uv = Vec2((PAD + SOLID * 0.5f) / ATLAS_W, (PAD + SOLID * 0.5f) / float(height));

    // UVs stay relative to the atlas, while offset, size and advance are scaled to layout pixels.
    auto make_glyph = [&](const Bitmap& b, Place p) {
        Glyph g;
        g.uv_min = Vec2(float(p.x) / ATLAS_W, float(p.y) / float(height));
        g.uv_max = Vec2(float(p.x + b.w) / ATLAS_W, float(p.y + b.h) / float(height));
        g.offset = Vec2(float(b.left), float(b.top)) * to_layout;
        g.size = Vec2(float(b.w), float(b.h)) * to_layout;
        g.advance = b.advance * to_layout;
        return g;
    };
    blit(box, box_at);
    a->_box = make_glyph(box, box_at);
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        blit(bitmaps[i], places[i]);
        a->_glyphs.emplace(bitmaps[i].cp, make_glyph(bitmaps[i], places[i]));
    }
    a->_has_font = true;
    a->_texture = Texture::from_image(std::move(img), true);
    a->_texture->repeat = false;
    return a;
}

}  // namespace vq
