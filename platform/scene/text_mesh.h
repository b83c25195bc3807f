// TextMesh: a mesh instance that draws a UTF-8 text in the world as textured quads from a shared
// FontAtlas, on a dark translucent plate so that it reads against any background. The text lies
// in the node's xy plane, centred on its origin, +x along the lines, +y up, and is seen from +z
// (the node's back, -z, faces away from the viewer; set the material double-sided to see it from
// both sides). Sizes are in layout pixels, PX_PER_M to the metre, as every world-space 2D surface.
// Unshaded and alpha-blended. The mesh is laid out again only when something it shows changes.
// Owned by its parent node; main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/scene/font_atlas.h"
#include "platform/scene/mesh_instance.h"

namespace vq {

class TextMesh : public MeshInstance {
public:
    static constexpr float PX_PER_M = 900.0f;
    static constexpr int DEFAULT_PIXEL_SIZE = 26;

    explicit TextMesh(std::string name = "TextMesh", std::string text = "",
                      int pixel_size = DEFAULT_PIXEL_SIZE);

    // Lines break at "\n"; each is centred.
    void set_text(std::string_view text);
    const std::string& text() const { return _text; }
    // Pixels per em; takes the shared atlas of that size.
    void set_pixel_size(int pixel_size);
    int pixel_size() const { return _font->pixel_size(); }
    // Any atlas (another font, or one that failed to load).
    void set_font(std::shared_ptr<const FontAtlas> font);
    const std::shared_ptr<const FontAtlas>& font() const { return _font; }

    void set_text_color(Color c);
    Color text_color() const { return _text_color; }
    // Alpha 0 draws no plate.
    void set_plate_color(Color c);
    Color plate_color() const { return _plate_color; }
    // Pixels between the text's box and the plate's edge, horizontally and vertically.
    void set_plate_padding(Vec2 padding_px);

    // After the last change: the plate's size and the box around the drawn glyphs, in metres in
    // this node's plane (the ink box is empty when no glyph draws), and how many glyphs draw.
    Vec2 plate_size_m() const { return _plate_size; }
    const Aabb& ink_bounds() const { return _ink; }
    int glyph_quads() const { return _glyph_quads; }
    // Counts the layouts made, so a caller can tell that a change reached the mesh.
    uint64_t layout_count() const { return _layouts; }

private:
    void _relayout();

    std::string _text;
    std::shared_ptr<const FontAtlas> _font;
    Color _text_color{1.0f};
    Color _plate_color{0.04f, 0.05f, 0.07f, 0.72f};
    Vec2 _padding{12.0f, 6.0f};
    Vec2 _plate_size{0.0f};
    Aabb _ink;
    int _glyph_quads = 0;
    uint64_t _layouts = 0;
};

}  // namespace vq
