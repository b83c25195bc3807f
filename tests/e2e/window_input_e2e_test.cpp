// The real client in a real window on an X server of its own, worked with real X input (xdotool)
// at a frame rate held low (--max-fps=12), on a real varquel-server: a quick click on a tab (press
// and release within one frame) shows that tab's page on the screen, and a line typed at 50 ms a
// key with its Enter straight after reaches a bot whole. Skipped, with the reason, where Xvfb,
// xdotool or ffmpeg are missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "menu/varquel_menu.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"
#include "tests/support/control_search.h"
#include "tests/support/server_process.h"
#include "tests/support/virtual_display.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr int SCREEN_W = 1280, SCREEN_H = 720;  // the client's window fills the screen
constexpr float MENU_MARGIN_PX = 20.0f;
const std::string MESSAGE = "quick brown fox jumps over 123";  // 30 characters

// The menu's pages as a fresh menu draws them, and where its tabs are, canvas pixels.
struct MenuPages {
    std::map<std::string, Image> pages;
    std::map<std::string, Vec2> tabs;
    float tabs_top = 0.0f, tabs_bottom = 0.0f;  // the tab row
};

MenuPages draw_menu_pages(Renderer& renderer) {
    MenuPages out;
    auto canvas = UiCanvas::create(renderer, VarquelMenu::PANEL_W_PX, VarquelMenu::PANEL_H_PX);
    if (!canvas) return out;
    VarquelMenu menu(canvas->root());
    canvas->redraw_if_dirty();
    TabBar* bar = find_shown<TabBar>(canvas->root(), [](const TabBar&) { return true; });
    if (!bar) return out;
    out.tabs_top = float(VarquelMenu::PANEL_H_PX);
    for (int i = 0; i < int(bar->tabs().size()); ++i) {
        const std::string title = bar->tabs()[size_t(i)];
        out.tabs[title] = *tab_point(*bar, title);
        const UiRect r = bar->tab_rect(i);
        out.tabs_top = std::min(out.tabs_top, r.pos.y);
        out.tabs_bottom = std::max(out.tabs_bottom, r.pos.y + r.size.y);
    }
    for (const auto& [title, at] : out.tabs) {
        menu.open_tab(title);
        canvas->redraw_if_dirty();
        out.pages[title] = canvas->read_pixels();
    }
    return out;
}

// The strokes of text: near white.
bool ink(glm::u8vec4 c) {
    return c.x > 160 && c.y > 160 && c.z > 160;
}

// How the menu's canvas lies on the screen: its top-left corner at (MENU_MARGIN_PX, that plus
// `shift`), `scale` screen pixels to a canvas pixel. The status row above the tabs may be taller
// on the client than on a fresh menu: `shift` is how much lower its tab row stands.
struct MenuOnScreen {
    float scale = 1.0f;
    int shift = 0;
    Vec2 at(Vec2 canvas_px) const {
        return Vec2(MENU_MARGIN_PX) + canvas_px * scale + Vec2(0.0f, float(shift));
    }
};

// Strokes of `page` between canvas rows y0 and y1 that the screen does not show where `on`
// puts them, and the other way round; -1 when the region falls off the screen.
long misses(const Image& page, float y0, float y1, const Image& screen, const MenuOnScreen& on) {
    long n = 0;
    for (int y = int(y0); y < int(y1); y += 2)
        for (int x = 10; x < VarquelMenu::PANEL_W_PX - 10; x += 2) {
            const Vec2 p = on.at(Vec2(float(x), float(y)));
            if (p.y >= float(screen.height)) return -1;
            n += ink(screen.pixel(int(p.x), int(p.y))) != ink(page.pixel(x, y));
        }
    return n;
}

// Where the tab row shows (nullopt: no menu on the screen), and which page shows below it.
std::optional<MenuOnScreen> find_menu(const MenuPages& menu, const Image& screen, float scale) {
    const Image& any = menu.pages.begin()->second;  // the tab titles read the same on every page
    std::optional<MenuOnScreen> best;
    long best_misses = -1;
    for (int shift = -10; shift <= 120; ++shift) {
        const MenuOnScreen on{scale, shift};
        const long m = misses(any, menu.tabs_top, menu.tabs_bottom, screen, on);
        if (m >= 0 && (best_misses < 0 || m < best_misses)) best_misses = m, best = on;
    }
    long strokes = 0;
    for (int y = int(menu.tabs_top); y < int(menu.tabs_bottom); y += 2)
        for (int x = 10; x < VarquelMenu::PANEL_W_PX - 10; x += 2) strokes += ink(any.pixel(x, y));
    if (!best || best_misses > strokes / 2) return std::nullopt;
    return best;
}

