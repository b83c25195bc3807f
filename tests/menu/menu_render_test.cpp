/*
 * Draws the menu into images and measures their pixels, with no stored pictures to compare
 * against. A test fills the menu, draws it, finds a widget and counts the strokes inside its
 * rectangle; widget rectangles and image pixels share one coordinate system, so a rectangle can be
 * used on the image directly. Other checks compare two images or read single pixels at computed
 * places. The screenshots are also saved as PNG files for people to look at, and a failed save
 * fails the test.
 */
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
    // A variable that is set but empty counts as unset. The last resort asks Linux for the path of
    // the running program, so it does not depend on the working directory.
    std::filesystem::path dir;
    if (const char* out = std::getenv("VARQUEL_TEST_OUTPUT"); out && *out)
        dir = std::filesystem::path(out) / "menu-shots";
    else if (const char* bin = std::getenv("VARQUEL_BIN_DIR"); bin && *bin)
        dir = std::filesystem::path(bin) / "menu-shots";
    else
        dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "menu-shots";
    // Does nothing when the directory is already there, so the tests can call this function
    // repeatedly.
    std::filesystem::create_directories(dir);
    return dir;
}

// Pixels of the rectangle that stand out from its most common colour: the strokes of text and
// edges drawn on a plain background.
int strokes(const Image& img, const UiRect& r) {
    // Works in two passes: the first counts how often each colour occurs, the second counts the
    // pixels far from the commonest one.
    std::map<uint32_t, int> count;
    // Packs the four channels into one number, red in the top byte, so that a colour can be a map
    // key. The winner is unpacked again below.
    auto code = [](glm::u8vec4 c) {
        return uint32_t(c.x) << 24 | uint32_t(c.y) << 16 | uint32_t(c.z) << 8 | c.w;
    };
    // Edges are cut to whole pixels and the far edge is left out: x from 10.5 with a width of 20
    // covers 10 to 29.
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
            // The differences in red, green and blue are added up and alpha is ignored. A pixel 30
            // off in each channel gives 90 and is not counted; 31 off in each gives 93 and is.
            // Faint shading therefore does not pass for text.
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
    // Starts 4 px under the lowest tab and reaches the bottom of the canvas: with the tabs ending
    // at 100 on a canvas 600 high, it starts at 104 and is 496 high. The tab row has to stay out,
    // as its highlight changes with each tab and would make equal pages look different.
    const UiRect page_area{Vec2(0.0f, tabs_bottom + 4.0f),
                           Vec2(float(canvas->width()), float(canvas->height()) - tabs_bottom - 4.0f)};
    std::vector<std::pair<std::string, Image>> pages;
    for (size_t i = 0; i < titles.size(); ++i) {
        const std::string& t = titles[i];
        open_tab(t);
        const Image img = draw();
        // Compares the new page with those drawn before it, so each pair of tabs is compared once,
        // 15 pairs for six tabs.
        for (const auto& [other, seen] : pages)
            EXPECT_GT(difference(seen, img, page_area), 50000) << t << " shows the page of " << other;
        pages.emplace_back(t, img);
        EXPECT_GT(strokes(img, tabs()->tab_rect(int(i))), 30) << t << ": the title";
        Widget* page = first<Widget>([&](Widget& c) { return c.name() == t; });
        ASSERT_TRUE(page) << t;
        const Widget* first_control = nullptr;
        // Hidden children and overlays are passed over. A page with no other child skips the check
        // of its first control.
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
        // Turns This Room into this_room. The cast is needed because std::tolower is undefined for
        // negative char values.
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

// The Catalog list with its thumbnails and tag chips, right-aligned in the second column.
TEST_F(MenuRenderTest, CatalogRowsShowThumbnailsAndTagChips) {
    open_tab("Avatars");
    press("Catalog");
    const Color orange(1.0f, 0.5f, 0.0f, 1.0f);
    // The thumbnail and the tags are keyed by address and arrive before the avatars they belong
    // to, so the menu has to keep them until the rows exist. The Plain avatar gets neither.
    menu->set_avatar_thumb("https://cdn.test/fox.vrm", Texture::from_image(Image(56, 56, orange), false));
    menu->set_avatar_tags({
        {"https://cdn.test/fox.vrm", {"animal", "cute"}},
        {"https://cdn.test/knight.vrm", {"fantasy"}},
        {"https://cdn.test/many.vrm", {"one", "two", "three", "four", "five", "six", "seven", "eight"}},
    });
    menu->set_avatars({}, {{"Fox", "https://cdn.test/fox.vrm"},
                           {"Knight", "https://cdn.test/knight.vrm"},
                           {"Many tags", "https://cdn.test/many.vrm"},
                           {"Plain", "https://cdn.test/plain.vrm"}});
    draw();
    const Image img = draw();
    ItemList* l = list();
    ASSERT_TRUE(l);
    // Default avatar takes row 0, so Fox, Knight, Many tags and Plain are rows 1 to 4 in the chip
    // checks below.
    ASSERT_EQ(vq::row_texts(*l),
              (std::vector<std::string>{"Default avatar", "Fox", "Knight", "Many tags", "Plain"}));
    EXPECT_EQ(save_png((shots_dir() / "avatars_catalog.png").string(), img), Error::OK);

    // The thumbnail fills the icon column of its row.
    const float row = l->row_px();
    // The middle of the Fox thumbnail: 6 + 28 = 34 px from the left, 28 being half of its 56 px,
    // and one and a half rows down, the centre of row 1.
    const Vec2 icon = l->rect().pos + Vec2(6.0f + 28.0f, row * 1.5f);
    const glm::u8vec4 px = img.pixel(int(icon.x), int(icon.y));
    // The orange is about 255, 128, 0 in bytes; the margins leave room for rounding and filtering.
    EXPECT_GT(px.x, 240);
    EXPECT_NEAR(px.y, 128, 12);
    EXPECT_LT(px.z, 20);

    const std::vector<UiRect> fox = l->chip_rects(1), knight = l->chip_rects(2), many = l->chip_rects(3);
    ASSERT_EQ(fox.size(), 2u);
    ASSERT_EQ(knight.size(), 1u);
    EXPECT_TRUE(l->chip_rects(4).empty());
    // The last chip's right edge, which the rows must share whatever the number or width of their
    // tags.
    const float right = fox.back().pos.x + fox.back().size.x;
    EXPECT_NEAR(knight[0].pos.x + knight[0].size.x, right, 0.5f) << "right-aligned";
    EXPECT_NEAR(fox[1].pos.x - (fox[0].pos.x + fox[0].size.x), 6.0f, 0.5f);
    const float list_right = l->rect().pos.x + l->rect().size.x;
    EXPECT_GT(right, list_right - 12.0f);
    EXPECT_LE(right, list_right);
    // Only the tags that fit in the column (210 px less 8) are drawn.
    ASSERT_GE(many.size(), 2u);
    EXPECT_LT(many.size(), 8u);
    EXPECT_LE(right - many[0].pos.x, 210.0f - 8.0f);
    for (const UiRect& chip : fox) {
        EXPECT_FLOAT_EQ(chip.size.y, 24.0f);
        EXPECT_NEAR(chip.pos.y + chip.size.y * 0.5f, l->rect().pos.y + row * 1.5f, 1.0f) << "centred";
        EXPECT_GT(strokes(img, chip), 20) << "its border and text";
    }
    // The border shows in its grey-blue on the chip's left edge.
    glm::u8vec4 edge(0);
    // The edge may fall between two pixels, so the brightest of three neighbouring columns is
    // taken as the border. The row is 12 px down, halfway along the 24 px chip and clear of its
    // corners.
    for (int x = int(fox[0].pos.x) - 1; x <= int(fox[0].pos.x) + 1; ++x) {
        const glm::u8vec4 p = img.pixel(x, int(fox[0].pos.y + 12.0f));
        if (int(p.x) + p.y + p.z > int(edge.x) + edge.y + edge.z) edge = p;
    }
    // Three pixels in from both edges lies past the border but before the text, which gives the
    // chip's own fill to compare with.
    const glm::u8vec4 inside = img.pixel(int(fox[0].pos.x + 3.0f), int(fox[0].pos.y + 3.0f));
    EXPECT_GT(int(edge.x) + edge.y + edge.z, int(inside.x) + inside.y + inside.z + 100);
    EXPECT_GT(edge.z, edge.x);
}

TEST_F(MenuRenderTest, UploadDialogDrawsOverTheDimmedMenu) {
    open_tab("Avatars");
    const Image before = draw();
    menu->show_upload_dialog("/home/u/Fox_Girl.vrm");
    draw();
    const Image img = draw();
    EXPECT_EQ(save_png((shots_dir() / "upload_dialog.png").string(), img), Error::OK);
    // The dialog was given a full path but shows only the file name.
    for (const char* text : {"Upload avatar", "Fox_Girl.vrm", "Share with everyone (shows in Community)"}) {
        // The text may belong to a label or to a check box, so one search accepts both.
        Widget* c = first<Widget>([&](Widget& w) {
            auto* l = dynamic_cast<Label*>(&w);
            auto* b = dynamic_cast<CheckBox*>(&w);
            return (l && l->text() == text) || (b && b->text() == text);
        });
        ASSERT_TRUE(c) << text;
        EXPECT_GT(strokes(img, c->rect()), 30) << text;
    }
    Button* upload = button("Upload", true);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->rect().size, Vec2(160.0f, 60.0f));
    EXPECT_GT(strokes(img, upload->rect()), 30);
    // Outside the box the menu is dimmed: darker than before.
    const glm::u8vec4 was = before.pixel(20, 20), now = img.pixel(20, 20);
    EXPECT_LT(int(now.x) + now.y + now.z, int(was.x) + was.y + was.z);
}

}  // namespace

}  // namespace vq
