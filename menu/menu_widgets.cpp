/*
 * Makes the menu's shared looks as plain values and assembles its composite controls from stock
 * widgets. A composite's signal handlers are held by an invisible child of its row or overlay, so
 * they end with the widgets they serve. Pop-ups and spinners are added as siblings of their
 * control and work out their own rectangle from it at layout time. Handlers and placement
 * functions hold raw widget pointers, so the widgets of one composite have to live and go
 * together.
 */
#include "menu/menu_widgets.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

Color rgb(float r, float g, float b) {
    return Color(r, g, b, 1.0f);
}

Color mixed(Color a, Color b, float t) {
    return Color(glm::mix(Vec3(a), Vec3(b), t), 1.0f);
}

// Places one child where `place` says, whatever rect its box gives it.
class Floating : public Widget {
public:
    explicit Floating(std::function<UiRect()> place) : _place(std::move(place)) {}
    WidgetKind kind() const override { return WidgetKind::NONE; }
    bool overlay() const override { return true; }
    void layout(const UiRect&) override {
        _rect = _place();
        for (auto& c : children())
            if (c->visible()) c->layout(_rect);
    }
    // What floats (pop-ups, spinners) never takes the pointer from what lies below.
    Widget* hit(Vec2, Vec2) override { return nullptr; }

private:
    std::function<UiRect()> _place;
};

// Hides its parent once the time given to restart has run out, so it must be a direct child of the
// box to hide. After restart(1.0), steps of 0.25 s hide it on the fourth.
class PopupTimer : public Widget {
public:
    WidgetKind kind() const override { return WidgetKind::NONE; }
    bool animating() const override { return _left > 0.0f; }
    void advance(float dt) override {
        if (_left <= 0.0f) return;
        _left -= dt;
        if (_left <= 0.0f && parent()) parent()->set_visible(false);
    }
    // Replaces the time left instead of adding to it: a change 0.6 s into a 1.0 s wait gives a
    // full second again.
    void restart(float seconds) { _left = seconds; }

private:
    float _left = 0.0f;
};

// Holds connections for as long as the control it sits in lives.
class ConnectionKeeper : public Widget {
public:
    WidgetKind kind() const override { return WidgetKind::NONE; }
    bool overlay() const override { return true; }
    void layout(const UiRect&) override {}
    void draw(UiFrame&) override {}
    Widget* hit(Vec2, Vec2) override { return nullptr; }
    std::vector<Connection> connections;
};

}  // namespace

BoxStyle flat_box(Color bg, Color border, float border_px, float radius, Vec2 margin) {
    BoxStyle b;
    b.bg = bg;
    b.border = border;
    b.border_px = border_px;
    b.radius = radius;
    b.margin = margin;
    return b;
}

void keep_connection(Widget& owner, Connection connection) {
    ConnectionKeeper* keeper = nullptr;
    // An owner gets one keeper however many connections it holds. When no child matches, the last
    // failed cast leaves `keeper` null.
    for (auto& c : owner.children())
        if ((keeper = dynamic_cast<ConnectionKeeper*>(c.get()))) break;
    if (!keeper) keeper = owner.make_child<ConnectionKeeper>();
    keeper->connections.push_back(std::move(connection));
}

Color lightened(Color c, float amount) {
    return Color(glm::mix(Vec3(c), Vec3(1.0f), amount), c.w);
}

Color darkened(Color c, float amount) {
    return Color(Vec3(c) * (1.0f - amount), c.w);
}

ButtonLook chip_look(Chip chip) {
    struct Row {
        Color normal, hover, pressed, border;
        Vec2 margin;
    };
    // Indexed by the enum's value, so the rows must stay in the order RED, GREEN, GREY, BLUE, and
    // a new Chip needs its row at the same place.
    static const Row rows[] = {
        {rgb(0.3f, 0.08f, 0.08f), rgb(0.42f, 0.11f, 0.11f), rgb(0.2f, 0.05f, 0.05f), rgb(0.62f, 0.18f, 0.18f),
         Vec2(10, 2)},
        {rgb(0.09f, 0.22f, 0.11f), rgb(0.12f, 0.3f, 0.15f), rgb(0.06f, 0.16f, 0.08f),
         rgb(0.22f, 0.48f, 0.26f), Vec2(14, 4)},
        {rgb(0.2f, 0.2f, 0.22f), rgb(0.28f, 0.28f, 0.3f), rgb(0.14f, 0.14f, 0.16f), rgb(0.5f, 0.5f, 0.52f),
         Vec2(12, 4)},
        {rgb(0.11f, 0.26f, 0.48f), rgb(0.16f, 0.34f, 0.6f), rgb(0.08f, 0.2f, 0.38f), rgb(0.3f, 0.56f, 0.92f),
         Vec2(12, 4)},
    };
    const Row& r = rows[int(chip)];
    ButtonLook l;
    l.normal = flat_box(r.normal, r.border, 2, 6, r.margin);
    l.hover = flat_box(r.hover, r.border, 2, 6, r.margin);
    l.pressed = l.hover_pressed = flat_box(r.pressed, r.border, 2, 6, r.margin);
    return l;
}

