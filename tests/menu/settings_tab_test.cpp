/*
 * Tests the settings tab on its own, with its shared context, settings and events supplied by the
 * fixture instead of a whole menu. The account and server events are written to a list of strings,
 * so a test clicks a button and compares what was raised and which status was reported. In the
 * other direction, the tests push account state, settings, microphone level and passing time into
 * the tab and read its controls. Field checks, the resend countdown, typed text that must survive
 * updates, and the pads for moving the home are covered this way.
 */
#include <gtest/gtest.h>

#include "menu/settings_tab.h"
#include "tests/menu/menu_tab_fixture.h"

namespace vq {
namespace {

class SettingsTabTest : public MenuTabTest {
protected:
    void SetUp() override {
        MenuTabTest::SetUp();
        // The base's fatal failure does not stop this function, and show() needs what the base has
        // set up.
        if (HasFatalFailure()) return;
        tab = show(std::make_unique<SettingsTab>(ctx));
        // The text fields are told apart by their placeholders, so a changed placeholder makes the
        // check below fail for the whole class.
        auto field = [&](const char* placeholder) {
            return find_control<TextField>(
                *tab, [&](const TextField& f) { return f.placeholder() == placeholder; });
        };
        email = field("you@example.com");
        password = field("8+ characters");
        server = field("127.0.0.1");
        login = find_button(*tab, "Log in");
        register_ = find_button(*tab, "Register");
        forgot = find_button(*tab, "Forgot");
        ASSERT_TRUE(email && password && server && login && register_ && forgot);
        // The handlers write what was raised as plain text, the e-mail and password separated by
        // one blank. Blanks within a password therefore stay visible in the comparison.
        cs.push_back(events.login_requested.connect([this](const std::string& e, const std::string& pw) {
            raised.push_back("login " + e + " " + pw);
        }));
        cs.push_back(events.register_requested.connect([this](const std::string& e, const std::string& pw) {
            raised.push_back("register " + e + " " + pw);
        }));
        cs.push_back(events.forgot_requested.connect(
            [this](const std::string& e) { raised.push_back("forgot " + e); }));
        cs.push_back(events.resend_requested.connect([this] { raised.push_back("resend"); }));
        cs.push_back(events.server_connect_requested.connect(
            [this](const std::string& url) { raised.push_back("connect " + url); }));
    }
    SettingsTab* tab = nullptr;
    TextField *email = nullptr, *password = nullptr, *server = nullptr;
    Button *login = nullptr, *register_ = nullptr, *forgot = nullptr;
    std::vector<std::string> raised;
    // Holds the connections for as long as the test object lives. Tests that listen to further
    // events add theirs here.
    std::vector<Connection> cs;
};

TEST_F(SettingsTabTest, TheMicrophoneMeterFillsWithTheLevel) {
    ASSERT_TRUE(tab->mic_meter_shown());
    tab->set_mic_level(-6.0f);  // 0.9 of the way from -60 dB to full scale
    draw();
    Box* fill = nullptr;
    // The bar has no text to find it by, so its background colour identifies it. Changing that
    // colour in the tab means changing it here.
    for (Box* b : find_all<Box>(
             *tab, [](Box& b) { return b.background().bg == Color(0.3f, 0.8f, 0.4f, 1.0f); }, true))
        fill = b;
    ASSERT_TRUE(fill) << "no bar";
    // The full length of the bar is the parent's width less 6 pixels. At -6 dB the bar fills (60 -
    // 6) / 60 = 0.9 of that.
    const float track = fill->parent()->rect().size.x - 6.0f;
    EXPECT_NEAR(fill->rect().size.x, 0.9f * track, 2.0f);
    const Image img = draw();
    // Samples the middle of the bar in the drawn image, so that a bar with the right size but not
    // painted would fail.
    const auto p = img.pixel(int(fill->rect().pos.x + fill->rect().size.x * 0.5f),
                             int(fill->rect().pos.y + fill->rect().size.y * 0.5f));
    EXPECT_GT(p.y, 150) << "drawn green";
    // A level far below the -60 dB end of the scale hides the bar altogether.
    tab->set_mic_level(-200.0f);  // silence
    draw();
    EXPECT_FALSE(shown(*fill));
}

TEST_F(SettingsTabTest, FieldChecksOfTheThreeButtons) {
    struct Case {
        const char* email;
        const char* password;
        int button;          // 0 Log in, 1 Register, 2 Forgot
        const char* status;  // empty: passes
        const char* raised;
    } cases[] = {
        {"", "longenough", 0, "enter your email address first", nullptr},
        {"   ", "longenough", 1, "enter your email address first", nullptr},
        {"no-at-sign", "longenough", 2, "enter your email address first", nullptr},
        {"a@b.c", "seven77", 0, "password needs at least 8 characters", nullptr},
        {"a@b.c", "seven77", 1, "password needs at least 8 characters", nullptr},
        {"a@b.c", "seven77", 2, "", "forgot a@b.c"},
        {"  a@b.c ", " pass 8 ", 0, "", "login a@b.c  pass 8 "},  // password as typed, blanks too
        {"a@b.c", "éééééééé", 1, "", "register a@b.c éééééééé"},  // counted in characters
        {"a@b.c", "", 2, "", "forgot a@b.c"},
    };
    Button* buttons[] = {login, register_, forgot};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.email) + " / " + c.password + " / " + buttons[c.button]->text());
        // An empty string types nothing, so it is the clearing that removes the text of the case
        // before.
        clear_field(*email);
        if (*c.email) type_into(*email, c.email);
        clear_field(*password);
        if (*c.password) type_into(*password, c.password);
        // Emptied before the click, so that an empty last status afterwards means this click
        // reported nothing.
        statuses.clear();
        raised.clear();
        click(*buttons[c.button]);
        EXPECT_EQ(last_status(), c.status);
        EXPECT_EQ(raised, c.raised ? std::vector<std::string>{c.raised} : std::vector<std::string>{});
    }
}

