/*
 * Keeps a tree of widgets that own their children, and turns it into rectangles, drawings and hit
 * tests. Setters return early when nothing changes and otherwise mark the canvas dirty, with a
 * relayout when sizes or places may differ. Sizes are gathered upwards through wanted_size() and
 * natural_size(), then layout() hands rectangles down; draw() and hit() read those rectangles, so
 * they need a layout first. Drawing walks children forwards and hit testing backwards, which makes
 * the topmost one win. Font size, disabling and the reason for being unavailable are looked up
 * through the parents when asked for.
 */
#include "platform/ui/widget.h"

#include <algorithm>

#include "platform/ui/ui_canvas.h"
#include "platform/ui/ui_frame.h"

namespace vq {

// The switch has no default, so compilers can warn when a new kind lacks a name; a value outside
// the enum gives "?".
const char* control_kind_name(WidgetKind kind) {
    switch (kind) {
        case WidgetKind::NONE:
            return "NONE";
        case WidgetKind::LABEL:
            return "LABEL";
        case WidgetKind::BUTTON:
            return "BUTTON";
        case WidgetKind::TOGGLE_BUTTON:
            return "TOGGLE_BUTTON";
        case WidgetKind::CHECK_BOX:
            return "CHECK_BOX";
        case WidgetKind::SLIDER:
            return "SLIDER";
        case WidgetKind::SPIN_BOX:
            return "SPIN_BOX";
        case WidgetKind::SCROLL_BAR:
            return "SCROLL_BAR";
        case WidgetKind::TEXT_FIELD:
            return "TEXT_FIELD";
        case WidgetKind::ITEM_LIST:
            return "ITEM_LIST";
        case WidgetKind::TAB_BAR:
            return "TAB_BAR";
        case WidgetKind::DROP_DOWN:
            return "DROP_DOWN";
        case WidgetKind::SCROLL_CONTAINER:
            return "SCROLL_CONTAINER";
        case WidgetKind::MODAL_LAYER:
            return "MODAL_LAYER";
        case WidgetKind::TOOLTIP:
            return "TOOLTIP";
        case WidgetKind::SPINNER:
            return "SPINNER";
        case WidgetKind::IMAGE:
            return "IMAGE";
    }
    return "?";
}

bool is_range_kind(WidgetKind kind) {
    return kind == WidgetKind::SLIDER || kind == WidgetKind::SCROLL_BAR || kind == WidgetKind::SPIN_BOX;
}

bool is_button_kind(WidgetKind kind) {
    return kind == WidgetKind::BUTTON || kind == WidgetKind::TOGGLE_BUTTON || kind == WidgetKind::CHECK_BOX;
}

// Children go first, each telling the canvas to forget it, while this widget's own members are
// still intact. The derived part is already destroyed here, so forget() must not call a virtual
// such as kind() on the pointer it gets.
Widget::~Widget() {
    _children.clear();
    if (_canvas) _canvas->forget(this);
}

void Widget::set_visible(bool visible) {
    if (_visible == visible) return;
    _visible = visible;
    // Boxes give hidden children no slot, so the siblings move and a new layout is needed.
    mark_dirty(true);
}

void Widget::set_disabled(bool disabled) {
    if (_disabled == disabled) return;
    _disabled = disabled;
    // Disabling changes the look but no size, so a redraw is enough.
    mark_dirty();
}

// Starts at the control itself and climbs to the root; one disabled or unavailable ancestor is
// enough.
bool Widget::effectively_disabled() const {
    for (const Widget* c = this; c; c = c->_parent)
        if (c->_disabled || c->unavailable()) return true;
    return false;
}

void Widget::set_unavailable(std::string reason) {
    if (_unavailable == reason) return;
    _unavailable = std::move(reason);
    mark_dirty();
}

// The nearest unavailable control wins, so an inner reason hides an outer one. The reference
// points into this control or an ancestor and lasts only as long as that string is unchanged.
const std::string& Widget::shown_tooltip() const {
    for (const Widget* c = this; c; c = c->_parent)
        if (c->unavailable()) return c->_unavailable;
    return _tooltip;
}

void Widget::set_fixed_size(Vec2 size) {
    if (_fixed_size == size) return;
    _fixed_size = size;
    mark_dirty(true);
}

void Widget::set_min_size(Vec2 size) {
    if (_min_size == size) return;
    _min_size = size;
    mark_dirty(true);
}

// Decided for each axis apart. Natural (120, 30), least (0, 40) and fixed (200, 0) give (200, 40).
// A fixed size wins even when it is below the least size.
Vec2 Widget::wanted_size() const {
    Vec2 n = glm::max(natural_size(), _min_size);
    return Vec2(_fixed_size.x > 0 ? _fixed_size.x : n.x, _fixed_size.y > 0 ? _fixed_size.y : n.y);
}

void Widget::set_expand(bool expand) {
    if (_expand == expand) return;
    _expand = expand;
    mark_dirty(true);
}

void Widget::set_font_px(int px) {
    if (_font_px == px) return;
    _font_px = px;
    mark_dirty(true);
}

// The nearest size above 0 on the way up, which is why changing one control's size can change the
// layout of everything inside it.
int Widget::effective_font_px() const {
    for (const Widget* c = this; c; c = c->_parent)
        if (c->_font_px > 0) return c->_font_px;
    return UI_DEFAULT_FONT_PX;
}

void Widget::set_tooltip(std::string text) {
    if (_tooltip == text) return;
    _tooltip = std::move(text);
    mark_dirty();
}

Widget* Widget::add_child(std::unique_ptr<Widget> child) {
    return insert_child(_children.size(), std::move(child));
}

// The child must not be null. It learns its parent and canvas, with its whole subtree, before it
// joins the list; the returned pointer stays owned by this widget.
Widget* Widget::insert_child(size_t index, std::unique_ptr<Widget> child) {
    Widget* c = child.get();
    c->_parent = this;
    c->_attach(_canvas);
    _children.insert(_children.begin() + long(std::min(index, _children.size())), std::move(child));
    mark_dirty(true);
    return c;
}

// Looks at direct children only and returns nullptr for any other pointer. Otherwise ownership
// passes to the caller, and dropping the result destroys the subtree.
std::unique_ptr<Widget> Widget::remove_child(Widget* child) {
    auto it = std::find_if(_children.begin(), _children.end(), [&](auto& c) { return c.get() == child; });
    if (it == _children.end()) return nullptr;
    std::unique_ptr<Widget> out = std::move(*it);
    _children.erase(it);
    // Makes the canvas forget the whole subtree, so that it keeps no pointers to controls the
    // caller may now destroy.
    out->_attach(nullptr);
    out->_parent = nullptr;
    mark_dirty(true);
    return out;
}

void Widget::_attach(UiCanvas* canvas) {
    // The old canvas is told before its pointer is overwritten; attaching again to the same canvas
    // forgets nothing.
    if (_canvas && _canvas != canvas) _canvas->forget(this);
    _canvas = canvas;
    for (auto& c : _children) c->_attach(canvas);
}

// Does nothing while the widget is in no canvas; insert_child() marks the canvas when the subtree
// joins one.
void Widget::mark_dirty(bool relayout) {
    if (_canvas) _canvas->mark_dirty(relayout);
}

// The plain version stacks the children: each gets the whole rectangle. Box overrides it to give
// them slots.
void Widget::layout(const UiRect& rect) {
    _rect = rect;
    for (auto& c : _children) c->layout(rect);
}

void Widget::draw(UiFrame& frame) {
    draw_children(frame);
}

void Widget::draw_children(UiFrame& frame) {
    for (auto& c : _children)
        if (c->_visible) c->draw(frame);
}

// The offset moves the laid-out rectangle to where it is shown, as p is in canvas pixels. Children
// are asked only when p lies inside this rectangle, so a part that sticks out cannot be hit.
Widget* Widget::hit(Vec2 p, Vec2 offset) {
    UiRect r{_rect.pos + offset, _rect.size};
    if (!r.contains(p)) return nullptr;
    if (Widget* c = hit_children(p, offset)) return c;
    return this;
}

// Last child first, the reverse of draw_children(), so the control seen on top answers. Disabled
// controls still answer; only hidden ones are skipped.
Widget* Widget::hit_children(Vec2 p, Vec2 offset) {
    for (auto it = _children.rbegin(); it != _children.rend(); ++it)
        if ((*it)->_visible)
            if (Widget* c = (*it)->hit(p, offset)) return c;
    return nullptr;
}

void Widget::draw_tooltip(UiFrame& frame) {
    const std::string& text = shown_tooltip();
    // The hover test is about the last ImGui item, so this has to run right after the control's
    // own. Without the flag a disabled item would not count as hovered, and the reason of an
    // unavailable control would never show.
    if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    // Wrapped to fit the canvas and put above the control (below it when there is no room), so
    // that it is never cut at the canvas's edge and leaves what lies under the control, such as a
    // list, in view.
    constexpr float PAD_X = 8.0f, PAD_Y = 4.0f, GAP = 4.0f, MAX_W = 520.0f;
    // Pushed before measuring, so that the measured text and the drawn text use the same font.
    ImGui::PushFont(ui_font(18));
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // A display 300 wide wraps at 300 - 16 = 284, one 1000 wide at 520; the floor of 40 keeps the
    // width positive on a tiny canvas.
    const float wrap = std::max(40.0f, std::min(MAX_W, display.x - 2.0f * PAD_X));
    const ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size(), false, wrap);
    const ImVec2 want(text_size.x + 2.0f * PAD_X, text_size.y + 2.0f * PAD_Y);
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Aligned with the control's left edge, moved left when it would run out: a box 300 wide at x
    // = 700 on a display of 800 goes to 500. The inner max keeps the upper bound from falling
    // below 0, which std::clamp requires.
    float x = std::clamp(lo.x, 0.0f, std::max(0.0f, display.x - want.x));
    // With a box 28 high, a control at y = 50 gets it at 50 - 4 - 28 = 18; at y = 20 that would be
    // -12, so it goes below, held above the bottom edge where it fits.
    float y = lo.y - GAP - want.y;
    if (y < 0.0f) y = std::min(hi.y + GAP, std::max(0.0f, display.y - want.y));
    // Applies to the next window opened, so it has to come before BeginTooltip().
    ImGui::SetNextWindowPos(ImVec2(x, y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(PAD_X, PAD_Y));
    ImGui::BeginTooltip();
    // The wrap position counts from the window's left edge, so the padding is added to get the
    // same text width as measured above.
    ImGui::PushTextWrapPos(PAD_X + wrap);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopTextWrapPos();
    // Read before EndTooltip(), while the tooltip is still the current window.
    ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    frame.overlays.tooltip_owner = this;
    frame.overlays.tooltip_rect = UiRect{Vec2(pos.x, pos.y), Vec2(size.x, size.y)};
    ImGui::EndTooltip();
    ImGui::PopStyleVar();
    ImGui::PopFont();
}

// Ends what must still be open at this point: the disabled block, the font and the ID, closed
// around the focus frame and the tooltip. The frame is drawn straight to the draw list and adds no
// item, so draw_tooltip() still sees the control as the last one.
ItemScope::~ItemScope() {
    ImGui::EndDisabled();
    if (_f.canvas.focused() == &_c) {
        ImVec2 p = _f.pos(_c);
        ImVec2 q(p.x + _c.rect().size.x, p.y + _c.rect().size.y);
        // Two pixels outside the control, so the frame surrounds it and does not cover its
        // content.
        ImGui::GetWindowDrawList()->AddRect(ImVec2(p.x - 2, p.y - 2), ImVec2(q.x + 2, q.y + 2),
                                            IM_COL32(110, 170, 255, 255), 6.0f, 0, 2.0f);
    }
    _c.draw_tooltip(_f);
    ImGui::PopFont();
    ImGui::PopID();
}

// Box

void Box::set_spacing(float px) {
    if (_spacing == px) return;
    _spacing = px;
    mark_dirty(true);
}

void Box::set_margin(float px) {
    if (_margin == px) return;
    _margin = px;
    mark_dirty(true);
}

void Box::set_align(Align along) {
    if (_align == along) return;
    _align = along;
    mark_dirty(true);
}

void Box::set_cross_align(Align across) {
    if (_cross_align == across) return;
    _cross_align = across;
    mark_dirty(true);
}

void Box::set_background(const BoxStyle& style) {
    if (_background == style) return;
    _background = style;
    mark_dirty(true);
}

// Space between the box's edge and its children on each side: a margin of 10, a background margin
// of (6, 4) and a border of 2 give (18, 16).
Vec2 Box::_inset() const {
    return Vec2(_margin) + _background.margin + Vec2(_background.border_px);
}

Vec2 Box::natural_size() const {
    // a is the vector index of the axis the children run along, b the one across, so the same code
    // serves rows and columns.
    const int a = _axis == Axis::VERTICAL ? 1 : 0, b = 1 - a;
    Vec2 s(0.0f);
    int n = 0;
    for (auto& c : children()) {
        if (!c->visible() || c->overlay()) continue;
        Vec2 w = c->wanted_size();
        s[a] += w[a];
        s[b] = std::max(s[b], w[b]);
        ++n;
    }
    // Spacing lies only between children. In a column with spacing 8, children of (100, 30) and
    // (80, 40) give (100, 78) before the inset.
    if (n > 1) s[a] += _spacing * float(n - 1);
    return s + 2.0f * _inset();
}

namespace {

// With start 10, room 200 and size 50, CENTER gives 85 and END 160. FILL is treated as START here.
float aligned(Align align, float start, float room, float size) {
    switch (align) {
        case Align::CENTER:
            return start + (room - size) * 0.5f;
        case Align::END:
            return start + room - size;
        default:
            return start;
    }
}

}  // namespace

// Two passes: the first adds up the wanted sizes and counts the expanding children, the second
// places them. Both must skip the same children, or the shares would not add up to the spare room.
void Box::layout(const UiRect& rect) {
    _rect = rect;
    const int a = _axis == Axis::VERTICAL ? 1 : 0, b = 1 - a;
    const Vec2 inset = _inset();
    const Vec2 inner_pos = rect.pos + inset;
    const Vec2 inner = glm::max(rect.size - 2.0f * inset, Vec2(0.0f));
    float used = 0.0f;
    int n = 0, expanding = 0;
    for (auto& c : children()) {
        if (!c->visible() || c->overlay()) continue;
        used += c->wanted_size()[a];
        ++n;
        if (c->expand()) ++expanding;
    }
    if (n > 1) used += _spacing * float(n - 1);
    // Never negative: when the children want more than there is, they keep their sizes along the
    // axis and run past the end.
    const float spare = std::max(0.0f, inner[a] - used);
    const float share = expanding ? spare / float(expanding) : 0.0f;
    // Expanding children use up the spare room, so the alignment only counts when none expands.
    float at = expanding ? inner_pos[a] : aligned(_align, inner_pos[a], inner[a], used);
    for (auto& c : children()) {
        if (!c->visible()) continue;
        if (c->overlay()) {
            // An overlay gets the full rectangle, without the inset, and does not move the place
            // of the next child.
            c->layout(rect);
            continue;
        }
        Vec2 w = c->wanted_size();
        UiRect r;
        r.pos[a] = at;
        r.size[a] = w[a] + (c->expand() ? share : 0.0f);
        if (_cross_align == Align::FILL) {
            // A fixed size across the axis is kept but cut to the room there; the least size plays
            // no part when filling.
            r.size[b] = c->fixed_size()[b] > 0 ? std::min(c->fixed_size()[b], inner[b]) : inner[b];
            r.pos[b] = inner_pos[b];
        } else {
            // Cut to the room before aligning, so centring or end alignment cannot push the child
            // out before the start.
            r.size[b] = std::min(w[b], inner[b]);
            r.pos[b] = aligned(_cross_align, inner_pos[b], inner[b], r.size[b]);
        }
        c->layout(r);
        at += r.size[a] + _spacing;
    }
}

void Box::draw(UiFrame& frame) {
    // Skipped when neither the fill nor the border would show. The margin stays outside the
    // background, while the inset puts the background's own margin inside it.
    if (_background.bg.w > 0.0f || (_background.border_px > 0.0f && _background.border.w > 0.0f)) {
        Vec2 p = _rect.pos + frame.offset + Vec2(_margin);
        draw_box_style(ImGui::GetWindowDrawList(), p, glm::max(_rect.size - Vec2(2.0f * _margin), Vec2(0.0f)),
                       _background);
    }
    draw_children(frame);
}

void draw_box_style(ImDrawList* dl, Vec2 pos, Vec2 size, const BoxStyle& style) {
    if (size.x <= 0.0f || size.y <= 0.0f) return;
    // A radius above half the shorter side cannot be drawn: a box of 40 by 20 with radius 50 gets
    // 10.
    const float r = std::min(style.radius, 0.5f * std::min(size.x, size.y));
    const ImVec2 p0(pos.x, pos.y), p1(pos.x + size.x, pos.y + size.y);
    if (style.bg.w > 0.0f) dl->AddRectFilled(p0, p1, im_color(style.bg), r);
    if (style.border_px > 0.0f && style.border.w > 0.0f) {
        // A stroke is centred on its path, so the path moves in by half the border and the border
        // stays inside the box; the radius shrinks by the same amount to keep the outer corner in
        // line with the fill.
        const float h = 0.5f * style.border_px;
        dl->AddRect(ImVec2(p0.x + h, p0.y + h), ImVec2(p1.x - h, p1.y - h), im_color(style.border),
                    std::max(0.0f, r - h), 0, style.border_px);
    }
}

}  // namespace vq
