/*
 * Runs the This Room tab inside the whole menu, playing both the user and the shell around it.
 * Setters such as set_session, roster_upsert and set_room_access push the room's state in, a draw
 * brings the tab up to date, and presses send requests out as logged events. A request alone does
 * not change the room: the new state comes back through a setter, and the setters for access,
 * video and member toggles raise no events of their own. Most tests start with enter(), which
 * builds a room of three and clears the log. The last test checks the padlock images pixel by
 * pixel without a menu.
 */
#include <gtest/gtest.h>

#include "menu/session_tab.h"
#include "tests/menu/menu_fixture.h"

namespace vq {

namespace {

// Rows follow the order in which enter() adds the members, so these hold until a member is
// removed.
constexpr int ROW_ME = 0, ROW_BO = 1, ROW_CY = 2;

class SessionTabTest : public MenuTest {
protected:
    // In a room with Bo and Cy; the user hosts it or Bo does.
    void enter(bool host) {
        menu->set_session(true, "me");
        menu->roster_upsert("me", "Ada");
        menu->roster_upsert("bo", "Bo");
        menu->roster_upsert("cy", "Cy");
        menu->set_host(host ? "me" : "bo");
        menu->set_room_access(true, true, "Hall");
        draw();
        // No tab is opened by hand here: being in a session brings This Room up by itself.
        ASSERT_EQ(menu->current_tab(), "This Room");
        log.clear();
    }
    ItemList* roster() { return list(); }
    Label* title() {
        // The title has no fixed text, so it is recognised by its font size. The false lets the
        // search return a hidden label as well, which is needed while the user hosts and the
        // rename field stands in its place.
        return first<Label>([](Label& l) { return l.font_px() == 28; }, false);
    }
    TextField* rename() { return field("Room name"); }
    TextField* url() { return field("Video URL"); }
    DropDown* access() { return first<DropDown>(); }
    // The text of this toggle changes with its state, so either wording must match.
    ToggleButton* scaling() {
        return static_cast<ToggleButton*>(first<Button>(
            [](Button& b) { return b.text() == "Actual Height" || b.text() == "Allow Scaling"; }, false));
    }
    Button* mode() {
        // This button is known by its icon, which changes with the mode but is there in both.
        return first<Button>([](Button& b) { return b.icon() != nullptr; }, false);
    }
    // The cast is unchecked, so pass the text of a toggle and not of a plain button.
    ToggleButton* toggle(const std::string& text) { return static_cast<ToggleButton*>(button(text)); }

