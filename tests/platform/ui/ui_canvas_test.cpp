/*
 * Exercises the UI canvas end to end: controls are laid out, drawn into an image and read back as
 * pixels, while pointer events go in through the canvas and come out as signals. Tests follow the
 * same rhythm of building controls under the canvas root, drawing, then probing pixels or asking
 * control_at which kind lies at a point. A state change is followed by another draw before its
 * picture or layout is judged. Later tests cover modal layers, tooltips, drop-downs, glyph
 * coverage, several canvases at once and sampling a canvas in a 3D scene.
 */
#include <gtest/gtest.h>

#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "tests/platform/ui/ui_fixture.h"

namespace vq {
namespace {

std::shared_ptr<Texture> solid(int w, int h, Color c) {
    return Texture::from_image(Image(w, h, c), false);
}

// Adds nothing to UiTest; it gives these tests a suite name of their own on top of the shared
// canvas and pixel helpers.
class UiCanvasTest : public UiTest {};

// One of each control kind on a menu-sized canvas: each draws where it was laid out, and the
// canvas names its kind at its centre.
TEST_F(UiCanvasTest, EveryControlDrawsWhereItIsAndIsNamedThere) {
    // This local name hides the fixture's own root, which is the 3D scene node that the world
    // panel test uses.
    Box& root = canvas->root();
    root.set_margin(12);
    auto* label = root.make_child<Label>("Status: offline");
    auto* row = root.make_child<Box>(Box::Axis::HORIZONTAL);
    auto* button = row->make_child<Button>("Join");
    auto* toggle = row->make_child<ToggleButton>("Mute");
    auto* check = row->make_child<CheckBox>("Friends only");
    auto* spinner = row->make_child<Spinner>();
    spinner->set_fixed_size(Vec2(48));
    spinner->spin(true);
    // Red above, blue below: an image drawn upside down shows.
    Image halves(40, 40, Color(0, 0, 1, 1));
    // Rows 0 to 19 turn red and rows 20 to 39 stay blue, so the samples taken 10 px above and
    // below the centre fall in the middle of each half.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) halves.set_pixel(x, y, glm::u8vec4(255, 0, 0, 255));
    auto* image = row->make_child<ImageView>(Texture::from_image(halves, false));
    auto* slider = root.make_child<Slider>();
    slider->set_range(0, 100, 1);
    slider->set_value(40);
    auto* spin = root.make_child<SpinBox>();
    spin->set_range(0, 10, 1);
    auto* field = root.make_child<TextField>();
    field->set_placeholder("Room name");
    auto* tabs = root.make_child<TabBar>();
    tabs->set_tabs({"Rooms", "Session", "Friends"});
    auto* drop = root.make_child<DropDown>();
    drop->set_items({"Low", "Medium", "High"});
    drop->set_selected(1);
    auto* list = root.make_child<ItemList>();
    // A zero in a fixed size leaves that axis to the layout; the loop below requires the list to
    // end up with a positive width.
    list->set_fixed_size(Vec2(0, 120));
    list->set_icon_px(24);
    // Twelve rows with 24 px icons need at least 288 px, far more than the 120 px given, so the
    // list has to show the scroll bar probed below.
    for (int i = 0; i < 12; ++i) list->add_item("Room " + std::to_string(i), solid(8, 8, Color(0, 1, 0, 1)));
    auto* scroll = root.make_child<ScrollContainer>();
    scroll->set_expand(true);
    auto* content = scroll->make_child<Box>();
    // The content is made taller than the room left for the container, which brings up its scroll
    // bar. The 60 px margin keeps the button away from the container's top edge, so a probe 20 px
    // down hits the container itself.
    content->set_fixed_size(Vec2(0, 600));
    content->set_margin(60);
    auto* inner = content->make_child<Button>("Inner");
    inner->set_fixed_size(Vec2(200, 0));

    Image img = draw();
    struct Case {
        Widget* control;
        WidgetKind kind;
    };
    const Case cases[] = {
        {label, WidgetKind::LABEL},     {button, WidgetKind::BUTTON},   {toggle, WidgetKind::TOGGLE_BUTTON},
        {check, WidgetKind::CHECK_BOX}, {spinner, WidgetKind::SPINNER}, {image, WidgetKind::IMAGE},
        {slider, WidgetKind::SLIDER},   {spin, WidgetKind::SPIN_BOX},   {field, WidgetKind::TEXT_FIELD},
        {tabs, WidgetKind::TAB_BAR},    {drop, WidgetKind::DROP_DOWN},  {list, WidgetKind::ITEM_LIST},
        {inner, WidgetKind::BUTTON}};
    for (const Case& c : cases) {
        SCOPED_TRACE(control_kind_name(c.kind));
        // These two are assertions because an empty rectangle would make the ink and centre checks
        // that follow meaningless.
        ASSERT_GT(c.control->rect().size.x, 0);
        ASSERT_GT(c.control->rect().size.y, 0);
        EXPECT_GT(ink(img, c.control->rect()), 20);
        EXPECT_EQ(canvas->control_at(centre(*c.control)), c.kind);
    }
    const Vec2 ic = centre(*image);
    EXPECT_EQ(img.pixel(int(ic.x), int(ic.y) - 10), glm::u8vec4(255, 0, 0, 255));
    EXPECT_EQ(img.pixel(int(ic.x), int(ic.y) + 10), glm::u8vec4(0, 0, 255, 255));
    // The list's scroll bar, the container's own space and its scroll bar, and empty space.
    const UiRect& lr = list->rect();
    // Scroll bars run along the right edge, so a point 6 px in from it lies on the bar and not on
    // a row.
    EXPECT_EQ(canvas->control_at(lr.pos + Vec2(lr.size.x - 6, lr.size.y * 0.5f)), WidgetKind::SCROLL_BAR);
    const UiRect& sr = scroll->rect();
    EXPECT_EQ(canvas->control_at(sr.pos + Vec2(sr.size.x * 0.6f, 20)), WidgetKind::SCROLL_CONTAINER);
    EXPECT_EQ(canvas->control_at(sr.pos + Vec2(sr.size.x - 6, 20)), WidgetKind::SCROLL_BAR);
    const UiRect& r = label->rect();
    EXPECT_EQ(canvas->control_at(Vec2(r.pos.x + 4, r.pos.y + r.size.y + 4)), WidgetKind::NONE)
        << "between rows";
    EXPECT_EQ(canvas->control_at(Vec2(2, 2)), WidgetKind::NONE);
    // Transparent where nothing draws.
    EXPECT_EQ(img.pixel(2, 2).w, 0);

    // Scrolled, the inner button moves up with the content and is found where it now is.
    scroll->set_scroll_y(30);
    // Drawing again applies the new scroll offset before anything is looked up.
    draw();
    EXPECT_FLOAT_EQ(scroll->scroll_y(), 30);
    // The button's rectangle does not include the scroll offset, so the 30 px are subtracted by
    // hand. With the 60 px margin the button still starts 30 px below the container's top and is
    // not clipped away.
    EXPECT_EQ(canvas->control_at(centre(*inner) - Vec2(0, 30)), WidgetKind::BUTTON);
}

// Boxes align their children and draw their background; a button with a look draws its boxes'
// colours per state and reports its press going down and up.
TEST_F(UiCanvasTest, StyledBoxesAndButtonsDrawTheirColoursWhereTheyAreAligned) {
    Box& root = canvas->root();
    // Along the vertical axis END pushes the children to the bottom; across it CENTER puts them in
    // the middle.
    root.set_align(Align::END);
    root.set_cross_align(Align::CENTER);
    auto* panel = root.make_child<Box>(Box::Axis::HORIZONTAL);
    BoxStyle bg;
    bg.bg = Color(0.05f, 0.07f, 0.16f, 1.0f);
    bg.border = Color(0.28f, 0.33f, 0.5f, 1.0f);
    bg.border_px = 1;
    bg.radius = 8;
    bg.margin = Vec2(14);
    panel->set_background(bg);
    auto* key = panel->make_child<Button>("q");
    key->set_min_size(Vec2(54));
    key->set_takes_focus(false);
    ButtonLook look;
    auto box = [](Color c) {
        BoxStyle b;
        b.bg = c;
        b.border = Color(0.55f, 0.55f, 0.58f, 1.0f);
        b.border_px = 1;
        b.radius = 6;
        b.margin = Vec2(6);
        return b;
    };
    look.normal = box(Color(1, 0, 0, 1));
    look.hover = box(Color(0, 1, 0, 1));
    // Both pressed looks get the same blue, so the held check does not depend on which of them
    // applies while the pointer is over the key.
    look.pressed = look.hover_pressed = box(Color(0, 0, 1, 1));
    key->set_look(look);
    std::vector<bool> held;
    Connection on_held = key->held_changed.connect([&](bool h) { held.push_back(h); });
    int pressed = 0;
    Connection on_pressed = key->pressed.connect([&] { ++pressed; });

    Image img = draw();
    // Bottom-aligned and centred; the least size holds.
    EXPECT_FLOAT_EQ(panel->rect().pos.y + panel->rect().size.y, 720.0f);
    EXPECT_NEAR(panel->rect().pos.x + panel->rect().size.x * 0.5f, 380.0f, 0.5f);
    EXPECT_FLOAT_EQ(key->rect().size.x, 54.0f);
    // The key starts after the panel's 1 px border and 14 px margin, hence 15.
    EXPECT_FLOAT_EQ(key->rect().pos.x - panel->rect().pos.x, 15.0f) << "margin plus border";
    // Half of the 54 px key is 27, so 18 px up and left of the centre is 9 px inside the corner,
    // past the 1 px border and the 6 px rounding.
    const Vec2 kc = centre(*key) + Vec2(-18, -18);  // inside the key, off its letter
    EXPECT_EQ(img.pixel(int(kc.x), int(kc.y)), glm::u8vec4(255, 0, 0, 255));
    // Six pixels in is past the border and inside the 8 px corner curve, but short of the key at
    // 15 px, so only the panel's background shows.
    const Vec2 pc = panel->rect().pos + Vec2(6, 6);
    // Adding 0.5 before the cast rounds to the nearest byte: 0.05 * 255 = 12.75 becomes 13, where
    // plain truncation would give 12.
    EXPECT_EQ(img.pixel(int(pc.x), int(pc.y)), glm::u8vec4(Color(0.05f, 0.07f, 0.16f, 1.0f) * 255.0f + 0.5f));

    canvas->pointer_move(centre(*key));
    img = draw();
    EXPECT_EQ(img.pixel(int(kc.x), int(kc.y)), glm::u8vec4(0, 255, 0, 255)) << "hover";
    canvas->pointer_button(true);
    img = draw();
    EXPECT_EQ(img.pixel(int(kc.x), int(kc.y)), glm::u8vec4(0, 0, 255, 255)) << "held";
    canvas->pointer_button(false);
    // The looks follow the pointer state at the next draw. By now one full press has gone by:
    // held_changed reported true then false, and pressed fired once.
    draw();
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
}

TEST_F(UiCanvasTest, ModalTakesThePointerAndDimsWhatIsBelow) {
    auto* below = canvas->root().make_child<Button>("Below");
    below->set_fixed_size(Vec2(200, 60));
    auto* modal = canvas->root().make_child<ModalLayer>();
    modal->set_box_size(Vec2(540, 300));
    modal->make_child<Label>("Join the room?")->set_font_px(26);
    auto* accept = modal->make_child<Button>("Accept");
    accept->set_fixed_size(Vec2(160, 60));
    int below_clicks = 0, accepts = 0;
    auto c1 = below->pressed.connect([&] { ++below_clicks; });
    auto c2 = accept->pressed.connect([&] { ++accepts; });

    // The layer is not showing yet, so this picture is the undimmed reference for the comparison
    // below.
    Image before = draw();
    modal->set_visible(true);
    Image shown = draw();
    EXPECT_GT(difference(before, shown, below->rect()), 1000) << "the dimmer covers what is below";
    EXPECT_EQ(canvas->control_at(centre(*below)), WidgetKind::MODAL_LAYER);
    EXPECT_EQ(canvas->control_at(centre(*accept)), WidgetKind::BUTTON);
    // Four pixels inside the box corner there is no child, and the point still belongs to the
    // layer, so clicks there cannot reach what is underneath.
    EXPECT_EQ(canvas->control_at(modal->box_rect().pos + Vec2(4)), WidgetKind::MODAL_LAYER);
    // Order matters here: the click on the dimmed area must neither reach the lower button nor
    // close the layer, or the Accept click after it would not count.
    click(*below);
    click(*accept);
    EXPECT_EQ(below_clicks, 0);
    EXPECT_EQ(accepts, 1);
    modal->set_visible(false);
    draw();
    // With the layer hidden again the same click gets through, which shows that the button was
    // only covered and not disabled.
    click(*below);
    EXPECT_EQ(below_clicks, 1);
}

TEST_F(UiCanvasTest, AnUnavailableGroupTakesNoClicksAndItsControlsSayWhy) {
    auto* group = canvas->root().make_child<Box>();
    auto* button = group->make_child<Button>("Place");
    button->set_fixed_size(Vec2(120, 40));
    button->set_tooltip("Tap the floor twice");
    int presses = 0;
    auto c = button->pressed.connect([&] { ++presses; });
    // The reason is set on the group, yet it blocks the button inside it and replaces the button's
    // own tooltip.
    group->set_unavailable("Not available yet: the home anchor comes in a later version.");
    draw();
    click(*button);
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(button->shown_tooltip(), group->unavailable_reason());
    canvas->pointer_move(centre(*button));
    draw();
    // The button is 40 px tall at the top of the canvas, so y = 52 is below it, where the tooltip
    // opens.
    EXPECT_EQ(canvas->control_at(Vec2(centre(*button).x, 52)), WidgetKind::TOOLTIP) << "shown while disabled";

    // An empty reason makes the group available again, and the button's own tooltip returns
    // because it was never overwritten.
    group->set_unavailable({});  // the feature landed
    draw();
    click(*button);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(button->shown_tooltip(), "Tap the floor twice");
}

TEST_F(UiCanvasTest, TooltipShowsWhileTheControlIsHoveredAndIsNamed) {
    auto* button = canvas->root().make_child<Button>("X");
    button->set_fixed_size(Vec2(40, 40));
    button->set_tooltip("Close menu");
    draw();
    Vec2 p = centre(*button);
    canvas->pointer_move(p);
    Image img = draw();
    // No room above the button: under it, clear of it.
    EXPECT_EQ(canvas->control_at(Vec2(p.x, 52)), WidgetKind::TOOLTIP);
    // The strip starts at y = 46, below the 40 px button, so any ink in it comes from the tooltip.
    EXPECT_GT(ink(img, UiRect{Vec2(0, 46), Vec2(60, 20)}), 50);
    canvas->pointer_move(Vec2(600, 600));
    draw();
    EXPECT_EQ(canvas->control_at(p + Vec2(60, 8)), WidgetKind::NONE);
}

TEST_F(UiCanvasTest, DropDownOpensItsListInsideTheCanvasAndPicks) {
    auto* drop = canvas->root().make_child<DropDown>();
    drop->set_fixed_size(Vec2(220, 0));
    drop->set_items({"Low", "Medium", "High"});
    int picked = -1, events = 0;
    auto c = drop->item_selected.connect([&](int i) {
        picked = i;
        ++events;
    });
    draw();
    click(*drop);
    ASSERT_TRUE(drop->is_open());
    const float row = 24 + 8;  // a font line and the item spacing
    // The open list starts at the bottom edge of the control. With 32 px rows the third item spans
    // 64 to 96 px below that edge, and 2.5 rows, or 80 px, is its middle.
    Vec2 third = drop->rect().pos + Vec2(40, drop->rect().size.y + 2.5f * row);
    // The open list lies outside the control's own rectangle, but a point on it is still named as
    // the drop-down.
    EXPECT_EQ(canvas->control_at(third), WidgetKind::DROP_DOWN);
    EXPECT_TRUE(drop->item_rect(2).contains(third)) << "the list tells where its items are";
    click(third);
    EXPECT_FALSE(drop->is_open());
    EXPECT_EQ(picked, 2);
    EXPECT_EQ(drop->selected(), 2);
    // Opening the list must not count as a selection; only the pick emits the signal.
    EXPECT_EQ(events, 1);
}

// Every special character the shell's texts use has a glyph of its own: each draws ink and none
// draws like the fallback glyph that a missing code point gets.
TEST_F(UiCanvasTest, TheFontCoversTheShellsCharacters) {
    const char* texts[] = {"—", "·", "“", "”", "é", "ü", "×", "…", "•", "«", "»", "‘", "’", "–", "ß", "ł"};
    auto* label = canvas->root().make_child<Label>();
    label->set_font_px(34);
    // Reusing one label keeps each text at the same place and size, so two pictures can be
    // compared pixel by pixel.
    auto render_text = [&](const char* t) {
        label->set_text(t);
        return draw();
    };
    UiRect box{Vec2(0), Vec2(60, 50)};
    // The three bytes decode to one code point that the font lacks, so this picture shows the
    // fallback glyph alone.
    Image fallback = render_text("\xe4\xb8\x80");  // U+4E00, not in the font
    EXPECT_FALSE(UiCanvas::font_has_glyph(0x4E00));
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        Image img = render_text(t);
        // The ink threshold is very low because marks such as the middle dot cover few pixels; the
        // comparison with the fallback is what proves the glyph is a real one.
        EXPECT_GT(ink(img, box), 3);
        EXPECT_GT(difference(img, fallback, box), 500);
    }
    // Asks the font directly as well, which does not depend on how the text was drawn.
    for (uint32_t cp :
         {0x2014u, 0x00B7u, 0x201Cu, 0x201Du, 0x00E9u, 0x00FCu, 0x00D7u, 0x2026u, 0x2022u, 0x00ABu})
        EXPECT_TRUE(UiCanvas::font_has_glyph(cp)) << std::hex << cp;
    // A whole line of them, as a status line would show it.
    label->set_text("Rooms — 3 · “Café” für Jürgen …");
    Image line = draw();
    EXPECT_GT(label->natural_size().x, 300);
    EXPECT_GT(ink(line, label->rect()), 400);
}

// Canvases share the font atlas and its texture: each draws on its own, and one going leaves the
// other drawing text.
TEST_F(UiCanvasTest, CanvasesDrawApartAndOutliveEachOther) {
    auto second = UiCanvas::create(renderer(), 200, 100);
    ASSERT_TRUE(second);
    auto* here = canvas->root().make_child<Label>("First canvas");
    auto* there = second->root().make_child<Label>("Second");
    Image a = draw();
    second->redraw_if_dirty();
    EXPECT_GT(ink(a, here->rect()), 100);
    EXPECT_GT(ink(second->read_pixels(), there->rect()), 100);
    // The physical size follows from 900 px per metre, so 200 px is about 0.22 m.
    EXPECT_EQ(second->size_m(), Vec2(200.0f / 900.0f, 100.0f / 900.0f));
    // The second canvas goes while the first still needs the shared atlas. Its label goes with it,
    // so that pointer must not be used from here on.
    second.reset();
    // New text forces glyphs to be drawn again after the other canvas is gone, instead of showing
    // pixels left from before.
    here->set_text("Still here");
    EXPECT_GT(ink(draw(), here->rect()), 100);
}

// A world panel shows the canvas through a material that samples its texture: the top of the
// canvas shows at the top of the quad.
TEST_F(UiCanvasTest, MaterialsSampleTheCanvasUpright) {
    ASSERT_TRUE(canvas->resize(100, 100));
    // The blue clear colour fills what the image leaves free, so the canvas is red in its top 50
    // rows and blue in the lower 50.
    canvas->clear_color = Color(0, 0, 1, 1);
    auto* top =
        canvas->root().make_child<ImageView>(Texture::from_image(Image(100, 50, Color(1, 0, 0, 1)), false));
    top->set_fixed_size(Vec2(100, 50));
    // The canvas is drawn first, so its texture holds the picture when the scene samples it.
    draw();
    root.make_child<MeshInstance>("Panel", make_quad_mesh(Vec2(2.0f)), Material::textured(canvas->texture()))
        ->set_position(Vec3(0, 1, 0));
    Image img = render();
    // The 2 m quad centred at y = 1 spans 0 to 2, so 1.5 and 0.5 are the middles of its upper and
    // lower halves. A flipped texture would swap the two colours.
    glm::u8vec4 up = at(img, Vec3(0, 1.5f, 0)), down = at(img, Vec3(0, 0.5f, 0));
    EXPECT_GT(up.x, 200);
    EXPECT_LT(up.z, 50);
    // The limits of 200 and 50 leave room for small colour shifts in rendering while still telling
    // red from blue.
    EXPECT_GT(down.z, 200);
    EXPECT_LT(down.x, 50);
}

TEST_F(UiCanvasTest, TextIsSetAtTheRequestedSizes) {
    auto* small = canvas->root().make_child<Label>("Hg");
    small->set_font_px(16);
    auto* big = canvas->root().make_child<Label>("Hg");
    big->set_font_px(48);
    draw();
    EXPECT_NEAR(small->rect().size.y, 16, 1);
    EXPECT_NEAR(big->rect().size.y, 48, 1);
    // Three times the font size should give about three times the width; 2.5 leaves room for
    // rounding of glyph advances. The natural size is used because the layout may stretch a
    // label's rectangle.
    EXPECT_GT(big->natural_size().x, 2.5f * small->natural_size().x);
}

}  // namespace
}  // namespace vq
