// The on-screen keyboard on a real canvas, operated as a user does: pointer presses on its keys,
// physical typing into its hidden field, Enter and the dimmed area.
#include "tests/platform/ui/ui_fixture.h"

#include <cmath>

#include "platform/core/log.h"
#include "platform/render/display.h"
#include "world_ui/virtual_keyboard.h"

namespace vq {
namespace {

// Operates a VirtualKeyboard on a canvas and checks the text field it edits, the preview it draws
// and the signals it raises. On-screen keys and physical typing both end up in the same target
// field, and the preview mirrors that field's text with a bar at the caret. SetUp hooks a hidden
// field and opens the keyboard on it, so each test starts open, empty and focused. After input,
// step() runs a frame before the preview is read. Closing drops the target and reports it once.
class VirtualKeyboardTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so this stops before
        // the canvas is used.
        if (HasFatalFailure()) return;
        // Tests below depend on this size: x = 380 is the middle, and the box's bottom is measured
        // from 560.
        ASSERT_TRUE(canvas->resize(760, 560));
        kb = static_cast<VirtualKeyboard*>(canvas->root().add_child(std::make_unique<VirtualKeyboard>()));
        // The field is a child of the keyboard, which owns it; the fixture only borrows the
        // pointer.
        field = kb->make_child<TextField>("Hidden");
        field->set_fixed_size(Vec2(10, 10));
        field->set_max_length(200);
        kb->hook(field);
        kb->play_click = [this] { ++clicks; };
        // Adds one only when the signal names this field, so changes to another field are not
        // counted.
        cc = kb->changed.connect([this](TextField* t) { changes += t == field; });
        cl = kb->closed.connect([this](TextField* t) { closed.push_back(t); });
        open("", 0);
    }
    // Text and caret are in place before the keyboard opens, and the focus is taken last so that
    // physical typing reaches the field.
    void open(const std::string& text, int caret) {
        field->set_text_and_caret(text, caret);
        kb->open(field);
        field->grab_focus();
        step();
    }
    // One frame of the host: the keyboard's own step, then the canvas.
    void step() {
        canvas->advance(1.0f / 60.0f);
        canvas->redraw_if_dirty();
    }
    void press(const std::string& name) {
        Button* key = kb->key(name);
        // Stops before a null key is dereferenced, but leaves only this helper; the calling test
        // goes on.
        ASSERT_NE(key, nullptr) << name;
        click(*key);
        step();
    }
    std::string with_caret() const {
        std::string t = field->text();
        // Uses the caret as a byte offset, which fits the ASCII texts it is called with: "Hi" with
        // the caret at 2 gives "Hi|".
        return t.insert(size_t(field->caret()), "|");
    }
    VirtualKeyboard* kb = nullptr;
    TextField* field = nullptr;
    int clicks = 0, changes = 0;
    std::vector<TextField*> closed;
    Connection cc, cl;
};

