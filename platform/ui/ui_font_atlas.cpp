/*
 * Builds the one font atlas on first use and answers font and text size queries from it. The first
 * font file found is rasterised at each size in UI_FONT_SIZES, the pixels are copied into a
 * Texture, and that Texture's address becomes the atlas's texture id, which draw commands carry to
 * the renderer.
 */
#include "platform/ui/ui_font_atlas.h"

#include <imgui_freetype.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/core/log.h"
#include "platform/scene/texture.h"
#include "platform/ui/widget.h"

namespace vq {

namespace {

// Every glyph the shell's texts use: Latin-1, Latin Extended-A, dashes, quotes, bullets and the
// ellipsis, per mille and guillemets, the euro, arrows, minus, triangles and check marks.
const ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x2030,
                                0x203A, 0x20AC, 0x20AC, 0x2190, 0x2199, 0x2212, 0x2212,
                                0x25B2, 0x25C0, 0x2713, 0x2717, 0};

// In order of preference; the first that exists is used.
const char* const FONT_FILES[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"};

struct Atlas {
    ImFontAtlas atlas;
    ImFont* fonts[std::size(UI_FONT_SIZES)] = {};
    // Owns what the atlas's texture id points to, so it must live as long as the atlas.
    std::shared_ptr<Texture> texture;

    Atlas() {
        const char* file = nullptr;
        for (const char* f : FONT_FILES)
            if (std::filesystem::exists(f)) {
                file = f;
                break;
            }
        if (!file)
            log_warning("UiCanvas", "no DejaVu Sans or Noto Sans font file; texts use ImGui's own font");
        atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
        atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
        // A gap between glyphs keeps linear filtering from picking up a neighbour's edge.
        atlas.TexGlyphPadding = 1;
        for (size_t i = 0; i < std::size(UI_FONT_SIZES); ++i) {
            ImFontConfig cfg;
            cfg.SizePixels = float(UI_FONT_SIZES[i]);
            if (file) {
                fonts[i] = atlas.AddFontFromFileTTF(file, cfg.SizePixels, &cfg, GLYPH_RANGES);
            } else {
                fonts[i] = atlas.AddFontDefault(&cfg);
            }
        }
        atlas.Build();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
        Image image(w, h);
        // The pixels belong to the atlas, so the texture takes its own copy.
        std::copy(pixels, pixels + size_t(w) * size_t(h) * 4, image.pixels.begin());
        texture = Texture::from_image(std::move(image), false);
        texture->repeat = false;
        atlas.SetTexID((ImTextureID)texture.get());
    }
};

Atlas& atlas_data() {
    static Atlas a;
    return a;
}

}  // namespace

ImFontAtlas& ui_font_atlas() {
    return atlas_data().atlas;
}

ImFont* ui_font(int px) {
    Atlas& a = atlas_data();
    size_t best = 0;
    // Strict comparison, so on a tie the size listed first wins.
    for (size_t i = 1; i < std::size(UI_FONT_SIZES); ++i)
        if (std::abs(UI_FONT_SIZES[i] - px) < std::abs(UI_FONT_SIZES[best] - px)) best = i;
    return a.fonts[best];
}

Vec2 ui_text_size(int px, std::string_view text, float wrap_px) {
    ImFont* f = ui_font(px);
    // The end pointer is passed because a string_view need not end in a zero.
    ImVec2 s = f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap_px, text.data(), text.data() + text.size());
    // Rounded up so that a box of this size holds the text: 41.2 becomes 42.
    return Vec2(std::ceil(s.x), std::ceil(s.y));
}

}  // namespace vq
