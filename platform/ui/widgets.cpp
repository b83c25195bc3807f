/*
 * Puts retained interface controls on top of ImGui, which expects its caller to hold the data:
 * text, values, selections and scroll positions live in objects that outlast a frame. Setters
 * store a change and mark the widget dirty without emitting a signal; signals come out of draw,
 * which hands them to frame.post together with the values they carry. natural_size states what a
 * widget would like, layout assigns a rectangle, and draw submits ImGui items there, shifted by
 * frame.offset. Hit tests of scrolling and popup widgets rely on what the last draw recorded. Text
 * fields also have to reconcile the canvas's focus with ImGui's single edit state, which happens
 * at each draw.
 */
#include "platform/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/render/renderer.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/ui_frame.h"
#include "platform/ui/ui_font_atlas.h"

namespace vq {

namespace {

// Pixels between text and the edge of its frame. Natural sizes are built from these, and TabBar
// also pushes them as ImGui's frame padding, so its measured and drawn heights change together.
constexpr float PAD_X = 8.0f, PAD_Y = 6.0f;
constexpr float SCROLLBAR_PX = 16.0f;  // the canvas style's scroll bar width

// Taken from the font that ui_font hands back, so heights computed here follow the font the text
// is measured and drawn with.
float line_h(const Widget& c) {
    return float(ui_font(c.effective_font_px())->FontSize);
}
// Height of a one-line control: a 20 px font gives 20 + 2 * 6 = 32. CheckBox also uses it as the
// side of its square.
float frame_h(const Widget& c) {
    return line_h(c) + 2.0f * PAD_Y;
}
ImVec2 item_size(const Widget& c) {
    return im(c.rect().size);
}

}  // namespace

// Label

Label::Label(std::string text, std::string name) : Widget(std::move(name)), _text(std::move(text)) {}

// Passes true to mark_dirty because new text changes natural_size; set_color, which leaves the
// size alone, passes nothing.
void Label::set_text(std::string text) {
    if (_text == text) return;
    _text = std::move(text);
    mark_dirty(true);
}

void Label::set_wrap(bool wrap) {
    if (_wrap == wrap) return;
    _wrap = wrap;
    mark_dirty(true);
}

void Label::set_color(Color color) {
    if (_color == color) return;
    _color = color;
    mark_dirty();
}

// A wrapped label needs a width before it can know its height. It takes the fixed width first,
// then the width from the last layout; with neither, 0 is passed, the same as for a label that
// does not wrap, so the first measurement is that of unwrapped text.
Vec2 Label::natural_size() const {
    float wrap = !_wrap               ? 0.0f
                 : fixed_size().x > 0 ? fixed_size().x
                 : rect().size.x > 0  ? rect().size.x
                                      : 0.0f;
    return ui_text_size(effective_font_px(), _text, wrap);
}

void Label::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(_color.x, _color.y, _color.z, _color.w));
    if (_wrap) ImGui::PushTextWrapPos(frame.pos(*this).x + rect().size.x);
    // Unformatted with an explicit end: a percent sign in the text is drawn as it is, and no
    // format string is parsed.
    ImGui::TextUnformatted(_text.c_str(), _text.c_str() + _text.size());
    if (_wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// Button

Button::Button(std::string text, std::string name) : Widget(std::move(name)), _text(std::move(text)) {}

void Button::set_text(std::string text) {
    if (_text == text) return;
    _text = std::move(text);
    mark_dirty(true);
}

// Replaces the look without comparing it to the old one, so each call marks the widget dirty. The
// margin and border of the look feed natural_size.
void Button::set_look(const ButtonLook& look) {
    _look = look;
    mark_dirty(true);
}

void Button::set_icon(std::shared_ptr<Texture> icon) {
    if (_icon == icon) return;
    _icon = std::move(icon);
    mark_dirty(true);
}

void Button::clear_look() {
    if (!_look) return;
    _look.reset();
    mark_dirty(true);
}

// The icon and the text are centred over each other, so the larger of the two counts on each axis
// instead of their sum. Without a look, a 40 x 16 text gives 40 + 4 * 8 = 72 by 16 + 2 * 6 = 28;
// with one, the margin and border of its normal style replace the padding.
Vec2 Button::natural_size() const {
    Vec2 text = ui_text_size(effective_font_px(), _text);
    if (_icon) text = glm::max(text, Vec2(float(_icon->width()), float(_icon->height())));
    if (_look) return text + 2.0f * (_look->normal.margin + Vec2(_look->normal.border_px));
    return text + Vec2(4.0f * PAD_X, 2.0f * PAD_Y);
}

// Shared by Button and ToggleButton: draws the control, posts held_changed and returns whether it
// was clicked, leaving the click's meaning to the caller. `on` gives the pressed appearance
// without a press. Without a look ImGui draws the button; with one, an invisible button takes the
// input and the box and text are painted over it.
bool Button::draw_item(UiFrame& frame, bool on) {
    bool clicked = false;
    if (!_look) {
        const ImGuiStyle& st = ImGui::GetStyle();
        if (on) {
            ImGui::PushStyleColor(ImGuiCol_Button, st.Colors[ImGuiCol_ButtonActive]);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.45f, 0.65f, 1.0f, 1.0f));
        }
        clicked = ImGui::Button(_text.c_str(), item_size(*this));
        // Must match the two colours pushed above under the same condition, or ImGui's style stack
        // is left unbalanced.
        if (on) ImGui::PopStyleColor(2);
    } else {
        clicked = ImGui::InvisibleButton("##b", item_size(*this));
        const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
        // A press dragged off the button stops looking pressed, though the item stays active and
        // held_changed still reports it as held. A button that is on looks pressed wherever the
        // pointer is.
        const bool down = on || (active && hovered);
        const ButtonLook& l = *_look;
        // The disabled style applies only if its background has some opacity; a look that leaves
        // it transparent falls through to the ordinary styles. Hover is tested again inside the
        // pressed case, so a toggled button still answers the pointer.
        const BoxStyle& box = effectively_disabled() && l.disabled.bg.w > 0.0f ? l.disabled
                              : down    ? (hovered ? l.hover_pressed : l.pressed)
                              : hovered ? l.hover
                                        : l.normal;
        const Vec2 p = rect().pos + frame.offset;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        draw_box_style(dl, p, rect().size, box);
        const Vec2 t = ui_text_size(effective_font_px(), _text);
        // Centres the text, but never starts it nearer to the top left than the margin: a text
        // wider than the box begins at the margin and overflows to the right, where the clip below
        // cuts it.
        const Vec2 at = p + glm::max((rect().size - t) * 0.5f, box.margin);
        Color tc = l.text;
        // Text written straight to the draw list does not pick up the style's alpha by itself, so
        // it is multiplied in here to fade along with the rest.
        tc.w *= ImGui::GetStyle().Alpha;
        // Clipping starts a draw command of its own: only text wider than its box needs it.
        const bool clip = t.x > rect().size.x - 2.0f * box.margin.x;
        if (clip) dl->PushClipRect(im(p), im(p + rect().size), true);
        dl->AddText(im(glm::floor(at)), im_color(tc), _text.c_str(), _text.c_str() + _text.size());
        if (clip) dl->PopClipRect();
    }
    if (_icon) {
        const Vec2 p = rect().pos + frame.offset;
        // Shrinks on each axis separately to stay inside the button: a 64 x 32 icon on a 48 x 48
        // button is drawn 48 x 32, without keeping its proportions.
        const Vec2 size = glm::min(Vec2(float(_icon->width()), float(_icon->height())), rect().size);
        const Vec2 at = glm::floor(p + (rect().size - size) * 0.5f);
        auto tex = texture_id(_icon.get());
        ImGui::GetWindowDrawList()->AddImage(tex, im(at), im(at + size), ImVec2(0, 0), ImVec2(1, 1),
                                             im_color(Color(1.0f, 1.0f, 1.0f, ImGui::GetStyle().Alpha)));
    }
    // Refers to the button submitted above. Text and icon went to the draw list, which adds no
    // item, so the button is still ImGui's last item; an item submitted in between would break
    // this.
    const bool held = ImGui::IsItemActive();
    if (held != _held) {
        _held = held;
        // Posted only on a change, so a listener gets one true at the press and one false at the
        // release. `held` is captured by value and stays what it was at this draw.
        frame.post(this, [this, held] { held_changed.emit(held); });
    }
    return clicked;
}

