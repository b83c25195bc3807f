// The peer name-tag menu driven as a user drives it: pointer presses on its own canvas, the
// confirmation windows run by the canvas's clock.
#include <gtest/gtest.h>

#include "tests/platform/ui/ui_fixture.h"
#include "platform/ui/widgets.h"
#include "platform/core/text.h"
#include "tests/support/control_search.h"
#include "world_ui/peer_menu.h"

namespace vq {
namespace {

// Presses a PeerMenu through its canvas and checks which signals it raises and what its controls
// then show. The handlers all append words to one shared log, so a single comparison covers order
// and count, and an empty log proves that none of the connected signals fired. State fed in
// through the setters must leave the log empty; presses must fill it. Actions are pressed only
// once the menu is unfolded, and confirmation windows run out only as wait() advances the canvas's
// clock.
class PeerMenuTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // The canvas takes the menu's own panel size; checks on positions, such as the ring's
        // bottom edge at 400, rely on it.
        ASSERT_TRUE(canvas->resize(PeerMenu::PANEL_PX.x, PeerMenu::PANEL_PX.y));
        auto owned = std::make_unique<PeerMenu>();
        owned->set_expand(true);
        // The root owns the menu from here on, and the fixture keeps only a borrowed pointer.
        menu = static_cast<PeerMenu*>(canvas->root().add_child(std::move(owned)));
        conns.push_back(
            menu->mute_toggled.connect([this](bool on) { log.push_back(on ? "mute" : "unmute"); }));
        conns.push_back(
            menu->friend_toggled.connect([this](bool on) { log.push_back(on ? "friend" : "unfriend"); }));
        conns.push_back(
            menu->local_toggled.connect([this](bool on) { log.push_back(on ? "local" : "remote"); }));
        conns.push_back(
            menu->screen_toggled.connect([this](bool on) { log.push_back(on ? "screen" : "noscreen"); }));
        conns.push_back(menu->block_confirmed.connect([this] { log.push_back("block"); }));
        conns.push_back(menu->unblock_pressed.connect([this] { log.push_back("unblock"); }));
        conns.push_back(menu->kick_confirmed.connect([this] { log.push_back("kick"); }));
        // Two decimals make the value comparable as text: 2.0 is logged as "volume 2.00".
        conns.push_back(
            menu->volume_changed.connect([this](double v) { log.push_back(strf("volume %.2f", v)); }));
        // One frame up front gives the controls their layout; the first test measures the ring
        // without drawing first.
        draw();
    }
    // Lets `seconds` pass on the canvas's clock, in frames.
    void wait(float seconds) {
        // Whole frames run until their sum reaches the time asked for, so the wait rounds up: 2.9
        // s takes about 174 frames.
        for (float t = 0; t < seconds; t += 1.0f / 60.0f) canvas->advance(1.0f / 60.0f);
        draw();
    }
    // The name button toggles, so the menu must be folded on entry; on an open menu the click
    // would fold it and the assertion fail. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void unfold() {
        click(menu->name_button());
        ASSERT_TRUE(menu->is_expanded());
    }

    PeerMenu* menu = nullptr;
    std::vector<std::string> log;
    // Declared after log, so the connections are destroyed before the vector their handlers write
    // to.
    std::vector<Connection> conns;
};

