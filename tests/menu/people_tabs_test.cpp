/*
 * Tests the Folks and Friends pages one at a time on a bare canvas, without the menu around them.
 * Each fixture shows its page, finds the controls by type or text, and records the page's events
 * as strings. The tests hand the page a list of people, draw so that the rows get their places,
 * then click or type and compare the row texts and the recorded events. Settings are shared with
 * the page through the context, so a test can read what a switch has stored.
 */
#include <gtest/gtest.h>

#include "menu/people_tabs.h"
#include "tests/menu/menu_tab_fixture.h"

namespace vq {
namespace {

class FolksTest : public MenuTabTest {
protected:
    void SetUp() override {
        MenuTabTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the page would be shown on a canvas that may not exist.
        if (HasFatalFailure()) return;
        tab = show(std::make_unique<FolksTab>(ctx));
        // The test accepts any list, so this takes the first one in the page; the search field is
        // found the same way.
        list = find_control<ItemList>(*tab, [](const ItemList&) { return true; });
        search = find_control<TextField>(*tab, [](const TextField&) { return true; });
        invite = find_button(*tab, "Invite to my room");
        befriend = find_button(*tab, "Add friend");
        ASSERT_TRUE(list && search && invite && befriend);
        cs.push_back(events.folk_invited.connect([this](const std::string& id) { invited.push_back(id); }));
        cs.push_back(events.folk_friended.connect(
            [this](const std::string& id, const std::string& name) { friended.push_back(id + "/" + name); }));
    }
    FolksTab* tab = nullptr;
    ItemList* list = nullptr;
    TextField* search = nullptr;
    Button* invite = nullptr;
    Button* befriend = nullptr;
    std::vector<std::string> invited, friended;
    // Declared last and so destroyed first: the connections go before the vectors that their
    // callbacks write to.
    std::vector<Connection> cs;
};

TEST_F(FolksTest, RowsCarryTheirTagsAndTheListSaysWhyItIsEmpty) {
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"nobody else online right now"});
    // The message for an empty list is itself a row, so it must not be selectable, or the buttons
    // would have a row with no person behind it.
    EXPECT_FALSE(list->items()[0].selectable);
    // The first flag means in this room and the second friend; left out, both are false. The
    // person without a name is shown as a question mark.
    tab->set_folks(
        {{"u1", "ada", true, true}, {"u2", "", false, true}, {"u3", "Bob", true, false}, {"u4", "cy"}});
    draw();
    EXPECT_EQ(row_texts(*list), (std::vector<std::string>{"ada   [in this room, friend]", "?   [friend]",
                                                          "Bob   [in this room]", "cy"}));
    type_into(*search, "zz");
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no matches"});
}

TEST_F(FolksTest, SearchIgnoresCaseAndSurroundingBlanks) {
    tab->set_folks({{"u1", "alice"}, {"u2", "Malik"}, {"u3", "bob"}});
    draw();
    // The blanks are trimmed and the case ignored, which leaves li. It is found inside both alice
    // and Malik, so the match need not be at the start of the name.
    type_into(*search, "  LI ");
    EXPECT_EQ(row_texts(*list), (std::vector<std::string>{"alice", "Malik"}));
    // The clear button empties the field and brings every row back.
    click(*find_button(*tab, "×"));
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(list->items().size(), 3u);
}

TEST_F(FolksTest, InviteAndBefriendActOnTheSelectedPersonOnly) {
    // Nobody online: the disabled row cannot be picked and both buttons do nothing.
    click_row(*list, 0);
    click(*invite);
    click(*befriend);
    EXPECT_TRUE(invited.empty());
    EXPECT_TRUE(friended.empty());
    // A button with no look of its own has the plain style; the green look is set only while a
    // person is selected.
    EXPECT_FALSE(invite->look());

    tab->set_folks({{"u1", "ada"}, {"u2", "bo"}});
    draw();
    click(*invite);
    EXPECT_TRUE(invited.empty()) << "no selection yet";
    click_row(*list, 1);
    EXPECT_TRUE(is_green(*invite)) << "a person selected: the invite shows green";
    click(*invite);
    click(*befriend);
    EXPECT_EQ(invited, std::vector<std::string>{"u2"});
    // The friend event carries the name as well as the id, while the invite event carries the id
    // alone.
    EXPECT_EQ(friended, std::vector<std::string>{"u2/bo"});
    // A new list drops the selection and the green look.
    tab->set_folks({{"u3", "cy"}});
    draw();
    EXPECT_FALSE(invite->look());
    click(*invite);
    // Still the one invite from before, so the old selection did not pass to the new person in the
    // list.
    EXPECT_EQ(invited.size(), 1u);
}