void Button::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    if (draw_item(frame, false)) frame.post(this, [this] { pressed.emit(); });
}

void ToggleButton::set_on(bool on) {
    if (_on == on) return;
    _on = on;
    mark_dirty();
}

// Flips the state before posting, so a handler that reads the button sees the new state. `toggled`
// is emitted before `pressed`, and set_on causes neither.
void ToggleButton::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    if (draw_item(frame, _on)) {
        _on = !_on;
        frame.post(this, [this, on = _on] {
            toggled.emit(on);
            pressed.emit();
        });
    }
}

// CheckBox

CheckBox::CheckBox(std::string text, std::string name) : Widget(std::move(name)), _text(std::move(text)) {}

void CheckBox::set_text(std::string text) {
    if (_text == text) return;
    _text = std::move(text);
    mark_dirty(true);
}

void CheckBox::set_checked(bool checked) {
    if (_checked == checked) return;
    _checked = checked;
    mark_dirty();
}

// Square box, an 8 px gap and the text. With a 20 px font and a 60 px wide text that is 32 + 8 +
// 60 = 100 by 32; an empty text drops the gap too. draw places the text with the same 8 px, so
// both have to change together.
Vec2 CheckBox::natural_size() const {
    Vec2 t = ui_text_size(effective_font_px(), _text);
    float box = frame_h(*this);
    return Vec2(box + (t.x > 0 ? 8.0f + t.x : 0.0f), box);
}

void CheckBox::draw(UiFrame& frame) {
    // The whole rectangle takes the click, as the canvas reports it as the check box.
    ItemScope s(*this, frame);
    ImVec2 p = frame.pos(*this);
    if (ImGui::InvisibleButton("##c", item_size(*this))) {
        _checked = !_checked;
        frame.post(this, [this, on = _checked] { toggled.emit(on); });
    }
    const bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
    const float box = frame_h(*this);
    // Centres the box vertically in a rectangle that may be taller than it. Its left edge stays at
    // the widget's own.
    ImVec2 b0(p.x, p.y + (rect().size.y - box) * 0.5f), b1(b0.x + box, b0.y + box);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(b0, b1,
                      ImGui::GetColorU32(held      ? ImGuiCol_FrameBgActive
                                         : hovered ? ImGuiCol_FrameBgHovered
                                                   : ImGuiCol_FrameBg),
                      ImGui::GetStyle().FrameRounding);
    dl->AddRect(b0, b1, ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
    if (_checked) {
        // The tick is inset by a sixth of the box, at least 1 px: a 32 px box gives floor(5.33) =
        // 5 and a tick of 22 px.
        const float pad = std::max(1.0f, std::floor(box / 6.0f));
        ImGui::RenderCheckMark(dl, ImVec2(b0.x + pad, b0.y + pad), ImGui::GetColorU32(ImGuiCol_CheckMark),
                               box - pad * 2.0f);
    }
    if (!_text.empty())
        dl->AddText(ImVec2(b1.x + 8.0f, p.y + (rect().size.y - line_h(*this)) * 0.5f),
                    ImGui::GetColorU32(ImGuiCol_Text), _text.c_str(), _text.c_str() + _text.size());
}

// Range

double Range::_snap(double v) const {
    if (_step > 0) v = _min + std::round((v - _min) / _step) * _step;
    // std::clamp requires its lower bound not to exceed the upper one; with the maximum below the
    // minimum the range collapses to _min.
    return std::clamp(v, _min, std::max(_min, _max));
}

// Snaps before comparing, so a request that lands on the present grid point changes nothing. No
// signal is posted, which lets a value_changed handler call this without looping.
void Range::set_value(double value) {
    value = _snap(value);
    if (_value == value) return;
    _value = value;
    mark_dirty();
}

// Fits the present value to the new range at once, so _value obeys the limits before the next
// draw. A value moved by this is not announced.
void Range::set_range(double min, double max, double step) {
    _min = min;
    _max = max;
    _step = step;
    _value = _snap(_value);
    mark_dirty();
}

Vec2 Slider::natural_size() const {
    return Vec2(200.0f, frame_h(*this));
}

// Lets ImGui edit a copy and commits it only after snapping, so a drag that stays near the same
// grid point posts nothing and the slider keeps showing the stored value.
void Slider::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::SetNextItemWidth(rect().size.x);
    double v = _value;
    // ImGui rounds a dragged value to the precision of its display format, so this choice also
    // sets how finely a slider without a step moves: a range of 0 to 100 goes in whole numbers,
    // one of 0 to 10 or less in hundredths.
    const char* fmt = _step >= 1.0 || _step == 0.0 ? "%.0f" : "%.2f";
    if (_step == 0.0 && _max - _min <= 10.0) fmt = "%.2f";
    if (ImGui::SliderScalar("##s", ImGuiDataType_Double, &v, &_min, &_max, fmt)) {
        double before = _value;
        double snapped = _snap(v);
        if (snapped != before) {
            _value = snapped;
            frame.post(this, [this, snapped] { value_changed.emit(snapped); });
        }
    }
}

void SpinBox::set_decimals(int decimals) {
    if (_decimals == decimals) return;
    // The bound of 0 to 6 keeps the number to one digit, so the format built in draw is four
    // characters long and fits its small buffer.
    _decimals = std::clamp(decimals, 0, 6);
    mark_dirty();
}

