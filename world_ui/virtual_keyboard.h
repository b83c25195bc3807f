// VirtualKeyboard: an on-screen keyboard for typing into one single-line text field with a pointer
// (in XR, where there is no physical keyboard; on a flat screen it mirrors physical typing). A
// full-size overlay: a dimmer over its host (a press on it closes) and the keyboard box near the
// bottom, which grows upward when the preview wraps, so the keys never move. Keys edit the field at
// its caret without taking its focus; the preview shows the field's text (dots for a secret
// field) with a caret mark. Children the owner adds (a field the user never sees) are kept out of
// sight, left of the host. Owned by its parent control; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/ui/widgets.h"

namespace vq {

struct InputEvent;

class VirtualKeyboard : public Layer {
public:
    static constexpr float KEY_PX = 54.0f;
    static constexpr int KEY_FONT_PX = 26;
    static constexpr float BOTTOM_GAP_PX = 48.0f;
    static constexpr float OFFSCREEN_X_PX = -4000.0f;
    static constexpr int CLICK_RATE = 48000;
    static constexpr int CLICK_SAMPLES = 1680;  // 35 ms
    static constexpr const char* OPEN_LOG = "[varquel] vkb open";
    static constexpr const char* PASTE_EMPTY_LOG = "[varquel] paste: clipboard empty";

    explicit VirtualKeyboard(std::string name = "VirtualKeyboard");
    ~VirtualKeyboard() override;

    // Opens this keyboard when `edit` gains the focus or is clicked, and closes it when `edit`
    // submits while this keyboard edits it.
    void hook(TextField* edit);
    // Edits `edit` (switching from another field raises nothing for that one) and shows.
    void open(TextField* edit);
    // Hides, releases the target's focus, forgets it, then raises closed with it.
    void close();
    TextField* target() const { return _target; }
    // A fresh press of Enter or keypad Enter while shown closes; true when it was taken.
    bool handle_key(const InputEvent& event);

    // The keyboard box, which a host may show on a panel of its own.
    Box* panel() const { return _panel; }
    // The key typing `base` ("a", "1", "@", ...) or named "Shift", "Backspace", "Clear", "Paste",
    // "Space", "Done"; null for none.
    Button* key(std::string_view name) const;
    bool shift() const { return _shift; }
    const std::string& preview_text() const;
    int preview_font_px() const;

    // After every edit through the keys, and when the preview caught up with another change.
    Signal<TextField*> changed;
    Signal<TextField*> closed;

    // Plays the key click (set by the owner; unset: silent).
    std::function<void()> play_click;
    // The clipboard's text for Paste (the system clipboard unless replaced).
    std::function<std::string()> read_clipboard;

    // The generated key click: 16-bit mono at CLICK_RATE, CLICK_SAMPLES long.
    static std::vector<int16_t> click_samples();
    // `text` without control characters.
    static std::string strip_controls(std::string_view text);

    void layout(const UiRect& rect) override;
    // Catches up the preview with changes made elsewhere (physical typing, code), every frame.
    bool animating() const override { return visible() && _target; }
    void advance(float dt) override;

private:
    struct Key {
        Button* button = nullptr;
        std::string base;
        enum Group { LETTER, DIGIT, SYMBOL, OTHER } group = OTHER;
    };
    Button* _add_key(Box& row, std::string label, Key::Group group, const std::string& name = {});
    void _type(const std::string& base);
    void _set_shift(bool on);
    void _relabel();
    void _paste();
    void _sync();
    void _refresh_preview();

    ShapeButton* _dimmer_shape = nullptr;
    Box* _column = nullptr;
    Box* _panel = nullptr;
    Box* _input_row = nullptr;
    Label* _preview = nullptr;
    ToggleButton* _shift_key = nullptr;
    std::vector<Key> _keys;
    std::vector<Connection> _connections;
    std::vector<Connection> _hooks;
    TextField* _target = nullptr;
    std::string _echoed_text;
    int _echoed_caret = -1;
    bool _shift = false, _shift_auto = false;
};

}  // namespace vq