TEST_F(SettingsTabTest, ConnectSendsTheDisplayFormOfTheAddressAndRefusesWhatIsNone) {
    struct Case {
        const char* typed;
        const char* sent;  // nullptr: refused, nothing raised
    } cases[] = {
        {"  HTTPS://Relay.Example.org:7350 ", "Relay.Example.org:7350"},
        {"https://h", "h"},
        {"http://host:7350", "http://host:7350"},
        {" plain.host ", "plain.host"},
        {"[::1]:7350/api", "[::1]:7350/api"},
        {"https:/x", nullptr},
        {"not a server", nullptr},
        {"ftp://files.host", nullptr},
        {"host:99999", nullptr},
        {"host:", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        clear_field(*server);
        if (*c.typed) type_into(*server, c.typed);
        raised.clear();
        statuses.clear();
        click(*find_button(*tab, "Connect"));
        if (c.sent) {
            EXPECT_EQ(raised, std::vector<std::string>{std::string("connect ") + c.sent});
            // The field itself is rewritten too, so the user sees the same text that was sent.
            EXPECT_EQ(server->text(), c.sent);
        } else {
            EXPECT_TRUE(raised.empty());
            // The message quotes the display form and not the raw input, so blanks around it do
            // not appear.
            EXPECT_EQ(last_status(), "\"" + display_server_url(c.typed) + "\" is not a server address");
        }
    }
}

TEST_F(SettingsTabTest, AccountStatesShowTheirButtonsAndStatus) {
    Button* logout = find_button(*tab, "Log out (to guest)");
    // The label is found by its initial text, and the pointer is kept because the states below
    // replace that text.
    Label* status =
        find_control<Label>(*tab, [](const Label& l) { return l.text() == "Guest on this device."; });
    ASSERT_TRUE(logout && status);
    EXPECT_FALSE(logout->visible());
    struct Case {
        AuthState state;
        const char* status;
        bool logout_shown;
        const char* register_text;
        bool register_disabled, forgot_disabled;
    } cases[] = {
        {{},
         "Guest on this device — register to take your identity anywhere.",
         false,
         "Register",
         false,
         false},
        {{"", "", "a@b.c", false, "device"},
         "Registered as a@b.c — verification pending (check your inbox).",
         false,
         "Re-send",
         false,
         false},
        {{"", "", "a@b.c", true, "email"}, "Signed in as a@b.c (verified).", true, "Register", true, true},
        {{"", "", "a@b.c", true, "device"},
         "Registered as a@b.c (verified) — this device's identity.",
         false,
         "Register",
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        tab->set_auth_state(c.state);
        draw();
        EXPECT_EQ(status->text(), c.status);
        EXPECT_EQ(logout->visible(), c.logout_shown);
        // Log in and Log out take turns: exactly one of them is visible in each state.
        EXPECT_EQ(login->visible(), !c.logout_shown);
        EXPECT_EQ(register_->text(), c.register_text);
        EXPECT_EQ(register_->disabled(), c.register_disabled);
        EXPECT_EQ(forgot->disabled(), c.forgot_disabled);
    }
    int logouts = 0;
    cs.push_back(events.logout_requested.connect([&] { ++logouts; }));
    // The last case hid the log out button, so the state that shows it is set again before the
    // click.
    tab->set_auth_state({"", "", "a@b.c", true, "email"});
    draw();
    click(*logout);
    EXPECT_EQ(logouts, 1);
}

TEST_F(SettingsTabTest, ResendCountsDownSecondBySecond) {
    const AuthState pending{"", "", "a@b.c", false, "device"};
    tab->set_auth_state(pending);
    draw();
    click(*register_);
    EXPECT_EQ(raised, std::vector<std::string>{"resend"});
    // The countdown starts at 30 with the click itself, before any time has passed. Two steps of
    // half a second make one pass, so fractions must add up and not be lost or rounded to a second
    // each.
    for (int left = 30; left >= 1; --left) {
        ASSERT_EQ(register_->text(), strf("Re-send (%ds)", left));
        EXPECT_TRUE(register_->disabled());
        if (left == 17) {
            // The button is disabled, so this click must neither raise an event nor start the
            // count again. The size of the list is checked once the countdown is over.
            click(*register_);
            tab->set_auth_state(pending);  // the countdown survives a state update
            EXPECT_EQ(register_->text(), strf("Re-send (%ds)", left));
        }
        tab->advance_time(0.5f);
        tab->advance_time(0.5f);
        draw();
    }
    EXPECT_EQ(register_->text(), "Re-send");
    EXPECT_FALSE(register_->disabled());
    EXPECT_EQ(raised.size(), 1u) << "the press during the countdown raised nothing";
    click(*register_);
    EXPECT_EQ(raised.size(), 2u);

    // Verification ends resend mode and with it the countdown.
    tab->set_auth_state({"", "", "a@b.c", true, "device"});
    EXPECT_EQ(register_->text(), "Register");
    tab->set_auth_state(pending);
    EXPECT_EQ(register_->text(), "Re-send");
    EXPECT_FALSE(register_->disabled());
}

TEST_F(SettingsTabTest, StateUpdatesLeaveWhatTheUserTypedAlone) {
    // The pre-fill fills only an empty e-mail field.
    type_into(*email, "me@here.org");
    // The second value is the e-mail to pre-fill, and the first, used further down, is the
    // server's address.
    tab->set_auth_state({"", "old@there.org", "", false, ""});
    EXPECT_EQ(email->text(), "me@here.org");
    clear_field(*email);
    // Blanks alone count as empty, so the next update may replace them.
    canvas->text_input("  ");
    draw();
    tab->set_auth_state({"", "old@there.org", "", false, ""});
    EXPECT_EQ(email->text(), "old@there.org");
    clear_field(*email);
    tab->set_auth_state({"", "", "acct@there.org", false, ""});
    EXPECT_EQ(email->text(), "acct@there.org") << "the pre-fill defaults to the account's e-mail";

    // The server field keeps its text while it has the focus.
    type_into(*server, "typing.host");
    ASSERT_TRUE(server->has_focus());
    tab->set_auth_state({"https://pushed.host", "", "", false, ""});
    draw();
    EXPECT_EQ(server->text(), "typing.host");
    // Clicking a plain label takes the focus from the field, after which updates may write to it
    // again.
    click(*find_label(*tab, "Server:"));
    draw();
    ASSERT_FALSE(server->has_focus());
    // A pushed address is shown in its display form as well, so the scheme is dropped.
    tab->set_auth_state({"HTTPS://pushed.host", "", "", false, ""});
    EXPECT_EQ(server->text(), "pushed.host");
}

TEST_F(SettingsTabTest, NameFieldAndRandomize) {
    settings.display_name = "Quiet Otter";
    settings.anchor_placement = true;
    tab->apply_settings(settings);
    draw();
    TextField* name = ctx.name_fields.at(0);
    EXPECT_EQ(name->text(), "Quiet Otter");
    EXPECT_TRUE(find_control<CheckBox>(*tab, [](const CheckBox& c) {
                    return c.text() == "New people are same room by default";
                })->checked());
    int changes = 0;
    cs.push_back(events.identity_changed.connect([&] { ++changes; }));
    // One click gives one event, and the new name is in both the stored settings and the field.
    // The test asks just for some name, so it does not depend on which one is drawn.
    click(*find_button(*tab, "Randomize"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(name->text(), settings.display_name);
    EXPECT_NE(settings.display_name, "");

    // Committing a blank name keeps the stored one and says so.
    const std::string kept = settings.display_name;
    clear_field(*name);
    // Runs the action registered for this field to be done on closing, without closing anything.
    // The lookup with at() throws if the field was never registered.
    ctx.commit_on_close.at(name)();
    EXPECT_EQ(name->text(), kept);
    EXPECT_EQ(last_status(), strf("name can't be blank — kept \"%s\"", kept.c_str()));
    // A refused name is no change, so the count stays at 1. The good name below is trimmed, stored
    // and counted as the second.
    EXPECT_EQ(changes, 1);
    clear_field(*name);
    canvas->text_input("  New Name ");
    draw();
    ctx.commit_on_close.at(name)();
    EXPECT_EQ(settings.display_name, "New Name");
    EXPECT_EQ(changes, 2);
}

TEST_F(SettingsTabTest, HomePadsDriveOnlyWhileShown) {
    std::vector<std::string> home;
    cs.push_back(events.home_adjust_toggled.connect([&](bool on) { home.push_back(strf("adjust %d", on)); }));
    cs.push_back(events.home_place_toggled.connect([&](bool on) { home.push_back(strf("place %d", on)); }));
    ToggleButton* adjust =
        find_control<ToggleButton>(*tab, [](const ToggleButton& b) { return b.text() == "Adjust"; });
    ToggleButton* place = find_control<ToggleButton>(
        *tab, [](const ToggleButton& b) { return b.text() == "Place home anchor"; });
    ASSERT_TRUE(adjust && place);
    // Without a home anchor the click must do nothing, and the list compared further down would
    // also show an event that slipped through.
    click(*adjust);
    EXPECT_TRUE(home.empty()) << "the home group waits for a home anchor";

    tab->set_home_enabled(true);
    draw();
    click(*place);
    EXPECT_EQ(place->text(), "Cancel placing");
    // Ending the placement from outside resets the toggle silently: the list below has "place 1"
    // and no "place 0".
    tab->end_home_place();
    EXPECT_EQ(place->text(), "Place home anchor");
    EXPECT_FALSE(place->on());
    click(*adjust);
    EXPECT_EQ(adjust->text(), "Lock in");
    EXPECT_EQ(home, (std::vector<std::string>{"place 1", "adjust 1"}));

    // The pads give a direction of one unit, with y pointing up for "^". Moving and turning are
    // separate, so a turning pad leaves the move at zero and the other way round.
    struct Case {
        const char* pad;
        Vec2 move;
        float turn;
    } cases[] = {{"^", {0, 1}, 0}, {"v", {0, -1}, 0},     {"<", {-1, 0}, 0},
                 {">", {1, 0}, 0}, {"turn >", {0, 0}, 1}, {"< turn", {0, 0}, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad);
        Button* pad = find_button(*tab, c.pad);
        ASSERT_TRUE(pad && shown(*pad));
        canvas->pointer_move(centre(*pad));
        // The button is held down and not clicked, because the values last just as long as the
        // press.
        canvas->pointer_button(true);
        draw();
        EXPECT_EQ(tab->home_move(), c.move);
        EXPECT_EQ(tab->home_turn(), c.turn);
        if (c.turn > 0) {
            // Another tab comes up while the pad is held.
            tab->set_visible(false);
            // Hiding the tab must stop the motion at once, although the pointer is still down.
            // Otherwise the home would go on turning with no pad in sight.
            EXPECT_EQ(tab->home_move(), Vec2(0));
            EXPECT_EQ(tab->home_turn(), 0.0f);
            tab->set_visible(true);
        }
        canvas->pointer_button(false);
        draw();
        EXPECT_EQ(tab->home_move(), Vec2(0));
        EXPECT_EQ(tab->home_turn(), 0.0f);
    }
    click(*adjust);
    EXPECT_EQ(adjust->text(), "Adjust");
    // The pads go away with the locking in, so moving the home again needs Adjust first.
    EXPECT_FALSE(shown(*find_button(*tab, "^")));
}

}  // namespace
}  // namespace vq