    // Being hidden is tested before being disabled, so a control that is both reads "-". "missing"
    // means that no such control was found at all, which keeps a renamed button from passing as a
    // hidden one.
    static std::string state(const Widget* c) {
        if (!c) return "missing";
        return !c || !shown(*c) ? "-" : c->effectively_disabled() ? "off" : "on";
    }
    // What the tab shows, control by control.
    std::string view() {
        // The order of the add calls is the order of the expected strings in the case table, so a
        // control added, removed or moved here changes those strings too.
        std::string out;
        auto add = [&](const char* name, const Widget* c) {
            out += std::string(out.empty() ? "" : " ") + name + "=" + state(c);
        };
        add("kick", button("Kick"));
        add("make_host", button("Make host"));
        add("leave", button("Leave"));
        add("mute", button("Mute"));
        add("block", button("Block"));
        add("same_room", button("Same room"));
        add("use_screen", button("Use Screen"));
        add("bring", button("Bring to you"));
        add("title", title());
        add("rename", rename());
        add("access", access());
        add("scaling", scaling());
        add("screen", button("Screen"));
        add("mode", mode());
        add("url", url());
        return out;
    }
};

TEST_F(SessionTabTest, WhatShowsAndWorksForGuestsHostsAndTheSelectedMember) {
    struct Case {
        const char* what;
        bool in_session, host;
        int row;  // -1: none
        const char* view;
    };
    make_unbuilt_features_available();
    // Mute, Block and Same room need another member selected, and Kick, Use Screen and Bring to
    // you also need the user to be host. Make host differs: a host without a target sees it
    // disabled, not hidden. Title and rename field swap with hosting. A guest finds the room's
    // settings disabled, while outside a room all of them but scaling can be used.
    const Case cases[] = {
        {"outside a room", false, false, -1,
         "kick=- make_host=- leave=off mute=- block=- same_room=- use_screen=- bring=- title=on rename=- "
         "access=on "
         "scaling=off screen=on mode=on url=on"},
        {"guest, nobody selected", true, false, -1,
         "kick=- make_host=- leave=on mute=- block=- same_room=- use_screen=- bring=- title=on rename=- "
         "access=off "
         "scaling=off screen=off mode=off url=off"},
        {"guest, another member", true, false, ROW_CY,
         "kick=- make_host=- leave=on mute=on block=on same_room=on use_screen=- bring=- title=on rename=- "
         "access=off scaling=off screen=off mode=off url=off"},
        {"guest, self", true, false, ROW_ME,
         "kick=- make_host=- leave=on mute=- block=- same_room=- use_screen=- bring=- title=on rename=- "
         "access=off "
         "scaling=off screen=off mode=off url=off"},
        {"host, nobody selected", true, true, -1,
         "kick=- make_host=off leave=on mute=- block=- same_room=- use_screen=- bring=- title=- rename=on "
         "access=on scaling=on screen=on mode=on url=on"},
        {"host, another member", true, true, ROW_BO,
         "kick=on make_host=on leave=on mute=on block=on same_room=on use_screen=on bring=on title=- "
         "rename=on "
         "access=on scaling=on screen=on mode=on url=on"},
        {"host, self", true, true, ROW_ME,
         "kick=- make_host=off leave=on mute=- block=- same_room=- use_screen=- bring=- title=- rename=on "
         "access=on scaling=on screen=on mode=on url=on"},
    };
    for (const Case& c : cases) {
        // Leaving first gives the case a fresh roster with no selection left over from the one
        // before.
        menu->set_session(false, "");
        if (c.in_session)
            enter(c.host);
        else
            open_tab("This Room");
        if (c.row >= 0) click_row(*roster(), c.row);
        EXPECT_EQ(view(), c.view) << c.what;
        // The Mic switch on Avatars › Setup works only in a room.
        Button* mic = button("Mic");
        ASSERT_TRUE(mic);
        EXPECT_EQ(mic->effectively_disabled(), !c.in_session) << c.what;
    }
    // The last case ended in a room. Once outside, the roster holds one placeholder row, which
    // must not become a selection.
    menu->set_session(false, "");
    draw();
    EXPECT_EQ(row_texts(), std::vector<std::string>{"not in a room"});
    click_row(*roster(), 0);
    EXPECT_EQ(roster()->selected(), -1);
}

TEST_F(SessionTabTest, RosterRowsCarryTheirTagsAndChangesClearTheSelection) {
    enter(false);
    menu->roster_set_reconnecting("cy", true);
    draw();
    EXPECT_EQ(row_texts(), (std::vector<std::string>{"Ada   [you]", "Bo   [host]", "Cy   [reconnecting…]"}));
    menu->set_host("me");
    draw();
    EXPECT_EQ(row_texts()[0], "Ada   [host, you]");

    click_row(*roster(), ROW_CY);
    // The event carries the id of the member and not the name shown in the row.
    EXPECT_EQ(log.joined(), "roster_target_changed(cy)");
    ASSERT_EQ(state(button("Mute")), "on");
    log.clear();
    // An upsert with a known id updates that member in place: Cy stays at row 2 with the new name,
    // and the reconnecting tag goes. The selection is dropped with it, so the shell is told of an
    // empty target.
    menu->roster_upsert("cy", "Cyd");  // back, with a new name: the mark goes
    draw();
    EXPECT_EQ(row_texts()[2], "Cyd");
    EXPECT_EQ(roster()->selected(), -1);
    EXPECT_EQ(state(button("Mute")), "-");
    EXPECT_EQ(log.joined(), "roster_target_changed()");

    click_row(*roster(), ROW_BO);
    log.clear();
    // Bo was the target, so moving to one's own row has to be announced as having no target.
    click_row(*roster(), ROW_ME);
    EXPECT_EQ(log.joined(), "roster_target_changed()") << "selecting oneself is no target";
    log.clear();
    menu->roster_remove("bo");
    draw();
    // Cyd moves up from row 2 to row 1, so ROW_CY no longer fits from here on.
    EXPECT_EQ(row_texts(), (std::vector<std::string>{"Ada   [host, you]", "Cyd"}));
}

TEST_F(SessionTabTest, BlockNeedsTwoPressesOnTheSameMember) {
    enter(false);
    click_row(*roster(), ROW_CY);
    press("Block");
    EXPECT_TRUE(button("Really block?", true));
    // The log still holds the event of the selection, so this looks for the one entry instead of
    // comparing the whole log.
    EXPECT_FALSE(log.has("peer_block_requested(cy)"));
    press("Really block?");
    EXPECT_TRUE(button("Block", true));
    // Two presses give a single request, and the button is back at its first wording for the next
    // use.
    EXPECT_EQ(log.joined(), "roster_target_changed(cy) peer_block_requested(cy)");

    // Selecting another member in between starts over.
    log.clear();
    press("Block");
    click_row(*roster(), ROW_BO);
    ASSERT_TRUE(button("Block", true));
    // This press asks again for Bo, because the confirmation begun for Cy does not carry over. The
    // log therefore shows the change of target and no block.
    press("Block");
    EXPECT_EQ(log.joined(), "roster_target_changed(bo)");
    // So does any roster change.
    menu->roster_upsert("dee", "Dee");
    // Adding Dee dropped the selection as well as the pending question, so Bo has to be selected
    // again.
    click_row(*roster(), ROW_BO);
    ASSERT_TRUE(button("Block", true));
    log.clear();
    press("Block");
    EXPECT_EQ(log.joined(), "");
    press("Really block?");
    EXPECT_EQ(log.joined(), "peer_block_requested(bo)");
}

TEST_F(SessionTabTest, MemberActionsNameTheSelectedMember) {
    make_unbuilt_features_available();
    enter(true);
    click_row(*roster(), ROW_CY);
    ASSERT_EQ(state(button("Bring to you")), "on");
    log.clear();
    // These presses are requests and leave the roster alone: Cy stays selected after Kick, and the
    // room stays open after Leave, so the later presses still find their target. The toggles start
    // off, hence the true in their events.
    press("Mute");
    press("Kick");
    press("Use Screen");
    press("Make host");
    press("Bring to you");
    press("Leave");
    EXPECT_EQ(log.joined(),
              "peer_mute_toggled(cy, true) kick_requested(cy) peer_screen_toggled(cy, true) "
              "transfer_host_requested(cy) peer_bring_requested(cy) leave_requested()");
    log.clear();
    // Pressed after the others because it hides Bring to you, which would then be out of reach.
    press("Same room");
    EXPECT_EQ(log.joined(), "peer_same_room_toggled(cy, true)");
    EXPECT_EQ(state(button("Bring to you")), "-") << "already in the same room";

    // The shell's answer for a newly selected member sets the toggles silently.
    click_row(*roster(), ROW_BO);
    log.clear();
    // The arguments stand for Mute, Same room and Use Screen, in that order. The second also
    // decides whether Bring to you shows.
    menu->set_peer_toggle_state(true, true, false);
    draw();
    EXPECT_TRUE(toggle("Mute")->on());
    EXPECT_TRUE(toggle("Same room")->on());
    EXPECT_FALSE(toggle("Use Screen")->on());
    EXPECT_EQ(state(button("Bring to you")), "-");
    menu->set_peer_toggle_state(false, false, false);
    draw();
    EXPECT_EQ(state(button("Bring to you")), "on");
    EXPECT_EQ(log.joined(), "");
}

TEST_F(SessionTabTest, EnteringShowsTheTabAndLeavingResetsIt) {
    ASSERT_EQ(menu->current_tab(), "Rooms");
    // The arguments of set_room_access are listed, open, name, anonymous users allowed and scaling
    // allowed, the last two being optional. The tab turns the first, second and fourth into one of
    // the four access types.
    enter(true);
    EXPECT_EQ(access()->selected(), 1) << "listed and open: Public";
    // Being unlisted decides alone: the room is open to join and still maps to index 3.
    menu->set_room_access(false, true, "Invite room", false, false);
    draw();
    EXPECT_EQ(access()->selected(), 3) << "an unlisted open room shows as Private";
    EXPECT_EQ(rename()->text(), "Invite room");
    // A listed room that needs approval is Listed even when it admits guests. A name of blanks is
    // replaced in both the title and the rename field, although just one of them shows.
    menu->set_room_access(true, false, "   ", true);
    draw();
    EXPECT_EQ(access()->selected(), 2) << "listed, by approval, with guests: Listed";
    EXPECT_EQ(rename()->text(), "Unnamed room");
    EXPECT_EQ(title()->text(), "Unnamed room");
    // Listed, open and with guests gives index 0, Open. Without the guests the same room was
    // Public.
    menu->set_room_access(true, true, "Park", true);
    draw();
    EXPECT_EQ(access()->selected(), 0);

    menu->set_session(false, "");
    draw();
    EXPECT_EQ(title()->text(), "Not in a room");
    // Leaving puts the selector back to Private, whatever the last room had.
    EXPECT_EQ(access()->selected(), 3);
    // Outside a room an empty name leaves the title alone.
    menu->set_room_access(true, true, "");
    draw();
    EXPECT_EQ(title()->text(), "Not in a room");
    EXPECT_EQ(log.joined(), "");
}

TEST_F(SessionTabTest, AccessAndScalingRaiseTheirEventsButTheirSettersDoNot) {
    make_unbuilt_features_available();
    enter(true);
    menu->set_room_access(true, true, "Hall", false, true);
    draw();
    ASSERT_TRUE(scaling());
    // The wording names the current state and not what a press would do: scaling is allowed here,
    // and the press turns it off.
    EXPECT_EQ(scaling()->text(), "Allow Scaling");
    EXPECT_TRUE(scaling()->on());
    EXPECT_EQ(log.joined(), "");
    press(scaling());
    EXPECT_EQ(scaling()->text(), "Actual Height");
    EXPECT_EQ(log.joined(), "room_scaling_toggled(false)");

    log.clear();
    choose(*access(), 2);
    // The event gives listed, open and anonymous. Listed yields true, false, false, and Open
    // yields true, true, true.
    EXPECT_EQ(log.joined(), "room_access_changed(true, false, false)");
    log.clear();
    choose(*access(), 0);
    EXPECT_EQ(log.joined(), "room_access_changed(true, true, true)");
}

TEST_F(SessionTabTest, RenamingRaisesOnlyANewName) {
    enter(true);
    ASSERT_EQ(rename()->text(), "Hall");
    const std::string too_long(65, 'n');
    // The current name, the same with blanks around it, a blank name and one of 65 characters all
    // fall back to "Hall". The long one comes last because its message is the one read from the
    // status line below.
    for (const std::string& same :
         {std::string("Hall"), std::string("  Hall "), std::string("   "), too_long}) {
        type_into(*rename(), same);
        key(KeyCode::ENTER);
        EXPECT_EQ(rename()->text(), "Hall") << "'" << same << "'";
    }
    EXPECT_EQ(log.joined(), "");
    EXPECT_EQ(menu->status(), "room names can be at most 64 characters");
    type_into(*rename(), " Den ");
    key(KeyCode::ENTER);
    click(roster()->rect().pos + Vec2(5.0f, roster()->rect().size.y - 5.0f));  // the focus leaves
    draw();
    // Enter has committed the name already, so the focus leaving must not raise it a second time.
    EXPECT_EQ(log.joined(), "room_renamed(Den)");
    // Committed by the focus leaving alone.
    log.clear();
    type_into(*rename(), "Loft");
    click(Vec2(5.0f, 5.0f));  // the dimmed area over the menu closes the keyboard: the focus leaves
    draw();
    EXPECT_EQ(log.joined(), "room_renamed(Loft)");
}

TEST_F(SessionTabTest, TheScreenSwitchTheAddressAndThePlacementMode) {
    make_unbuilt_features_available();
    enter(true);
    type_into(*url(), "http://media.lan/a.m3u8");
    ASSERT_EQ(url()->text(), "http://media.lan/a.m3u8");
    key(KeyCode::ENTER);
    EXPECT_EQ(log.joined(), "") << "the screen is off";
    // The address typed while the screen was off was kept, and switching on sends it along.
    press("Screen");
    EXPECT_EQ(log.joined(), "room_video_changed(true, http://media.lan/a.m3u8)");

    log.clear();
    // The press was a request. This is the room's report that the video is on, and later addresses
    // are compared with the one given here.
    menu->set_room_video(true, "http://media.lan/a.m3u8", 0);
    draw();
    EXPECT_TRUE(toggle("Screen")->on());
    type_into(*url(), "http://media.lan/a.m3u8");
    key(KeyCode::ENTER);
    EXPECT_EQ(log.joined(), "") << "the room plays that already";
    // Blanks around the address are trimmed before it is compared and sent.
    type_into(*url(), " http://media.lan/b.mp4 ");
    key(KeyCode::ENTER);
    EXPECT_EQ(log.joined(), "room_video_changed(true, http://media.lan/b.mp4)");

    log.clear();
    Button* m = mode();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->icon(), lock_icon_texture(true));
    // A result of 0 from rfind with start 0 means that the tooltip begins with this text. What
    // follows it is left open.
    EXPECT_EQ(m->tooltip().rfind("Screen placement: HOST ONLY.", 0), 0u);
    press(m);
    EXPECT_EQ(log.joined(), "room_video_mode_changed(1)");
    EXPECT_EQ(m->icon(), lock_icon_texture(true)) << "until the room reports the new mode";
    menu->set_room_video(true, "http://media.lan/b.mp4", 1);
    draw();
    EXPECT_EQ(m->icon(), lock_icon_texture(false));
    EXPECT_EQ(m->tooltip().rfind("Screen placement: ANYONE.", 0), 0u);
    log.clear();
    // The press asks for the other mode than the one last reported: 1 while the room is at 0, and
    // 0 now that it is at 1.
    press(m);
    EXPECT_EQ(log.joined(), "room_video_mode_changed(0)");
}

TEST(LockIcon, ShutAndOpenPadlocks) {
    const Image shut = lock_icon_image(true), open = lock_icon_image(false);
    ASSERT_EQ(shut.width, 48);
    ASSERT_EQ(shut.height, 48);
    // White demands all four channels at 255, so a half transparent edge pixel fails. Clear looks
    // at the alpha alone.
    auto white = [](const Image& img, int x, int y) { return img.pixel(x, y) == glm::u8vec4(255); };
    auto clear = [](const Image& img, int x, int y) { return img.pixel(x, y).w == 0; };
    for (const Image* img : {&shut, &open}) {
        // The body covers x 11 to 36 and y 24 to 42 in both images. The next line probes one pixel
        // beyond its left, right and lower edges.
        EXPECT_TRUE(white(*img, 11, 24) && white(*img, 36, 42) && white(*img, 11, 42)) << "the body";
        EXPECT_TRUE(clear(*img, 10, 30) && clear(*img, 37, 30) && clear(*img, 20, 43)) << "around the body";
        // The keyhole is four pixels wide, x 22 to 25, in the middle of the body. The pixels at 21
        // and 26 beside it are white again.
        EXPECT_TRUE(clear(*img, 22, 30) && clear(*img, 25, 37)) << "the keyhole";
        EXPECT_TRUE(white(*img, 21, 30) && white(*img, 26, 37));
    }
    // The shut shackle rises from both sides of the body's middle.
    EXPECT_TRUE(white(shut, 24, 15) && white(shut, 15, 22) && white(shut, 33, 22));
    EXPECT_TRUE(clear(shut, 24, 12) && clear(shut, 38, 22));
    // The open one is raised and shifted right, on its right leg only.
    EXPECT_TRUE(white(open, 29, 10) && white(open, 38, 22) && white(open, 36, 24));
    // The left leg and the top of the shut shackle at (24, 15) must be gone, so the two images
    // cannot be mistaken for each other.
    EXPECT_TRUE(clear(open, 15, 22) && clear(open, 20, 22) && clear(open, 24, 15));
}

}  // namespace

}  // namespace vq
