/*
 * Drives the whole menu through its widgets and checks three things: the text on screen, the state
 * the menu reports, and the events it raises, which the log joins into one space-separated string
 * in the order they came. A typical test changes the menu or sends input, draws so that the
 * widgets catch up, then looks controls up by their text. The log gathers events until it is
 * cleared, so a test that compares the exact string clears it first once earlier steps have raised
 * something. Pointers to widgets are borrowed from the menu, which also shares the fixture's
 * settings record.
 */
#include <gtest/gtest.h>

#include "tests/menu/menu_fixture.h"
#include "world_ui/virtual_keyboard.h"

namespace vq {

namespace {

class MenuFrameTest : public MenuTest {};

TEST_F(MenuFrameTest, TitleStatusAndTheSixTabsInOrder) {
    EXPECT_TRUE(label("Varquel", true));
    EXPECT_EQ(menu->status(), "offline");
    EXPECT_TRUE(label("offline", true));
    ASSERT_TRUE(tabs());
    EXPECT_EQ(tabs()->tabs(),
              (std::vector<std::string>{"Rooms", "Folks", "Friends", "Avatars", "Settings", "This Room"}));
    EXPECT_EQ(menu->current_tab(), "Rooms");
    menu->set_status("joining…");
    draw();
    EXPECT_TRUE(label("joining…", true));
}

TEST_F(MenuFrameTest, TheFriendsHintNamesTheDeviceItIsOn) {
    open_tab("Friends");
    // Searches again at each call and matches only the part before the device word, so the same
    // lambda finds the label in both wordings.
    auto hint = [&] {
        return first<Label>([](Label& l) { return l.text().rfind("Friends are saved on this ", 0) == 0; });
    };
    ASSERT_TRUE(hint());
    EXPECT_EQ(hint()->text(),
              "Friends are saved on this device. Add one by tapping their nametag in a room.");
    menu->set_on_headset(true);
    draw();
    EXPECT_EQ(hint()->text(),
              "Friends are saved on this headset. Add one by tapping their nametag in a room.");
}

TEST_F(MenuFrameTest, TheRedXRaisesCloseRequested) {
    press("X");
    EXPECT_EQ(log.joined(), "close_requested()");
}

TEST_F(MenuFrameTest, TabChangesRaiseTheirEvents) {
    struct Case {
        const char* tab;
        const char* events;
    };
    // The order of the rows matters, since each row starts from the tab the row before it left
    // open. Rooms is the starting tab, so it comes last, where it is entered from This Room. The
    // active flag is reported even between two other tabs: Rooms to Folks raises
    // avatar_tab_active_changed(false). A tab's own event follows that flag, except for Avatars,
    // where avatar_tab_opened() comes first.
    const Case cases[] = {
        {"Folks", "avatar_tab_active_changed(false) folks_refresh_requested()"},
        {"Avatars", "avatar_tab_opened() avatar_tab_active_changed(true)"},
        {"Friends", "avatar_tab_active_changed(false)"},
        {"Settings", "avatar_tab_active_changed(false) server_tab_opened()"},
        {"This Room", "avatar_tab_active_changed(false)"},
        {"Rooms", "avatar_tab_active_changed(false) refresh_rooms_requested()"},
    };
    for (const Case& c : cases) {
        log.clear();
        open_tab(c.tab);
        EXPECT_EQ(log.joined(), c.events) << c.tab;
        EXPECT_EQ(menu->is_avatars_tab_active(), std::string(c.tab) == "Avatars");
        // Only the tab's own page shows.
        std::vector<std::string> pages_shown;
        // A page is recognised by its name being one of the tab titles. The comparison below is
        // with a list of one, so a page left showing fails the test just as a missing one does.
        for (Widget* page : all<Widget>([&](Widget& k) {
                 return std::find(tabs()->tabs().begin(), tabs()->tabs().end(), k.name()) !=
                        tabs()->tabs().end();
             }))
            pages_shown.push_back(page->name());
        EXPECT_EQ(pages_shown, std::vector<std::string>{c.tab});
    }
    log.clear();
    // The loop ended on Rooms, so this is a real change of tab and raises the same two events as a
    // click on Settings.
    menu->open_server_tab();
    draw();
    EXPECT_EQ(menu->current_tab(), "Settings");
    EXPECT_EQ(log.joined(), "avatar_tab_active_changed(false) server_tab_opened()");
}

TEST_F(MenuFrameTest, ANewQuestionReplacesTheOpenOneWhichGetsNoAnswer) {
    menu->show_invite("inv-1", "Bo");
    draw();
    EXPECT_TRUE(label("Bo invites you to their room", true));
    // An empty name is shown as Someone. The log is not cleared between the two invites, so the
    // exact match below also proves that inv-1 raised no answer when it was replaced.
    menu->show_invite("inv-2", "");
    draw();
    EXPECT_TRUE(label("Someone invites you to their room", true));
    EXPECT_FALSE(label("Bo invites you to their room", true));
    press("Join");
    EXPECT_EQ(log.joined(), "invite_response(inv-2, accept)");
    EXPECT_FALSE(menu->modal_visible());

    log.clear();
    menu->show_invite("inv-3", "Cy");
    // Replacement works across kinds of question too. With no name the box shows the first eight
    // characters of the id, 01234567, while the answer still carries the whole id.
    menu->show_join_request("0123456789abcdef", "");
    draw();
    EXPECT_TRUE(label("01234567 asks to join", true));
    press("Deny");
    EXPECT_EQ(log.joined(), "join_request_response(0123456789abcdef, false)");
}

TEST_F(MenuFrameTest, KeysAnswerInvitesAndJoinRequestsButNotWalkingOrModifiers) {
    struct Case {
        KeyCode key;
        const char* answer;  // nullptr: still open
    };
    // Movement keys and modifiers must leave the question open, because a player may be holding
    // them when it appears. Of the rest, Y, J and the two Enter keys accept, and the others listed
    // decline, even SPACE and OTHER, which have no meaning of their own here.
    const Case cases[] = {
        {KeyCode::W, nullptr},
        {KeyCode::A, nullptr},
        {KeyCode::S, nullptr},
        {KeyCode::D, nullptr},
        {KeyCode::LEFT, nullptr},
        {KeyCode::RIGHT, nullptr},
        {KeyCode::UP, nullptr},
        {KeyCode::DOWN, nullptr},
        {KeyCode::SHIFT, nullptr},
        {KeyCode::CTRL, nullptr},
        {KeyCode::ALT, nullptr},
        {KeyCode::META, nullptr},
        {KeyCode::CAPS_LOCK, nullptr},
        {KeyCode::NUM_LOCK, nullptr},
        {KeyCode::Y, "accept"},
        {KeyCode::ENTER, "accept"},
        {KeyCode::KEYPAD_ENTER, "accept"},
        {KeyCode::J, "accept"},
        {KeyCode::N, "decline"},
        {KeyCode::ESCAPE, "decline"},
        {KeyCode::SPACE, "decline"},
        {KeyCode::OTHER, "decline"},
    };
    for (const Case& c : cases) {
        // Each key is tried on a fresh question of both kinds. A question that a walking key left
        // open is replaced by the next one; the log is cleared before that, so an answer raised by
        // the replacement would show up as a failure.
        for (bool invite : {true, false}) {
            log.clear();
            if (invite)
                menu->show_invite("inv", "Bo");
            else
                menu->show_join_request("user-1", "Bo");
            draw();
            key(c.key);
            const std::string what =
                std::string(invite ? "invite " : "join request ") + std::to_string(int(c.key));
            if (!c.answer) {
                EXPECT_TRUE(menu->modal_visible()) << what;
                EXPECT_EQ(log.joined(), "") << what;
                continue;
            }
            // The table's decline reads differently in the two events: ignore for an invite, false
            // for a join request.
            const bool yes = std::string(c.answer) == "accept";
            EXPECT_FALSE(menu->modal_visible()) << what;
            EXPECT_EQ(log.joined(),
                      invite ? std::string("invite_response(inv, ") + (yes ? "accept" : "ignore") + ")"
                             : std::string("join_request_response(user-1, ") + (yes ? "true" : "false") + ")")
                << what;
        }
    }
}

TEST_F(MenuFrameTest, AHeldKeyRepeatingDoesNotAnswer) {
    // The key goes down before the invite exists and is not released, so the second key-down is a
    // repeat. Were it taken as a new press, the invite would be ignored the moment it appeared.
    canvas->key(KeyCode::N, true);
    draw();
    menu->show_invite("inv", "Bo");
    draw();
    canvas->key(KeyCode::N, true);  // the platform's repeat of the held key
    draw();
    EXPECT_TRUE(menu->modal_visible());
    // Letting go of N raises nothing either: the log ends up holding only the answer given by Y.
    canvas->key(KeyCode::N, false);
    key(KeyCode::Y);
    EXPECT_EQ(log.joined(), "invite_response(inv, accept)");
}

TEST_F(MenuFrameTest, InvitesTakeTheFocusFromAFieldButNoticesDoNot) {
    TextField* name = field("new room name");
    ASSERT_TRUE(name);
    press(name);
    ASSERT_EQ(canvas->focused(), name);
    menu->show_notice("Server restarted");
    draw();
    EXPECT_TRUE(label("Server restarted", true));
    EXPECT_FALSE(button("Join", true));
    EXPECT_EQ(canvas->focused(), name);
    canvas->text_input("y");
    draw();
    EXPECT_EQ(name->text(), "y") << "typing goes on under a notice";
    EXPECT_TRUE(menu->modal_visible());
    // With no field focused, Y and Enter have nowhere else to go, so this shows that the notice
    // itself turns them down.
    canvas->release_focus();
    key(KeyCode::Y);
    key(KeyCode::ENTER);
    EXPECT_TRUE(menu->modal_visible()) << "a notice is not answered by keys";
    press("OK");
    EXPECT_FALSE(menu->modal_visible());
    EXPECT_EQ(log.joined(), "");

    // Closes the on-screen keyboard left from the first part, so that the field can be pressed and
    // focused afresh.
    press(menu->keyboard().key("Done"));
    press(name);
    ASSERT_EQ(canvas->focused(), name);
    menu->show_invite("inv", "Bo");
    draw();
    // Losing the focus is what lets the next Y reach the invite. The field keeps the single y
    // typed under the notice.
    EXPECT_EQ(canvas->focused(), nullptr);
    key(KeyCode::Y);
    EXPECT_EQ(log.joined(), "invite_response(inv, accept)");
    EXPECT_EQ(name->text(), "y") << "the answering key typed nothing";
}

TEST_F(MenuFrameTest, SignUpOpensSettingsAndCancelOnlyCloses) {
    menu->show_signup_prompt();
    draw();
    EXPECT_TRUE(
        label("Sign up for an account to create rooms or invite users to chat.  You can be invited to "
              "rooms by registered users or find rooms open to anonymous players.",
              true));
    key(KeyCode::Y);
    EXPECT_TRUE(menu->modal_visible()) << "keys answer only invites and join requests";
    press("Cancel");
    EXPECT_FALSE(menu->modal_visible());
    EXPECT_EQ(menu->current_tab(), "Rooms");
    EXPECT_EQ(log.joined(), "");

    // A text passed in takes the place of the standard message; the buttons stay the same.
    menu->show_signup_prompt("Guests cannot invite.");
    draw();
    EXPECT_TRUE(label("Guests cannot invite.", true));
    press("Sign up");
    EXPECT_FALSE(menu->modal_visible());
    EXPECT_EQ(menu->current_tab(), "Settings");
    // Looks for one event instead of comparing the whole log, because the change to Settings
    // raises avatar_tab_active_changed(false) as well.
    EXPECT_TRUE(log.has("server_tab_opened()"));
}

TEST_F(MenuFrameTest, TheModalBlocksThePointerFromTheMenuBehind) {
    menu->show_notice("Hello");
    draw();
    Button* x = button("X");
    ASSERT_TRUE(x);
    // Aims at the place of the X on the screen, where a click would raise close_requested() if the
    // modal let it through.
    click(*x);
    draw();
    EXPECT_EQ(log.joined(), "");
}

// Every text field of the menu opens the menu's one on-screen keyboard; its keys edit the field.
TEST_F(MenuFrameTest, FieldsOpenTheKeyboardWhoseKeysEditThem) {
    open_tab("Settings");
    TextField* password = first<TextField>([](TextField& f) { return f.secret(); });
    ASSERT_TRUE(password);
    // Leaves the keyboard open after typing, so that its target and keys can be examined.
    type_keeping_keyboard(*password, "secret words");
    VirtualKeyboard& kb = menu->keyboard();
    ASSERT_TRUE(kb.visible());
    EXPECT_EQ(kb.target(), password);
    press(kb.key("Clear"));
    EXPECT_EQ(password->text(), "");
    press(kb.key("a"));
    // Text from a real keyboard lands in the same field as the on-screen keys: a from the key,
    // then bc, gives abc.
    canvas->text_input("bc");
    draw();
    EXPECT_EQ(password->text(), "abc");
    press(kb.key("Done"));
    EXPECT_FALSE(kb.visible());
}

// A display name cleared to nothing is refused when the keyboard closes: both name fields show
// the name again and the status says why.
TEST_F(MenuFrameTest, ABlankDisplayNameIsKeptWhenTheKeyboardCloses) {
    settings.display_name = "Mira";
    menu->apply_settings(settings);
    open_tab("Settings");
    // The last argument lets the search return hidden fields too; the Avatars name field is on a
    // page that is not showing.
    auto names = all<TextField>([](TextField& f) { return f.text() == "Mira"; }, false);
    ASSERT_EQ(names.size(), 2u) << "the Settings and the Avatars setup name fields";
    if (!shown(*names[0])) std::swap(names[0], names[1]);  // the Settings one first
    // This helper also closes the keyboard, and the name is judged at that point, not while the
    // field is being emptied.
    type_into(*names[0], "");
    EXPECT_EQ(names[0]->text(), "Mira");
    EXPECT_EQ(names[1]->text(), "Mira");
    EXPECT_EQ(menu->status(), "name can't be blank — kept \"Mira\"");
    EXPECT_FALSE(log.has("identity_changed()"));
    // A new name goes into the other field and the settings.
    type_into(*names[0], "Noor");
    EXPECT_EQ(names[1]->text(), "Noor");
    EXPECT_EQ(settings.display_name, "Noor");
    EXPECT_TRUE(log.has("identity_changed()"));
}

TEST_F(MenuFrameTest, FloatLayersLeaveAndComeBack) {
    menu->show_invite("inv", "Bo");
    draw();
    Button* join = button("Join", true);
    ASSERT_TRUE(join);
    // The layers come out in a fixed order, upload, keyboard, modal, which the indexes below rely
    // on. Detaching keeps their state: the modal is still visible with its invite, the keyboard
    // still hidden. The join pointer stays valid, as the button moves along with its layer.
    auto layers = menu->detach_float_layers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].name, "upload");
    EXPECT_EQ(layers[0].px, Vec2(680, 540));
    EXPECT_EQ(layers[1].name, "keyboard");
    EXPECT_EQ(layers[1].px, Vec2(760, 560));
    EXPECT_FALSE(layers[1].overlay->visible());
    EXPECT_EQ(layers[2].name, "modal");
    EXPECT_EQ(layers[2].px, Vec2(600, 380));
    EXPECT_TRUE(layers[2].overlay->visible());
    EXPECT_EQ(layers[2].panel_control->parent(), layers[2].control.get());
    draw();
    EXPECT_FALSE(button("Join", true)) << "the box left the menu";

    // Shown on a panel of its own, the box answers there.
    auto panel = UiCanvas::create(renderer(), 600, 380);
    ASSERT_TRUE(panel);
    // The panel owns the control from here on, and wrapper is only a borrowed pointer to it. The
    // redraw that follows gives the button its place on the panel, which centre() then reads.
    Widget* wrapper = panel->root().add_child(std::move(layers[2].control));
    wrapper->set_expand(true);
    panel->redraw_if_dirty();
    panel->pointer_move(centre(*join));
    panel->redraw_if_dirty();
    panel->pointer_button(true);
    panel->pointer_button(false);
    panel->redraw_if_dirty();
    EXPECT_EQ(log.joined(), "invite_response(inv, accept)");
    // Ownership has to go back into the layer before the menu takes the layers again; the move
    // above left this control empty, and the panel would otherwise keep the box.
    layers[2].control = panel->root().remove_child(wrapper);

    menu->reattach_float_layers(std::move(layers));
    log.clear();
    menu->show_invite("inv-2", "Bo");
    press("Ignore");
    EXPECT_EQ(log.joined(), "invite_response(inv-2, ignore)");
}

}  // namespace

}  // namespace vq
