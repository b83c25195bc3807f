// FontAtlas: the glyphs of one font at one pixel size, rasterised with FreeType into a single
// texture that every text of that size shares, with the metrics to lay them out. It covers ASCII,
// Latin-1 and the common punctuation (dashes, quotes, bullets, ellipsis, the euro sign); any other
// code point lays out as a box. A font file that cannot be loaded gives an atlas without glyphs,
// logged once, so that text still gets its backing plate. Built once per size by shared(), or from
// an explicit file by load(); immutable afterwards. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/scene/texture.h"

namespace vq {

class FontAtlas {
public:
    // The one font every world-space text uses (package fonts-dejavu-core).
    static constexpr const char* DEFAULT_FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Glyphs are rasterised at twice the layout size, so text seen from close by stays sharp, but
    // at most this many pixels per em, which keeps a large size's atlas within a few megabytes.
    static constexpr int OVERSAMPLE = 2;
    static constexpr int MAX_RASTER_PX = 96;

    struct Glyph {
        Vec2 uv_min{0.0f}, uv_max{0.0f};  // in the atlas, v growing downward as the image's rows
        Vec2 offset{0.0f};  // layout pixels: left edge right of the pen, top edge above the baseline
        Vec2 size{0.0f};    // layout pixels; zero for blanks
        float advance = 0.0f;
    };

    // The atlas of DEFAULT_FONT_PATH at `pixel_size` (pixels per em, at least 4), built on first use.
    static std::shared_ptr<const FontAtlas> shared(int pixel_size);
    // A new atlas of any font file.
    static std::shared_ptr<const FontAtlas> load(const std::string& font_path, int pixel_size);

    bool has_font() const { return _has_font; }
    const std::string& font_path() const { return _path; }
    int pixel_size() const { return _pixel_size; }
    // Layout pixels; descent is positive below the baseline.
    float ascent() const { return _ascent; }
    float descent() const { return _descent; }
    float line_height() const { return _line_height; }

    // Null when the code point is not in the atlas.
    const Glyph* glyph(char32_t code_point) const;
    // What a code point outside the atlas draws (an empty box; nothing without a font).
    const Glyph& box() const { return _box; }
    // The glyph of a code point, or the box.
    const Glyph& glyph_or_box(char32_t code_point) const;
    // A fully covered texel, for plates drawn from the same texture.
    Vec2 solid_uv() const { return _solid_uv; }
    // White, with the coverage in alpha.
    const std::shared_ptr<Texture>& texture() const { return _texture; }
    size_t glyph_count() const { return _glyphs.size(); }

private:
    FontAtlas() = default;
    void _build_without_font(const std::string& why);

    std::string _path;
    int _pixel_size = 0;
    bool _has_font = false;
    float _ascent = 0, _descent = 0, _line_height = 0;
    std::unordered_map<char32_t, Glyph> _glyphs;
    Glyph _box;
    Vec2 _solid_uv{0.0f};
    std::shared_ptr<Texture> _texture;
};

// Decodes UTF-8 into code points; each malformed or truncated sequence gives one U+FFFD.
std::u32string utf8_decode(std::string_view text);

}  // namespace vq
