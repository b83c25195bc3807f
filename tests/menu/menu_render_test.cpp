#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/render/png.h"
#include "tests/menu/menu_fixture.h"

namespace vq {

namespace {

// Where the screenshots go: menu-shots in $VARQUEL_TEST_OUTPUT, else beside the test programs.
std::filesystem::path shots_dir() {
    std::filesystem::path dir;
    if (const char* out = std::getenv("VARQUEL_TEST_OUTPUT"); out && *out)
        dir = std::filesystem::path(out) / "menu-shots";
    else if (const char* bin = std::getenv("VARQUEL_BIN_DIR"); bin && *bin)
        dir = std::filesystem::path(bin) / "menu-shots";
    else
        dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "menu-shots";
    std::filesystem::create_directories(dir);
    return dir;
}

// Pixels of the rectangle that stand out from its most common colour: the strokes of text and
// edges drawn on a plain background.
int strokes(const Image& img, const UiRect& r) {
    std::map<uint32_t, int> count;
    auto code = [](glm::u8vec4 c) {
        return uint32_t(c.x) << 24 | uint32_t(c.y) << 16 | uint32_t(c.z) << 8 | c.w;
    };
    for (int y = int(r.pos.y); y < int(r.pos.y + r.size.y); ++y)
        for (int x = int(r.pos.x); x < int(r.pos.x + r.size.x); ++x) ++count[code(img.pixel(x, y))];
    if (count.empty()) return 0;
    uint32_t bg = 0;
    int best = -1;
    for (auto [c, n] : count)
        if (n > best) best = n, bg = c;
    const glm::ivec4 b(int(bg >> 24), int(bg >> 16 & 255), int(bg >> 8 & 255), int(bg & 255));
    int n = 0;
    for (int y = int(r.pos.y); y < int(r.pos.y + r.size.y); ++y)
        for (int x = int(r.pos.x); x < int(r.pos.x + r.size.x); ++x) {
            glm::ivec4 p(img.pixel(x, y));
            if (std::abs(p.x - b.x) + std::abs(p.y - b.y) + std::abs(p.z - b.z) > 90) ++n;
        }
    return n;
}

class MenuRenderTest : public MenuTest {};

TEST_F(MenuRenderTest, EachTabDrawsItsTitleAndFirstControl) {
    menu->set_rooms({RoomListing{"r1", "Lobby", "open", false, 2, 8}});
    menu->set_session(true, "me");
    menu->roster_upsert("me", "Ada");
    menu->roster_upsert("bo", "Bo");
    menu->set_host("me");
    menu->set_room_access(true, true, "Hall");
    const std::filesystem::path dir = shots_dir();
    const std::vector<std::string> titles = tabs()->tabs();
    // Below the tab row each tab shows its own page: what is drawn there differs from every other tab.
    float tabs_bottom = 0.0f;
    for (size_t i = 0; i < titles.size(); ++i) {
        const UiRect r = tabs()->tab_rect(int(i));
        tabs_bottom = std::max(tabs_bottom, r.pos.y + r.size.y);
    }
    const UiRect page_area{Vec2(0.0f, tabs_bottom + 4.0f),
                           Vec2(float(canvas->width()), float(canvas->height()) - tabs_bottom - 4.0f)};
    std::vector<std::pair<std::string, Image>> pages;
    for (size_t i = 0; i < titles.size(); ++i) {
        const std::string& t = titles[i];
        open_tab(t);
        const Image img = draw();
        for (const auto& [other, seen] : pages)
            EXPECT_GT(difference(seen, img, page_area), 50000) << t << " shows the page of " << other;
        pages.emplace_back(t, img);
        EXPECT_GT(strokes(img, tabs()->tab_rect(int(i))), 30) << t << ": the title";
        Widget* page = first<Widget>([&](Widget& c) { return c.name() == t; });
        ASSERT_TRUE(page) << t;
        const Widget* first_control = nullptr;
        for (auto& c : page->children())
            if (c->visible() && !c->overlay()) {
                first_control = c.get();
                break;
            }
        if (first_control) {
            EXPECT_GT(first_control->rect().size.x, 0.0f) << t;
            EXPECT_GT(strokes(img, first_control->rect()), 30) << t << ": its first control";
        }
        std::string file = t;
        for (char& ch : file) ch = ch == ' ' ? '_' : char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(save_png((dir / (file + ".png")).string(), img), Error::OK);
    }
    // The modal over the menu, too.
    menu->show_invite("inv", "Bo");
    const Image img = draw();
    Label* message = label("Bo invites you to their room", true);
    ASSERT_TRUE(message);
    EXPECT_GT(strokes(img, message->rect()), 30);
    EXPECT_EQ(save_png((dir / "modal.png").string(), img), Error::OK);
}

}  // namespace

}  // namespace vq