TEST_F(FolksTest, SwitchesStoreTheSettingsBeforeTheirEvents) {
    std::vector<std::string> seen;
    // Reads the setting while the event is being raised, so the recorded text shows whether it was
    // stored beforehand. The two values are opposites: switching invites off gives allow 0 and
    // ignore 1.
    cs.push_back(events.allow_invites_toggled.connect(
        [&](bool on) { seen.push_back(strf("allow %d ignore %d", on, settings.ignore_invites)); }));
    cs.push_back(events.public_visibility_toggled.connect(
        [&](bool on) { seen.push_back(strf("visible %d stored %d", on, settings.public_visible)); }));
    click(*toggle_of(*tab, "Allow invites"));
    click(*find_button(*tab, "Visible online"));  // the label flips the switch too
    click(*toggle_of(*tab, "Allow invites"));
    EXPECT_EQ(seen, (std::vector<std::string>{"allow 0 ignore 1", "visible 0 stored 0", "allow 1 ignore 0"}));
    // Each switch's tooltip covers its label as well as its box.
    for (const char* label : {"Allow invites", "Visible online"}) {
        const std::string& tip = toggle_of(*tab, label)->shown_tooltip();
        // The tip explains the off state whichever way the switch stands: by now Allow invites is
        // on again and Visible online is off.
        EXPECT_EQ(tip.rfind("Off: ", 0), 0u) << label;
        EXPECT_EQ(find_button(*tab, label)->shown_tooltip(), tip) << label;
    }

    // Applying settings sets both switches and raises nothing.
    settings.ignore_invites = true;
    settings.public_visible = true;
    tab->apply_settings(settings);
    draw();
    EXPECT_FALSE(toggle_of(*tab, "Allow invites")->checked());
    EXPECT_TRUE(toggle_of(*tab, "Visible online")->checked());
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(FolksTest, RefreshAndTheSpinner) {
    int refreshes = 0;
    cs.push_back(events.folks_refresh_requested.connect([&] { ++refreshes; }));
    click(*find_button(*tab, "Refresh"));
    EXPECT_EQ(refreshes, 1);
    auto* spinner = find_control<Spinner>(*tab, [](const Spinner&) { return true; });
    tab->set_folks_loading();
    EXPECT_TRUE(spinner->spinning() && spinner->visible());
    // Even an empty list ends the loading. The check below needs the spinner both stopped and
    // hidden.
    tab->set_folks({});
    EXPECT_FALSE(spinner->spinning() || spinner->visible());
}

// Shows the Friends page and records invites and removals in one vector, so that their order
// relative to each other is checked too.
class FriendsTest : public MenuTabTest {
protected:
    void SetUp() override {
        MenuTabTest::SetUp();
        if (HasFatalFailure()) return;
        tab = show(std::make_unique<FriendsTab>(ctx));
        list = find_control<ItemList>(*tab, [](const ItemList&) { return true; });
        search = find_control<TextField>(*tab, [](const TextField&) { return true; });
        ASSERT_TRUE(list && search);
        cs.push_back(
            events.friend_invited.connect([this](const std::string& id) { done.push_back("invite " + id); }));
        cs.push_back(
            events.friend_removed.connect([this](const std::string& id) { done.push_back("remove " + id); }));
    }
    FriendsTab* tab = nullptr;
    ItemList* list = nullptr;
    TextField* search = nullptr;
    std::vector<std::string> done;
    std::vector<Connection> cs;
};

TEST_F(FriendsTest, RowsInTheirOrderWithTagsAndEmptyRows) {
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no friends saved yet — tap a nametag in a room"});
    // Here the first flag means blocked and the second in this room, the reverse of the order in
    // which the tags are shown. The rows keep the order given, Zed before amy, and are not sorted
    // by name.
    tab->set_friends(
        {{"u1", "Zed", 300, true, true}, {"u2", "amy", 200, false, true}, {"u3", "Kim", 100, true}});
    draw();
    EXPECT_EQ(row_texts(*list), (std::vector<std::string>{"Zed   [in this room, blocked]",
                                                          "amy   [in this room]", "Kim   [blocked]"}));
    type_into(*search, "ZE");
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"Zed   [in this room, blocked]"});
    // The field still has the focus, so the letter is added to what is there and the search
    // becomes ZEx.
    canvas->text_input("x");
    draw();
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no matches"});
}

TEST_F(FriendsTest, InviteAndRemoveNeedASelectionAndWorkOnBlockedFriends) {
    // Zed is blocked, and he is the one selected below, so this also shows that blocking stops
    // neither the invite nor the removal.
    tab->set_friends({{"u1", "Zed", 300, true}, {"u2", "amy", 200}});
    draw();
    Button* invite = find_button(*tab, "Invite to my room");
    Button* remove = find_button(*tab, "Remove");
    click(*invite);
    click(*remove);
    EXPECT_TRUE(done.empty());
    click_row(*list, 0);
    EXPECT_TRUE(is_green(*invite));
    click(*invite);
    click(*remove);
    // Both events name u1, so the invite left the selection in place for the removal.
    EXPECT_EQ(done, (std::vector<std::string>{"invite u1", "remove u1"}));
}

}  // namespace
}  // namespace vq
