// The toolkit's controls: label, buttons (push, toggle, check box), slider, spin box, text field,
// item list, tab bar, drop-down, scroll container, modal layer, spinner and image. Each has plain
// setters and getters and a Signal raised only by user input through its canvas (a setter never
// raises it). Owned by their parent control. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/scene/texture.h"
#include "platform/ui/widget.h"

struct ImDrawList;

namespace vq {

class Label : public Widget {
public:
    explicit Label(std::string text = {}, std::string name = {});
    WidgetKind kind() const override { return WidgetKind::LABEL; }
    const std::string& text() const { return _text; }
    void set_text(std::string text);
    // Word-wrapped to the control's width when on (its fixed width, when it has one, before it is
    // first laid out).
    bool wrap() const { return _wrap; }
    void set_wrap(bool wrap);
    Color color() const { return _color; }
    void set_color(Color color);
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;

private:
    std::string _text;
    bool _wrap = false;
    Color _color{0.92f, 0.92f, 0.94f, 1.0f};
};

// How a button draws itself in each state, instead of the canvas theme. `hover_pressed` is a
// pressed (or switched-on) button under the pointer; a `disabled` box without a background falls
// back to the normal box, dimmed.
struct ButtonLook {
    BoxStyle normal, hover, pressed, hover_pressed, disabled;
    Color text{0.92f, 0.92f, 0.94f, 1.0f};
};

class Button : public Widget {
public:
    explicit Button(std::string text = {}, std::string name = {});
    WidgetKind kind() const override { return WidgetKind::BUTTON; }
    const std::string& text() const { return _text; }
    void set_text(std::string text);
    // Draws with `look` (its margins set the natural size); clear_look returns to the theme.
    void set_look(const ButtonLook& look);
    void clear_look();
    const std::optional<ButtonLook>& look() const { return _look; }
    // An image drawn centred in the button (under any text); nullptr: none.
    const std::shared_ptr<Texture>& icon() const { return _icon; }
    void set_icon(std::shared_ptr<Texture> icon);
    // A button that never takes the keyboard focus leaves it where it was (on a text field).
    void set_takes_focus(bool takes) { _takes_focus = takes; }
    bool focusable() const override { return _takes_focus; }
    // Whether the pointer holds the button down.
    bool held() const { return _held; }
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;

    // A press and a release on the button.
    Signal<> pressed;
    // The press going down (true) and coming up (false), wherever the pointer is then.
    Signal<bool> held_changed;

protected:
    // Draws the button as an item of `frame`, shown pressed when `on`; true when it was clicked.
    bool draw_item(UiFrame& frame, bool on);

    std::string _text;
    std::shared_ptr<Texture> _icon;
    std::optional<ButtonLook> _look;
    bool _takes_focus = true;
    bool _held = false;
};

class ToggleButton : public Button {
public:
    explicit ToggleButton(std::string text = {}, std::string name = {})
        : Button(std::move(text), std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::TOGGLE_BUTTON; }
    bool on() const { return _on; }
    void set_on(bool on);
    void draw(UiFrame& frame) override;

    Signal<bool> toggled;

private:
    bool _on = false;
};

class CheckBox : public Widget {
public:
    explicit CheckBox(std::string text = {}, std::string name = {});
    WidgetKind kind() const override { return WidgetKind::CHECK_BOX; }
    const std::string& text() const { return _text; }
    void set_text(std::string text);
    bool checked() const { return _checked; }
    void set_checked(bool checked);
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;
    bool focusable() const override { return true; }

    Signal<bool> toggled;

private:
    std::string _text;
    bool _checked = false;
};

// A value in [min, max], a multiple of `step` from min when step > 0.
class Range : public Widget {
public:
    using Widget::Widget;
    double value() const { return _value; }
    void set_value(double value);
    double min() const { return _min; }
    double max() const { return _max; }
    double step() const { return _step; }
    void set_range(double min, double max, double step = 0.0);
    bool focusable() const override { return true; }

    Signal<double> value_changed;

protected:
    double _snap(double v) const;

