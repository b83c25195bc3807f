// Two clients use their main menus as people do, against a real server: every step is a pointer
// or key event on the flat menu of the window, and what each client shows is read from its menu.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/account_shell.h"
#include "app/menu_host.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "menu/varquel_menu.h"
#include "platform/core/files.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/scene/camera_3d.h"
#include "tests/support/menu_driver.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

namespace fs = std::filesystem;

const std::string PASSWORD = "correct horse battery";
constexpr int WINDOW_W = 1000, WINDOW_H = 800;

struct MenuE2E : ServerTest {
    static void SetUpTestSuite() { display() = Display::open_offscreen(WINDOW_W, WINDOW_H); }
    static void TearDownTestSuite() { display().reset(); }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }

    HttpClient http;

    void SetUp() override {
        ASSERT_TRUE(display()) << "no headless GL context";
        ServerTest::SetUp();
        if (harness) harness->poll_also([this] { http.poll(); });
    }

    SceneUnderTest& add(const std::string& identity) {
        std::vector<std::string> argv = {"--server=" + server.control_url(), "--url=" + server.media_url(),
                                         "--identity=" + identity, "--flat"};
        SceneUnderTest& s =
            harness->add_with_menu(identity, argv, display()->renderer(), Vec2(WINDOW_W, WINDOW_H));
        // Booted: until then frames pass the menu by, and it is neither laid out nor drawn.
        EXPECT_TRUE(harness->run_until([&] { return s.scene->booted() && s.scene->people() != nullptr; }))
            << ::testing::PrintToString(s.statuses);
        return s;
    }
    MenuDriver driver(SceneUnderTest& s) {
        return MenuDriver(*s.scene, [this] {
            for (int i = 0; i < 3; ++i) harness->step();
        });
    }
    VarquelMenu& menu(SceneUnderTest& s) { return *s.scene->menu_host()->menu(); }
    bool wait(const std::function<bool()>& done, double timeout = 15) {
        return harness->run_until(done, timeout);
    }
    bool wait_status(SceneUnderTest& s, const std::string& status) {
        return wait([&] { return s.saw(status); });
    }

    // Clicks the field (which opens the on-screen keyboard), empties it with the keyboard's clear
    // key, types on the physical keyboard and closes the keyboard with Enter.
    static bool fill(MenuDriver& d, TextField* field, const std::string& text) {
        if (!d.click(field)) return false;
        if (!field->text().empty() && !d.click_button("×")) return false;
        d.type(text);
        d.key("Return");
        return field->text() == text;
    }
    static TextField* email_field(MenuDriver& d) {
        return d.find<TextField>(
            [](const TextField& f) { return !f.secret() && f.placeholder().find('@') != std::string::npos; });
    }
    static TextField* password_field(MenuDriver& d) {
        return d.find<TextField>([](const TextField& f) { return f.secret(); });
    }

    // The first mailed link to `email` whose path begins with `path`.
    std::string mailed_link(const std::string& email, const std::string& path) {
        std::string dir = path_join(server.data_dir(), "outbox");
        if (!fs::exists(dir)) return "";
        for (auto& f : fs::directory_iterator(dir)) {
            auto text = read_file(f.path().string());
            if (!text || text->find(email) == std::string::npos) continue;
            size_t at = text->find(path);
            if (at == std::string::npos) continue;
            size_t start = text->rfind("http", at);
            return text->substr(start, text->find_first_of("\r\n ", at) - start);
        }
        return "";
    }
    // Follows a mailed link as the user's browser would (a form post when `form` is given).
    void follow(const std::string& url, const std::string& form = "") {
        bool done = false;
        HttpRequest req;
        req.url = url;
        if (!form.empty()) {
            req.method = "POST";
            req.url = url.substr(0, url.find('?'));
            req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
            req.body = form;
        }
        scheduler.spawn([](HttpClient& http, HttpRequest req, bool& done) -> Task<void> {
            HttpResponse resp = co_await http.request(req);
            EXPECT_EQ(resp.status, 200) << resp.body;
            done = true;
        }(http, req, done));
        ASSERT_TRUE(wait([&] { return done; }));
    }

    // The link of the server's log line for the mail to `email` whose path begins with `path`:
    // without a mail relay that is where the person running the server finds it.
    std::string logged_link(const std::string& email, const std::string& path) {
        const std::string log = server.log();
        size_t line = log.find("[control] mail to " + email + ":");
        size_t at = line == std::string::npos ? line : log.find(path, line);
        if (at == std::string::npos || log.find('\n', line) < at) return "";
        size_t start = log.rfind("http", at);
        return log.substr(start, log.find_first_of("\r\n ", at) - start);
    }

    // Registers through the Settings tab and follows the link the server's log shows (the one
    // the outbox holds too).
    void register_and_confirm(SceneUnderTest& s, MenuDriver& d, const std::string& email) {
        d.open_menu();
        ASSERT_TRUE(d.click_tab("Settings"));
        ASSERT_TRUE(fill(d, email_field(d), email));
        ASSERT_TRUE(fill(d, password_field(d), PASSWORD));
        ASSERT_TRUE(d.click_button("Register"));
        std::string link;
        ASSERT_TRUE(wait([&] { return !(link = logged_link(email, "/account/verify?token=")).empty(); }))
            << ::testing::PrintToString(s.statuses) << server.log();
        EXPECT_TRUE(server.log().find("[control] no mail relay configured") != std::string::npos);
        EXPECT_EQ(link, mailed_link(email, "/account/verify?token="));
        EXPECT_EQ(server.log().find(PASSWORD), std::string::npos);
        follow(link);
    }

    // Registers through the Settings tab and follows the mailed link; the tab then shows the
    // account as verified.
    void register_through_settings(SceneUnderTest& s, MenuDriver& d, const std::string& email) {
        register_and_confirm(s, d, email);
        // Entering the tab again reads the standing anew.
        ASSERT_TRUE(d.click_tab("Rooms"));
        ASSERT_TRUE(d.click_tab("Settings"));
        ASSERT_TRUE(wait([&] { return d.label_containing("(verified)") != nullptr; }))
            << ::testing::PrintToString(s.statuses);
    }

    // "Log in" with what the fields hold; once the control plane is back, the tab shows the account.
    void log_in_through_settings(SceneUnderTest& s, MenuDriver& d, const std::string& email) {
        s.statuses.clear();
        ASSERT_TRUE(d.click_button("Log in"));
        ASSERT_TRUE(wait_status(s, "online as \"" + s.scene->settings().display_name + "\" (signed in)"))
            << ::testing::PrintToString(s.statuses);
        d.open_menu();
        ASSERT_TRUE(d.click_tab("Rooms"));
        ASSERT_TRUE(d.click_tab("Settings"));
        ASSERT_TRUE(
            wait([&] { return d.label_containing("Signed in as " + email + " (verified).") != nullptr; }));
    }

    void shot(SceneUnderTest& s, const std::string& name) {
        for (int i = 0; i < 3; ++i) harness->step();
        display()->render_frame(s.scene->root(), s.scene->active_camera(), "");
        const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
        fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "menu-shots";
        fs::create_directories(dir);
        EXPECT_EQ(save_png((dir / (name + ".png")).string(), display()->view_target().read_pixels()),
                  Error::OK);
    }
};

}  // namespace

