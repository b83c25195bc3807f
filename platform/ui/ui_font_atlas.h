// Internal to platform/ui: the font atlas every canvas shares (DejaVu Sans through FreeType at
// UI_FONT_SIZES, with Latin-1, Latin Extended-A, general punctuation and a few arrows and shapes).
// Its pixels are a Texture (white, the glyph coverage as alpha) that the renderer uploads on first
// use like any other; the atlas's texture id is that Texture, as every image a widget draws is.
// Main thread; no GL needed.
#pragma once

#include <imgui.h>

#include <string_view>

#include "platform/math/transform.h"

namespace vq {

// The shared atlas, built on first use (no GL needed).
ImFontAtlas& ui_font_atlas();
// The atlas font nearest to px.
ImFont* ui_font(int px);
// Size of text set in the font for px, wrapped at wrap_px when > 0.
Vec2 ui_text_size(int px, std::string_view text, float wrap_px = 0.0f);

}  // namespace vq