Vec2 SpinBox::natural_size() const {
    return Vec2(160.0f, frame_h(*this));
}

void SpinBox::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::SetNextItemWidth(rect().size.x);
    double v = _value;
    // Without a step the plus and minus buttons still need an increment, so they use 1. ImGui uses
    // the tenfold step while Ctrl is held.
    double step = _step > 0 ? _step : 1.0, fast = step * 10.0;
    char fmt[8];
    // Writes a format string for ImGui: the doubled percent sign comes out as one, so two decimals
    // give %.2f.
    snprintf(fmt, sizeof fmt, "%%.%df", _decimals);
    if (ImGui::InputScalar("##n", ImGuiDataType_Double, &v, &step, &fast, fmt)) {
        double snapped = _snap(v);
        if (snapped != _value) {
            _value = snapped;
            frame.post(this, [this, snapped] { value_changed.emit(snapped); });
        }
    }
}

// TextField

namespace {

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx. The helpers below find
// character boundaries by this test alone and do not validate the text.
bool utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
// `at` clamped into the text and moved back onto the start of a character.
int char_start(std::string_view s, int at) {
    at = std::clamp(at, 0, int(s.size()));
    while (at > 0 && at < int(s.size()) && utf8_continuation(s[size_t(at)])) --at;
    return at;
}
// Counts the bytes that start a character, so a two-byte letter counts once. _max_length and
// caret_column are in these characters, while _caret and the selection are byte offsets.
int count_chars(std::string_view s) {
    return int(std::count_if(s.begin(), s.end(), [](char c) { return !utf8_continuation(c); }));
}
// Bytes taken by the first `chars` characters.
size_t chars_bytes(std::string_view s, int chars) {
    size_t b = 0;
    for (int n = 0; b < s.size(); ++b) {
        if (!utf8_continuation(s[b]) && n++ == chars) break;
    }
    return b;
}

}  // namespace

// The single way for code to change text or caret: it cuts the text to the limit, moves the caret
// to a character start, drops the selection and raises _reload so that draw passes the result to
// an edit in progress. Writing _text directly would leave ImGui with its own old copy.
void TextField::_set(std::string text, int caret) {
    if (_max_length > 0 && count_chars(text) > _max_length) text.resize(chars_bytes(text, _max_length));
    // Comes after the cut, because a caret past the shortened end has to be pulled back into the
    // text.
    caret = char_start(text, caret);
    if (text == _text && caret == _caret && _sel_start == caret && _sel_end == caret) return;
    _text = std::move(text);
    _caret = _sel_start = _sel_end = caret;
    _reload = true;
    mark_dirty();
}

void TextField::set_text(std::string text) {
    // Taken before the move in the next line, which leaves `text` without a dependable size.
    const int end = int(text.size());
    _set(std::move(text), end);
}

void TextField::set_text_and_caret(std::string text, int caret) {
    _set(std::move(text), caret);
}

void TextField::set_caret(int caret) {
    _set(_text, caret);
}

// Trims the addition to the room left instead of leaving the cut to _set, which would drop
// characters from the end of the existing text. With a limit of 10 and 8 characters present, 5
// inserted ones become 2. When nothing fits, the caret and the selection stay as they are.
void TextField::insert_at_caret(std::string_view text) {
    std::string add(text);
    if (_max_length > 0) {
        const int room = std::max(0, _max_length - count_chars(_text));
        add.resize(chars_bytes(add, room));
    }
    if (add.empty()) return;
    std::string t = _text;
    t.insert(size_t(_caret), add);
    _set(std::move(t), _caret + int(add.size()));
}

bool TextField::delete_before_caret() {
    if (_caret <= 0) return false;
    // One byte back may land inside a character, and char_start goes on to its first byte. With
    // the caret at 3 behind a two-byte letter, 2 moves back to 1 and both bytes are erased.
    const int from = char_start(_text, _caret - 1);
    std::string t = _text;
    t.erase(size_t(from), size_t(_caret - from));
    _set(std::move(t), from);
    return true;
}

// Zero or a negative number means no limit. Running the present text through _set cuts it at once
// if it is now too long, and it also collapses a selection.
void TextField::set_max_length(int chars) {
    _max_length = std::max(0, chars);
    _set(_text, _caret);
}

int TextField::caret_column() const {
    return count_chars(std::string_view(_text).substr(0, size_t(_caret)));
}

bool TextField::has_focus() const {
    return canvas() && canvas()->focused() == this;
}

// Sets _focus ahead of the draw, so focus taken by code does not post focus_entered there;
// focus_changed still goes out, since it is compared with _focus_shown. Does nothing while the
// field is in no canvas.
void TextField::grab_focus() {
    if (!canvas()) return;
    _focus = true;
    canvas()->set_focused(this);
}

void TextField::release_focus() {
    if (has_focus()) canvas()->release_focus();
}

void TextField::set_placeholder(std::string text) {
    if (_placeholder == text) return;
    _placeholder = std::move(text);
    mark_dirty();
}

void TextField::set_secret(bool secret) {
    if (_secret == secret) return;
    _secret = secret;
    mark_dirty();
}

// The offsets are clamped because they were recorded at an earlier draw and are used here as
// bounds for substr. The subtraction depends on the start not exceeding the end, which the edit
// callback ensures by sorting them.
std::string TextField::selected_text() const {
    int a = std::clamp(_sel_start, 0, int(_text.size())), b = std::clamp(_sel_end, 0, int(_text.size()));
    return _text.substr(size_t(a), size_t(b - a));
}

Vec2 TextField::natural_size() const {
    return Vec2(240.0f, frame_h(*this));
}

// Exchange between a TextField and ImGui's text editor: callback brings the caret and selection
// out while an edit runs, and load pushes the field's text and caret in.
struct TextFieldAccess {
    // Runs each frame while the field is being edited. It enforces the limit first and copies the
    // offsets afterwards, so the field never records a position inside text that was just removed.
    static int callback(ImGuiInputTextCallbackData* d) {
        auto* f = static_cast<TextField*>(d->UserData);
        if (f->_max_length > 0) {
            // Over the limit after this frame's typing or paste: cut what was just put in, which
            // ends at the caret.
            std::string_view buf(d->Buf, size_t(d->BufTextLen));
            int over = count_chars(buf) - f->_max_length;
            // Steps back one character for each one over the limit. With a limit of 5, typing XY
            // at byte 2 of abcde gives abXYcde, 2 over with the caret at 4; bytes 2 to 4 are
            // deleted and the old text remains.
            int from = d->CursorPos;
            while (over-- > 0 && from > 0) from = char_start(buf, from - 1);
            if (from < d->CursorPos) {
                d->DeleteChars(from, d->CursorPos - from);
                d->CursorPos = d->SelectionStart = d->SelectionEnd = from;
            }
        }
        f->_caret = d->CursorPos;
        // ImGui keeps the end where a selection began first, so one made from right to left
        // arrives reversed and is sorted here.
        f->_sel_start = std::min(d->SelectionStart, d->SelectionEnd);
        f->_sel_end = std::max(d->SelectionStart, d->SelectionEnd);
        return 0;
    }