std::string page_shown(const MenuPages& menu, const Image& screen, const MenuOnScreen& on) {
    std::string best;
    long best_misses = -1;
    const float bottom = float(VarquelMenu::PANEL_H_PX) - 10.0f - float(on.shift) / on.scale;
    for (const auto& [title, page] : menu.pages) {
        const long m = misses(page, menu.tabs_bottom + 10.0f, bottom, screen, on);
        if (m >= 0 && (best_misses < 0 || m < best_misses)) best_misses = m, best = title;
    }
    return best;
}

struct WindowInputE2E : ::testing::Test {
    void SetUp() override {
        if (std::string why = VirtualDisplay::missing(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(server.start()) << server.log();
        ASSERT_TRUE(x.start(SCREEN_W, SCREEN_H)) << x.log();
    }
    // A client on `display` (a window), or with "" headless. This process drew its menu on SDL's
    // offscreen driver, which its children would inherit.
    std::vector<std::string> env(const std::string& who, const std::string& display) {
        return {"SDL_AUDIODRIVER=dummy",
                "SDL_VIDEODRIVER=" + std::string(display.empty() ? "offscreen" : "x11"),
                "DISPLAY=" + display,
                "WAYLAND_DISPLAY=",
                "VARQUEL_RESOURCE_DIR=" + bin_dir() + "/resources",
                "VARQUEL_DATA_DIR=" + dir.path + "/" + who};
    }
    std::vector<std::string> args(const std::string& identity) {
        return {"--server=" + server.control_url(), "--nakama", "--room=window-room",
                "--identity=" + identity};
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Starts the client in a window at 12 frames a second and waits for its window, which fills
    // the screen from its top-left corner; the pointer rests on it, so the keys go to it.
    void start_window(const std::string& who, std::vector<std::string> client_args) {
        client_args.push_back("--flat");
        client_args.push_back("--max-fps=12");
        ASSERT_TRUE(client.start(bin_dir() + "/varquel", client_args, env(who, x.display()),
                                 dir.path + "/" + who + ".log"));
        std::string window;
        ASSERT_EQ(x.xdotool({"search", "--sync", "--name", "^Varquel$"}, &window), 0) << client.log();
        window = trim(window.substr(0, window.find('\n')));
        std::string geometry;
        ASSERT_EQ(x.xdotool({"getwindowgeometry", window}, &geometry), 0);
        ASSERT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;
        ASSERT_NE(geometry.find(strf("Geometry: %dx%d", SCREEN_W, SCREEN_H)), std::string::npos) << geometry;
        ASSERT_TRUE(wait_for(
            [&] { return client.log().find("[varquel] frames: at most 12 a second") != std::string::npos; },
            30))
            << client.log();
        ASSERT_EQ(
            x.xdotool({"mousemove", "--sync", std::to_string(SCREEN_W / 2), std::to_string(SCREEN_H - 60)}),
            0);
    }
    static bool wait_for(const std::function<bool()>& done, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    }
    // What the screen shows now: where the menu is and which page it shows (none: no menu). The
    // picture stays as `keep_as` in window-shots beside the test programs (or in
    // $VARQUEL_TEST_OUTPUT).
    struct Seen {
        std::optional<MenuOnScreen> menu;
        std::string page;
    };
    Seen look(const MenuPages& menu, const std::string& keep_as) {
        // The flat menu's fit to the window.
        const float scale = std::min({1.0f, (SCREEN_W - 2 * MENU_MARGIN_PX) / float(VarquelMenu::PANEL_W_PX),
                                      (SCREEN_H - 2 * MENU_MARGIN_PX) / float(VarquelMenu::PANEL_H_PX)});
        const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
        const std::string shots = (out && *out ? std::string(out) : bin_dir()) + "/window-shots";
        std::filesystem::create_directories(shots);
        const std::string shot = shots + "/" + keep_as + ".png";
        Seen seen;
        if (!x.screenshot(shot)) return seen;
        std::optional<Image> img = load_image(shot);
        if (!img || img->width < SCREEN_W || img->height < SCREEN_H) return seen;
        seen.menu = find_menu(menu, *img, scale);
        if (seen.menu) seen.page = page_shown(menu, *img, *seen.menu);
        return seen;
    }

    ServerProcess server;
    VirtualDisplay x;
    TempFolder dir{"window-input"};
    ChildProcess client, bot;
};

}  // namespace

// The menu shows once the client is online (it joins no room); a quick click on a tab, its
// press and release within one frame, brings that tab's page to the screen.
TEST_F(WindowInputE2E, AQuickClickOnATabShowsItsPage) {
    // Where the tabs are and what each page looks like, from the real menu drawn here.
    auto view = Display::open_offscreen(64, 64);
    ASSERT_NE(view, nullptr);
    const MenuPages menu = draw_menu_pages(view->renderer());
    ASSERT_EQ(menu.pages.size(), 6u);
    view.reset();

    std::vector<std::string> client_args = {"--server=" + server.control_url(), "--identity=clicker"};
    start_window("clicker", client_args);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for([&] { return client.log().find("[varquel] online as") != std::string::npos; }, 60))
        << client.log();
    Seen seen;
    ASSERT_TRUE(wait_for([&] { return (seen = look(menu, "menu")).menu.has_value(); }, 20));
    for (const char* title : {"Settings", "Friends", "Rooms"}) {
        ASSERT_NE(seen.page, title);
        const MenuOnScreen aimed = *seen.menu;
        const Vec2 tab = aimed.at(menu.tabs.at(title));
        ASSERT_EQ(x.xdotool({"mousemove", "--sync", std::to_string(int(tab.x)), std::to_string(int(tab.y)),
                             "click", "1"}),
                  0);
        const bool shown = wait_for(
            [&] {
                seen = look(menu, title);
                return seen.page == title;
            },
            20);
        EXPECT_TRUE(shown) << title << " clicked at " << tab.x << "," << tab.y << ": the screen shows "
                           << seen.page << " (" << title << ".png in window-shots)";
        if (!seen.menu) seen.menu = aimed;
    }
    client.stop();
}

// Enter opens the chat keyboard; a 30-character line typed at 50 ms a key, its Enter straight
// after (within the frame of the last keys), reaches the bot whole, as one message.
TEST_F(WindowInputE2E, ALineTypedInOneBurstArrivesWholeAtABot) {
    std::vector<std::string> client_args = args("typist");
    start_window("typist", client_args);
    if (HasFatalFailure()) return;
    // The bot joins the room the client made.
    ASSERT_TRUE(
        wait_for([&] { return client.log().find("[varquel] session: IN_SESSION") != std::string::npos; }, 60))
        << client.log();
    std::vector<std::string> bot_args = args("bot");
    bot_args.push_back("--bot");
    ASSERT_TRUE(bot.start(bin_dir() + "/varquel", bot_args, env("bot", ""), dir.path + "/bot.log"));
    ASSERT_TRUE(wait_for(
        [&] {
            return client.log().find("first pose from") != std::string::npos &&
                   bot.log().find("first pose from") != std::string::npos;
        },
        90))
        << client.log() << "\n--- bot ---\n"
        << bot.log();

    // Each line: Enter opens the chat keyboard, the line goes in at 50 ms a key, and its Enter
    // follows its last key at once (12 ms), mostly within the same frame. Nothing of the first is
    // left behind for the second. (Every line ends in a letter or digit, its own key's name.)
    const std::vector<std::string> lines = {MESSAGE, "and again"};
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(x.xdotool({"key", "Return"}), 0);
        ASSERT_TRUE(wait_for([&] { return count(client.log(), "chat entry summoned") == i + 1; }, 20))
            << client.log();
        const std::string& line = lines[i];
        ASSERT_EQ(x.xdotool({"type", "--delay", "50", line.substr(0, line.size() - 1)}), 0);
        ASSERT_EQ(x.xdotool({"key", "--delay", "12", line.substr(line.size() - 1), "Return"}), 0);
        ASSERT_TRUE(wait_for([&] { return count(bot.log(), "[varquel] chat from ") == i + 1; }, 20))
            << client.log() << "\n--- bot ---\n"
            << bot.log();
    }
    std::vector<std::string> heard;
    const std::string log = bot.log();
    for (size_t at = log.find("[varquel] chat from "); at != std::string::npos;
         at = log.find("[varquel] chat from ", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        heard.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(heard, lines);
    bot.stop();
    client.stop();
}
