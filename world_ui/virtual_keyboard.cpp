/*
 * Builds an on-screen keyboard that edits one text field at a time and mirrors it, with a caret,
 * in a preview. A hooked field calls open(), which makes it the target; the editing keys change
 * the target and end in _sync(), which redraws the preview and emits changed. advance() compares
 * the field with the last echoed text and caret to catch other edits. close() lets go of the
 * target and emits closed. Without a target the editing keys do nothing.
 */
#include "world_ui/virtual_keyboard.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "platform/core/log.h"
#include "platform/render/display.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

// SHIFT_DIGITS pairs with this by position, so both must keep the same length and order: '2' at
// index 1 gives '@'.
constexpr const char* DIGITS = "1234567890";
constexpr const char* SHIFT_DIGITS = "!@#$%^&*()";
struct Shifted {
    char base, shifted;
};
// '@' has a key of its own here, so it gets a shifted form too. A symbol without an entry types
// the same with and without shift.
constexpr Shifted SHIFT_SYMBOLS[] = {{',', '<'}, {'.', '>'}, {'/', '?'},  {'-', '_'},
                                     {'=', '+'}, {';', ':'}, {'\'', '"'}, {'@', '~'}};

constexpr float ROW_GAP_PX = 4.0f;
constexpr float BOX_INSET_PX = 14.0f;
constexpr int PREVIEW_FONT_PX = 28;
constexpr float PREVIEW_MIN_H_PX = 44.0f;
constexpr float INPUT_GAP_PX = 8.0f;

BoxStyle box(Color bg, Color border, float radius, float margin) {
    return BoxStyle{bg, border, 1.0f, radius, Vec2(margin)};
}

ButtonLook key_look(Color normal, Color hover, Color pressed, Color border) {
    ButtonLook l;
    l.normal = box(normal, border, 6, 6);
    l.hover = box(hover, border, 6, 6);
    l.pressed = box(pressed, border, 6, 6);
    l.hover_pressed = l.pressed;
    return l;
}

const ButtonLook KEY_LOOK = key_look(Color(0.13f, 0.14f, 0.16f, 1), Color(0.2f, 0.21f, 0.24f, 1),
                                     Color(0.3f, 0.32f, 0.36f, 1), Color(0.55f, 0.55f, 0.58f, 1));
const ButtonLook DONE_LOOK = key_look(Color(0.11f, 0.26f, 0.48f, 1), Color(0.16f, 0.34f, 0.6f, 1),
                                      Color(0.08f, 0.2f, 0.38f, 1), Color(0.3f, 0.56f, 0.92f, 1));

// The keyboard box takes the presses that miss its keys, so they never reach the dimmer.
class SolidBox : public Box {
public:
    using Box::Box;
    Widget* hit(Vec2 p, Vec2 offset) override {
        if (Widget* c = hit_children(p, offset)) return c;
        return UiRect{rect().pos + offset, rect().size}.contains(p) ? this : nullptr;
    }
    bool leaves_focus() const override { return true; }
};

// A preview that wraps at the width the keys leave it instead of widening the keyboard.
class PreviewLabel : public Label {
public:
    using Label::Label;
    // Set by layout() before the column is laid out; 0 or less means no limit.
    float max_w = 0.0f;
    Vec2 natural_size() const override {
        const Vec2 line = UiCanvas::text_size(effective_font_px(), text());
        if (max_w <= 0.0f || line.x <= max_w) return line;
        return Vec2(max_w, UiCanvas::text_size(effective_font_px(), text(), max_w).y);
    }
};

Box* blank(Box& row, float width) {
    auto* b = row.make_child<Box>(Box::Axis::HORIZONTAL);
    b->set_fixed_size(Vec2(width, 0.0f));
    return b;
}

Box* gap(Box& row) {
    auto* b = row.make_child<Box>(Box::Axis::HORIZONTAL);
    b->set_expand(true);
    return b;
}

