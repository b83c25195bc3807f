// UiCanvas: one 2D surface of controls (a menu, a dialog, a name tag) drawn with Dear ImGui into
// an off-screen render target whose colour texture a world panel or the window shows. It owns its
// ImGui context, its root box and the target; the font atlas (DejaVu Sans through FreeType, at
// UI_FONT_SIZES) is shared by every canvas. Input arrives injected in canvas pixels (x right, y
// down, origin top-left) and is played to ImGui in order at the next redraw (or at once, by
// play_input), one ImGui frame per button or key change, so a press and a release between two
// redraws still click. It redraws only when something changed. Created and used on the main
// thread with the GL context current; owned by whoever shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/render/render_target.h"
#include "platform/ui/widget.h"

namespace vq {

class Renderer;

enum class KeyCode {
    NONE,
    LEFT,
    RIGHT,
    UP,
    DOWN,
    HOME,
    END,
    PAGE_UP,
    PAGE_DOWN,
    BACKSPACE,
    DELETE,
    ENTER,
    KEYPAD_ENTER,
    ESCAPE,
    TAB,
    SPACE,
    SHIFT,
    CTRL,
    ALT,
    A,
    C,
    V,
    X,
    Y,
    Z,
    W,
    S,
    D,
    J,
    N,
    META,
    CAPS_LOCK,
    NUM_LOCK,
    OTHER,
};

class UiCanvas {
public:
    // UI pixels per metre where a canvas is shown in the world: the one scale between layout
    // pixels and metres for every world-space 2D surface.
    static constexpr float PX_PER_M = 900.0f;

    // nullptr (and a warning) when the render target cannot be made.
    static std::unique_ptr<UiCanvas> create(Renderer& renderer, int width, int height);
    ~UiCanvas();
    UiCanvas(const UiCanvas&) = delete;
    UiCanvas& operator=(const UiCanvas&) = delete;

    int width() const { return _width; }
    int height() const { return _height; }
    // The size a world panel shows this canvas at, in metres.
    Vec2 size_m() const { return Vec2(float(_width), float(_height)) / PX_PER_M; }
    bool resize(int width, int height);

    // The content: a vertical box filling the canvas.
    Box& root() { return *_root; }

    // The colour the canvas is drawn into (transparent where no control draws). Its top row is
    // texture row 0, as in an image texture, so a material samples it upright; read_pixels
    // gives it top row first.
    const std::shared_ptr<Texture>& texture() const { return _target->texture(); }
    RenderTarget& target() { return *_target; }
    Image read_pixels();
    Color clear_color{0.0f, 0.0f, 0.0f, 0.0f};

    // Plays the queued input and draws, when anything changed since the last draw. Returns
    // whether it drew.
    bool redraw_if_dirty();
    // Plays the queued input to the controls now, without drawing, and raises what they did:
    // for whoever acts on an input event itself and must not overtake the events before it.
    // Returns whether there was anything but pointer moves to play.
    bool play_input();
    bool dirty() const { return _dirty; }
    void mark_dirty(bool relayout = false);
    // Advances animations (spinners) by dt seconds; they keep the canvas dirty while they run.
    void advance(float dt);
    uint64_t draw_count() const { return _draw_count; }

    // Injected input, canvas pixels.
    void pointer_move(Vec2 px);
    void pointer_button(bool down);
    // Positive notches scroll up (content moves down), as a wheel turned away from the user.
    void wheel(int notches);
    void key(KeyCode key, bool down);
    void text_input(std::string utf8);
    void pointer_leave();

    // The kind of control drawn at p (NONE for empty space), as the last draw left it.
    WidgetKind control_at(Vec2 px);
    // The control drawn at p, or nullptr.
    Widget* control_ptr_at(Vec2 px);
    // The control under the pointer as of the last draw, and the one holding the keyboard focus.
    Widget* hovered() const { return _hovered; }
    Widget* focused() const { return _focused; }
    // Takes the keyboard focus away from any control.
    void release_focus();

    // Whether the shared font has a glyph for the code point.
    static bool font_has_glyph(uint32_t codepoint);
    // The size `text` takes at font size px (the nearest one carried), wrapped at wrap_px when > 0.
    static Vec2 text_size(int px, std::string_view text, float wrap_px = 0.0f);

    // A fresh press (not a repeat) of a key that no control used: no text field held the focus and
    // no control raised anything in the key's frame. Raised after the redraw that played it, after
    // the controls' own signals.
    Signal<KeyCode> key_unused;

    // Controls call these while they draw or detach.
    void set_focused(Widget* control);
    void forget(Widget* control);

private:
    UiCanvas(Renderer& renderer);
    struct Impl;
    struct Event;
    // One ImGui frame; true when another is needed before the picture is complete.
    bool _frame(bool render);
    // Plays the queued events, one ImGui frame per edge; returns the unused fresh key presses.
    std::vector<KeyCode> _play_queue();
    void _raise(const std::vector<KeyCode>& unused);
    Widget* _hit(Vec2 p);
    void _layout_if_needed();

    Renderer& _renderer;
    std::unique_ptr<Impl> _impl;
    std::unique_ptr<RenderTarget> _target;
    std::unique_ptr<Box> _root;
    int _width = 0, _height = 0;
    bool _dirty = true, _relayout = true;
    uint64_t _draw_count = 0;
    Vec2 _pointer{-1.0f};
    bool _pointer_in = false, _button = false;
    Widget* _hovered = nullptr;
    Widget* _focused = nullptr;
    Widget* _pressed = nullptr;
};

}  // namespace vq