    // Makes `id` the edit in progress with the field's own text and caret. ImGui reads a field's
    // text only when an edit starts by a click, and keeps one edit state for the whole context.
    static void load(TextField& f, ImGuiID id, bool activate) {
        ImGuiInputTextState& st = GImGui->InputTextState;
        const std::string& t = f._text;
        const bool same = st.ID == id;
        st.ID = id;
        // One wide character for each byte is the most the text can need, plus the terminator, so
        // the conversion below cannot run out of room.
        st.TextW.resize(int(t.size()) + 1);
        const char* end = nullptr;
        st.CurLenW = ImTextStrFromUtf8(st.TextW.Data, st.TextW.Size, t.data(), t.data() + t.size(), &end);
        // CurLenW counts wide characters and CurLenA bytes; they differ as soon as the text is not
        // plain ASCII.
        st.CurLenA = int(end - t.data());
        st.TextA.resize(0);
        st.TextAIsValid = false;
        // The copy ImGui restores when Escape cancels an edit, so Escape goes back to the text
        // loaded here.
        st.InitialTextA.resize(int(t.size()) + 1);
        memcpy(st.InitialTextA.Data, t.c_str(), t.size() + 1);
        // Clears the editor state along with the undo history, whose records describe the earlier
        // text. An empty redo stack is marked by positions at the end of its buffers, so zeros
        // would not do for those two fields.
        std::memset(&st.Stb, 0, sizeof st.Stb);
        st.Stb.single_line = 1;
        st.Stb.initialized = 1;
        st.Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
        st.Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
        // The field stores its caret in bytes while this editor state counts characters, so the
        // part before the caret is counted. Equal start and end mean that nothing is selected.
        st.Stb.cursor = st.Stb.select_start = st.Stb.select_end =
            ImTextCountCharsFromUtf8(t.data(), t.data() + f._caret);
        // The horizontal scroll is kept when the same field is reloaded, so that its text does not
        // jump; for another field it would be a leftover.
        if (!same) st.ScrollX = 0.0f;
        st.CursorAnimReset();
        st.CursorFollow = true;
        st.SelectedAllMouseLock = false;
        if (activate) {
            ImGuiWindow* window = ImGui::GetCurrentWindow();
            ImGui::SetActiveID(id, window);
            ImGui::SetFocusID(id, window);
        }
    }
};

// Settles three things in order: canvas focus against ImGui's active item before the field is
// submitted, then the edit itself, then the focus ImGui reports afterwards. Signals are posted
// last, from the differences.
void TextField::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::SetNextItemWidth(rect().size.x);
    // Must be computed in the same id scope and from the same label as the input below, or the
    // comparisons with ImGui's active id would never match.
    const ImGuiID id = ImGui::GetID("##t");
    const bool want = frame.canvas.focused() == this;
    bool active_before = ImGui::GetActiveID() == id;
    if (active_before && !want) {
        // The focus moved on (by code, or to another control): end this edit.
        ImGui::ClearActiveID();
        active_before = false;
    } else if (want && !active_before && ImGui::GetActiveID() == 0) {
        // Focused but not edited: after a press on a control that takes no focus, or focused by
        // code. Not while another control holds the pointer's press.
        TextFieldAccess::load(*this, id, true);
        active_before = true;
    } else if (active_before && _reload) {
        TextFieldAccess::load(*this, id, false);
    }
    // Cleared even when nothing was loaded: a field not being edited has no state to refresh, and
    // ImGui reads _text itself.
    _reload = false;
    // Kept for comparison, since ImGui writes into _text during the call. text_changed therefore
    // reports edits made by the user, not those made through the setters.
    const std::string before = _text;
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways;
    if (_secret) flags |= ImGuiInputTextFlags_Password;
    const bool submitted = ImGui::InputTextWithHint("##t", _placeholder.c_str(), &_text, flags,
                                                    &TextFieldAccess::callback, this);
    const bool active = ImGui::IsItemActive();
    const bool pressed = ImGui::IsItemHovered() && ImGui::IsMouseClicked(0);
    if (active && !want) {
        frame.canvas.set_focused(this);  // ImGui started the edit itself (Tab)
    } else if (active_before && !active && !ImGui::IsMouseClicked(0) && want) {
        frame.canvas.set_focused(nullptr);  // ended by Enter, Escape or Tab
    }
    // Read again, because the two branches above may have changed it since `want` was taken.
    const bool focus = frame.canvas.focused() == this;
    if (focus && !_focus) frame.post(this, [this] { focus_entered.emit(); });
    if (focus != _focus_shown) frame.post(this, [this, focus] { focus_changed.emit(focus); });
    _focus = _focus_shown = focus;
    // The callback no longer runs once the edit is over, yet the text may just have changed, as
    // when Escape restores the earlier one. The stored caret is brought back to a valid character
    // start.
    if (!active) _caret = char_start(_text, _caret);
    if (pressed) frame.post(this, [this] { clicked.emit(); });
    if (_text != before) frame.post(this, [this, t = _text] { text_changed.emit(t); });
    if (submitted) frame.post(this, [this, t = _text] { text_submitted.emit(t); });
}

// ItemList

void ItemList::set_items(std::vector<Item> items) {
    _items = std::move(items);
    // The selection is an index, not an item: it survives while it is in range, even if another
    // item now stands there, and becomes -1 otherwise.
    if (_selected >= int(_items.size())) _selected = -1;
    mark_dirty();
}

void ItemList::add_item(std::string text, std::shared_ptr<Texture> icon) {
    _items.push_back({std::move(text), std::move(icon)});
    mark_dirty();
}

void ItemList::clear() {
    _items.clear();
    _selected = -1;
    mark_dirty();
}

void ItemList::set_selected(int index) {
    // An index out of range deselects; it is neither ignored nor clamped.
    if (index < -1 || index >= int(_items.size())) index = -1;
    if (_selected == index) return;
    _selected = index;
    mark_dirty();
}

void ItemList::set_icon_px(float px) {
    if (_icon_px == px) return;
    _icon_px = px;
    mark_dirty();
}

// The larger of text and icon with their margins: a 20 px font gives 28, a 32 px icon 36. The
// clipper and the row drawing both use it, so all rows have to be equally tall.
float ItemList::row_px() const {
    return std::max(line_h(*this) + 8.0f, _icon_px + 4.0f);
}

// Only records the wish. The list's ImGui window exists during draw, where the flag hands the
// value over once; after that the user's scrolling rules again.
void ItemList::set_scroll_y(float px) {
    _scroll_y = std::max(0.0f, px);
    _scroll_set = true;
    mark_dirty();
}