void chip_if(Button& button, bool active) {
    if (active)
        button.set_look(chip_look(Chip::GREEN));
    else
        button.clear_look();
}

ButtonLook toggle_chip_look(Color hue) {
    const Color border = rgb(0.55f, 0.55f, 0.58f);
    auto key_box = [&](Color bg) { return flat_box(bg, border, 1, 6, Vec2(6)); };
    ButtonLook l;
    // Off, the hue is mostly mixed away: a channel of 0.62 becomes 0.62 × 0.18 + 0.16 × 0.82,
    // about 0.24. Switched on, it is lightened to about 0.66.
    l.normal = key_box(mixed(hue, rgb(0.16f, 0.16f, 0.18f), 0.82f));
    l.hover = key_box(mixed(hue, rgb(0.24f, 0.24f, 0.26f), 0.70f));
    l.pressed = key_box(lightened(hue, 0.1f));
    l.hover_pressed = key_box(lightened(hue, 0.25f));
    return l;
}

ButtonLook sub_tab_look(Color color) {
    auto own_box = [](Color bg) { return flat_box(bg, lightened(bg, 0.35f), 1, 6, Vec2(6)); };
    ButtonLook l;
    l.normal = own_box(darkened(color, 0.5f));
    l.hover = own_box(darkened(color, 0.25f));
    l.pressed = l.hover_pressed = own_box(color);
    return l;
}

BoxStyle list_frame_style(Color active) {
    return flat_box(rgb(0.09f, 0.1f, 0.12f), lightened(active, 0.15f), 2, 8, Vec2(8));
}

BoxStyle popup_box_style() {
    return flat_box(rgb(0.05f, 0.07f, 0.16f), rgb(0.28f, 0.33f, 0.5f), 1, 8, Vec2(6));
}

void refresh_search_clear(TextField& field) {
    Widget* row = field.parent();
    if (!row) return;
    const auto& kids = row->children();
    // The clear button is known only by its place directly after the field, so nothing may come
    // between them. Testing `i + 1` keeps an empty row, or a field that is last, from reading past
    // the end.
    for (size_t i = 0; i + 1 < kids.size(); ++i)
        if (kids[i].get() == &field) kids[i + 1]->set_visible(!field.text().empty());
}

TextField* make_search_field(MenuContext& ctx, Box& row, std::function<void()> rebuild) {
    auto* field = row.make_child<TextField>();
    field->set_placeholder("search");
    field->set_expand(true);
    auto* clear = row.make_child<Button>("×");
    clear->set_takes_focus(false);
    clear->set_visible(false);
    if (ctx.hook_field) ctx.hook_field(*field);
    auto changed = [field, rebuild] {
        refresh_search_clear(*field);
        rebuild();
    };
    // The menu runs this too, so whatever `rebuild` captures must stay valid as long as the entry
    // is in the map.
    ctx.searches[field] = changed;
    keep_connection(row, field->text_changed.connect([changed](const std::string&) { changed(); }));
    // Calls `changed` itself, so the list refills whether or not set_text raises text_changed.
    // Focus is released only if this field holds it, which leaves another focused field alone.
    keep_connection(row, clear->pressed.connect([field, changed] {
        field->set_text("");
        if (UiCanvas* c = field->canvas(); c && c->focused() == field) c->release_focus();
        changed();
    }));
    return field;
}

void set_not_yet_available(Widget& control, const char* feature) {
    control.set_unavailable(strf("Not available yet: %s comes in a later version.", feature));
}

Box* make_titled_row(Box& parent, const std::string& title, float title_px) {
    auto* row = parent.make_child<Box>(Box::Axis::HORIZONTAL);
    row->set_cross_align(Align::CENTER);
    row->make_child<Label>(title)->set_min_size(Vec2(title_px, 0));
    return row;
}