TEST_F(VirtualKeyboardTest, KeysEditAtTheCaretWithShiftBackspaceAndClear) {
    struct Case {
        const char* name;
        std::string text;
        int caret;
        std::vector<std::string> keys;
        std::string want;
        int want_caret;
        bool shift_after;
    };
    // Shift behaves in two ways. On an empty field it lasts for one letter, so h, i gives "Hi"; on
    // existing text it stays on, so "ab" becomes "abHI". Keys insert at the caret: "ab" at 1 takes
    // five characters and ends as "aq w1/b" with the caret at 6.
    const Case cases[] = {
        {"one-shot shift on an empty field", "", 0, {"Shift", "h", "i"}, "Hi", 2, false},
        {"shift on text stays on", "ab", 2, {"Shift", "h", "i"}, "abHI", 4, true},
        {"shifted digits and symbols", "x", 1, {"Shift", "2", "'", "@", ";", "="}, "x@\"~:+", 6, true},
        {"shift pressed twice is off", "", 0, {"Shift", "Shift", "a"}, "a", 1, false},
        {"backspace at the start", "abc", 0, {"Backspace"}, "abc", 0, false},
        {"backspace in the middle", "abc", 2, {"Backspace"}, "ac", 1, false},
        {"keys and space in the middle", "ab", 1, {"q", "Space", "w", "1", "/"}, "aq w1/b", 6, false},
        {"clear then type", "abc", 1, {"Clear", "z"}, "z", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may end with Shift on, and the keyboard is shared by them all. This press comes
        // before clicks_before is read, so it is not counted.
        if (kb->shift()) press("Shift");
        open(c.text, c.caret);
        const int clicks_before = clicks;
        for (const std::string& k : c.keys) press(k);
        EXPECT_EQ(field->text(), c.want);
        EXPECT_EQ(field->caret(), c.want_caret);
        EXPECT_EQ(kb->shift(), c.shift_after);
        EXPECT_EQ(kb->preview_text(), with_caret());
        EXPECT_TRUE(field->has_focus()) << "the keys never take the field's focus";
        // Holds also for Shift and for Backspace at the start, which leave the text alone.
        EXPECT_EQ(clicks - clicks_before, int(c.keys.size())) << "every key clicks";
        EXPECT_TRUE(kb->visible());
    }
    EXPECT_TRUE(closed.empty());
    EXPECT_GT(changes, 0);
    // Labels follow Shift.
    press("Shift");
    ASSERT_TRUE(kb->shift());
    EXPECT_EQ(kb->key("q")->text(), "Q");
    EXPECT_EQ(kb->key("1")->text(), "!");
    EXPECT_EQ(kb->key(",")->text(), "<");
    press("Shift");
    EXPECT_EQ(kb->key("q")->text(), "q");
}

TEST_F(VirtualKeyboardTest, PhysicalTypingReachesTheHiddenFieldAndThePreviewFollows) {
    canvas->text_input("hey");
    step();
    step();
    EXPECT_EQ(field->text(), "hey");
    EXPECT_EQ(kb->preview_text(), "hey|");
    // Moving the caret with a physical key must move it for the on-screen keys too: "a" and then a
    // typed "b" both land before the "y".
    canvas->key(KeyCode::LEFT, true);
    canvas->key(KeyCode::LEFT, false);
    step();
    step();
    EXPECT_EQ(kb->preview_text(), "he|y");
    press("a");
    canvas->text_input("b");
    step();
    step();
    EXPECT_EQ(field->text(), "heaby");
    EXPECT_EQ(kb->preview_text(), "heab|y");
    // The field keeps its limit whichever way text comes.
    field->set_text(std::string(199, 'x'));
    // With 199 characters there is room for one more: q reaches the limit of 200 and w is dropped.
    press("q");
    press("w");
    EXPECT_EQ(field->text().size(), 200u);
}

TEST_F(VirtualKeyboardTest, ASecretFieldPreviewsAsDots) {
    field->set_secret(true);
    open("pw", 1);
    // The expected text is written out because each dot takes three bytes in UTF-8, so the caret's
    // index is not a byte offset into the preview.
    EXPECT_EQ(kb->preview_text(), "\u2022|\u2022");
    press("k");
    EXPECT_EQ(field->text(), "pkw");
    EXPECT_EQ(kb->preview_text(), "\u2022\u2022|\u2022");
}

TEST_F(VirtualKeyboardTest, LongTextShrinksThePreviewAndGrowsTheBoxUpward) {
    // Zero lifts the limit of 200 set in SetUp, which would cut off the longer texts below.
    field->set_max_length(0);
    struct Step {
        size_t length;
        int font;
    };
    // The lengths sit on either side of each change of font: up to 70 characters 28 px, up to 140
    // 24 px, up to 240 20 px, and 16 px beyond.
    const Step steps[] = {{70, 28}, {71, 24}, {140, 24}, {141, 20}, {240, 20}, {241, 16}};
    // Measured with the field still empty, as the reference for how far the box grows.
    const UiRect q = kb->key("q")->rect(), box = kb->panel()->rect();
    UiRect grown;
    for (const Step& s : steps) {
        // Places a space at indexes 5, 11, 17 and so on, making five-letter words between which
        // the preview can wrap.
        std::string text;
        while (text.size() < s.length) text += text.size() % 6 == 5 ? ' ' : 'a';
        field->set_text(text);
        step();
        EXPECT_EQ(kb->preview_font_px(), s.font) << s.length;
        // 240 is the longest text before the font drops to 16 px.
        if (s.length == 240) grown = kb->panel()->rect();
    }
    // Wrapped onto four lines: the box grows upward, its bottom and the keys stay.
    EXPECT_LT(grown.pos.y, box.pos.y - 15);
    EXPECT_FLOAT_EQ(grown.pos.y + grown.size.y, box.pos.y + box.size.y);
    EXPECT_EQ(kb->key("q")->rect().pos, q.pos);
    EXPECT_FLOAT_EQ(grown.size.x, box.size.x) << "the preview wraps instead of widening the box";
    EXPECT_FLOAT_EQ(box.pos.y + box.size.y, 560.0f - VirtualKeyboard::BOTTOM_GAP_PX);
}

TEST_F(VirtualKeyboardTest, EnterDoneAndTheDimmedAreaCloseAndRaiseClosed) {
    // Builds a key event to hand to the keyboard directly, without passing through the canvas or
    // the focused field.
    auto enter = [](const char* name, bool repeat) {
        InputEvent e;
        e.type = InputEvent::Type::KEY_DOWN;
        e.key_name = name;
        e.repeat = repeat;
        return e;
    };
    // The two refused events come first, while the keyboard is open, so their false results are
    // due to the event and not to a closed keyboard.
    EXPECT_FALSE(kb->handle_key(enter("Return", true))) << "a repeat is not a fresh press";
    EXPECT_FALSE(kb->handle_key(enter("A", false)));
    EXPECT_TRUE(kb->handle_key(enter("Return", false)));
    EXPECT_FALSE(kb->visible());
    EXPECT_FALSE(field->has_focus());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], field);
    EXPECT_FALSE(kb->handle_key(enter("Keypad Enter", false))) << "nothing to close";

    // Enter typed into the field it edits.
    open("x", 1);
    // This Enter goes through the canvas to the focused field, and must still close the keyboard
    // exactly once.
    canvas->key(KeyCode::ENTER, true);
    canvas->key(KeyCode::ENTER, false);
    step();
    EXPECT_FALSE(kb->visible());
    EXPECT_EQ(closed.size(), 2u);

    open("x", 1);
    press("Done");
    EXPECT_FALSE(kb->visible());
    EXPECT_EQ(closed.size(), 3u);

    // Between the keys nothing happens; on the dimmed area the keyboard closes.
    open("x", 1);
    const UiRect q = kb->key("q")->rect(), w = kb->key("w")->rect();
    // The point lies halfway between q's right edge and w's left edge, at mid-height of the row.
    click(Vec2((q.pos.x + q.size.x + w.pos.x) * 0.5f, q.pos.y + q.size.y * 0.5f));
    EXPECT_TRUE(kb->visible());
    click(Vec2(380, 20));
    EXPECT_FALSE(kb->visible());
    ASSERT_EQ(closed.size(), 4u);
    EXPECT_EQ(field->text(), "x") << "closing leaves the text to the owner";
    // Closing without a target raises nothing.
    kb->close();
    // The count stays at 4 because the previous close already let go of the field.
    EXPECT_EQ(closed.size(), 4u);
}