TEST_F(MenuE2E, TwoClientsMeetInAKnockRoomAndComeBackByInvitation) {
    SceneUnderTest& a = add("alice");
    SceneUnderTest& b = add("bob");
    MenuDriver da = driver(a), db = driver(b);
    register_through_settings(a, da, "alice@example.org");
    register_through_settings(b, db, "bob@example.org");
    const std::string a_name = a.scene->settings().display_name, b_name = b.scene->settings().display_name;

    // A creates a "knock" room: listed, the host approves each join.
    ASSERT_TRUE(da.click_tab("Rooms"));
    ASSERT_TRUE(da.pick(da.find<DropDown>([](const DropDown&) { return true; }), "Listed"));
    ASSERT_TRUE(fill(da, da.field("new room name"), "knock"));
    ASSERT_TRUE(da.click_button("Create"));
    ASSERT_TRUE(wait([&] { return a.in_session(); })) << ::testing::PrintToString(a.statuses);
    EXPECT_EQ(menu(a).current_tab(), "This Room");

    // B refreshes the list, finds the room and asks to join.
    ASSERT_TRUE(db.click_tab("Rooms"));
    int row = -1;
    ASSERT_TRUE(wait([&] {
        db.click_button("Refresh");
        return db.list_with_row("knock", &row) != nullptr;
    })) << ::testing::PrintToString(b.statuses);
    db.click_row(*db.list_with_row("knock"), row);
    ASSERT_TRUE(db.click_button("Join selected"));

    // A answers the join request's modal with a click.
    ASSERT_TRUE(wait([&] { return da.label_containing(b_name + " asks to join") != nullptr; }))
        << ::testing::PrintToString(a.statuses);
    ASSERT_TRUE(da.click_button("Approve"));
    ASSERT_TRUE(wait([&] { return b.in_session(); })) << ::testing::PrintToString(b.statuses);
    ASSERT_TRUE(db.click_tab("This Room"));
    ASSERT_TRUE(wait([&] { return da.list_with_row(b_name) && db.list_with_row(a_name); }));
    shot(a, "this-room-host");

    // A renames the room; B's tab shows the new name.
    TextField* rename = da.field("Room name");
    ASSERT_TRUE(da.click(rename));
    for (int i = 0; i < 5; ++i) da.key("Backspace");
    da.type("knock two");
    da.key("Return");
    ASSERT_TRUE(wait([&] { return db.label_containing("knock two") != nullptr; }))
        << ::testing::PrintToString(a.statuses);

    // A removes B from the room; B sees the notice.
    int b_row = -1;
    ItemList* roster = da.list_with_row(b_name, &b_row);
    ASSERT_NE(roster, nullptr);
    da.click_row(*roster, b_row);
    ASSERT_TRUE(da.click_button("Kick"));
    ASSERT_TRUE(wait([&] {
        return db.label_containing("You were removed from the room by the host.") != nullptr;
    })) << ::testing::PrintToString(b.statuses);
    ASSERT_TRUE(wait([&] { return !b.in_session(); }));
    ASSERT_TRUE(db.click_button("OK"));

    // A leaves and invites B from Folks (a new room is made for it); B accepts from the modal.
    ASSERT_TRUE(da.click_button("Leave"));
    ASSERT_TRUE(wait([&] { return !a.in_session(); }));
    ASSERT_TRUE(da.click_tab("Folks"));
    int folk = -1;
    ASSERT_TRUE(wait([&] {
        da.click_button("Refresh");
        return da.list_with_row(b_name, &folk) != nullptr;
    })) << ::testing::PrintToString(a.statuses);
    da.click_row(*da.list_with_row(b_name), folk);
    ASSERT_TRUE(da.click_button("Invite to my room"));
    ASSERT_TRUE(wait([&] { return db.label_containing(a_name + " invites you to their room") != nullptr; }))
        << ::testing::PrintToString(a.statuses);
    ASSERT_TRUE(db.click_button("Join"));
    ASSERT_TRUE(wait([&] {
        return a.in_session() && b.in_session() &&
               a.scene->session()->session_id == b.scene->session()->session_id;
    })) << ::testing::PrintToString(b.statuses);

    // A screenshot of each tab of the flat menu.
    for (const char* tab : {"Rooms", "Folks", "Friends", "Avatars", "Settings", "This Room"}) {
        ASSERT_TRUE(da.click_tab(tab));
        shot(a, std::string("tab-") + tab);
    }
}