// Finds the byte offset of a character in UTF-8 by counting lead bytes; bytes of the form 10xxxxxx
// continue a character. In "aéb", 4 bytes long, character 2 starts at byte 3. A count past the end
// gives the full size.
size_t chars_bytes(std::string_view s, size_t chars) {
    size_t b = 0;
    for (size_t n = 0; b < s.size(); ++b)
        if ((static_cast<unsigned char>(s[b]) & 0xC0) != 0x80 && n++ == chars) break;
    return b;
}

size_t count_chars(std::string_view s) {
    return size_t(std::count_if(s.begin(), s.end(),
                                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Longer bases and characters with no pair come back unchanged, which is how a space passes
// through. digit may be true only for a character in DIGITS, as the position found is used
// unchecked.
std::string shifted(const std::string& base, bool digit) {
    if (base.size() != 1) return base;
    const char c = base[0];
    if (std::isalpha(static_cast<unsigned char>(c))) return std::string(1, char(std::toupper(c)));
    if (digit) return std::string(1, SHIFT_DIGITS[std::string_view(DIGITS).find(c)]);
    for (const Shifted& s : SHIFT_SYMBOLS)
        if (s.base == c) return std::string(1, s.shifted);
    return base;
}

}  // namespace

VirtualKeyboard::VirtualKeyboard(std::string name) : Layer(std::move(name)) {
    set_visible(false);
    read_clipboard = [] { return clipboard_text(); };

    auto* dimmer = make_child<ShapeButton>("Dimmer");
    ShapeButton::Look dim;
    dim.normal = dim.hover = dim.pressed = Color(0.0f, 0.0f, 0.0f, 0.55f);
    dim.outline_px = 0.0f;
    dimmer->set_look(dim);
    dimmer->set_covers_box(true);
    _connections.push_back(dimmer->held_changed.connect([this](bool down) {
        if (down) close();
    }));
    _dimmer_shape = dimmer;

    _column = make_child<Box>(Box::Axis::VERTICAL, "Column");
    _column->set_align(Align::END);
    _column->set_cross_align(Align::CENTER);
    _column->set_spacing(0.0f);
    _panel =
        static_cast<Box*>(_column->add_child(std::make_unique<SolidBox>(Box::Axis::VERTICAL, "KeyboardBox")));
    _panel->set_background(
        box(Color(0.05f, 0.07f, 0.16f, 1), Color(0.28f, 0.33f, 0.5f, 1), 8, 6.0f + BOX_INSET_PX));
    _panel->set_spacing(ROW_GAP_PX);
    blank(*_column, 0.0f)->set_fixed_size(Vec2(0.0f, BOTTOM_GAP_PX));

    _input_row = _panel->make_child<Box>(Box::Axis::HORIZONTAL, "InputBox");
    _input_row->set_background(box(Color(0.03f, 0.04f, 0.1f, 1), Color(0.55f, 0.55f, 0.58f, 1), 6, 6));
    _input_row->set_spacing(INPUT_GAP_PX);
    auto* centre = _input_row->make_child<Box>(Box::Axis::HORIZONTAL, "Preview");
    centre->set_expand(true);
    centre->set_align(Align::CENTER);
    centre->set_cross_align(Align::CENTER);
    centre->set_min_size(Vec2(0.0f, PREVIEW_MIN_H_PX));
    _preview = static_cast<Label*>(centre->add_child(std::make_unique<PreviewLabel>("", "PreviewText")));
    _preview->set_wrap(true);
    _preview->set_font_px(PREVIEW_FONT_PX);
    // Must stay the last child of the input row: layout() takes its width from children().back().
    _add_key(*_input_row, "\u00d7", Key::OTHER, "Clear");

    auto row = [this] {
        auto* r = _panel->make_child<Box>(Box::Axis::HORIZONTAL);
        r->set_spacing(ROW_GAP_PX);
        return r;
    };
    Box* r1 = row();
    for (const char* c = DIGITS; *c; ++c) _add_key(*r1, std::string(1, *c), Key::DIGIT);
    Button* back = _add_key(*r1, "\u00ab-", Key::OTHER, "Backspace");
    back->set_min_size(Vec2(64.0f, KEY_PX));
    back->set_expand(true);

    Box* r2 = row();
    blank(*r2, 31.0f);
    for (char c : std::string_view("qwertyuiop")) _add_key(*r2, std::string(1, c), Key::LETTER);

    Box* r3 = row();
    blank(*r3, 59.0f);
    for (char c : std::string_view("asdfghjkl")) _add_key(*r3, std::string(1, c), Key::LETTER);
    _add_key(*r3, ";", Key::SYMBOL);
    _add_key(*r3, "'", Key::SYMBOL);

    Box* r4 = row();
    Button* paste = _add_key(*r4, "Paste", Key::OTHER, "Paste");
    paste->set_min_size(Vec2(88.0f, KEY_PX));
    paste->set_font_px(20);
    for (char c : std::string_view("zxcvbnm")) _add_key(*r4, std::string(1, c), Key::LETTER);
    for (char c : std::string_view(",./")) _add_key(*r4, std::string(1, c), Key::SYMBOL);

    Box* r5 = row();
    // Shift is a ToggleButton, so it cannot come from _add_key and repeats that setup here. It is
    // listed as OTHER so that key() finds it and _relabel() leaves its caption alone.
    auto shift = std::make_unique<ToggleButton>("Shift", "Shift");
    _shift_key = static_cast<ToggleButton*>(r5->add_child(std::move(shift)));
    _shift_key->set_look(KEY_LOOK);
    _shift_key->set_takes_focus(false);
    _shift_key->set_font_px(KEY_FONT_PX);
    _shift_key->set_min_size(Vec2(96.0f, KEY_PX));
    _connections.push_back(_shift_key->held_changed.connect([this](bool down) {
        if (down && play_click) play_click();
    }));
    _connections.push_back(_shift_key->toggled.connect([this](bool on) { _set_shift(on); }));
    _keys.push_back(Key{_shift_key, "Shift", Key::OTHER});
    gap(*r5);
    _add_key(*r5, "@", Key::SYMBOL);
    _add_key(*r5, "Space", Key::OTHER, "Space")->set_min_size(Vec2(220.0f, KEY_PX));
    _add_key(*r5, "-", Key::SYMBOL);
    _add_key(*r5, "=", Key::SYMBOL);
    gap(*r5);
    Button* done = _add_key(*r5, "Done", Key::OTHER, "Done");
    done->set_look(DONE_LOOK);
    done->set_min_size(Vec2(96.0f, KEY_PX));
}

VirtualKeyboard::~VirtualKeyboard() = default;

// label is what the key shows, name is what key() and the choice of action go by; without a name
// the label serves as both. For a character key this id is also the text it types.
Button* VirtualKeyboard::_add_key(Box& row, std::string label, Key::Group group, const std::string& name) {
    auto* b = row.make_child<Button>(label, name.empty() ? label : name);
    b->set_look(KEY_LOOK);
    b->set_takes_focus(false);
    b->set_font_px(KEY_FONT_PX);
    b->set_min_size(Vec2(KEY_PX));
    _connections.push_back(b->held_changed.connect([this](bool down) {
        if (down && play_click) play_click();
    }));
    const std::string id = name.empty() ? label : name;
    // An OTHER key needs a branch of its own below, or an empty function gets connected.
    std::function<void()> act;
    if (group != Key::OTHER)
        act = [this, id] { _type(id); };
    else if (id == "Space")
        act = [this] { _type(" "); };
    else if (id == "Backspace")
        act = [this] {
            if (_target && _target->delete_before_caret()) _sync();
        };
    else if (id == "Clear")
        act = [this] {
            if (!_target) return;
            _target->set_text_and_caret("", 0);
            _sync();
        };
    else if (id == "Paste")
        act = [this] { _paste(); };
    else if (id == "Done")
        act = [this] { close(); };
    _connections.push_back(b->pressed.connect(std::move(act)));
    _keys.push_back(Key{b, id, group});
    return b;
}

Button* VirtualKeyboard::key(std::string_view name) const {
    for (const Key& k : _keys)
        if (k.base == name) return k.button;
    return nullptr;
}

const std::string& VirtualKeyboard::preview_text() const {
    return _preview->text();
}

int VirtualKeyboard::preview_font_px() const {
    return _preview->font_px();
}

void VirtualKeyboard::hook(TextField* edit) {
    if (!edit) return;
    _hooks.push_back(edit->focus_entered.connect([this, edit] { open(edit); }));
    _hooks.push_back(edit->clicked.connect([this, edit] { open(edit); }));
    _hooks.push_back(edit->text_submitted.connect([this, edit](const std::string&) {
        if (visible() && _target == edit) close();
    }));
}

// Also switches fields: with the keyboard already up, the new field takes over as target and
// closed is not raised for the old one.
void VirtualKeyboard::open(TextField* edit) {
    _target = edit;
    set_visible(true);
    log_info(OPEN_LOG);
    _refresh_preview();
}

// _target is cleared before closed goes out, so a handler may open the keyboard on another field
// without having that undone. With no target this only hides the layer.
void VirtualKeyboard::close() {
    set_visible(false);
    TextField* t = _target;
    if (t) t->release_focus();
    _target = nullptr;
    if (t) closed.emit(t);
}

bool VirtualKeyboard::handle_key(const InputEvent& event) {
    if (!visible() || !event.is_enter_press()) return false;
    close();
    return true;
}

void VirtualKeyboard::_type(const std::string& base) {
    if (!_target) return;
    bool digit = false;
    for (const Key& k : _keys)
        if (k.base == base) digit = k.group == Key::DIGIT;
    _target->insert_at_caret(_shift ? shifted(base, digit) : base);
    _sync();
    if (_shift_auto) {
        _shift_key->set_on(false);  // a setter: the key's own toggle handling stays out of it
        _shift = _shift_auto = false;
        _relabel();
    }
}

// Shift pressed in an empty field lasts for one character, so h and i then give "Hi". In a field
// that has text it stays on until it is toggled off.
void VirtualKeyboard::_set_shift(bool on) {
    _shift = on;
    _shift_auto = on && _target && _target->text().empty();
    _relabel();
}

void VirtualKeyboard::_relabel() {
    for (const Key& k : _keys)
        if (k.group != Key::OTHER)
            k.button->set_text(_shift ? shifted(k.base, k.group == Key::DIGIT) : k.base);
}

void VirtualKeyboard::_paste() {
    if (!_target) return;
    const std::string text = strip_controls(read_clipboard ? read_clipboard() : std::string());
    if (text.empty()) {
        log_info(PASTE_EMPTY_LOG);
        return;
    }
    _target->insert_at_caret(text);
    _sync();
}

// Works on bytes: 0x80 and above pass, which keeps UTF-8 characters whole. Tabs and line breaks
// vanish without leaving a space, so "a\nb" becomes "ab".
std::string VirtualKeyboard::strip_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) out += c;
    }
    return out;
}