TEST_F(VirtualKeyboardTest, AHookedFieldOpensTheKeyboardWhenPressed) {
    // SetUp opened the keyboard on the hidden field; it has to be closed for the press on the form
    // to be what opens it.
    kb->close();
    auto* form = canvas->root().make_child<TextField>("Form");
    form->set_fixed_size(Vec2(300, 44));
    kb->hook(form);
    step();
    // Capture starts after the first opening, so the message found below belongs to this press.
    LogCapture log;
    click(*form);
    step();
    EXPECT_TRUE(kb->visible());
    EXPECT_EQ(kb->target(), form);
    EXPECT_TRUE(log.contains(VirtualKeyboard::OPEN_LOG));
    press("o");
    press("k");
    EXPECT_EQ(form->text(), "ok");
    EXPECT_TRUE(form->has_focus());
}

TEST_F(VirtualKeyboardTest, PasteInsertsTheClipboardWithoutControlCharacters) {
    open("[]", 1);
    // The tab, the newline, 0x01 and 0x7f are dropped, while the space and the two-byte é stay,
    // leaving "abc dé". The space after \x7f also ends the escape, as the d would otherwise be
    // read as a hex digit.
    std::string clip = "a\tb\nc\x01\x7f d\u00e9";
    // Captures by reference, so the new text assigned to clip further down is what the second
    // paste reads.
    kb->read_clipboard = [&] { return clip; };
    press("Paste");
    EXPECT_EQ(field->text(), "[abc d\u00e9]");
    EXPECT_EQ(kb->preview_text(), "[abc d\u00e9|]");
    // Nothing is left once the control characters are gone, so the field stays as it was and only
    // a log line tells of it.
    clip = "\r\n";
    LogCapture log;
    press("Paste");
    EXPECT_EQ(field->text(), "[abc d\u00e9]");
    EXPECT_TRUE(log.contains(VirtualKeyboard::PASTE_EMPTY_LOG));
}