Vec2 ItemList::natural_size() const {
    return Vec2(240.0f, row_px() * 5.0f);
}

void ItemList::set_detail_px(float px) {
    if (_detail_px == px) return;
    _detail_px = px;
    mark_dirty();
}

void ItemList::set_scroll_bar_px(float px) {
    if (_scroll_bar_px == px) return;
    _scroll_bar_px = px;
    mark_dirty();
}

void ItemList::set_chip_look(const ChipLook& look) {
    _chip_look = look;
    mark_dirty();
}

void ItemList::set_item_icon(int index, std::shared_ptr<Texture> icon) {
    if (index < 0 || index >= int(_items.size())) return;
    _items[size_t(index)].icon = std::move(icon);
    mark_dirty();
}

// Gives the rectangles of the last draw, without frame.offset. The result is empty for a row that
// was scrolled out of view or has no chips.
std::vector<UiRect> ItemList::chip_rects(int index) const {
    for (const auto& [row, rects] : _chip_rects)
        if (row == index) return rects;
    return {};
}

const ItemList::Item* ItemList::selected_item() const {
    return _selected >= 0 && _selected < int(_items.size()) ? &_items[size_t(_selected)] : nullptr;
}

// Chips from the cell's right edge leftwards, as many as fit in order, vertically centred.
void ItemList::draw_chips(ImDrawList* dl, Vec2 cell_pos, Vec2 cell_size, int row,
                          const std::vector<std::string>& chips, Vec2 offset) {
    const ChipLook& look = _chip_look;
    ImFont* font = ui_font(look.font_px);
    std::vector<float> widths;
    float total = 0.0f;
    for (const std::string& chip : chips) {
        const float chip_w = ui_text_size(look.font_px, chip).x + 2.0f * look.pad_x;
        const float need = chip_w + (widths.empty() ? 0.0f : look.gap);
        // Takes chips from the front and stops at the first that does not fit, so widths[i]
        // belongs to chips[i]. In a 100 px cell 92 px are usable: chips of 40 with gaps of 6 take
        // 40 and then 86, and a third would need 132.
        if (total + need > cell_size.x - 8.0f) break;
        widths.push_back(chip_w);
        total += need;
    }
    std::vector<UiRect> rects;
    // `total` already contains the gaps, so drawing from left to right from here ends 4 px before
    // the cell's right edge.
    float x = cell_pos.x + cell_size.x - 4.0f - total;
    const float top = cell_pos.y + (cell_size.y - look.height) * 0.5f;
    // ImGui places text by its top; the baseline sits at top + (height + ascent - descent) / 2.
    const float text_y = top + (look.height - (font->Ascent - font->Descent)) * 0.5f;
    for (size_t i = 0; i < widths.size(); ++i) {
        draw_box_style(dl, Vec2(x, top), Vec2(widths[i], look.height), look.box);
        dl->AddText(font, font->FontSize, ImVec2(x + look.pad_x, text_y), im_color(look.text),
                    chips[i].c_str(), chips[i].c_str() + chips[i].size());
        rects.push_back(UiRect{Vec2(x, top) - offset, Vec2(widths[i], look.height)});
        x += widths[i] + look.gap;
    }
    _chip_rects.emplace_back(row, std::move(rects));
}

// Draws the rows in view inside an ImGui child window, which does the scrolling. Selection and
// activation are posted, and the measurements that kind_at needs are stored before the child is
// closed.
void ItemList::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    _chip_rects.clear();
    // Without spacing, rows are exactly row_px apart, which is the distance the clipper is told.
    // Any spacing would make its computed rows drift from the drawn ones.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, _scroll_bar_px > 0 ? _scroll_bar_px : SCROLLBAR_PX);
    ImGui::BeginChild("##list", item_size(*this), true);
    if (_scroll_set) {
        ImGui::SetScrollY(_scroll_y);
        _scroll_set = false;
        // ImGui applies a scroll target when the window next begins, so this frame still shows the
        // old position and another one is requested.
        frame.again = true;
    }
    const float row = row_px(), w = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiListClipper clipper;
    // Given the fixed row height, the clipper works out which indices are in view, so a long list
    // costs only its visible rows.
    clipper.Begin(int(_items.size()), row);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            ImVec2 at = ImGui::GetCursorScreenPos();
            // The rows share one label, so the index is what makes their ids distinct.
            ImGui::PushID(i);
            const Item& item = _items[size_t(i)];
            const ImGuiSelectableFlags flags =
                item.selectable ? ImGuiSelectableFlags_AllowDoubleClick : ImGuiSelectableFlags_Disabled;
            if (ImGui::Selectable("##row", i == _selected, flags, ImVec2(w, row)) && item.selectable) {
                _selected = i;
                // Posted for a click on the already selected row too. On a double click,
                // item_activated follows it for the same row.
                frame.post(this, [this, i] { item_selected.emit(i); });
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                    frame.post(this, [this, i] { item_activated.emit(i); });
            }
            ImGui::PopID();
            float x = at.x + 6.0f;
            if (_icon_px > 0) {
                if (_items[size_t(i)].icon) {
                    auto tex = texture_id(_items[size_t(i)].icon.get());
                    float y = at.y + (row - _icon_px) * 0.5f;
                    dl->AddImage(tex, ImVec2(x, y), ImVec2(x + _icon_px, y + _icon_px));
                }
                // Applied whether or not this row has an icon, so that texts line up down the
                // list.
                x += _icon_px + 8.0f;
            }
            float text_right = at.x + w - 6.0f;
            if (!item.chips.empty()) {
                // Chips take precedence: a row with both chips and a detail text shows only the
                // chips, in a column exactly _detail_px wide.
                text_right = at.x + w - _detail_px;
                draw_chips(dl, Vec2(text_right, at.y), Vec2(_detail_px, row), i, item.chips, frame.offset);
            } else if (!item.detail.empty()) {
                ImFont* font = ui_font(item.detail_font_px > 0 ? item.detail_font_px : effective_font_px());
                const Vec2 d = ui_text_size(
                    item.detail_font_px > 0 ? item.detail_font_px : effective_font_px(), item.detail);
                // _detail_px is a minimum here. At 80, a detail 90 px wide gets 90 + 12 = 102, and
                // the item's text loses the difference.
                const float col = std::max(_detail_px, d.x + 12.0f);
                text_right = at.x + w - col;
                dl->AddText(font, font->FontSize,
                            ImVec2(text_right + 6.0f, at.y + (row - font->FontSize) * 0.5f),
                            im_color(item.detail_color), item.detail.c_str(),
                            item.detail.c_str() + item.detail.size());
            }
            // Clipping starts a draw command of its own: only a text too long for its column needs it.
            const bool clip = x + ui_text_size(effective_font_px(), item.text).x > text_right;
            if (clip) dl->PushClipRect(ImVec2(x, at.y), ImVec2(std::max(x, text_right), at.y + row), true);
            dl->AddText(ImVec2(x, at.y + (row - line_h(*this)) * 0.5f), im_color(item.color),
                        item.text.c_str(), item.text.c_str() + item.text.size());
            if (clip) dl->PopClipRect();
        }
    }
    // The keys activate the selected row only while the canvas gives this list the focus. The
    // false turns off key repeat, so holding Enter activates once.
    if (_selected >= 0 && canvas()->focused() == this &&
        (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeyPadEnter, false)))
        frame.post(this, [this, i = _selected] { item_activated.emit(i); });
    // These calls refer to the current ImGui window and so have to come before EndChild; after it
    // they would describe the parent.
    _scroll_y = ImGui::GetScrollY();
    _max_scroll = ImGui::GetScrollMaxY();
    _page_px = ImGui::GetWindowHeight();
    ++_draw_count;
    // The scroll range follows the rows only a frame later.
    if (_items.size() != _drawn_items) frame.again = true;
    _drawn_items = _items.size();
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
}