// The refresh stores the echoed text and caret, without which advance() would report the same
// change again. It comes before the event so that an edit made by a handler still differs from the
// echo and is reported by the next advance().
void VirtualKeyboard::_sync() {
    _refresh_preview();
    if (_target) changed.emit(_target);
}

void VirtualKeyboard::_refresh_preview() {
    if (!_target) {
        _preview->set_text("");
        _echoed_text.clear();
        _echoed_caret = -1;
        return;
    }
    const std::string& text = _target->text();
    std::string shown;
    // One bullet per character, not per byte, so the caret column still fits; the secret itself
    // does not enter the label.
    if (_target->secret())
        for (size_t i = count_chars(text); i > 0; --i) shown += "\u2022";
    else
        shown = text;
    const size_t length = count_chars(shown);
    // Raised to 0 first, since a negative column would turn into a huge size_t; a column past the
    // end puts the caret at the end.
    const size_t column = std::min(size_t(std::max(0, _target->caret_column())), length);
    // Longer text gets smaller type, by character count: up to 70 keep 28 px, 71 gives 24, 141
    // gives 20 and 241 gives 16.
    const int px = length > 240 ? 16 : length > 140 ? 20 : length > 70 ? 24 : PREVIEW_FONT_PX;
    if (_preview->font_px() != px) _preview->set_font_px(px);
    // The column counts characters, so it becomes a byte offset before the cut: "abc" at column 1
    // shows as "a|bc".
    const size_t split = chars_bytes(shown, column);
    std::string with_caret;
    with_caret.reserve(shown.size() + 1);
    with_caret.append(shown, 0, split).append(1, '|').append(shown, split, std::string::npos);
    _preview->set_text(with_caret);
    _echoed_text = text;
    _echoed_caret = _target->caret();
}