TEST_F(VirtualKeyboardTest, DrawsTheDimmerAndTheKeys) {
    Image img = canvas->read_pixels();
    // The picture's alpha channel is checked: 0.55 * 255 is about 140.
    EXPECT_NEAR(img.pixel(380, 20).w, 140, 3) << "black at alpha 0.55 over the host";
    const UiRect q = kb->key("q")->rect();
    // Sampled 8 px in from the key's left edge at half height, where the key must be opaque with
    // red at about 33.
    const auto key = img.pixel(int(q.pos.x + 8), int(q.pos.y + q.size.y * 0.5f));
    EXPECT_EQ(key.w, 255);
    EXPECT_NEAR(key.x, int(0.13f * 255), 3);
    const UiRect done = kb->key("Done")->rect();
    const auto blue = img.pixel(int(done.pos.x + 8), int(done.pos.y + 8));
    EXPECT_GT(blue.z, blue.x + 40) << "Done is blue";
}

TEST(VirtualKeyboardClick, IsA35MillisecondDecayingTone) {
    const std::vector<int16_t> s = VirtualKeyboard::click_samples();
    // 35 ms at 48000 samples per second is 1680 samples.
    ASSERT_EQ(s.size(), 1680u);
    EXPECT_EQ(s[0], 0);
    int peak = 0, crossings = 0;
    double head = 0, tail = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        peak = std::max(peak, std::abs(int(s[i])));
        // Counts sign changes between neighbouring samples, with zero taken as positive.
        if (i > 0 && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
        // 240 samples are the first 5 ms, compared below with the last 5 ms.
        if (i < 240) head += std::abs(double(s[i]));
        if (i >= s.size() - 240) tail += std::abs(double(s[i]));
    }
    EXPECT_LE(peak, int(32767 * 0.6));
    EXPECT_GT(peak, 8000);
    EXPECT_GT(head, tail * 50) << "it dies away";
    // A tone crosses zero twice per cycle: 2 * 700 * 35 / 1000 = 49 crossings, give or take 6.
    EXPECT_NEAR(crossings, 2 * 700 * 35 / 1000, 6) << "a 700 Hz tone";
}

}  // namespace
}  // namespace vq
