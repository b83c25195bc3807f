/*
 * Builds the tag's widgets once and runs the press logic behind them. The switches, the slider and
 * the screen button pass their changes straight out as events. Block and kick go through a small
 * timed state: the first press arms, a second one folds the menu and emits, and advance lets the
 * arming lapse. Captions that depend on state are written in _relabel, so code that changes the
 * name, the blocked state or whether a timer is armed must call it afterwards.
 */
#include "world_ui/peer_menu.h"

#include <algorithm>
#include <cmath>

#include "persistence/peer_prefs.h"
#include "platform/core/text.h"
#include "platform/ui/widgets.h"

namespace vq {

namespace {

// A switch of the tag: a check box that leaves the keyboard focus where it was.
class TagSwitch : public CheckBox {
public:
    using CheckBox::CheckBox;
    bool focusable() const override { return false; }
};

// A slider of the tag: it leaves the keyboard focus where it was.
class TagSlider : public Slider {
public:
    using Slider::Slider;
    bool focusable() const override { return false; }
};

// The ring keeps its width whether lit or not, so the name never moves.
BoxStyle ring_style(bool lit) {
    BoxStyle s;
    s.border = lit ? Color(0.35f, 0.95f, 0.45f, 1.0f) : Color(0.0f);
    s.border_px = 3.0f;
    s.radius = 8.0f;
    s.margin = Vec2(1.0f);
    return s;
}

std::string volume_text(double volume) {
    // Rounded, since a cast alone cuts down: 0.29 * 100 comes out just under 29 and would read 28.
    return strf("Volume %d %%", int(std::lround(volume * 100.0)));
}

BoxStyle screen_box(Color bg) {
    BoxStyle s;
    s.bg = bg;
    s.border = Color(0.5f, 0.5f, 0.52f, 1.0f);
    s.border_px = 2.0f;
    s.radius = 6.0f;
    s.margin = Vec2(10.0f, 4.0f);
    return s;
}

// The screen button's background says whether the person has screen control.
ButtonLook screen_look() {
    ButtonLook l;
    l.normal = screen_box(Color(0.2f, 0.2f, 0.22f, 1.0f));
    l.hover = screen_box(Color(0.28f, 0.28f, 0.3f, 1.0f));
    l.pressed = screen_box(Color(0.72f, 0.22f, 0.2f, 1.0f));
    l.hover_pressed = screen_box(Color(0.82f, 0.3f, 0.27f, 1.0f));
    return l;
}

}  // namespace

PeerMenu::PeerMenu(std::string name) : Box(Axis::VERTICAL, std::move(name)) {
    set_font_px(FONT_PX);
    set_spacing(6.0f);
    set_align(Align::END);

    // The actions come before the name in a column aligned to its end, which keeps the name at the
    // bottom while the menu opens above it.
    _actions = make_child<Box>(Axis::VERTICAL, "Actions");
    _actions->set_spacing(4.0f);
    _actions->set_visible(false);
    _mute = static_cast<CheckBox*>(_actions->add_child(std::make_unique<TagSwitch>("Mute", "Mute")));
    _local = static_cast<CheckBox*>(
        _actions->add_child(std::make_unique<TagSwitch>("Local (same room)", "Local")));
    _local->set_tooltip(std::string("On: this person is physically with you — their ") +
                        "avatar renders at their home-anchor pose. Off: remote — " +
                        "auto-placed face-to-face.");
    _friend = static_cast<CheckBox*>(_actions->add_child(std::make_unique<TagSwitch>("Friend", "Friend")));
    _volume_label = _actions->make_child<Label>(volume_text(PEER_VOLUME_DEFAULT), "VolumeLabel");
    _volume = static_cast<Slider*>(_actions->add_child(std::make_unique<TagSlider>("Volume")));
    _volume->set_range(0.0, PEER_VOLUME_MAX, 0.05);
    _volume->set_value(PEER_VOLUME_DEFAULT);
    _screen = _actions->make_child<ToggleButton>("Use Screen", "Screen");
    _screen->set_look(screen_look());
    _screen->set_takes_focus(false);
    _screen->set_tooltip(std::string("Let this person play, pause and scrub the ") +
                         "room screen.\nPlayback is shared, so it moves the video for " + "everyone.");
    // Stays hidden until set_screen_grant offers it, as Kick does until set_can_kick.
    _screen->set_visible(false);
    _block = _actions->make_child<Button>("Block", "Block");
    _block->set_takes_focus(false);
    _kick = _actions->make_child<Button>("Kick", "Kick");
    _kick->set_takes_focus(false);
    _kick->set_visible(false);

    _ring = make_child<Box>(Axis::VERTICAL, "SpeakingRing");
    _ring->set_background(ring_style(false));
    _name = _ring->make_child<Button>("?", "Name");
    _name->set_font_px(NAME_FONT_PX);
    _name->set_takes_focus(false);

    _connections.push_back(_name->pressed.connect([this] { _on_name(); }));
    _connections.push_back(_mute->toggled.connect([this](bool on) { mute_toggled.emit(on); }));
    _connections.push_back(_local->toggled.connect([this](bool on) { local_toggled.emit(on); }));
    _connections.push_back(_friend->toggled.connect([this](bool on) { friend_toggled.emit(on); }));
    _connections.push_back(_screen->toggled.connect([this](bool on) { screen_toggled.emit(on); }));
    _connections.push_back(_volume->value_changed.connect([this](double v) {
        _volume_label->set_text(volume_text(v));
        volume_changed.emit(v);
    }));
    _connections.push_back(_block->pressed.connect([this] { _on_block(); }));
    _connections.push_back(_kick->pressed.connect([this] { _on_kick(); }));
    _relabel();
}

void PeerMenu::_relabel() {
    _name->set_text(_blocked ? strf("%s  (blocked)", _display_name.c_str()) : _display_name);
    // The order is a priority: a blocked person is offered Unblock even if a block window is still
    // running, and the armed question hides the note about leaving the room.
    _block->set_text(_blocked        ? "Unblock"
                     : block_armed() ? "Really block?"
                     : _block_leaves ? "Block host (leaves room)"
                                     : "Block");
    _kick->set_text(kick_armed() ? "Really kick?" : "Kick");
}

void PeerMenu::set_display_name(const std::string& name) {
    _display_name = name.empty() ? "?" : name;
    _relabel();
}

void PeerMenu::set_state(bool muted, bool blocked, bool is_friend, bool local) {
    _mute->set_checked(muted);
    _friend->set_checked(is_friend);
    _local->set_checked(local);
    _blocked = blocked;
    _relabel();
}

void PeerMenu::set_can_kick(bool can) {
    _kick->set_visible(can);
}

void PeerMenu::set_volume(double volume) {
    _volume->set_value(volume);
    // The setter raises no event, so the label is written here, from the slider's own value in
    // case it did not take the number as given.
    _volume_label->set_text(volume_text(_volume->value()));
}

void PeerMenu::set_speaking(bool speaking) {
    if (speaking == _speaking) return;
    _speaking = speaking;
    _ring->set_background(ring_style(speaking));
}

void PeerMenu::set_screen_grant(bool can_grant, bool allowed) {
    _screen->set_visible(can_grant);
    _screen->set_on(allowed);
}

void PeerMenu::set_block_leaves(bool leaves) {
    _block_leaves = leaves;
    _relabel();
}

void PeerMenu::set_expanded(bool expanded) {
    _actions->set_visible(expanded);
    if (!expanded) {
        _block_armed = _kick_armed = 0.0f;
        _relabel();
    }
}

bool PeerMenu::is_expanded() const {
    // The box's visibility is the only record of being unfolded, so folding has to go through
    // set_expanded, which also disarms.
    return _actions->visible();
}

void PeerMenu::_on_name() {
    set_expanded(!is_expanded());
}

// Unblocking needs no second press, and _blocked stays as it is until set_state brings the
// outcome. To block, the first press arms for 3 seconds: a press 2 seconds later confirms, one 4
// seconds later only arms again.
void PeerMenu::_on_block() {
    if (_blocked) {
        unblock_pressed.emit();
        return;
    }
    if (block_armed()) {
        _block_armed = 0.0f;
        set_expanded(false);
        // Emitted last, when the tag is already folded and disarmed, so a handler that reads or
        // changes it finds it settled.
        block_confirmed.emit();
        return;
    }
    _block_armed = CONFIRM_WINDOW_S;
    _relabel();
}

// The same two steps as for blocking, but with a timer of its own, so arming one does not confirm
// the other.
void PeerMenu::_on_kick() {
    if (kick_armed()) {
        _kick_armed = 0.0f;
        set_expanded(false);
        kick_confirmed.emit();
        return;
    }
    _kick_armed = CONFIRM_WINDOW_S;
    _relabel();
}

// The captions are rewritten only on the step where a window runs out. With 0.01 s left, a step of
// 0.016 gives 0 rather than a negative rest, block_armed() turns false and the caption falls back.
void PeerMenu::advance(float dt) {
    const bool was_block = block_armed(), was_kick = kick_armed();
    _block_armed = std::max(0.0f, _block_armed - dt);
    _kick_armed = std::max(0.0f, _kick_armed - dt);
    if (was_block != block_armed() || was_kick != kick_armed()) _relabel();
}

}  // namespace vq