TEST_F(PeerMenuTest, StartsFoldedUnderTheNameWhichUnfoldsTheActionsUpward) {
    EXPECT_EQ(menu->name_button().text(), "?");
    EXPECT_FALSE(menu->is_expanded());
    EXPECT_FALSE(menu->screen_button().visible());
    EXPECT_FALSE(menu->kick_button().visible());
    // The name (inside its speaking ring) sits on the bottom edge; the menu opens above it.
    EXPECT_NEAR(menu->speaking_ring().rect().pos.y + menu->speaking_ring().rect().size.y, 400.0f, 0.5f);
    EXPECT_EQ(menu->name_button().effective_font_px(), 26);
    EXPECT_EQ(menu->block_button().effective_font_px(), 22);
    // Taken while folded, to show that unfolding leaves the name in place. Canvas y grows
    // downward, so a smaller y below means higher up.
    UiRect name_before = menu->name_button().rect();
    unfold();
    draw();
    EXPECT_EQ(menu->name_button().rect().pos, name_before.pos);
    EXPECT_LT(menu->block_button().rect().pos.y, name_before.pos.y);
    EXPECT_LT(menu->mute_switch().rect().pos.y, menu->local_switch().rect().pos.y);
    EXPECT_LT(menu->friend_switch().rect().pos.y, menu->block_button().rect().pos.y);
    EXPECT_EQ(menu->mute_switch().text(), "Mute");
    EXPECT_EQ(menu->local_switch().text(), "Local (same room)");
    EXPECT_EQ(menu->friend_switch().text(), "Friend");
    EXPECT_EQ(menu->local_switch().tooltip(),
              "On: this person is physically with you — their avatar renders at their home-anchor pose. "
              "Off: remote — auto-placed face-to-face.");
    EXPECT_EQ(menu->screen_button().tooltip(),
              "Let this person play, pause and scrub the room screen.\nPlayback is shared, so it moves the "
              "video for everyone.");
    click(menu->name_button());
    EXPECT_FALSE(menu->is_expanded());

    // An empty name shows "?"; a blocked person is marked on the name.
    menu->set_display_name("Ann");
    EXPECT_EQ(menu->name_button().text(), "Ann");
    menu->set_display_name("");
    EXPECT_EQ(menu->name_button().text(), "?");
    menu->set_display_name("Ann");
    // The second flag is the blocked state; set alone, it changes both the name's text and the
    // block button's label.
    menu->set_state(false, true, false, false);
    EXPECT_EQ(menu->name_button().text(), "Ann  (blocked)");
    EXPECT_EQ(menu->block_button().text(), "Unblock");
}

TEST_F(PeerMenuTest, SwitchesRaiseTheirEventsAndNoControlTakesTheFocus) {
    // The first flag makes the screen button available, the second is the grant itself. It starts
    // off, so the press below turns it on and logs "screen", not "noscreen".
    menu->set_screen_grant(true, false);
    unfold();
    draw();
    click(menu->mute_switch());
    click(menu->friend_switch());
    click(menu->local_switch());
    click(menu->screen_button());
    click(menu->mute_switch());
    // Mute was pressed first and last, hence "mute" at the front and "unmute" at the end.
    EXPECT_EQ(log, (std::vector<std::string>{"mute", "friend", "local", "screen", "unmute"}));
    EXPECT_TRUE(menu->screen_button().on());
    // The name comes first and folds the menu, so it needs a second press before the other
    // controls can be reached. Block comes last, where its single press only arms it.
    for (Widget* c :
         {static_cast<Widget*>(&menu->name_button()), static_cast<Widget*>(&menu->mute_switch()),
          static_cast<Widget*>(&menu->screen_button()), static_cast<Widget*>(&menu->block_button())}) {
        click(*c);
        EXPECT_EQ(canvas->focused(), nullptr) << c->name();
        if (c == &menu->name_button()) click(*c);  // unfold again
    }
}