CheckBox* make_toggle_row(Box& parent, const ToggleRow& toggle) {
    auto* row = parent.make_child<Box>(Box::Axis::HORIZONTAL);
    row->set_spacing(8);
    auto* check = row->make_child<CheckBox>();
    check->set_checked(toggle.checked);
    auto* text = row->make_child<Button>(toggle.label);
    text->set_takes_focus(false);
    ButtonLook plain;
    plain.normal.margin = plain.hover.margin = plain.pressed.margin = plain.hover_pressed.margin = Vec2(0, 6);
    text->set_look(plain);
    if (toggle.tooltip)
        for (auto& c : row->children()) c->set_tooltip(toggle.tooltip);
    // The label is a button of its own, so it has to ask whether the check box is disabled. It
    // flips the box first, then emits `toggled` by hand to reach the handler connected below.
    keep_connection(*row, text->pressed.connect([check] {
        if (check->effectively_disabled()) return;
        check->set_checked(!check->checked());
        check->toggled.emit(check->checked());
    }));
    // The callback is copied because `toggle` may be a temporary; the Signal is only pointed to
    // and has to outlive the row. `before` runs first so that listeners find the new value stored.
    if (toggle.before || toggle.raises)
        keep_connection(*row,
                        check->toggled.connect([before = toggle.before, raises = toggle.raises](bool on) {
                            if (before) before(on);
                            if (raises) raises->emit(on);
                        }));
    return check;
}

void attach_slider_popup(Slider& slider, std::function<std::string(double)> format) {
    // The pop-up becomes a sibling of the slider, so a slider not yet in a parent gets none.
    Widget* parent = slider.parent();
    if (!parent) return;
    Slider* s = &slider;
    auto box = std::make_unique<Box>(Box::Axis::VERTICAL);
    BoxStyle bg;
    bg.bg = Color(0.08f, 0.08f, 0.12f, 0.92f);
    bg.radius = 6;
    bg.margin = Vec2(8, 2);
    box->set_background(bg);
    Label* label = box->make_child<Label>();
    label->set_font_px(16);
    auto* timer = box->make_child<PopupTimer>();
    box->set_visible(false);
    Box* b = box.get();
    auto* floating = parent->make_child<Floating>([s, b]() -> UiRect {
        // Centres the label on the handle, then keeps it within the slider's width. With a range
        // of 0 to 10, a width of 200 and a label 40 wide, value 5 gives x = 80, while value 10
        // would give 180 and is held at 160. An empty range counts as ratio 0.
        const Vec2 size = b->natural_size();
        const double span = s->max() - s->min();
        const float ratio = span > 0 ? float((s->value() - s->min()) / span) : 0.0f;
        float x = s->rect().size.x * ratio - size.x * 0.5f;
        // std::clamp needs an upper bound no lower than its lower one, hence the inner max for a
        // label wider than the slider.
        x = std::clamp(x, 0.0f, std::max(0.0f, s->rect().size.x - size.x));
        return UiRect{s->rect().pos + Vec2(x, -size.y + 2.0f), size};
    });
    floating->add_child(std::move(box));
    keep_connection(*floating, slider.value_changed.connect([=](double v) {
        label->set_text(format(v));
        b->set_visible(true);
        timer->restart(1.0f);
    }));
}

Spinner* attach_spinner(Widget& over, float px) {
    Widget* parent = over.parent();
    if (!parent) return nullptr;
    Widget* target = &over;
    auto* floating = parent->make_child<Floating>([target, px]() -> UiRect {
        // Half the spare space goes on each side: in a 400 by 300 list, a 48 px spinner sits 176
        // from the left and 126 from the top.
        const UiRect& r = target->rect();
        return UiRect{r.pos + (r.size - Vec2(px)) * 0.5f, Vec2(px)};
    });
    auto* spinner = floating->make_child<Spinner>();
    spinner->set_fixed_size(Vec2(px));
    spinner->set_visible(false);
    return spinner;
}

std::string search_term(const TextField& field) {
    return to_lower(trim(field.text()));
}

bool matches_search(const std::string& name, const std::string& term) {
    // Only the name is lower-cased here; `term` has to arrive lower-cased, as search_term gives
    // it, or a capital in it would never match.
    return term.empty() || to_lower(name).find(term) != std::string::npos;
}

ItemList::Item note_row(std::string text) {
    ItemList::Item item;
    item.text = std::move(text);
    item.color = Color(0.6f, 0.6f, 0.6f, 1.0f);
    item.selectable = false;
    return item;
}

std::string tagged_name(const std::string& name, const std::vector<std::string>& tags) {
    if (tags.empty()) return name;
    std::string joined;
    for (const std::string& tag : tags) joined += (joined.empty() ? "" : ", ") + tag;
    return name + "   [" + joined + "]";
}

}  // namespace vq
