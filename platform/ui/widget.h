// Widget: the base of the retained 2D controls a UiCanvas draws (labels, buttons, lists, ...),
// and the boxes that lay them out. A control holds plain state that its owner sets and reads;
// setters never raise the control's own change signals, only user input through the canvas does,
// so mirroring application state into a control never loops back. Controls are owned by their
// parent (the canvas owns the root). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/math/transform.h"
#include "platform/scene/mesh.h"

namespace vq {

class UiCanvas;
struct UiFrame;

// What the pointer protocol asks about the point under a pointer.
enum class WidgetKind {
    NONE,  // empty space, boxes, hidden controls
    LABEL,
    BUTTON,
    TOGGLE_BUTTON,
    CHECK_BOX,
    SLIDER,
    SPIN_BOX,
    SCROLL_BAR,  // the scroll bar of an item list or a scroll container
    TEXT_FIELD,
    ITEM_LIST,
    TAB_BAR,
    DROP_DOWN,
    SCROLL_CONTAINER,
    MODAL_LAYER,  // the dimmer around a modal's box
    TOOLTIP,
    SPINNER,
    IMAGE,
};

const char* control_kind_name(WidgetKind kind);
// Controls that follow a held pointer (slider, scroll bar, spin box).
bool is_range_kind(WidgetKind kind);
// Every kind of button (push, toggle, check box).
bool is_button_kind(WidgetKind kind);

struct UiRect {
    Vec2 pos{0.0f};
    Vec2 size{0.0f};
    bool contains(Vec2 p) const {
        return p.x >= pos.x && p.y >= pos.y && p.x < pos.x + size.x && p.y < pos.y + size.y;
    }
};

// Font sizes in pixels that the canvases carry; a control asking for another size gets the nearest.
inline constexpr int UI_FONT_SIZES[] = {14, 15, 16, 18, 20, 22, 24, 26, 28, 30, 34, 48};
inline constexpr int UI_DEFAULT_FONT_PX = 24;

// A rounded, bordered box drawn behind a control's content. `margin` is the space between the
// border's outside and the content: left and right (x), top and bottom (y).
struct BoxStyle {
    Color bg{0.0f};
    Color border{0.0f};
    float border_px = 0.0f;
    float radius = 0.0f;
    Vec2 margin{0.0f};
    bool operator==(const BoxStyle&) const = default;
};

// Where a box puts its children along an axis: FILL stretches them across (the default across the
// axis); START, CENTER and END keep their wanted size there.
enum class Align { FILL, START, CENTER, END };

class Widget {
public:
    explicit Widget(std::string name = {}) : _name(std::move(name)) {}
    virtual ~Widget();
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    virtual WidgetKind kind() const = 0;

    const std::string& name() const { return _name; }
    void set_name(std::string name) { _name = std::move(name); }

    bool visible() const { return _visible; }
    void set_visible(bool visible);
    // A disabled control draws dimmed and takes no input; its children are disabled with it.
    bool disabled() const { return _disabled; }
    void set_disabled(bool disabled);
    bool effectively_disabled() const;
    // A control whose feature does not exist yet: disabled, whatever set_disabled says, with
    // `reason` as the tooltip of it and of everything inside it. An empty reason makes it available
    // again, so a feature that lands switches its control on in one place.
    bool unavailable() const { return !_unavailable.empty(); }
    const std::string& unavailable_reason() const { return _unavailable; }
    void set_unavailable(std::string reason);

    // Layout: a fixed size on an axis (0: the control's natural size there) and whether the
    // control takes a share of the spare room along its box's axis.
    Vec2 fixed_size() const { return _fixed_size; }
    void set_fixed_size(Vec2 size);
    // The least size a control takes on each axis (0: no least size); a fixed size wins.
    Vec2 min_size() const { return _min_size; }
    void set_min_size(Vec2 size);
    // The size a box gives the control along its axis when it does not expand: fixed, else the
    // natural size raised to the least size.
    Vec2 wanted_size() const;
    bool expand() const { return _expand; }
    void set_expand(bool expand);
    // The laid-out rectangle in canvas pixels (before any scrolling of an enclosing container).
    const UiRect& rect() const { return _rect; }

    // Font size in pixels for the control's text; 0 inherits the parent's (the canvas default
    // is UI_DEFAULT_FONT_PX).
    int font_px() const { return _font_px; }
    void set_font_px(int px);
    int effective_font_px() const;