    double _value = 0.0, _min = 0.0, _max = 1.0, _step = 0.0;
};

class Slider : public Range {
public:
    using Range::Range;
    WidgetKind kind() const override { return WidgetKind::SLIDER; }
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;
};

class SpinBox : public Range {
public:
    using Range::Range;
    WidgetKind kind() const override { return WidgetKind::SPIN_BOX; }
    int decimals() const { return _decimals; }
    void set_decimals(int decimals);
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;

private:
    int _decimals = 0;
};

// Single-line text with a caret and a selection. Caret and selection are byte offsets in the UTF-8
// text. The field keeps the keyboard focus of its canvas until the user presses another focusable
// control or empty space, presses Enter, Escape or Tab, or the owner releases it: pressing a button
// that takes no focus (an on-screen key) leaves the edit and its caret where they were, so the
// owner can edit at the caret while the user goes on typing. Edits made by code reach an edit in
// progress before the next input is played to it.
class TextField : public Widget {
public:
    explicit TextField(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::TEXT_FIELD; }
    const std::string& text() const { return _text; }
    // Puts the caret at the end.
    void set_text(std::string text);
    // The text with the caret at byte `caret` (clamped, moved back onto a character's start).
    void set_text_and_caret(std::string text, int caret);
    void set_caret(int caret);
    // Inserts at the caret (replacing nothing; a selection collapses to the caret) and moves the
    // caret past the insertion; cut to what the maximum length leaves room for.
    void insert_at_caret(std::string_view text);
    // Removes the character before the caret; false at the start.
    bool delete_before_caret();
    const std::string& placeholder() const { return _placeholder; }
    void set_placeholder(std::string text);
    bool secret() const { return _secret; }
    void set_secret(bool secret);
    // The longest text in characters (code points); 0: no limit. Longer typing or pastes are cut.
    int max_length() const { return _max_length; }
    void set_max_length(int chars);
    int caret() const { return _caret; }
    // Characters before the caret.
    int caret_column() const;
    int selection_start() const { return _sel_start; }
    int selection_end() const { return _sel_end; }
    std::string selected_text() const;
    bool has_focus() const;
    // Takes the keyboard focus of the canvas, as a press on the field would (raising nothing).
    void grab_focus();
    void release_focus();

    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;
    bool focusable() const override { return true; }

    Signal<const std::string&> text_changed;
    // Enter pressed while the field has the focus.
    Signal<const std::string&> text_submitted;
    // The user gave the field the focus (a press on it, or Tab).
    Signal<> focus_entered;
    // The field took (true) or lost (false) the keyboard focus, by the user or by code.
    Signal<bool> focus_changed;
    // A left press on the field, whether or not it had the focus.
    Signal<> clicked;

private:
    friend struct TextFieldAccess;
    void _set(std::string text, int caret);
    std::string _text, _placeholder;
    bool _secret = false, _focus = false, _focus_shown = false, _reload = false;
    int _max_length = 0;
    int _caret = 0, _sel_start = 0, _sel_end = 0;
};

// Rows of text with an optional icon column, one selected row (-1: none), scrolled by the wheel.
class ItemList : public Widget {
public:
    struct Item {
        std::string text;
        std::shared_ptr<Texture> icon;  // nullptr: no icon
        std::string value;              // what the row stands for (an id), for the owner
        std::string detail;             // the second column's text (empty: none)
        Color color{0.92f, 0.92f, 0.94f, 1.0f};
        Color detail_color{0.65f, 0.68f, 0.75f, 1.0f};
        int detail_font_px = 0;  // 0: the list's font
        bool selectable = true;  // an unselectable row (a header, "no matches") takes no click
        // Short labels drawn as chips in the second column instead of `detail`, right-aligned; those
        // that do not fit are left out.
        std::vector<std::string> chips;
    };
    // How chips draw: their text size, height, text inset each side, the gap between them.
    struct ChipLook {
        int font_px = 14;
        float height = 24.0f;
        float pad_x = 8.0f;
        float gap = 6.0f;
        BoxStyle box;
        Color text{0.78f, 0.81f, 0.88f, 1.0f};
    };
    explicit ItemList(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::ITEM_LIST; }
    const std::vector<Item>& items() const { return _items; }
    void set_items(std::vector<Item> items);
    void add_item(std::string text, std::shared_ptr<Texture> icon = nullptr);
    void clear();
    int selected() const { return _selected; }
    void set_selected(int index);
    // Width of the icon column (0: no column).
    float icon_px() const { return _icon_px; }
    void set_icon_px(float px);
    float row_px() const;
    float scroll_y() const { return _scroll_y; }
    void set_scroll_y(float px);
    float max_scroll_y() const { return _max_scroll; }
    // The second column's least width (it sits at the right end of each row).
    void set_detail_px(float px);
    // Width of the vertical scroll bar (wide ones suit pointing rays).
    void set_scroll_bar_px(float px);
    // The visible height of the rows, as the last draw had it; and how many times it has drawn, so
    // an owner knows when the scroll position and page size it reads are current.
    float page_px() const { return _page_px; }
    uint64_t draw_count() const { return _draw_count; }
    void set_chip_look(const ChipLook& look);
    // Changes one row's icon.
    void set_item_icon(int index, std::shared_ptr<Texture> icon);
    // The chips of row `index` that the last draw showed, where it drew them (canvas pixels).
    std::vector<UiRect> chip_rects(int index) const;
    // The selected row's item, or nullptr.
    const Item* selected_item() const;
    bool focusable() const override { return true; }

    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;
    WidgetKind kind_at(Vec2 p, Vec2 offset) const override;