WidgetKind ItemList::kind_at(Vec2 p, Vec2 offset) const {
    const float bar = _scroll_bar_px > 0 ? _scroll_bar_px : SCROLLBAR_PX;
    // Tests x alone, so the caller must already know that the point is over the list. For a list
    // at x = 100, 240 wide with a 16 px bar, the bar starts at 324. With nothing to scroll there
    // is no bar.
    if (_max_scroll > 0 && p.x >= rect().pos.x + offset.x + rect().size.x - bar)
        return WidgetKind::SCROLL_BAR;
    return kind();
}

// TabBar

void TabBar::set_tabs(std::vector<std::string> titles) {
    _tabs = std::move(titles);
    _current = std::clamp(_current, 0, std::max(0, int(_tabs.size()) - 1));
    _force = _current;
    mark_dirty(true);
}

void TabBar::set_current(int index) {
    if (index < 0 || index >= int(_tabs.size()) || index == _current) return;
    _current = index;
    // _force holds a selection ImGui has yet to carry out, -1 meaning none. draw clears it once
    // that tab is really open.
    _force = index;
    mark_dirty();
}

// Asks for no width of its own. The height is that of a one-line control plus 4 px.
Vec2 TabBar::natural_size() const {
    return Vec2(0.0f, frame_h(*this) + 4.0f);
}

void TabBar::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(PAD_X * 2, PAD_Y));
    if (ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_FittingPolicyResizeDown)) {
        for (int i = 0; i < int(_tabs.size()); ++i) {
            ImGuiTabItemFlags flags = 0;
            // ImGui may show a tab selected by flag only in a later frame, so the flag is repeated
            // and another frame requested until the tab opens.
            if (_force == i) {
                flags = ImGuiTabItemFlags_SetSelected;
                frame.again = true;
            }
            const bool open = ImGui::BeginTabItem(_tabs[size_t(i)].c_str(), nullptr, flags);
            _tab_rects.resize(_tabs.size());
            const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
            _tab_rects[size_t(i)] = UiRect{Vec2(lo.x, lo.y) - frame.offset, Vec2(hi.x - lo.x, hi.y - lo.y)};
            if (open) {
                // The forced tab has opened: the request is done and no signal follows, as the
                // change came from code.
                if (_force == i) {
                    _force = -1;
                } else if (_force < 0 && i != _current) {
                    _current = i;
                    frame.post(this, [this, i] { tab_changed.emit(i); });
                }
                ImGui::EndTabItem();
            }
        }
        ImGui::EndTabBar();
    }
    ImGui::PopStyleVar();
}

UiRect TabBar::tab_rect(int i) const {
    return i >= 0 && i < int(_tab_rects.size()) ? _tab_rects[size_t(i)] : UiRect{};
}

// DropDown

void DropDown::set_items(std::vector<std::string> items) {
    _items = std::move(items);
    if (_selected >= int(_items.size())) _selected = -1;
    mark_dirty();
}

// Optional texts for the open list. Rows beyond the end of this vector show the item itself, and
// the closed control shows the item in any case.
void DropDown::set_list_texts(std::vector<std::string> texts) {
    if (_list_texts == texts) return;
    _list_texts = std::move(texts);
    mark_dirty();
}

void DropDown::set_selected(int index) {
    if (index < -1 || index >= int(_items.size())) index = -1;
    if (_selected == index) return;
    _selected = index;
    mark_dirty();
}

Vec2 DropDown::natural_size() const {
    return Vec2(220.0f, frame_h(*this));
}

