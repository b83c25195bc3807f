// Where the window's overlay text goes and how it wraps, in the overlay font's own metrics.
#include <gtest/gtest.h>

#include "app/screen_overlay.h"
#include "platform/core/text.h"
#include "platform/render/renderer.h"

namespace vq {
namespace {

// One unbroken line in the form the media link builds, with two peers, so the wrapper meets both
// separators and blanks inside a segment.
const std::string STATS =
    "fps=60 | mic=48000Hz | disc=0 | srcq=0.00s | srcdrop=0 | peer-aaa: in=48000Hz buf=38% drop=2 "
    "pitch=1.004 ur=1 | peer-bbb: in=48000Hz buf=38% drop=2 pitch=1.004 ur=1";

// Every line fits the area and the lines fit under one another.
void expect_inside(const ScreenOverlay& o) {
    const std::vector<std::string> lines = split(o.text, '\n');
    EXPECT_LE(float(lines.size()) * ScreenOverlay::LINE_PX, o.area.size.y);
    for (const std::string& l : lines)
        EXPECT_LE(Renderer::text_width(l, ScreenOverlay::SCALE), o.area.size.x) << l;
}

TEST(ScreenOverlay, BesideTheMenuWhenThereIsRoomElseBelowItAndNeverPastTheWindow) {
    // Spans x 20 to 738 and y 20 to 700. The 1280 px window leaves 542 px beside it, so the text
    // starts at x 750; the 900 px one leaves 162 px, so the text drops to y 712.
    const UiRect menu{Vec2(20), Vec2(718, 680)};
    struct Case {
        const char* what;
        Vec2 window;
        bool with_menu;
        Vec2 at;
    };
    const Case cases[] = {
        {"no menu: the corner", Vec2(1280, 720), false, Vec2(12)},
        {"room to the right", Vec2(1280, 720), true, Vec2(20 + 718 + 12, 12)},
        {"too narrow beside: below", Vec2(900, 900), true, Vec2(12, 20 + 680 + 12)},
    };
    for (const Case& c : cases) {
        ScreenOverlay o = ScreenOverlay::layout("status\n" + STATS, c.window, c.with_menu ? &menu : nullptr);
        EXPECT_EQ(o.at, c.at) << c.what;
        EXPECT_NE(o.text.find("fps=60"), std::string::npos) << c.what;
        expect_inside(o);
        EXPECT_LE(o.area.pos.x + o.area.size.x, c.window.x) << c.what;
        EXPECT_LE(o.area.pos.y + o.area.size.y, c.window.y) << c.what;
    }
    // A window the menu fills leaves no room: nothing is drawn over it.
    EXPECT_EQ(ScreenOverlay::layout(STATS, Vec2(760, 720), &menu).text, "");
}

TEST(ScreenOverlay, WrapsAtTheStatisticsSeparatorsThenBlanksThenWithinAWord) {
    // The first two segments with the bar after them fit with 1 px to spare, so the first break
    // must fall right behind that bar.
    const float width = Renderer::text_width("fps=60 | mic=48000Hz |", 2.0f) + 1.0f;
    const std::string wrapped = wrap_overlay_text(STATS, width, 2.0f);
    const std::vector<std::string> lines = split(wrapped, '\n');
    EXPECT_EQ(lines.front(), "fps=60 | mic=48000Hz |") << wrapped;
    for (const std::string& l : lines) {
        EXPECT_LE(Renderer::text_width(l, 2.0f), width) << l;
        // Searching backwards from position 0 can match only there, so this is a starts-with test:
        // a break leaves the bar at the end of the upper line.
        EXPECT_NE(l.rfind("|", 0), 0u) << "a line starts with the separator: " << l;
    }
    // With no bar or blank to break at, the wrapper has to cut inside the word to keep within 100
    // px.
    const std::string long_word(80, 'x');
    for (const std::string& l : split(wrap_overlay_text(long_word, 100.0f, 2.0f), '\n'))
        EXPECT_LE(Renderer::text_width(l, 2.0f), 100.0f);
}

}  // namespace
}  // namespace vq
