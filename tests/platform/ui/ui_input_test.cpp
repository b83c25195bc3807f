/*
 * Drives a headless canvas with made-up pointer, wheel, key and text input, then checks what the
 * widgets report, which signals they raise and how their pixels change. The base fixture lays out
 * two buttons and counts their clicks. The text fixture builds on it with a field that already has
 * the focus, and records what that field raises. Input is followed by a redraw before its effect
 * is checked, and widgets added by a test are drawn once before their rectangles are used to aim
 * at them. Points such as (600, 600) and (700, 700) stand for empty space, so added widgets must
 * stay clear of them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/platform/ui/ui_fixture.h"

namespace vq {
namespace {

// Later tests add their own widgets below the same root. The canvas is 760 by 720, so the empty
// points the tests click lie inside it.
class UiInputTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the next line would use a null canvas.
        if (HasFatalFailure()) return;
        Box& root = canvas->root();
        root.set_margin(20);
        a = root.make_child<Button>("First");
        b = root.make_child<Button>("Second");
        a->set_fixed_size(Vec2(200, 50));
        b->set_fixed_size(Vec2(200, 50));
        ca = a->pressed.connect([this] { ++a_clicks; });
        cb = b->pressed.connect([this] { ++b_clicks; });
        // Gives the buttons their rectangles for centre() and leaves the canvas with nothing to
        // redraw, which RedrawsOnlyWhenSomethingChanged relies on in its first line.
        draw();
    }
    // Nothing here deletes these pointers, and they must not be used once TearDown has reset the
    // canvas.
    Button* a = nullptr;
    Button* b = nullptr;
    int a_clicks = 0, b_clicks = 0;
    Connection ca, cb;
};

TEST_F(UiInputTest, HoverEntersAndLeavesVisibly) {
    // Taken before the pointer has touched the canvas, so it can serve again below as the look to
    // return to.
    Image idle = draw();
    canvas->pointer_move(centre(*a));
    ASSERT_TRUE(canvas->redraw_if_dirty());
    Image hovered = canvas->read_pixels();
    EXPECT_EQ(canvas->hovered(), a);
    // The button covers 200 x 50 = 10000 pixels and difference() adds up four channels, so 5000 is
    // an average change of half a level per pixel: low, but out of reach for a few stray pixels.
    EXPECT_GT(difference(idle, hovered, a->rect()), 5000);
    // Moving within the button changes nothing: no redraw.
    canvas->pointer_move(centre(*a) + Vec2(10, 5));
    // The offset of (10, 5) stays well within the button's half size of 100 by 25.
    EXPECT_FALSE(canvas->redraw_if_dirty());
    canvas->pointer_leave();
    ASSERT_TRUE(canvas->redraw_if_dirty());
    // Exactly zero: leaving must restore the idle look without any trace of the hover.
    EXPECT_EQ(difference(idle, canvas->read_pixels(), a->rect()), 0);
    // Held down, the button looks pressed, unlike hovered.
    canvas->pointer_move(centre(*a));
    canvas->pointer_button(true);
    Image pressed = draw();
    EXPECT_GT(difference(hovered, pressed, a->rect()), 5000);
    canvas->pointer_button(false);
    draw();
}

// Press and release between redraws, as a table: where each happens and which clicks result.
TEST_F(UiInputTest, PressAndReleaseClickOnlyOnTheSameButton) {
    // The click counts in a row are the expected ones. They share their names with the fixture's
    // counters, which hold the real ones.
    struct Case {
        const char* name;
        int press_on, release_on;  // 0: a, 1: b, 2: empty space
        bool redraw_between;
        int a_clicks, b_clicks;
    } cases[] = {
        {"same button, one redraw", 0, 0, false, 1, 0},
        {"same button, redraw while held", 1, 1, true, 0, 1},
        {"pressed on one, released on the other", 0, 1, true, 0, 0},
        {"pressed on one, released on the other at once", 1, 0, false, 0, 0},
        {"pressed on empty space, released on a button", 2, 0, true, 0, 0},
    };
    // Indexed by press_on and release_on. The centres are read once, so nothing in the loop may
    // move the buttons.
    const Vec2 spots[] = {centre(*a), centre(*b), Vec2(600, 600)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from zero, so a stray click in one row cannot hide in the next.
        a_clicks = b_clicks = 0;
        canvas->pointer_move(spots[c.press_on]);
        canvas->pointer_button(true);
        // Without this draw the press, the move and the release all arrive before one redraw, and
        // the canvas has to keep their order. In the fourth row the press on b and the release on
        // a must still count for neither.
        if (c.redraw_between) draw();
        canvas->pointer_move(spots[c.release_on]);
        canvas->pointer_button(false);
        draw();
        // The second draw gives a click that comes a frame late the chance to show, so an expected
        // 0 is not just a look taken too early.
        draw();
        EXPECT_EQ(a_clicks, c.a_clicks);
        EXPECT_EQ(b_clicks, c.b_clicks);
    }
}

TEST_F(UiInputTest, DisabledControlsTakeNoInputAndLookDimmed) {
    Image enabled = draw();
    a->set_disabled(true);
    Image disabled = draw();
    EXPECT_GT(difference(enabled, disabled, a->rect()), 5000);
    click(*a);
    EXPECT_EQ(a_clicks, 0);
    a->set_disabled(false);
    click(*a);
    // One, not two: the click made while the button was disabled is not kept and delivered later.
    EXPECT_EQ(a_clicks, 1);
}

TEST_F(UiInputTest, PressingAFocusableControlShowsItsFocus) {
    auto* check = canvas->root().make_child<CheckBox>("Remember me");
    draw();
    // The pointer is parked at the same empty point before both images, so the hover look plays no
    // part in their difference.
    canvas->pointer_move(Vec2(700, 700));
    Image before = draw();
    click(*check);
    canvas->pointer_move(Vec2(700, 700));
    Image focused = draw();
    EXPECT_EQ(canvas->focused(), check);
    // The ring lies just outside the control.
    const UiRect& r = check->rect();
    // A strip 3 pixels high directly above the control and 3 pixels wider on both sides. A control
    // 100 wide at (20, 130) gives a strip of 106 by 3 at (17, 127). It lies outside the rectangle,
    // so the check mark that the click also sets does not count.
    EXPECT_GT(difference(before, focused, UiRect{r.pos - Vec2(3), Vec2(r.size.x + 6, 3)}), 300);
    click(Vec2(700, 700));
    EXPECT_EQ(canvas->focused(), nullptr);
}

TEST_F(UiInputTest, SettersChangeControlsWithoutRaisingTheirEvents) {
    auto* toggle = canvas->root().make_child<ToggleButton>("Mute");
    auto* check = canvas->root().make_child<CheckBox>("Hide");
    auto* slider = canvas->root().make_child<Slider>();
    auto* spin = canvas->root().make_child<SpinBox>();
    auto* field = canvas->root().make_child<TextField>();
    auto* list = canvas->root().make_child<ItemList>();
    auto* tabs = canvas->root().make_child<TabBar>();
    auto* drop = canvas->root().make_child<DropDown>();
    slider->set_range(0, 10, 1);
    spin->set_range(0, 10, 1);
    list->set_items({{"one", nullptr}, {"two", nullptr}});
    tabs->set_tabs({"A", "B", "C"});
    drop->set_items({"x", "y"});
    int events = 0;
    std::vector<Connection> cs;
    // Connected only after the ranges, items and tabs are in place, so the count starts with the
    // setters under test.
    cs.push_back(toggle->toggled.connect([&](bool) { ++events; }));
    cs.push_back(check->toggled.connect([&](bool) { ++events; }));
    cs.push_back(slider->value_changed.connect([&](double) { ++events; }));
    cs.push_back(spin->value_changed.connect([&](double) { ++events; }));
    cs.push_back(field->text_changed.connect([&](const std::string&) { ++events; }));
    cs.push_back(list->item_selected.connect([&](int) { ++events; }));
    cs.push_back(tabs->tab_changed.connect([&](int) { ++events; }));
    cs.push_back(drop->item_selected.connect([&](int) { ++events; }));
    Image before = draw();
    toggle->set_on(true);
    check->set_checked(true);
    slider->set_value(7);
    spin->set_value(3);
    field->set_text("hello");
    list->set_selected(1);
    tabs->set_current(2);
    drop->set_selected(1);
    Image after = draw();
    // One more draw before the count is read, in case an event is raised a frame after the change.
    draw();
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(toggle->on());
    EXPECT_EQ(slider->value(), 7);
    EXPECT_EQ(tabs->current(), 2);
    // The element type is spelled out because the pointers have eight different types, from which
    // a plain braced list could not deduce one.
    for (Widget* c : std::initializer_list<Widget*>{toggle, check, slider, spin, field, list, tabs, drop}) {
        SCOPED_TRACE(control_kind_name(c->kind()));
        EXPECT_GT(difference(before, after, c->rect()), 100) << "the change shows";
    }
    // The same controls raise their events when the user changes them.
    click(*toggle);
    // The count runs on from here, so each click must add exactly one: 1, 2, then 3.
    EXPECT_EQ(events, 1);
    click(*check);
    EXPECT_EQ(events, 2);
    // Aims at the middle of the first row. The setter left row 1 selected, so choosing row 0 is a
    // real change and raises the event.
    click(list->rect().pos + Vec2(20, list->row_px() * 0.5f));
    EXPECT_EQ(events, 3);
    EXPECT_FALSE(toggle->on());
    EXPECT_EQ(list->selected(), 0);
}

// What a user does to each control, and the one event it raises with the new value.
TEST_F(UiInputTest, UserChangesRaiseOneEventWithTheNewValue) {
    auto* slider = canvas->root().make_child<Slider>();
    slider->set_fixed_size(Vec2(400, 0));
    slider->set_range(0, 100, 1);
    auto* spin = canvas->root().make_child<SpinBox>();
    spin->set_fixed_size(Vec2(200, 0));
    spin->set_range(0, 10, 1);
    // Starting at 4 in a range of 0 to 10 leaves room for a step up, so the "+" below must give 5.
    spin->set_value(4);
    auto* tabs = canvas->root().make_child<TabBar>();
    tabs->set_tabs({"Rooms", "Session", "Friends"});
    auto* toggle = canvas->root().make_child<ToggleButton>("Mute");
    std::vector<double> slid, spun;
    std::vector<int> tabbed;
    std::vector<bool> toggled;
    auto c1 = slider->value_changed.connect([&](double v) { slid.push_back(v); });
    auto c2 = spin->value_changed.connect([&](double v) { spun.push_back(v); });
    auto c3 = tabs->tab_changed.connect([&](int i) { tabbed.push_back(i); });
    auto c4 = toggle->toggled.connect([&](bool on) { toggled.push_back(on); });
    draw();

    // A press at three quarters of the slider, then a drag to the quarter.
    const UiRect& sr = slider->rect();
    canvas->pointer_move(sr.pos + Vec2(sr.size.x * 0.75f, sr.size.y * 0.5f));
    canvas->pointer_button(true);
    draw();
    // The press alone moves the slider and raises one event, before any drag. It is an ASSERT
    // because slid[0] is read next.
    ASSERT_EQ(slid.size(), 1u);
    // 400 pixels for 100 units are 4 pixels a unit, so the 3 units allowed are 12 pixels of the
    // track.
    EXPECT_NEAR(slid[0], 75, 3);
    canvas->pointer_move(sr.pos + Vec2(sr.size.x * 0.25f, sr.size.y * 0.5f));
    draw();
    canvas->pointer_button(false);
    draw();
    // The drag adds one event for the one redraw it spans, and the release adds none.
    ASSERT_EQ(slid.size(), 2u);
    EXPECT_NEAR(slid[1], 25, 3);
    EXPECT_EQ(slider->value(), slid[1]);

    // The second tab's title lies right of the first's, where the bar says it drew it.
    const UiRect t1 = tabs->tab_rect(1), t2 = tabs->tab_rect(2);
    EXPECT_GT(t1.size.x, 0);
    // Indices count from 0, so these are "Session" and "Friends". The 1 pixel taken off lets
    // neighbouring tabs touch.
    EXPECT_GT(t2.pos.x, t1.pos.x + t1.size.x - 1);
    click(t1.pos + t1.size * 0.5f);
    draw();
    EXPECT_EQ(tabbed, std::vector<int>{1});
    EXPECT_EQ(tabs->current(), 1);

    // The spin box's "+" sits at its right end.
    const UiRect& pr = spin->rect();
    click(pr.pos + Vec2(pr.size.x - 10, pr.size.y * 0.5f));
    EXPECT_EQ(spun, std::vector<double>{5});

    click(*toggle);
    click(*toggle);
    // Two quick clicks on the same spot count as two separate changes, on and then off.
    EXPECT_EQ(toggled, (std::vector<bool>{true, false}));
}

TEST_F(UiInputTest, RedrawsOnlyWhenSomethingChanged) {
    // The fixture's draw has already taken up everything so far.
    EXPECT_FALSE(canvas->redraw_if_dirty());
    canvas->pointer_move(Vec2(600, 600));
    EXPECT_FALSE(canvas->redraw_if_dirty()) << "a move over empty space";
    // The button already carries this text, so setting it again must not mark the canvas.
    a->set_text("First");
    EXPECT_FALSE(canvas->redraw_if_dirty()) << "a setter that changes nothing";
    a->set_text("Renamed");
    EXPECT_TRUE(canvas->redraw_if_dirty());
    EXPECT_FALSE(canvas->redraw_if_dirty());
    ASSERT_TRUE(canvas->resize(400, 300));
    EXPECT_TRUE(canvas->redraw_if_dirty());
    EXPECT_EQ(canvas->read_pixels().width, 400);
    // A running spinner keeps the canvas drawing.
    auto* spinner = canvas->root().make_child<Spinner>();
    spinner->spin(true);
    // Takes up the new widget first, so that the redraw expected below can come only from the time
    // passing.
    draw();
    canvas->advance(0.1f);
    EXPECT_TRUE(canvas->redraw_if_dirty());
    spinner->spin(false);
    draw();
    canvas->advance(0.1f);
    // With the spinner stopped and that change drawn, time alone no longer asks for a redraw.
    EXPECT_FALSE(canvas->redraw_if_dirty());
}

TEST_F(UiInputTest, WheelNotchesScrollAnItemList) {
    auto* list = canvas->root().make_child<ItemList>();
    list->set_fixed_size(Vec2(300, 200));
    // Enough rows to overflow the 200 pixels of height by far, or there would be nothing to
    // scroll.
    for (int i = 0; i < 40; ++i) list->add_item("Row " + std::to_string(i));
    draw();
    canvas->pointer_move(centre(*list));
    canvas->wheel(-1);
    draw();
    // The step of one notch is measured, not assumed. The checks below use multiples of it: one
    // and two more notches down make 3 steps, one back up leaves 2.
    float one = list->scroll_y();
    EXPECT_GT(one, 0);
    canvas->wheel(-2);
    draw();
    EXPECT_NEAR(list->scroll_y(), 3 * one, 1.0f);
    canvas->wheel(1);
    draw();
    EXPECT_NEAR(list->scroll_y(), 2 * one, 1.0f);
    canvas->wheel(100);
    draw();
    // Far more notches than there are rows to pass: the position stops exactly at the top, and
    // below exactly at the end.
    EXPECT_EQ(list->scroll_y(), 0);
    canvas->wheel(-100);
    draw();
    EXPECT_EQ(list->scroll_y(), list->max_scroll_y());
    // The wheel away from the list scrolls nothing.
    list->set_scroll_y(0);
    draw();
    canvas->pointer_move(Vec2(700, 700));
    // Turned downwards from position 0, where a list that wrongly took the wheel would move.
    // Upwards it would stay at 0 either way.
    canvas->wheel(-3);
    draw();
    EXPECT_EQ(list->scroll_y(), 0);
}

// Each test starts with an empty field that a click has focused, so text and keys reach it at
// once. The handlers only append to the two vectors, in the order the signals come.
class TextFieldTest : public UiInputTest {
protected:
    void SetUp() override {
        UiInputTest::SetUp();
        if (HasFatalFailure()) return;
        field = canvas->root().make_child<TextField>();
        cf = field->text_changed.connect([this](const std::string& t) { changes.push_back(t); });
        cs = field->text_submitted.connect([this](const std::string& t) { submitted.push_back(t); });
        draw();
        click(*field);
    }
    // No redraw between press and release or between taps, so several taps can wait for one draw
    // and must then act in order.
    void tap(KeyCode k) {
        canvas->key(k, true);
        canvas->key(k, false);
    }
    // Shift goes down before the key and up after it, so the next plain tap does not extend the
    // selection.
    void with_shift(KeyCode k) {
        canvas->key(KeyCode::SHIFT, true);
        tap(k);
        canvas->key(KeyCode::SHIFT, false);
    }
    TextField* field = nullptr;
    std::vector<std::string> changes, submitted;
    Connection cf, cs;
};

TEST_F(TextFieldTest, TypingMovesTheCaretAndEditsWhereItIs) {
    ASSERT_TRUE(field->has_focus());
    EXPECT_EQ(canvas->focused(), field);
    canvas->text_input("héllo");
    draw();
    EXPECT_EQ(field->text(), "héllo");
    EXPECT_EQ(field->caret(), 6);  // bytes: é takes two
    // The bytes are h at 0, é at 1 and 2, l at 3, l at 4 and o at 5. Two steps left from 6 reach
    // 4, so the X lands between the two l and the caret ends at 5.
    tap(KeyCode::LEFT);
    tap(KeyCode::LEFT);
    canvas->text_input("X");
    draw();
    EXPECT_EQ(field->text(), "hélXlo");
    EXPECT_EQ(field->caret(), 5);
    tap(KeyCode::HOME);
    // Delete at the start removes the "h", and Backspace at the end removes the "o".
    tap(KeyCode::DELETE);
    tap(KeyCode::END);
    tap(KeyCode::BACKSPACE);
    draw();
    EXPECT_EQ(field->text(), "élXl");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "élXl");
    // A held key repeats as the platform repeats its press.
    canvas->key(KeyCode::LEFT, true);
    // The three presses with one release take the caret from 5 over "l", "X" and "l" to 2.
    canvas->key(KeyCode::LEFT, true);
    canvas->key(KeyCode::LEFT, true);
    canvas->key(KeyCode::LEFT, false);
    draw();
    EXPECT_EQ(field->caret(), 2);  // after "é"
    tap(KeyCode::ENTER);
    draw();
    ASSERT_EQ(submitted.size(), 1u);
    // Enter submits the whole text, although the caret stands in the middle of it.
    EXPECT_EQ(submitted[0], "élXl");
}

TEST_F(TextFieldTest, ShiftSelectsAndTypingReplacesTheSelection) {
    canvas->text_input("hello world");
    draw();
    with_shift(KeyCode::LEFT);
    with_shift(KeyCode::LEFT);
    with_shift(KeyCode::LEFT);
    with_shift(KeyCode::LEFT);
    with_shift(KeyCode::LEFT);
    draw();
    // The text has 11 bytes and the caret moved left from 11 to 6. The start is still the smaller
    // end, whichever way the selection grew.
    EXPECT_EQ(field->selection_start(), 6);
    EXPECT_EQ(field->selection_end(), 11);
    EXPECT_EQ(field->selected_text(), "world");
    Image selected = canvas->read_pixels();
    canvas->text_input("there");
    draw();
    EXPECT_EQ(field->text(), "hello there");
    EXPECT_EQ(field->selected_text(), "");
    EXPECT_GT(difference(selected, canvas->read_pixels(), field->rect()), 1000);
    // Select all with Ctrl+A and delete.
    canvas->key(KeyCode::CTRL, true);
    tap(KeyCode::A);
    // Released before Backspace, so that key arrives plain and deletes the selection.
    canvas->key(KeyCode::CTRL, false);
    tap(KeyCode::BACKSPACE);
    draw();
    EXPECT_EQ(field->text(), "");
    // Clicking elsewhere takes the focus away, as the owner can; typing then goes nowhere.
    click(Vec2(700, 700));
    EXPECT_FALSE(field->has_focus());
    canvas->text_input("zzz");
    draw();
    EXPECT_EQ(field->text(), "");
    click(*field);
    ASSERT_TRUE(field->has_focus());
    canvas->release_focus();
    // Sent with no draw after release_focus(), so the field must refuse text from the very next
    // input.
    canvas->text_input("zzz");
    draw();
    EXPECT_FALSE(field->has_focus());
    EXPECT_EQ(canvas->focused(), nullptr);
    EXPECT_EQ(field->text(), "");
}

// On-screen keys are buttons that take no focus: pressing them leaves the field's edit, caret
// and focus alone, and the owner edits at the caret in between the user's own typing.
TEST_F(TextFieldTest, KeysThatTakeNoFocusLeaveTheEditAndCodeEditsAtTheCaret) {
    auto* key = canvas->root().make_child<Button>("k");
    key->set_takes_focus(false);
    key->set_fixed_size(Vec2(60, 60));
    // Runs while the click's redraw handles the release, that is, in the middle of the field's own
    // edit.
    Connection ck = key->pressed.connect([this] { field->insert_at_caret("K"); });
    draw();
    canvas->text_input("abcd");
    tap(KeyCode::LEFT);
    tap(KeyCode::LEFT);
    draw();
    ASSERT_EQ(field->caret(), 2);
    click(*key);
    draw();
    EXPECT_TRUE(field->has_focus());
    EXPECT_EQ(canvas->focused(), field);
    // The caret stood at 2, so the K goes between "ab" and "cd" and the caret moves behind it.
    EXPECT_EQ(field->text(), "abKcd");
    EXPECT_EQ(field->caret(), 3);
    // Typing goes on where the key left the caret, also when it arrives before the next redraw.
    click(*key);
    canvas->text_input("x");
    draw();
    // The second K makes "abKKcd" with the caret at 4, and the x typed before the next redraw must
    // follow it there.
    EXPECT_EQ(field->text(), "abKKxcd");
    EXPECT_EQ(field->caret(), 5);
    tap(KeyCode::BACKSPACE);
    draw();
    EXPECT_EQ(field->text(), "abKKcd");
    // Edits by code while the edit runs: ImGui takes them up before the next key.
    EXPECT_TRUE(field->delete_before_caret());
    // Read without a draw: edits by code show in text() and caret() at once.
    EXPECT_EQ(field->text(), "abKcd");
    EXPECT_EQ(field->caret(), 3);
    // From 3 the caret steps over "c" to 4, where the y goes in.
    tap(KeyCode::RIGHT);
    canvas->text_input("y");
    draw();
    EXPECT_EQ(field->text(), "abKcyd");
    field->set_text_and_caret("héllo", 2);  // inside "é": back onto its start
    EXPECT_EQ(field->caret(), 1);
    EXPECT_EQ(field->caret_column(), 1);
    canvas->text_input("z");
    draw();
    // The caret counts bytes and the column counts characters. After the z both are 2, since the
    // two-byte é lies behind them.
    EXPECT_EQ(field->text(), "hzéllo");
    EXPECT_EQ(field->caret_column(), 2);
    field->set_caret(0);
    // With the caret at 0 there is nothing to delete, which false reports.
    EXPECT_FALSE(field->delete_before_caret());
    EXPECT_EQ(field->text(), "hzéllo");
    // None of the code's edits raised text_changed; the user's typing did.
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), "hzéllo");
    // This text came about twice, by the on-screen key and by delete_before_caret(), both times
    // through code, so it must not be among the changes.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), "abKcd"), 0);
    // A press on anything else that takes no focus (a label) ends the edit.
    auto* label = canvas->root().make_child<Label>("Name:");
    draw();
    click(*label);
    draw();
    EXPECT_FALSE(field->has_focus());
}

// A password field takes the edits of a key that empties it as a plain field does.
TEST_F(TextFieldTest, ASecretFieldTakesCodeEditsWhileTyping) {
    field->set_secret(true);
    auto* clear = canvas->root().make_child<Button>("x");
    clear->set_takes_focus(false);
    clear->set_fixed_size(Vec2(60, 60));
    Connection cc = clear->pressed.connect([this] { field->set_text_and_caret("", 0); });
    draw();
    canvas->text_input("secret words");
    draw();
    click(*clear);
    draw();
    EXPECT_EQ(field->text(), "");
    // Typed into the edit that was already running, so none of the cleared text may come back from
    // it.
    canvas->text_input("short");
    draw();
    EXPECT_EQ(field->text(), "short");
    EXPECT_TRUE(field->has_focus());
}

TEST_F(TextFieldTest, TheMaximumLengthCutsTypingPastesAndCode) {
    field->set_max_length(5);
    canvas->text_input("abc");
    draw();
    // The limit counts characters: "abc" leaves room for two, so "dé" goes in and "fgh" is cut.
    // The caret is then at byte 6, though the text has 5 characters.
    canvas->text_input("défgh");  // a paste: what fits goes in
    draw();
    EXPECT_EQ(field->text(), "abcdé");
    EXPECT_EQ(field->caret(), 6);
    tap(KeyCode::HOME);
    canvas->text_input("q");
    draw();
    // A full field refuses new text and pushes nothing out at its end, whether typed or inserted
    // by code.
    EXPECT_EQ(field->text(), "abcdé");
    EXPECT_EQ(field->caret(), 0);
    field->insert_at_caret("zz");
    EXPECT_EQ(field->text(), "abcdé");
    field->set_text("0123456789");
    EXPECT_EQ(field->text(), "01234");
    // The caret was at 0 and set_text() moved it to the end of the cut text.
    EXPECT_EQ(field->caret(), 5);
    field->set_max_length(3);
    // Lowering the limit shortens the text already there, without waiting for the next edit.
    EXPECT_EQ(field->text(), "012");
}

TEST_F(TextFieldTest, PressesRaiseFocusAndClicksButCodeDoesNot) {
    int entered = 0, clicks = 0;
    Connection ce = field->focus_entered.connect([&] { ++entered; });
    Connection cc = field->clicked.connect([&] { ++clicks; });
    click(*field);  // already focused by the fixture
    // A press on a field that has the focus counts as a click, but not as entering it.
    EXPECT_EQ(entered, 0);
    EXPECT_EQ(clicks, 1);
    canvas->release_focus();
    draw();
    EXPECT_FALSE(field->has_focus());
    click(*field);
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(clicks, 2);
    // Taken by code, the field edits without a press at its own caret, and raises nothing.
    click(Vec2(700, 700));
    ASSERT_FALSE(field->has_focus());
    field->set_text_and_caret("ab", 1);
    field->grab_focus();
    canvas->text_input("X");
    draw();
    // The caret set before the focus was taken is kept, so the X goes between "a" and "b".
    EXPECT_EQ(field->text(), "aXb");
    EXPECT_EQ(entered, 1);
    field->release_focus();
    canvas->text_input("Y");
    draw();
    EXPECT_EQ(field->text(), "aXb");
    EXPECT_FALSE(field->has_focus());
}

}  // namespace
}  // namespace vq
