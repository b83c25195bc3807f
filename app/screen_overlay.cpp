/*
 * Turns a text and a window size into a block of lines that fits a rectangle. layout picks the
 * rectangle, has wrap_overlay_text break the text to its width, then keeps as many lines as its
 * height allows. The wrapping is greedy: break_points cuts a line into pieces, which are packed
 * while Renderer::text_width says they fit. No state is kept between calls.
 */
#include "app/screen_overlay.h"

#include <algorithm>
#include <vector>

#include "platform/core/text.h"
#include "platform/render/renderer.h"

namespace vq {

namespace {

std::string rtrim(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// The byte length of the first character of `s` (a UTF-8 sequence stays whole).
size_t first_char_bytes(std::string_view s) {
    // Counts the lead byte, then the continuation bytes (10xxxxxx), so "é" gives 2. The result is
    // at least 1, which keeps the cutting loop below moving forward.
    size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return n;
}

// The pieces a line may break after: each word with its blank, a " | " kept with the word before
// it, so that no line starts with a separator.
std::vector<std::string> break_points(std::string_view line) {
    // For example, "fps 60 | rtt 5" becomes "fps ", "60 | ", "rtt " and "5". A separator at the
    // very start has no word before it and stays a piece of its own.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t space = line.find(' ', start);
        size_t end = space == std::string_view::npos ? line.size() : space + 1;
        std::string piece(line.substr(start, end - start));
        if (!out.empty() && (piece == "| " || piece == "|"))
            out.back() += piece;
        else
            out.push_back(std::move(piece));
        start = end;
    }
    return out;
}

}  // namespace

std::string wrap_overlay_text(std::string_view text, float width_px, float scale) {
    // Trailing blanks are not measured, so a word that just fits is not pushed down by the blank
    // after it.
    auto fits = [&](const std::string& s) { return Renderer::text_width(rtrim(s), scale) <= width_px; };
    std::string out;
    for (const std::string& line : split(text, '\n')) {
        std::string current;
        auto flush = [&] {
            if (!out.empty()) out += '\n';
            out += rtrim(current);
            current.clear();
        };
        for (std::string piece : break_points(line)) {
            if (fits(current + piece)) {
                current += piece;
                continue;
            }
            if (!current.empty()) flush();
            // A piece wider than the whole line: cut it character by character.
            while (!fits(piece) && first_char_bytes(piece) < piece.size()) {
                // Takes one whole character even if that alone is too wide; otherwise nothing
                // would be erased and the loop would not end.
                size_t n = first_char_bytes(piece);
                // Grows the cut while the next character still fits. With room for four equally
                // wide characters, "abcdefghij" gives the lines "abcd" and "efgh", and "ij" is
                // left to share its line with the next word.
                while (n < piece.size() && fits(piece.substr(0, n + first_char_bytes(piece.substr(n)))))
                    n += first_char_bytes(piece.substr(n));
                current = piece.substr(0, n);
                flush();
                piece.erase(0, n);
            }
            current = piece;
        }
        flush();
    }
    return out;
}

ScreenOverlay ScreenOverlay::layout(std::string_view text, Vec2 window, const UiRect* menu) {
    ScreenOverlay o;
    o.area = UiRect{Vec2(MARGIN_PX), window - 2.0f * Vec2(MARGIN_PX)};
    if (menu) {
        const float right = menu->pos.x + menu->size.x + MARGIN_PX;
        const float below = menu->pos.y + menu->size.y + MARGIN_PX;
        // With a window 1280 wide, a menu ending at x = 900 leaves 1280 - 12 - 912 = 356 pixels,
        // so the text goes beside it; one ending at 1050 leaves 206, so it goes below.
        if (window.x - MARGIN_PX - right >= MIN_WIDTH_PX)
            o.area =
                UiRect{Vec2(right, MARGIN_PX), Vec2(window.x - MARGIN_PX - right, window.y - 2 * MARGIN_PX)};
        else
            o.area =
                UiRect{Vec2(MARGIN_PX, below), Vec2(window.x - 2 * MARGIN_PX, window.y - MARGIN_PX - below)};
    }
    o.at = o.area.pos;
    // Rounds down to whole lines: a height of 100 holds 4 lines of 24 pixels. With no room for a
    // line, the result keeps its position and area but has no text.
    const int max_lines = int(o.area.size.y / LINE_PX);
    if (text.empty() || o.area.size.x <= 0 || max_lines <= 0) return o;
    std::vector<std::string> lines = split(wrap_overlay_text(text, o.area.size.x, SCALE), '\n');
    if (int(lines.size()) > max_lines) lines.resize(size_t(max_lines));
    for (const std::string& l : lines) o.text += (o.text.empty() ? "" : "\n") + l;
    return o;
}

}  // namespace vq
