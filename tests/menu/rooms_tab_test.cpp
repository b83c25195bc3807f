/*
 * Runs the Rooms tab inside the whole menu. A test hands the menu a listing, draws a frame,
 * presses controls found by their text, then reads the list's rows, the status line and the log of
 * raised events. The fixture opens the tab and empties the log, so what a test reads there comes
 * from its own steps. Joining, refreshing and creating show up as events in that log, while
 * filtering and searching change the rows and raise nothing.
 */
#include <gtest/gtest.h>

#include "tests/menu/menu_fixture.h"

namespace vq {

namespace {

// The policy and anon arguments decide a row's detail: "open" reads as public and "confirm" as
// request, with "+anon" added when anonymous users are allowed. Size and capacity become the
// "(1/8)" after the name.
RoomListing room(std::string id, std::string name, const char* policy, bool anon, int size = 1,
                 int capacity = 8) {
    RoomListing r;
    r.room_id = std::move(id);
    r.name = std::move(name);
    r.join_policy = policy;
    r.allow_anonymous = anon;
    r.size = size;
    r.capacity = capacity;
    return r;
}

class RoomsTabTest : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it is checked
        // here before the menu is used.
        if (HasFatalFailure()) return;
        open_tab("Rooms");
        log.clear();
    }
    // The rooms the list shows as "text | detail".
    std::vector<std::string> rows() {
        // A row without a detail still ends in " | ", which is why the placeholder is expected as
        // "no matches | ".
        std::vector<std::string> out;
        for (const auto& it : list()->items()) out.push_back(it.text + " | " + it.detail);
        return out;
    }
    TextField* search() { return field("search"); }
    DropDown* type() { return first<DropDown>(); }
};

TEST_F(RoomsTabTest, FiltersAndSearchChooseTheRows) {
    menu->set_rooms(
        {room("r1", "Lobby", "open", false, 2, 8), room("r2", "Quiet Study", "confirm", true, 1, 4),
         room("r3", "Open Mic", "open", true, 3, 10), RoomListing{"r4", "", "open", false, 0, 0}});
    // The listing has to be drawn before the controls are used. The fourth room has an empty name
    // and shows as "?", and its 0/0 size does not hide it.
    draw();
    const std::string lobby = "Lobby   (2/8) | public", study = "Quiet Study   (1/4) | request+anon",
                      mic = "Open Mic   (3/10) | public+anon", nameless = "?   (0/0) | public";
    struct Case {
        const char* filter;
        const char* term;
        std::vector<std::string> rows;
    };
    // Public and Request split the rooms by join policy, while Anon looks at allow_anonymous under
    // either policy, so it keeps both study and mic. The term is trimmed and matched without
    // regard to case: "  sTuD " finds "Quiet Study". Filter and term must both match, so "lobby"
    // under Anon finds nothing.
    const Case cases[] = {
        {"All", "", {lobby, study, mic, nameless}},
        {"Public", "", {lobby, mic, nameless}},
        {"Request", "", {study}},
        {"Anon", "", {study, mic}},
        {"All", "  sTuD ", {study}},
        {"All", "mic", {mic}},
        {"Anon", "lobby", {"no matches | "}},
    };
    // The cases run in order on one menu, so the filter and term of one are the starting state of
    // the next.
    for (const Case& c : cases) {
        press(c.filter);
        type_into(*search(), c.term);
        EXPECT_EQ(rows(), c.rows) << c.filter << " / '" << c.term << "'";
        // Exactly one filter shows pressed.
        for (const char* f : {"All", "Public", "Request", "Anon"})
            EXPECT_EQ(static_cast<ToggleButton*>(button(f))->on(), std::string(f) == c.filter) << f;
    }
    EXPECT_EQ(log.joined(), "");
}

TEST_F(RoomsTabTest, TheClearButtonEmptiesTheSearchRebuildsAndDropsTheFocus) {
    menu->set_rooms({room("r1", "Lobby", "open", false), room("r2", "Den", "open", false)});
    type_into(*search(), "den");
    ASSERT_EQ(list()->items().size(), 1u);
    Button* clear = button("×", true);
    ASSERT_TRUE(clear);
    // The pointer is kept from before the press, because the button is hidden afterwards and its
    // visibility is still to be read.
    press(clear);
    EXPECT_EQ(search()->text(), "");
    EXPECT_EQ(list()->items().size(), 2u);
    EXPECT_NE(canvas->focused(), search());
    EXPECT_FALSE(clear->visible());
}

TEST_F(RoomsTabTest, EmptyRowsCannotBeSelectedOrJoined) {
    menu->set_rooms({});
    draw();
    ASSERT_EQ(list()->items().size(), 1u);
    EXPECT_EQ(list()->items()[0].text, "no public rooms — create one below");
    // The placeholder is a real item at index 0, so a double click does land on it. It must
    // neither become the selection nor raise a join.
    click_row(*list(), 0, 2);
    press("Join selected");
    EXPECT_EQ(list()->selected(), -1);
    EXPECT_EQ(log.joined(), "");
}