TEST_F(MenuE2E, SignOutSignInAndAPasswordResetThroughTheSettingsTab) {
    SceneUnderTest& a = add("carol");
    MenuDriver d = driver(a);
    register_through_settings(a, d, "carol@example.org");

    // Signing in with the registered address and password.
    log_in_through_settings(a, d, "carol@example.org");

    a.statuses.clear();
    ASSERT_TRUE(d.click_button("Log out (to guest)"));
    ASSERT_TRUE(wait_status(a, "signed out — back to this device's guest identity"));
    ASSERT_TRUE(wait([&] { return a.scene->account() != nullptr; }));

    // A short password and an address without "@" are refused in the menu.
    d.open_menu();
    ASSERT_TRUE(d.click_tab("Settings"));
    ASSERT_TRUE(fill(d, password_field(d), "short"));
    ASSERT_TRUE(d.click_button("Log in"));
    EXPECT_EQ(menu(a).status(), "password needs at least 8 characters");

    // Forgot: the mailed link sets a new password, which then signs in.
    ASSERT_TRUE(d.click_button("Forgot"));
    std::string link;
    ASSERT_TRUE(wait([&] {
        return !(link = mailed_link("carol@example.org", "/account/reset?token=")).empty();
    })) << ::testing::PrintToString(a.statuses);
    const std::string token = link.substr(link.find("token=") + 6);
    follow(link, "token=" + token + "&password=new+secret+words");

    ASSERT_TRUE(fill(d, password_field(d), "new secret words"));
    log_in_through_settings(a, d, "carol@example.org");
}