TEST_F(PeerMenuTest, TheVolumeSliderSetsThePersonsVolumeAndTakesNoFocus) {
    menu->set_volume(0.5);
    unfold();
    draw();
    EXPECT_TRUE(log.empty()) << "the stored volume fed back raises nothing";
    Slider& volume = menu->volume_slider();
    ASSERT_TRUE(shown(volume));
    EXPECT_DOUBLE_EQ(volume.value(), 0.5);
    // Dragged to the right end: twice as loud, shown on its label.
    const UiRect r = volume.rect();
    canvas->pointer_move(r.pos + Vec2(r.size.x * 0.5f, r.size.y * 0.5f));
    canvas->pointer_button(true);
    draw();
    // The pointer ends 40 px beyond the slider with the button still held: the drag must go on
    // outside the control, and the value must stop at its maximum of 2.00.
    canvas->pointer_move(r.pos + Vec2(r.size.x + 40.0f, r.size.y * 0.5f));
    draw();
    canvas->pointer_button(false);
    draw();
    // Must hold before back() is called, which is undefined on an empty vector. Only the last
    // entry is compared, since the drag may report values on its way.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "volume 2.00");
    EXPECT_EQ(canvas->focused(), nullptr);
    // rfind with position 0 matches only at the start, so this finds labels whose text begins with
    // "Volume ".
    auto labels = find_all<Label>(
        *menu, [](Label& l) { return l.text().rfind("Volume ", 0) == 0; }, true);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0]->text(), "Volume 200 %");
}

TEST_F(PeerMenuTest, TheRingRoundTheNameLightsWhileThePersonSpeaks) {
    menu->set_display_name("Ann");
    const Image quiet = draw();
    const UiRect name = menu->name_button().rect();
    menu->set_speaking(true);
    const Image speaking = draw();
    EXPECT_EQ(menu->name_button().rect().pos, name.pos) << "the name does not move";
    const UiRect ring = menu->speaking_ring().rect();
    // A strip 4 px high along the ring's top edge, which keeps the comparison on the ring and off
    // the name inside it.
    const UiRect top_edge{ring.pos, Vec2(ring.size.x, 4.0f)};
    EXPECT_GT(difference(quiet, speaking, top_edge), 1000);
    int green = 0;
    // Walks one row of pixels 2 px below the ring's top, leaving out 10 px at either end. A pixel
    // counts as green when its green channel is above 180 and its red below 150.
    for (int x = int(ring.pos.x) + 10; x < int(ring.pos.x + ring.size.x) - 10; ++x) {
        auto p = speaking.pixel(x, int(ring.pos.y) + 2);
        green += p.y > 180 && p.x < 150;
    }
    EXPECT_GT(green, 20);
    menu->set_speaking(false);
    // Silence must restore the first picture exactly, over the whole 320 by 400 panel.
    EXPECT_EQ(difference(quiet, draw(), UiRect{Vec2(0), Vec2(320, 400)}), 0);
}

// Feeding the stored state back must not look like the user's doing.
TEST_F(PeerMenuTest, TheShellsFeedbackRaisesNothing) {
    menu->set_state(true, false, true, true);
    menu->set_screen_grant(true, true);
    menu->set_can_kick(true);
    menu->set_block_leaves(true);
    // Unfolded by the setter, not by a press, so nothing in this test comes from the pointer.
    menu->set_expanded(true);
    draw();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(menu->mute_switch().checked());
    EXPECT_TRUE(menu->friend_switch().checked());
    EXPECT_TRUE(menu->local_switch().checked());
    EXPECT_TRUE(menu->screen_button().visible());
    EXPECT_TRUE(menu->screen_button().on());
    EXPECT_TRUE(menu->kick_button().visible());
    EXPECT_EQ(menu->block_button().text(), "Block host (leaves room)");
    // Withdrawing the offer hides the button even in the open menu, again without an event.
    menu->set_screen_grant(false, false);
    EXPECT_FALSE(menu->screen_button().visible());
    EXPECT_TRUE(log.empty());
}