// Catches edits and caret moves that did not come from these keys, such as typing on a real
// keyboard.
void VirtualKeyboard::advance(float) {
    if (_target && (_target->text() != _echoed_text || _target->caret() != _echoed_caret)) _sync();
}

void VirtualKeyboard::layout(const UiRect& rect) {
    _rect = rect;
    // The preview wraps at what the widest row of keys leaves beside the clear key.
    float rows = 0.0f;
    // The input row is left out, since it holds the preview whose width is being worked out.
    for (auto& r : _panel->children())
        if (r.get() != _input_row) rows = std::max(rows, r->wanted_size().x);
    const Vec2 inset = _input_row->background().margin + Vec2(_input_row->background().border_px);
    const float clear_w = _input_row->children().back()->wanted_size().x;
    // Has to be set before the column is laid out below, as the label's size depends on it. Rows
    // 660 wide and a clear key of 48 would leave 660 - 14 - 48 - 8 = 590.
    static_cast<PreviewLabel*>(_preview)->max_w =
        std::max(40.0f, rows - 2.0f * inset.x - clear_w - INPUT_GAP_PX);

    // The dimmer still has its rect from the previous layout here, so the quad is rebuilt only
    // when the size changed.
    if (_dimmer_shape->rect().size != rect.size) {
        const Vec2 s = rect.size;
        std::vector<Vec2> quad = {Vec2(0.0f), Vec2(s.x, 0.0f), s, Vec2(0.0f, s.y)};
        _dimmer_shape->set_shapes({quad}, {});
    }
    for (auto& c : children()) {
        if (c.get() == _dimmer_shape || c.get() == _column)
            c->layout(rect);
        else
            c->layout(UiRect{rect.pos + Vec2(OFFSCREEN_X_PX, 0.0f), c->wanted_size()});
    }
}

// Makes a short decaying tone at 700 Hz with its octave; exp(-170 t) brings it down to about 1 %
// after 27 ms.
std::vector<int16_t> VirtualKeyboard::click_samples() {
    std::vector<int16_t> out(CLICK_SAMPLES);
    constexpr double TAU = 2.0 * std::numbers::pi;
    for (int i = 0; i < CLICK_SAMPLES; ++i) {
        const double t = double(i) / CLICK_RATE;
        double v =
            (0.72 * std::sin(TAU * 700.0 * t) + 0.16 * std::sin(TAU * 1400.0 * t)) * std::exp(-170.0 * t);
        // The two sines add up to at most 0.88, so the clamp matters only if their weights grow.
        // Samples stay within 0.88 * 0.6 * 32767, about 17300.
        v = std::clamp(v, -1.0, 1.0);
        out[size_t(i)] = static_cast<int16_t>(v * 32767.0 * 0.6);
    }
    return out;
}

}  // namespace vq