// "Direct (mesh)" on the Rooms tab makes the room a peer-to-peer one on a server that has a relay.
TEST_F(MenuE2E, TheHostMakesADirectRoomFromTheRoomsTab) {
    SceneUnderTest& a = add("alice");
    MenuDriver da = driver(a);
    register_and_confirm(a, da, "alice@example.org");
    ASSERT_TRUE(da.click_tab("Rooms"));
    ASSERT_TRUE(fill(da, da.field("new room name"), "direct"));
    ASSERT_TRUE(da.click(da.find<CheckBox>([](const CheckBox& b) { return b.text() == "Direct (mesh)"; })));
    ASSERT_TRUE(da.click_button("Create"));
    ASSERT_TRUE(wait([&] { return a.in_session(); })) << ::testing::PrintToString(a.statuses);
    const std::string log = server.log();
    EXPECT_NE(log.find("(listed, open, mesh)"), std::string::npos) << log;
    EXPECT_EQ(log.find("(listed, open, livekit)"), std::string::npos) << log;
}

// The room list, room switches and a new name, as a guest and a newly registered user meet them.
TEST_F(MenuE2E, RoomsOthersMadeShowOnOpeningTheMenuJoinSwitchesRoomsAndNamesReachTheRoom) {
    SceneUnderTest& a = add("alice");
    SceneUnderTest& b = add("bob");
    MenuDriver da = driver(a), db = driver(b);
    db.open_menu();
    ASSERT_TRUE(wait([&] { return db.list_with_row("no public rooms") != nullptr; }));
    db.key("F1");
    ASSERT_FALSE(b.scene->menu_host()->visible());

    // Right after confirming the address, without a visit to Settings, Create makes the room.
    register_and_confirm(a, da, "alice@example.org");
    ASSERT_TRUE(da.click_tab("Rooms"));
    ASSERT_TRUE(da.pick(da.find<DropDown>([](const DropDown&) { return true; }), "Open"));
    ASSERT_TRUE(fill(da, da.field("new room name"), "den"));
    ASSERT_TRUE(da.click_button("Create"));
    ASSERT_TRUE(wait([&] { return a.in_session(); })) << ::testing::PrintToString(a.statuses);
    EXPECT_FALSE(a.saw("verify your email first — check your inbox (Server tab resends)"));
    ASSERT_TRUE(da.click_tab("Settings"));
    ASSERT_TRUE(wait([&] { return da.label_containing("(verified)") != nullptr; }));

    // Opening the menu lists the room Alice made: no Refresh pressed.
    db.open_menu();
    int row = -1;
    ASSERT_TRUE(wait([&] { return db.list_with_row("den", &row) != nullptr; }))
        << ::testing::PrintToString(b.statuses);
    db.click_row(*db.list_with_row("den"), row);
    ASSERT_TRUE(db.click_button("Join selected"));
    ASSERT_TRUE(wait([&] { return b.in_session(); })) << ::testing::PrintToString(b.statuses);
    const std::string den = b.scene->session()->session_id;

    // Bob, a guest, takes a new name: Alice's roster, This Room list and name tag show it soon,
    // not at his next registration.
    const std::string b_id = b.scene->identity();
    db.open_menu();
    ASSERT_TRUE(db.click_tab("Settings"));
    const std::string old_name = b.scene->settings().display_name;
    TextField* name = db.find<TextField>([&](const TextField& f) { return f.text() == old_name; });
    ASSERT_TRUE(fill(db, name, "Bob the Builder"));
    ASSERT_TRUE(wait([&] {
        const Json* p = a.scene->roster().profile(b_id);
        const PeerAvatar* tag = a.scene->avatars()->get(b_id);
        return p && json_string(*p, "display_name") == "Bob the Builder" && tag &&
               tag->tag_text == "Bob the Builder";
    })) << ::testing::PrintToString(b.statuses);
    ASSERT_TRUE(da.click_tab("This Room"));
    EXPECT_TRUE(wait([&] { return da.list_with_row("Bob the Builder") != nullptr; }));

    // Another listed room, made meanwhile; from inside the den, "Join selected" on the den says
    // so, and on the other room takes Bob there.
    SceneUnderTest& c = harness->add("carol", room_args(server, "carol", "nook"));
    ASSERT_TRUE(wait([&] { return c.in_session(); })) << ::testing::PrintToString(c.statuses);
    if (b.scene->menu_host()->visible()) db.key("F1");
    db.open_menu();
    ASSERT_TRUE(db.click_tab("Rooms"));
    ASSERT_TRUE(wait([&] { return db.list_with_row("nook") && db.list_with_row("den"); }));
    ItemList* rooms = db.list_with_row("den", &row);
    db.click_row(*rooms, row);
    ASSERT_TRUE(db.click_button("Join selected"));
    EXPECT_TRUE(wait_status(b, "you are in this room already"));
    rooms = db.list_with_row("nook", &row);
    db.click_row(*rooms, row);
    ASSERT_TRUE(db.click_button("Join selected"));
    EXPECT_TRUE(wait_status(b, "switching rooms..."));
    ASSERT_TRUE(wait([&] {
        return b.in_session() && b.scene->session()->session_id == c.scene->session()->session_id;
    })) << ::testing::PrintToString(b.statuses);
    EXPECT_NE(b.scene->session()->session_id, den);
    EXPECT_TRUE(wait([&] { return !a.scene->roster().contains(b_id); }));
}

