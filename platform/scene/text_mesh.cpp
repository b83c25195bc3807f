/*
 * Turns a string into one mesh of coloured quads: a plate, then one quad per visible glyph.
 * Setters return early when nothing changes, and otherwise store the value and call _relayout,
 * which rebuilds the geometry in the same Mesh object and marks it changed. Text and plate colours
 * live in the vertices, so a colour change needs a new layout too.
 */
#include "platform/scene/text_mesh.h"

#include <algorithm>
#include <vector>

namespace vq {

TextMesh::TextMesh(std::string name, std::string text, int pixel_size)
    : MeshInstance(std::move(name), std::make_shared<Mesh>()), _text(std::move(text)) {
    // The font has to be set first, since both the material and the layout read it.
    _font = FontAtlas::shared(pixel_size);
    auto m = Material::textured(_font->texture());
    m->set_use_vertex_color(true);
    m->set_transparent(true);
    set_material(std::move(m));
    _relayout();
}

void TextMesh::set_text(std::string_view text) {
    if (text == _text) return;
    _text = std::string(text);
    _relayout();
}

void TextMesh::set_pixel_size(int pixel_size) {
    // The same size is a no-op only with the default font; with another font set, this call goes
    // back to the default one.
    if (pixel_size == _font->pixel_size() && _font->font_path() == FontAtlas::DEFAULT_FONT_PATH) return;
    set_font(FontAtlas::shared(pixel_size));
}

void TextMesh::set_font(std::shared_ptr<const FontAtlas> font) {
    // A null font is ignored and the present atlas stays in use.
    if (!font || font == _font) return;
    _font = std::move(font);
    // Glyph uvs belong to one atlas, so the texture and the layout must change together.
    if (material()) material()->set_albedo_texture(_font->texture());
    _relayout();
}

void TextMesh::set_text_color(Color c) {
    if (c == _text_color) return;
    _text_color = c;
    _relayout();
}

void TextMesh::set_plate_color(Color c) {
    if (c == _plate_color) return;
    _plate_color = c;
    _relayout();
}

void TextMesh::set_plate_padding(Vec2 padding_px) {
    if (padding_px == _padding) return;
    _padding = padding_px;
    _relayout();
}

void TextMesh::_relayout() {
    ++_layouts;
    const FontAtlas& f = *_font;
    std::vector<std::u32string> lines(1);
    for (char32_t cp : utf8_decode(_text)) {
        // Carriage returns are dropped, so "\r\n" breaks a line once.
        if (cp == U'\n')
            lines.emplace_back();
        else if (cp != U'\r')
            lines.back().push_back(cp);
    }
    // Text with no characters besides line breaks leaves the mesh empty, without even a plate. A
    // single space counts as text and gets one.
    bool any = std::any_of(lines.begin(), lines.end(), [](const std::u32string& l) { return !l.empty(); });

    Mesh& mesh = *this->mesh();
    mesh.positions.clear();
    mesh.normals.clear();
    mesh.uvs.clear();
    mesh.colors.clear();
    mesh.indices.clear();
    _ink = Aabb{};
    _glyph_quads = 0;
    _plate_size = Vec2(0.0f);

    auto quad = [&](Vec2 lo, Vec2 hi, Vec2 uv_lo, Vec2 uv_hi, Color c) {
        // Counter-clockwise seen from +z; the image's rows run downward, so the top takes uv_lo.y.
        auto base = static_cast<uint32_t>(mesh.positions.size());
        const float s = 1.0f / PX_PER_M;
        mesh.positions.insert(mesh.positions.end(),
                              {Vec3(lo.x * s, lo.y * s, 0), Vec3(hi.x * s, lo.y * s, 0),
                               Vec3(hi.x * s, hi.y * s, 0), Vec3(lo.x * s, hi.y * s, 0)});
        mesh.uvs.insert(mesh.uvs.end(),
                        {Vec2(uv_lo.x, uv_hi.y), Vec2(uv_hi.x, uv_hi.y), Vec2(uv_hi.x, uv_lo.y), uv_lo});
        for (int i = 0; i < 4; ++i) {
            mesh.normals.push_back(Vec3(0, 0, 1));
            mesh.colors.push_back(c);
        }
        mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    };

    if (any) {
        float width = 0.0f;
        std::vector<float> widths;
        for (const auto& line : lines) {
            float w = 0.0f;
            for (char32_t cp : line) w += f.glyph_or_box(cp).advance;
            widths.push_back(w);
            width = std::max(width, w);
        }
        // Two lines with line height 30, ascent 24 and descent 6 make 60 pixels. The baselines
        // then lie at 30 - 24 = 6 and at -24, and the last descent ends at -30, the lower edge.
        const float height = float(lines.size() - 1) * f.line_height() + f.ascent() + f.descent();
        const Vec2 half(width * 0.5f + _padding.x, height * 0.5f + _padding.y);
        // A text of 100 by 60 pixels with padding 12 and 6 gives a plate of 124 by 72 pixels,
        // about 0.138 by 0.08 m. The size is set even when the plate is not drawn.
        _plate_size = half * (2.0f / PX_PER_M);
        // The plate comes first: drawn in index order, the glyphs blend over it.
        if (_plate_color.a > 0.0f) quad(-half, half, f.solid_uv(), f.solid_uv(), _plate_color);
        // Without a loaded font the plate still shows, but no glyphs do.
        if (f.has_font()) {
            for (size_t i = 0; i < lines.size(); ++i) {
                float pen = -widths[i] * 0.5f;
                const float baseline = height * 0.5f - f.ascent() - float(i) * f.line_height();
                for (char32_t cp : lines[i]) {
                    const FontAtlas::Glyph& g = f.glyph_or_box(cp);
                    // Glyphs without an area, such as blanks may be, add no quad and no ink but
                    // still move the pen.
                    if (g.size.x > 0.0f && g.size.y > 0.0f) {
                        Vec2 lo(pen + g.offset.x, baseline + g.offset.y - g.size.y);
                        Vec2 hi(lo.x + g.size.x, baseline + g.offset.y);
                        quad(lo, hi, g.uv_min, g.uv_max, _text_color);
                        _ink.expand(Vec3(lo / PX_PER_M, 0.0f));
                        _ink.expand(Vec3(hi / PX_PER_M, 0.0f));
                        ++_glyph_quads;
                    }
                    pen += g.advance;
                }
            }
        }
    }
    mesh.mark_changed();
}

}  // namespace vq