    // Text shown beside the pointer while it rests on the control (empty: none).
    const std::string& tooltip() const { return _tooltip; }
    void set_tooltip(std::string text);
    // What the tooltip shows: the reason of the nearest unavailable control holding this one
    // (itself included), else the tooltip.
    const std::string& shown_tooltip() const;

    // Children, drawn in order (later ones on top).
    template <typename T, typename... A>
    T* make_child(A&&... args) {
        return static_cast<T*>(add_child(std::make_unique<T>(std::forward<A>(args)...)));
    }
    Widget* add_child(std::unique_ptr<Widget> child);
    // Puts the child before the one at `index` (at the end when index is past the last).
    Widget* insert_child(size_t index, std::unique_ptr<Widget> child);
    std::unique_ptr<Widget> remove_child(Widget* child);
    const std::vector<std::unique_ptr<Widget>>& children() const { return _children; }
    Widget* parent() const { return _parent; }
    UiCanvas* canvas() const { return _canvas; }

    // Size the control wants when nothing fixes it.
    virtual Vec2 natural_size() const { return Vec2(0.0f); }
    // Places the control (and its children) in `rect`.
    virtual void layout(const UiRect& rect);

    // Canvas internals: draws with the frame's offset (scrolling) applied; and the deepest
    // visible control at point p (canvas pixels, offset applied), nullptr when none.
    virtual void draw(UiFrame& frame);
    virtual Widget* hit(Vec2 p, Vec2 offset);
    // The kind reported at p when this control is the one hit (lists answer SCROLL_BAR on theirs).
    virtual WidgetKind kind_at(Vec2 p, Vec2 offset) const { return kind(); }
    // An overlay takes no slot in a box: it covers the whole box (a modal layer in the root
    // covers the canvas).
    virtual bool overlay() const { return false; }
    // Whether pressing it gives it the keyboard focus.
    virtual bool focusable() const { return false; }
    // Whether a press on it leaves a text field's keyboard focus where it is (buttons that take no
    // focus, such as on-screen keys); a press anywhere else ends it.
    virtual bool leaves_focus() const { return is_button_kind(kind()) && !focusable(); }
    // True while the control animates and needs redraws without input.
    virtual bool animating() const { return false; }
    virtual void advance(float dt) {}
    // Draws the tooltip when the last ImGui item is hovered.
    void draw_tooltip(UiFrame& frame);

protected:
    // Something visible changed: the canvas redraws (and lays out again if `relayout`).
    void mark_dirty(bool relayout = false);
    void draw_children(UiFrame& frame);
    Widget* hit_children(Vec2 p, Vec2 offset);

    UiRect _rect;

private:
    friend class UiCanvas;
    void _attach(UiCanvas* canvas);

    std::string _name;
    bool _visible = true;
    bool _disabled = false;
    bool _expand = false;
    Vec2 _fixed_size{0.0f};
    Vec2 _min_size{0.0f};
    int _font_px = 0;
    std::string _tooltip;
    std::string _unavailable;
    Widget* _parent = nullptr;
    UiCanvas* _canvas = nullptr;
    std::vector<std::unique_ptr<Widget>> _children;
};

// Lays its visible children out in a column (VERTICAL) or a row (HORIZONTAL): natural or fixed
// sizes along the axis, spare room shared by the children that expand; across the axis each
// child fills the box unless it has a fixed size there (then it sits at the start).
class Box : public Widget {
public:
    enum class Axis { VERTICAL, HORIZONTAL };
    explicit Box(Axis axis = Axis::VERTICAL, std::string name = {}) : Widget(std::move(name)), _axis(axis) {}
    WidgetKind kind() const override { return WidgetKind::NONE; }

    Axis axis() const { return _axis; }
    float spacing() const { return _spacing; }
    void set_spacing(float px);
    float margin() const { return _margin; }
    void set_margin(float px);
    // Along the axis: where the children sit when none expands (START by default). Across it: FILL
    // (the default) or each child at its wanted size, aligned.
    void set_align(Align along);
    void set_cross_align(Align across);
    // A background drawn behind the children; its margin and border add to the box's margin.
    const BoxStyle& background() const { return _background; }
    void set_background(const BoxStyle& style);

    Vec2 natural_size() const override;
    void layout(const UiRect& rect) override;
    // A box itself is never hit: only its children are.
    Widget* hit(Vec2 p, Vec2 offset) override { return hit_children(p, offset); }
    void draw(UiFrame& frame) override;

private:
    Vec2 _inset() const;

    Axis _axis;
    float _spacing = 8.0f;
    float _margin = 0.0f;
    Align _align = Align::START, _cross_align = Align::FILL;
    BoxStyle _background;
};

}  // namespace vq