// The home group and the height controls on a desktop: placing needs the headset and springs
// back, the pads drive the home and "Lock in" keeps it, "Auto" measures the standing height.
TEST_F(MenuE2E, TheHomeGroupAndTheHeightControlsOnADesktop) {
    SceneUnderTest& a = add("homer");
    MenuDriver d = driver(a);
    d.open_menu();
    ASSERT_TRUE(d.click_tab("Settings"));
    ToggleButton* place =
        d.find<ToggleButton>([](const ToggleButton& b) { return b.text() == "Place home anchor"; });
    ASSERT_NE(place, nullptr);
    EXPECT_FALSE(place->effectively_disabled());
    ASSERT_TRUE(d.click(place));
    EXPECT_TRUE(wait_status(a, "home place: needs the headset (no floor ray on desktop)"));
    EXPECT_FALSE(place->on());
    EXPECT_EQ(place->text(), "Place home anchor");

    ASSERT_TRUE(d.click_button("Adjust"));
    EXPECT_TRUE(wait_status(a, "home adjust: D-pads walk/turn your anchor"));
    Button* forward = d.button("^");
    ASSERT_NE(forward, nullptr);
    ASSERT_TRUE(d.hold(forward, true));
    harness->run_for(1.0);
    ASSERT_TRUE(d.hold(forward, false));
    const Vec3 moved = a.scene->home()->global_position();
    EXPECT_LT(moved.z, -0.25f) << "about 0.4 m a second along the home's forward";
    EXPECT_NEAR(moved.x, 0.0f, 1e-3f);
    ASSERT_TRUE(d.click_button("Lock in"));
    EXPECT_TRUE(wait_status(a, "home adjust: locked in"));
    EXPECT_NEAR(a.scene->settings().home_offset.origin.z, moved.z, 1e-4f);

    ASSERT_TRUE(d.click_tab("Avatars"));
    ASSERT_TRUE(d.click_button("Auto"));
    EXPECT_TRUE(wait([&] { return a.scene->settings().avatar_height_m > 0; }));
    EXPECT_NEAR(a.scene->settings().avatar_height_m, 1.6, 1e-4);
    EXPECT_NEAR(a.scene->settings().real_height_m, 1.6, 1e-4);
}
