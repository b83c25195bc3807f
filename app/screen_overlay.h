// ScreenOverlay: where the text over the flat window's view goes and how it wraps. The text is the
// status line (with why) and, for those who turn it on, the media statistics line; it wraps at the
// statistics' " | " and at blanks to the room it has, never runs past the window's edge, and keeps
// clear of the flat menu while that shows: to the right of it when there is room, else below it.
// Pure layout, in the overlay font's metrics; the main scene asks for it once a frame. Main thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/math/transform.h"
#include "platform/ui/widget.h"

namespace vq {

struct ScreenOverlay {
    static constexpr float MARGIN_PX = 12.0f;
    static constexpr float SCALE = 2.0f;             // of the overlay font
    static constexpr float LINE_PX = 12.0f * SCALE;  // the overlay font's line step
    static constexpr float MIN_WIDTH_PX = 240.0f;    // narrower than this beside the menu: go below it

    std::string text;  // wrapped; empty: nothing to draw
    Vec2 at{MARGIN_PX};
    UiRect area;  // the room the text may take, window pixels

    // `menu`: the flat menu's rectangle while it shows (nullptr: hidden).
    static ScreenOverlay layout(std::string_view text, Vec2 window, const UiRect* menu);
};

// `text` broken into lines no wider than `width_px` in the overlay font at `scale`: at " | " first,
// then at blanks, a word wider than the line cut where it must be.
std::string wrap_overlay_text(std::string_view text, float width_px, float scale);

}  // namespace vq