// The popup state is reset and rebuilt at each draw, so `hit` and item_rect stop seeing a list as
// soon as it is closed.
void DropDown::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::SetNextItemWidth(rect().size.x);
    const char* preview = _selected >= 0 ? _items[size_t(_selected)].c_str() : "";
    _open = false;
    _popup = {};
    _item_rects.clear();
    if (ImGui::BeginCombo("##dd", preview)) {
        _open = true;
        // Inside BeginCombo the current window is the popup, so this is the list's rectangle. It
        // and the item rectangles stay in ImGui's screen coordinates, unlike TabBar's, which have
        // frame.offset subtracted.
        ImVec2 p = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
        _popup = UiRect{Vec2(p.x, p.y), Vec2(sz.x, sz.y)};
        frame.overlays.popup = this;
        frame.overlays.popup_rect = _popup;
        for (int i = 0; i < int(_items.size()); ++i) {
            // Lets two items with the same text have different ids.
            ImGui::PushID(i);
            const std::string& text =
                i < int(_list_texts.size()) ? _list_texts[size_t(i)] : _items[size_t(i)];
            if (ImGui::Selectable(text.c_str(), i == _selected)) {
                // Choosing the row that is already selected closes the list without a signal.
                bool changed = i != _selected;
                _selected = i;
                if (changed) frame.post(this, [this, i] { item_selected.emit(i); });
            }
            const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
            _item_rects.push_back(UiRect{Vec2(lo.x, lo.y), Vec2(hi.x - lo.x, hi.y - lo.y)});
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

UiRect DropDown::item_rect(int i) const {
    return i >= 0 && i < int(_item_rects.size()) ? _item_rects[size_t(i)] : UiRect{};
}

// The open list reaches outside the widget's own rectangle, so it is tested first, and without the
// offset since it is stored in screen coordinates.
Widget* DropDown::hit(Vec2 p, Vec2 offset) {
    if (_open && _popup.contains(p)) return this;
    return Widget::hit(p, offset);
}

// ScrollContainer

void ScrollContainer::set_scroll_y(float px) {
    _scroll_y = std::max(0.0f, px);
    _scroll_set = true;
    mark_dirty();
}

// Lays out the first child only, at its full height from the container's top; scrolling is added
// while drawing. In a 300 x 200 container, content 500 high gets 300 - 16 = 284 px of width to
// leave room for the bar.
void ScrollContainer::layout(const UiRect& rect) {
    _rect = rect;
    if (children().empty()) return;
    Widget& c = *children().front();
    Vec2 n = c.natural_size(), f = c.fixed_size();
    float h = f.y > 0 ? f.y : n.y;
    float w = rect.size.x - (h > rect.size.y ? SCROLLBAR_PX : 0.0f);
    // At least the visible height, so short content leaves nothing to scroll.
    _content_h = std::max(h, rect.size.y);
    c.layout(UiRect{rect.pos, Vec2(w, h)});
}

void ScrollContainer::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##scroll", item_size(*this), false);
    if (_scroll_set) {
        ImGui::SetScrollY(_scroll_y);
        _scroll_set = false;
        frame.again = true;
    }
    ImVec2 origin = ImGui::GetCursorScreenPos();
    Vec2 saved = frame.offset;
    // The cursor's start already includes the scroll, so the difference from the laid-out position
    // moves the children by it. A container laid out and shown at y = 100 and scrolled by 40 has
    // its origin at 60, giving an offset of -40.
    frame.offset = Vec2(origin.x, origin.y) - rect().pos;
    draw_children(frame);
    // Siblings drawn after this container use the same frame, so the shift must not outlive the
    // children.
    frame.offset = saved;
    // Children are placed at positions of their own, so the cursor says little about the content's
    // height. Going back to the origin and adding an empty item of _content_h gives ImGui the
    // range to scroll.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(1.0f, _content_h));
    _scroll_y = ImGui::GetScrollY();
    _max_scroll = ImGui::GetScrollMaxY();
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// Order matters: a point outside hits nothing, even where a scrolled child extends; the scroll bar
// comes before the content; then the children, shifted by the last drawn scroll just as in draw.
// Empty space belongs to the container.
Widget* ScrollContainer::hit(Vec2 p, Vec2 offset) {
    UiRect r{rect().pos + offset, rect().size};
    if (!r.contains(p)) return nullptr;
    if (kind_at(p, offset) == WidgetKind::SCROLL_BAR) return this;
    if (Widget* c = hit_children(p, offset - Vec2(0.0f, _scroll_y))) return c;
    return this;
}

WidgetKind ScrollContainer::kind_at(Vec2 p, Vec2 offset) const {
    if (_max_scroll > 0 && p.x >= rect().pos.x + offset.x + rect().size.x - SCROLLBAR_PX)
        return WidgetKind::SCROLL_BAR;
    return kind();
}

// ModalLayer

ModalLayer::ModalLayer(std::string name) : Widget(std::move(name)) {
    // Starts hidden, so adding the layer to a tree does not cover the interface until it is shown.
    set_visible(false);
}

void ModalLayer::set_box_size(Vec2 px) {
    if (_box_size == px) return;
    _box_size = px;
    mark_dirty(true);
}

void ModalLayer::set_dim_alpha(float a) {
    if (_dim_alpha == a) return;
    _dim_alpha = a;
    mark_dirty();
}

void ModalLayer::set_box_drawn(bool drawn) {
    if (_box_drawn == drawn) return;
    _box_drawn = drawn;
    mark_dirty(true);
}

// Two arrangements. Without a drawn box, each visible child is centred on its own over the layer;
// with one, the children form a column inside it. Hidden children take no space in either.
void ModalLayer::layout(const UiRect& rect) {
    _rect = rect;
    if (!_box_drawn) {
        // A zero-size box at the centre stands in until a visible child is found; the first of
        // those then defines _box, though no frame is painted for it.
        _box = UiRect{rect.pos + rect.size * 0.5f, Vec2(0.0f)};
        bool first = true;
        for (auto& c : children()) {
            if (!c->visible()) continue;
            const Vec2 size = glm::min(c->wanted_size(), rect.size);
            const UiRect r{glm::floor(rect.pos + (rect.size - size) * 0.5f), size};
            c->layout(r);
            if (first) _box = r;
            first = false;
        }
        return;
    }
    Vec2 size = glm::min(_box_size, rect.size);
    _box = UiRect{rect.pos + (rect.size - size) * 0.5f, size};
    // The box's content: a column with 24 px margins and 18 px between rows.
    const float margin = 24.0f, spacing = 18.0f;
    float y = _box.pos.y + margin;
    for (auto& c : children()) {
        if (!c->visible()) continue;
        Vec2 n = c->natural_size(), f = c->fixed_size();
        // A fixed size wins on each axis. Otherwise the child fills the box between its margins,
        // 400 - 48 = 352 in a box 400 wide, and takes its natural height. The column's total is
        // not checked against the box's height.
        Vec2 w(f.x > 0 ? f.x : _box.size.x - 2 * margin, f.y > 0 ? f.y : n.y);
        float x = _box.pos.x + (_box.size.x - w.x) * 0.5f;
        c->layout(UiRect{Vec2(x, y), w});
        y += w.y + spacing;
    }
}

void Layer::draw(UiFrame& frame) {
    ImGui::PushID(this);
    ImGui::SetNextWindowPos(frame.pos(*this));
    ImGui::SetNextWindowSize(item_size(*this));
    // The window only hosts the children: it paints nothing itself, and NoFocusOnAppearing keeps
    // it from taking the focus when it is first shown.
    ImGui::Begin("##layer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    draw_children(frame);
    ImGui::End();
    ImGui::PopID();
}

void ModalLayer::draw(UiFrame& frame) {
    ImGui::PushID(this);
    ImVec2 p = frame.pos(*this);
    ImGui::SetNextWindowPos(p);
    ImGui::SetNextWindowSize(item_size(*this));
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                             ImGuiWindowFlags_NoScrollWithMouse;
    // A text field that is being edited keeps the keyboard: a box that asks nothing of the keys
    // (a notice) leaves typing alone; the owner releases the focus when the keys should answer.
    const bool typing = dynamic_cast<TextField*>(frame.canvas.focused()) != nullptr;
    if (typing) flags |= ImGuiWindowFlags_NoFocusOnAppearing;
    ImGui::Begin("##modal", nullptr, flags);
    // Brings the modal's window to the focus whenever it is elsewhere, so keys go to it. An open
    // popup, such as a DropDown's list, is left alone, since moving the focus away would close it.
    if (!typing && !ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
        ImGui::SetWindowFocus();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Painted before the box and the children, as a draw list shows later shapes on top.
    dl->AddRectFilled(p, ImVec2(p.x + rect().size.x, p.y + rect().size.y),
                      im_color(Color(0, 0, 0, _dim_alpha)));
    if (_box_drawn) {
        ImVec2 b0(_box.pos.x + frame.offset.x, _box.pos.y + frame.offset.y);
        ImVec2 b1(b0.x + _box.size.x, b0.y + _box.size.y);
        dl->AddRectFilled(b0, b1, im_color(Color(0.05f, 0.07f, 0.16f, 1.0f)), 8.0f);
        dl->AddRect(b0, b1, im_color(Color(0.28f, 0.33f, 0.5f, 1.0f)), 8.0f, 0, 1.0f);
    }
    // Reported at each draw; if several modal layers are drawn in a frame, the last one stands.
    frame.overlays.modal = this;
    draw_children(frame);
    ImGui::End();
    ImGui::PopID();
}

// Spinner

Spinner::Spinner(std::string name) : Widget(std::move(name)) {
    set_visible(false);
}

void Spinner::spin(bool on) {
    // Compares the visibility too, because set_visible can be called from outside and leave it
    // different from _spinning.
    if (_spinning == on && visible() == on) return;
    _spinning = on;
    set_visible(on);
    mark_dirty();
}

void Spinner::set_line_px(float px) {
    if (_line_px == px) return;
    _line_px = px;
    mark_dirty();
}

void Spinner::advance(float dt) {
    if (!_spinning) return;
    // _turn is a fraction of a full turn, and one unit of dt is one turn. The remainder keeps it
    // below 1: 0.95 + 0.1 becomes 0.05, so the angle stays small and precise.
    _turn = std::fmod(_turn + dt, 1.0f);
    mark_dirty();
}

void Spinner::draw(UiFrame& frame) {
    ImVec2 p = frame.pos(*this);
    float size = std::min(rect().size.x, rect().size.y);
    ImVec2 c(p.x + rect().size.x * 0.5f, p.y + rect().size.y * 0.5f);
    // A stroke lies half on each side of its path, so the radius is reduced to keep it inside the
    // rectangle: 40 px with a 4 px line gives 16, with the outer edge at 18.
    float r = size * 0.5f - _line_px;
    constexpr float TAU = 2.0f * std::numbers::pi_v<float>;
    float a0 = _turn * TAU;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Covers 0.72 of the circle; the gap is what makes the turning visible.
    dl->PathArcTo(c, r, a0, a0 + 0.72f * TAU, 24);
    dl->PathStroke(im_color(Color(0.55f, 0.8f, 1.0f, 0.95f)), 0, _line_px);
}

// ImageView

ImageView::ImageView(std::shared_ptr<Texture> texture, std::string name)
    : Widget(std::move(name)), _texture(std::move(texture)) {}

void ImageView::set_texture(std::shared_ptr<Texture> texture) {
    if (_texture == texture) return;
    _texture = std::move(texture);
    mark_dirty(true);
}

void ImageView::set_tint(Color tint) {
    if (_tint == tint) return;
    _tint = tint;
    mark_dirty();
}

Vec2 ImageView::natural_size() const {
    // Without a texture the view asks for no space, and draw submits nothing.
    return _texture ? Vec2(float(_texture->width()), float(_texture->height())) : Vec2(0.0f);
}

// ShapeButton

void ShapeButton::set_shapes(std::vector<std::vector<Vec2>> fill, std::vector<std::vector<Vec2>> outlines) {
    _fill = std::move(fill);
    _outlines = std::move(outlines);
    mark_dirty();
}

void ShapeButton::set_look(const Look& look) {
    _look = look;
    mark_dirty();
}

// Takes p relative to the widget's top left corner. For each edge the cross product's sign tells
// the side p lies on; signs that never mix mean inside, whichever way the polygon winds. In a
// square from 0 to 10, (5, 5) gives 50 on every edge, while (15, 5) gives 50 and then -50. This
// holds for convex polygons only, so other shapes have to be split. Points on an edge count as
// inside.
bool ShapeButton::contains(Vec2 p) const {
    for (const auto& poly : _fill) {
        if (poly.size() < 3) continue;
        bool neg = false, pos = false;
        for (size_t i = 0; i < poly.size(); ++i) {
            Vec2 a = poly[i], b = poly[(i + 1) % poly.size()];
            float c = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
            neg |= c < 0.0f;
            pos |= c > 0.0f;
        }
        if (!(neg && pos)) return true;
    }
    return false;
}

// A point in the rectangle but outside the filled polygons is not a hit, so a shape button
// overlapping this one there can receive it.
Widget* ShapeButton::hit(Vec2 p, Vec2 offset) {
    if (!_interactive || !contains(p - (rect().pos + offset))) return nullptr;
    return this;
}

void ShapeButton::draw(UiFrame& frame) {
    ItemScope s(*this, frame);
    const ImVec2 o = frame.pos(*this);
    // Overlapping shape buttons share one rectangle: only the one under the pointer (or the one
    // holding the press) submits an interactive item, so ImGui sees one candidate at a time.
    const ImGuiID id = ImGui::GetID("##shape");
    // The active id keeps the item submitted while a press is held, even after the pointer has
    // moved onto another shape; dropping it then would lose the release.
    const bool mine = _interactive && (canvas()->hovered() == this || ImGui::GetActiveID() == id);
    bool held = false, hovered = false;
    if (mine) {
        if (ImGui::InvisibleButton("##shape", item_size(*this))) frame.post(this, [this] { pressed.emit(); });
        held = ImGui::IsItemActive();
        hovered = ImGui::IsItemHovered();
    } else {
        // Occupies the same space as the button would, so ImGui's layout is the same in both
        // cases.
        ImGui::Dummy(item_size(*this));
    }
    // Runs in both branches: a button that stops being interactive during a press ends with `held`
    // false and still posts the release.
    if (held != _held) {
        _held = held;
        frame.post(this, [this, held] { held_changed.emit(held); });
    }
    const Color fill = held ? _look.pressed : hovered ? _look.hover : _look.normal;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    std::vector<ImVec2> pts;
    for (const auto& poly : _fill) {
        pts.clear();
        for (Vec2 v : poly) pts.push_back(ImVec2(o.x + v.x, o.y + v.y));
        // Fewer than three points make no area, and a fully transparent fill would only add
        // invisible geometry.
        if (pts.size() >= 3 && fill.w > 0.0f)
            dl->AddConvexPolyFilled(pts.data(), int(pts.size()), im_color(fill));
    }
    for (const auto& line : _outlines) {
        pts.clear();
        for (Vec2 v : line) pts.push_back(ImVec2(o.x + v.x, o.y + v.y));
        // Two points are enough for a line. The closed flag joins the last point to the first, so
        // the first need not be repeated.
        if (pts.size() >= 2 && _look.outline_px > 0.0f)
            dl->AddPolyline(pts.data(), int(pts.size()), im_color(_look.outline), ImDrawFlags_Closed,
                            _look.outline_px);
    }
}

void ImageView::draw(UiFrame& frame) {
    if (!_texture) return;
    ItemScope s(*this, frame);
    auto tex = texture_id(_texture.get());
    ImGui::Image(tex, item_size(*this), ImVec2(0, 0), ImVec2(1, 1),
                 ImVec4(_tint.x, _tint.y, _tint.z, _tint.w));
}

}  // namespace vq
