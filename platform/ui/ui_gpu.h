// Internal to platform/ui: the font atlas every canvas shares (DejaVu Sans through FreeType at
// UI_FONT_SIZES, with Latin-1, Latin Extended-A, general punctuation and a few arrows and shapes),
// and the GL state that draws ImGui's triangles into a render target (one program, one vertex
// array, the atlas texture), held while any canvas lives. Main thread, GL context current.
#pragma once

#include <imgui.h>

#include <memory>
#include <string_view>
#include <vector>

#include "platform/math/transform.h"
#include "platform/scene/mesh.h"

namespace vq {

class RenderTarget;

// The shared atlas, built on first use (no GL needed).
ImFontAtlas& ui_font_atlas();
// The atlas font nearest to px.
ImFont* ui_font(int px);
// Size of text set in the font for px, wrapped at wrap_px when > 0.
Vec2 ui_text_size(int px, std::string_view text, float wrap_px = 0.0f);

class UiGpu {
public:
    // The one live instance, created when none is; nullptr (and a warning) when the program
    // does not build.
    static std::shared_ptr<UiGpu> acquire();
    ~UiGpu();
    UiGpu(const UiGpu&) = delete;
    UiGpu& operator=(const UiGpu&) = delete;

    // Clears the target to `clear` and draws the lists into it.
    void render(const ImDrawData& data, RenderTarget& target, Color clear);

private:
    UiGpu() = default;
    bool _build();
    unsigned _program = 0, _vao = 0, _vbo = 0, _ebo = 0, _font_tex = 0;
    // Every draw list of a frame goes up in one upload: the driver then allocates once a frame.
    std::vector<ImDrawVert> _vertices;
    std::vector<ImDrawIdx> _indices;
    int _loc_proj = -1, _loc_tex = -1;
};

}  // namespace vq
