// PeerMenu: the name tag over another person's avatar. A button with the person's name unfolds,
// upward, a small menu of per-person actions: mute, local placement and friend switches, the
// person's voice volume, screen control (offered to the host only), block and kick (the host only).
// A ring round the name lights while the person speaks. Block and kick need a second
// press within CONFIRM_WINDOW_S. The menu only raises events; the shell carries them out, stores the
// outcome and feeds the resulting state back through the setters, which never raise events, so
// mirroring the stored state never loops. No control of the tag takes the keyboard focus.
//
// Hosted on its own world panel of PANEL_PX; it fills the panel. The confirmation windows run on the
// time its canvas advances. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/ui/widget.h"

namespace vq {

class Button;
class CheckBox;
class Label;
class Slider;
class ToggleButton;

class PeerMenu : public Box {
public:
    static constexpr glm::ivec2 PANEL_PX{320, 400};
    static constexpr float CONFIRM_WINDOW_S = 3.0f;
    static constexpr int FONT_PX = 22;
    static constexpr int NAME_FONT_PX = 26;

    explicit PeerMenu(std::string name = "PeerMenu");

    void set_display_name(const std::string& name);
    const std::string& display_name() const { return _display_name; }
    // Sets the switches and the blocked state without raising the toggled events.
    void set_state(bool muted, bool blocked, bool is_friend, bool local);
    void set_can_kick(bool can);
    // The volume slider (linear gain 0 … PEER_VOLUME_MAX; no event).
    void set_volume(double volume);
    // The ring round the name: lit while the person speaks.
    void set_speaking(bool speaking);
    bool speaking() const { return _speaking; }
    // Shows the screen button when `can_grant`; its pressed state is `allowed` (no event).
    void set_screen_grant(bool can_grant, bool allowed);
    // This person hosts the room: blocking them leaves it.
    void set_block_leaves(bool leaves);
    // Folding disarms both confirmations.
    void set_expanded(bool expanded);
    bool is_expanded() const;

    bool blocked() const { return _blocked; }
    bool block_armed() const { return _block_armed > 0.0f; }
    bool kick_armed() const { return _kick_armed > 0.0f; }

    // The controls, for the panel's pointer tests and the shell's read-outs.
    Button& name_button() const { return *_name; }
    Box& actions() const { return *_actions; }
    CheckBox& mute_switch() const { return *_mute; }
    CheckBox& local_switch() const { return *_local; }
    CheckBox& friend_switch() const { return *_friend; }
    ToggleButton& screen_button() const { return *_screen; }
    Slider& volume_slider() const { return *_volume; }
    Box& speaking_ring() const { return *_ring; }
    Button& block_button() const { return *_block; }
    Button& kick_button() const { return *_kick; }

    // The confirmation windows run down while one is armed.
    bool animating() const override { return _block_armed > 0.0f || _kick_armed > 0.0f; }
    void advance(float dt) override;

    Signal<bool> mute_toggled;
    Signal<bool> friend_toggled;
    Signal<bool> local_toggled;
    Signal<bool> screen_toggled;
    Signal<double> volume_changed;
    Signal<> block_confirmed;
    Signal<> unblock_pressed;
    Signal<> kick_confirmed;

private:
    void _relabel();
    void _on_name();
    void _on_block();
    void _on_kick();

    std::string _display_name = "?";
    bool _blocked = false, _block_leaves = false, _speaking = false;
    // Seconds left in each confirmation window; 0 when not armed.
    float _block_armed = 0.0f, _kick_armed = 0.0f;

    Box* _actions = nullptr;
    Button* _name = nullptr;
    CheckBox *_mute = nullptr, *_local = nullptr, *_friend = nullptr;
    ToggleButton* _screen = nullptr;
    Slider* _volume = nullptr;
    Label* _volume_label = nullptr;
    Box* _ring = nullptr;
    Button *_block = nullptr, *_kick = nullptr;
    std::vector<Connection> _connections;
};

}  // namespace vq