TEST_F(RoomsTabTest, JoiningTheSelectedRowByButtonOrDoubleClick) {
    menu->set_rooms({room("r1", "Lobby", "open", false), room("r2", "Den", "open", false)});
    draw();
    Button* join = button("Join selected");
    press(join);
    EXPECT_EQ(log.joined(), "") << "nothing selected";
    // A press without a selection is answered on the status line instead of by an event.
    EXPECT_EQ(menu->status(), "select a room in the list first");
    EXPECT_FALSE(join->look()) << "the theme's look until a room is selected";

    click_row(*list(), 1);
    EXPECT_TRUE(join->look()) << "green once a room is selected";
    press(join);
    EXPECT_EQ(log.joined(), "join_room_requested(r2)");

    log.clear();
    // Row 1 was selected before, so the event naming r1 shows that the double click joins the row
    // under it, not the earlier selection.
    click_row(*list(), 0, 2);
    EXPECT_EQ(log.joined(), "join_room_requested(r1)");

    // A new listing clears the selection.
    menu->set_rooms({room("r1", "Lobby", "open", false)});
    draw();
    // Room r1 is in the new listing too, at the same row, and even so the selection is not carried
    // over.
    EXPECT_FALSE(join->look());
    log.clear();
    press(join);
    EXPECT_EQ(log.joined(), "");
}

TEST_F(RoomsTabTest, RefreshAndTheSpinner) {
    menu->set_rooms_loading();
    draw();
    EXPECT_TRUE(first<Spinner>([](Spinner& s) { return s.fixed_size() == Vec2(48.0f) && s.spinning(); }));
    menu->set_rooms({});
    draw();
    // An empty listing also ends the loading state. The size tells this spinner from others, and
    // here it must not be found whether spinning or not.
    EXPECT_FALSE(first<Spinner>([](Spinner& s) { return s.fixed_size() == Vec2(48.0f); }));
    press("Refresh");
    EXPECT_EQ(log.joined(), "refresh_rooms_requested()");
}

TEST_F(RoomsTabTest, CreatingARoomOfEachType) {
    DropDown* dd = type();
    ASSERT_TRUE(dd);
    // The cases below pick types by their index in this order: 0 Open, 1 Public, 2 Listed, 3
    // Private.
    EXPECT_EQ(dd->items(), (std::vector<std::string>{"Open", "Public", "Listed", "Private"}));
    EXPECT_EQ(dd->selected(), 1) << "Public by default";
    // The open list reads each type with its hint, far wider than the closed selector.
    press(dd);
    ASSERT_TRUE(dd->is_open());
    EXPECT_GT(dd->item_rect(2).size.x, UiCanvas::text_size(24, "Listed — users can request to join").x);
    EXPECT_LT(dd->rect().size.x, UiCanvas::text_size(24, "Private").x + 80.0f)
        << "sized to the longest label";
    // Picks the middle of the row that is already selected, which closes the list and leaves
    // Public chosen for the cases that follow.
    click(dd->item_rect(1).pos + dd->item_rect(1).size * 0.5f);
    draw();
    EXPECT_FALSE(dd->is_open());
    struct Case {
        int type;
        const char* name;
        const char* event;  // nullptr: only the status line
        const char* status = "listed rooms need a name";
    };
    // The limit of 64 is inclusive: 64 characters pass and 65 are refused. These strings are named
    // variables because the cases keep bare pointers into them.
    const std::string longest(64, 'n'), too_long(65, 'n');
    const std::string longest_event = "create_room_requested(" + longest + ", true, open, false, false)";
    // The event carries the name, whether the room is listed, the join policy, whether anonymous
    // users may enter, and whether it is direct. Open is the type that sets the fourth value, and
    // Private the one that clears the second. A Listed room needs a name that is not blank, while
    // a Private one may go without. Names are trimmed, so "  Fun Zone " is sent as "Fun Zone".
    const Case cases[] = {
        {2, "", nullptr},
        {2, "   ", nullptr},
        {1, too_long.c_str(), nullptr, "room names can be at most 64 characters"},
        {3, too_long.c_str(), nullptr, "room names can be at most 64 characters"},
        {1, longest.c_str(), longest_event.c_str()},
        {3, "", "create_room_requested(, false, confirm, false, false)"},
        {0, "  Fun Zone ", "create_room_requested(Fun Zone, true, open, true, false)"},
        {1, "Hall", "create_room_requested(Hall, true, open, false, false)"},
        {2, "Club", "create_room_requested(Club, true, confirm, false, false)"},
    };
    for (const Case& c : cases) {
        log.clear();
        // A known status makes it visible that a successful request leaves the line alone.
        menu->set_status("ready");
        if (dd->selected() != c.type) choose(*dd, c.type);
        EXPECT_EQ(dd->selected(), c.type);
        type_into(*field("new room name"), c.name);
        press("Create");
        if (c.event) {
            EXPECT_EQ(log.joined(), c.event) << c.type << " '" << c.name << "'";
            EXPECT_EQ(menu->status(), "ready");
        } else {
            EXPECT_EQ(log.joined(), "") << c.type << " '" << c.name << "'";
            EXPECT_EQ(menu->status(), c.status);
        }
    }

    // The room can be made a direct one, its media passed peer to peer; the box stays as left.
    CheckBox* direct = first<CheckBox>([](CheckBox& b) { return b.text() == "Direct (mesh)"; });
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->checked()) << "the server's relay by default";
    press(direct);
    EXPECT_TRUE(direct->checked());
    // The last case left the name "Club" and the type Listed in the form, and a creation clears
    // neither, so both rounds send the same event.
    for (int i = 0; i < 2; ++i) {
        log.clear();
        press("Create");
        EXPECT_EQ(log.joined(), "create_room_requested(Club, true, confirm, false, true)") << i;
    }
    press(direct);
    log.clear();
    press("Create");
    EXPECT_EQ(log.joined(), "create_room_requested(Club, true, confirm, false, false)");
}

}  // namespace

}  // namespace vq