TEST_F(PeerMenuTest, BlockNeedsASecondPressWithinTheWindow) {
    struct Case {
        bool leaves;
        const char* label;
    } cases[] = {{false, "Block"}, {true, "Block host (leaves room)"}};
    // Each pass ends with the confirmed block folding the menu, which is what lets unfold() open
    // it again in the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        menu->set_block_leaves(c.leaves);
        unfold();
        draw();
        EXPECT_EQ(menu->block_button().text(), c.label);
        // One press arms; the window runs out and the label comes back, nothing raised.
        click(menu->block_button());
        EXPECT_EQ(menu->block_button().text(), "Really block?");
        // The two waits bracket the window: still armed after 2.9 s, back to normal after 3.05 s
        // in all.
        wait(2.9f);
        EXPECT_EQ(menu->block_button().text(), "Really block?");
        wait(0.15f);
        EXPECT_EQ(menu->block_button().text(), c.label);
        EXPECT_TRUE(log.empty());
        // Running out of time disarms the button but leaves the menu open, so it can be pressed
        // again straight away.
        EXPECT_TRUE(menu->is_expanded());
        // Two presses within the window: confirmed once, and the menu folds.
        click(menu->block_button());
        // Late but still inside the window, so the next press confirms.
        wait(2.5f);
        click(menu->block_button());
        EXPECT_EQ(log, std::vector<std::string>{"block"});
        EXPECT_FALSE(menu->is_expanded());
        EXPECT_FALSE(menu->block_armed());
        EXPECT_EQ(menu->block_button().text(), c.label);
    }
    // While blocked, one press unblocks at once.
    log.clear();
    // The menu is folded again by the last confirmation, and the blocked flag now turns the same
    // button into an unblock without arming.
    menu->set_state(false, true, false, false);
    unfold();
    draw();
    click(menu->block_button());
    EXPECT_EQ(log, std::vector<std::string>{"unblock"});
}

TEST_F(PeerMenuTest, KickNeedsTwoPressesAndFoldingDisarmsIt) {
    menu->set_can_kick(true);
    unfold();
    draw();
    click(menu->kick_button());
    EXPECT_EQ(menu->kick_button().text(), "Really kick?");
    // No time is passed before the check below, so it is the folding that disarms the button and
    // not the window.
    click(menu->name_button());  // fold
    EXPECT_FALSE(menu->kick_armed());
    unfold();
    draw();
    EXPECT_EQ(menu->kick_button().text(), "Kick");
    // Pressing again after folding starts over: one press only arms.
    click(menu->kick_button());
    EXPECT_TRUE(log.empty());
    // Lets the window run out, so that the two presses after it are a fresh arm and confirm.
    wait(3.05f);
    EXPECT_EQ(menu->kick_button().text(), "Kick");
    click(menu->kick_button());
    click(menu->kick_button());
    EXPECT_EQ(log, std::vector<std::string>{"kick"});
    EXPECT_FALSE(menu->is_expanded());
}

// The screen button shows whether the person has screen control by its background.
TEST_F(PeerMenuTest, TheScreenButtonsBackgroundShowsTheGrant) {
    menu->set_screen_grant(true, false);
    menu->set_expanded(true);
    canvas->pointer_move(Vec2(5, 5));  // the pointer away from the button
    Image off = draw();
    const UiRect r = menu->screen_button().rect();
    // Reads a point 4 px in from the left edge at half height, inside the 2 px border. The same
    // point serves both pictures.
    auto inside = [&](const Image& img) {
        return img.pixel(int(r.pos.x + 4), int(r.pos.y + r.size.y * 0.5f));
    };
    glm::u8vec4 p = inside(off);
    // Without the grant the background is dark: 0.2 * 255 = 51 for red and about 56 for blue. With
    // it, red rises to about 184.
    EXPECT_NEAR(p.r, 0.2 * 255, 6);
    EXPECT_NEAR(p.b, 0.22 * 255, 6);
    menu->set_screen_grant(true, true);
    p = inside(draw());
    EXPECT_NEAR(p.r, 0.72 * 255, 6);
    EXPECT_NEAR(p.g, 0.22 * 255, 6);
    // Its 2 px border.
    glm::u8vec4 b = off.pixel(int(r.pos.x + r.size.x * 0.5f), int(r.pos.y) + 1);
    // Read from the picture without the grant, 1 px below the top edge at mid-width: 0.5 * 255 is
    // about 128.
    EXPECT_NEAR(b.r, 0.5 * 255, 10);
}

}  // namespace
}  // namespace vq