    // A row clicked, the selected one too (a click on a row is an intent even when it stays).
    Signal<int> item_selected;
    // A row double-clicked, or Enter pressed while the list has the focus and a row is selected.
    Signal<int> item_activated;

private:
    void draw_chips(ImDrawList* dl, Vec2 cell_pos, Vec2 cell_size, int row,
                    const std::vector<std::string>& chips, Vec2 offset);

    std::vector<Item> _items;
    ChipLook _chip_look;
    std::vector<std::pair<int, std::vector<UiRect>>> _chip_rects;  // per drawn row with chips
    float _page_px = 0.0f;
    uint64_t _draw_count = 0;
    size_t _drawn_items = 0;
    int _selected = -1;
    float _icon_px = 0.0f;
    float _detail_px = 0.0f;
    float _scroll_bar_px = 0.0f;  // 0: the canvas style's
    float _scroll_y = 0.0f, _max_scroll = 0.0f;
    bool _scroll_set = false;
};

// A row of tab titles; the owner shows the page of the current tab.
class TabBar : public Widget {
public:
    explicit TabBar(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::TAB_BAR; }
    const std::vector<std::string>& tabs() const { return _tabs; }
    void set_tabs(std::vector<std::string> titles);
    int current() const { return _current; }
    void set_current(int index);
    // Where tab i was drawn, canvas pixels (empty before the first draw).
    UiRect tab_rect(int i) const;
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;

    Signal<int> tab_changed;

private:
    std::vector<std::string> _tabs;
    std::vector<UiRect> _tab_rects;
    int _current = 0;
    int _force = -1;  // a set_current not yet shown
};

class DropDown : public Widget {
public:
    explicit DropDown(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::DROP_DOWN; }
    const std::vector<std::string>& items() const { return _items; }
    void set_items(std::vector<std::string> items);
    int selected() const { return _selected; }
    void set_selected(int index);
    // What the open list shows for each item, instead of the item itself (empty: the items); the
    // closed drop-down always shows the item.
    void set_list_texts(std::vector<std::string> texts);
    bool is_open() const { return _open; }
    // Where item i of the open list was drawn, canvas pixels (empty while the list is closed).
    UiRect item_rect(int i) const;
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;
    Widget* hit(Vec2 p, Vec2 offset) override;
    bool focusable() const override { return true; }

    Signal<int> item_selected;

private:
    std::vector<std::string> _items, _list_texts;
    int _selected = -1;
    bool _open = false;
    UiRect _popup;  // the open list, canvas pixels
    std::vector<UiRect> _item_rects;
};

// Shows its one content child (its first child, laid out at its natural height and the
// container's width) through a window that the wheel and the scroll bar move.
class ScrollContainer : public Widget {
public:
    explicit ScrollContainer(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::SCROLL_CONTAINER; }
    float scroll_y() const { return _scroll_y; }
    void set_scroll_y(float px);
    float max_scroll_y() const { return _max_scroll; }
    void layout(const UiRect& rect) override;
    void draw(UiFrame& frame) override;
    Widget* hit(Vec2 p, Vec2 offset) override;
    WidgetKind kind_at(Vec2 p, Vec2 offset) const override;

private:
    float _scroll_y = 0.0f, _max_scroll = 0.0f, _content_h = 0.0f;
    bool _scroll_set = false;
};

// Covers its box and draws its children over everything drawn before it, in a layer of its own,
// so the pointer reaches them even where scrolled lists and containers lie underneath (an
// on-screen keyboard over a menu). Its own layout is its owner's; by default it is a column.
class Layer : public Widget {
public:
    explicit Layer(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::NONE; }
    bool overlay() const override { return true; }
    void draw(UiFrame& frame) override;
};

// Over everything else on its canvas: a dimmer over the whole canvas and a centred box holding
// the layer's children in a column. While visible, controls outside it take no pointer input.
// Hidden until shown.
class ModalLayer : public Widget {
public:
    explicit ModalLayer(std::string name = {});
    WidgetKind kind() const override { return WidgetKind::MODAL_LAYER; }
    Vec2 box_size() const { return _box_size; }
    void set_box_size(Vec2 px);
    const UiRect& box_rect() const { return _box; }
    float dim_alpha() const { return _dim_alpha; }
    void set_dim_alpha(float a);
    // Without a drawn box the layer draws only its dimmer and centres each child at its wanted size;
    // the child is the box (its own background). The box rect is then the first visible child's.
    bool box_drawn() const { return _box_drawn; }
    void set_box_drawn(bool drawn);
    bool overlay() const override { return true; }
    void layout(const UiRect& rect) override;
    void draw(UiFrame& frame) override;

private:
    Vec2 _box_size{540.0f, 300.0f};
    UiRect _box;
    float _dim_alpha = 0.55f;
    bool _box_drawn = true;
};

// A turning arc that shows work in progress; ignores the pointer. Hidden and idle until spun.
class Spinner : public Widget {
public:
    explicit Spinner(std::string name = {});
    WidgetKind kind() const override { return WidgetKind::SPINNER; }
    void spin(bool on);
    bool spinning() const { return _spinning; }
    float line_px() const { return _line_px; }
    void set_line_px(float px);
    float turn() const { return _turn; }
    Vec2 natural_size() const override { return Vec2(48.0f); }
    void draw(UiFrame& frame) override;
    bool animating() const override { return _spinning && visible(); }
    void advance(float dt) override;

private:
    bool _spinning = false;
    float _line_px = 4.0f;
    float _turn = 0.0f;  // 0..1 of a full turn
};

// A button drawn as filled convex shapes with an outline, pointable only inside its shapes, so
// buttons of any outline can overlap (petals, bands, arrows). It never takes keyboard focus.
// Shapes are in pixels relative to the control's top-left corner. `held_changed` reports the press
// going down and up; `pressed` a click (released over the button). A button that is not
// interactive only draws (a decoration).
class ShapeButton : public Widget {
public:
    struct Look {
        Color normal{0.1f, 0.13f, 0.18f, 0.78f};
        Color hover{0.16f, 0.22f, 0.3f, 0.85f};
        Color pressed{0.12f, 0.3f, 0.15f, 0.92f};
        Color outline{0.55f, 0.7f, 0.85f, 0.9f};
        float outline_px = 2.0f;
    };
    explicit ShapeButton(std::string name = {}) : Widget(std::move(name)) {}
    WidgetKind kind() const override { return WidgetKind::BUTTON; }

    // Filled convex pieces, and the closed outlines drawn over them.
    void set_shapes(std::vector<std::vector<Vec2>> fill, std::vector<std::vector<Vec2>> outlines);
    void set_look(const Look& look);
    void set_interactive(bool on) { _interactive = on; }
    // Covering its box, the button takes no slot in it (shapes then place themselves freely).
    void set_covers_box(bool on) { _covers = on; }
    bool overlay() const override { return _covers; }
    bool held() const { return _held; }
    bool contains(Vec2 local) const;

    Widget* hit(Vec2 p, Vec2 offset) override;
    void draw(UiFrame& frame) override;

    Signal<bool> held_changed;
    Signal<> pressed;

private:
    std::vector<std::vector<Vec2>> _fill, _outlines;
    Look _look;
    bool _interactive = true, _held = false, _covers = false;
};

class ImageView : public Widget {
public:
    explicit ImageView(std::shared_ptr<Texture> texture = nullptr, std::string name = {});
    WidgetKind kind() const override { return WidgetKind::IMAGE; }
    const std::shared_ptr<Texture>& texture() const { return _texture; }
    void set_texture(std::shared_ptr<Texture> texture);
    Color tint() const { return _tint; }
    void set_tint(Color tint);
    Vec2 natural_size() const override;
    void draw(UiFrame& frame) override;

private:
    std::shared_ptr<Texture> _texture;
    Color _tint{1.0f};
};

}  // namespace vq
