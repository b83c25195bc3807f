// ChatEntry: the chat keyboard. A VirtualKeyboard over a text field the user never sees (the
// keyboard's preview shows what is typed), opened by Enter or the left-hand chat gesture; closing
// it sends what was typed through ChatLink, and closing it empty abandons the entry. On a headset
// the keyboard stands on a world panel of its own in front of the head; on a flat screen it is a
// layer over the whole window, fixed to the flat camera below the menu's layer, which the mouse
// ray reaches where its keys show; without a renderer it has no canvas (nothing to show or type
// into). Physical keys reach the hidden field through handle_input while it is open. Owned by the
// main scene; main thread, with the renderer's context current.
#pragma once

#include <memory>
#include <random>

#include "platform/math/transform.h"
#include "platform/core/signal.h"

namespace vq {

class AudioMixer;
class AudioPlayer;
class Camera3D;
class ChatLink;
class Node3D;
class Renderer;
class TextField;
class VirtualKeyboard;
class XRUiPanel;
struct InputEvent;

class ChatEntry {
public:
    static constexpr int KB_W_PX = 760, KB_H_PX = 560;
    static constexpr int XR_RENDER_PRIORITY = 10;
    static constexpr int FLAT_RENDER_PRIORITY = 90;  // under the menu's layer
    static constexpr float FLAT_DEPTH_M = 0.5f;
    static constexpr float KB_DIST_M = 1.1f;
    static constexpr float CLICK_DB = -10.0f;

    struct Context {
        Node3D& world;
        Camera3D& flat_camera;
        Renderer* renderer = nullptr;
        bool xr = false;
        ChatLink& chat;
        AudioMixer* mixer = nullptr;
    };

    explicit ChatEntry(Context context);
    ~ChatEntry();

    // The key click of the on-screen keyboards, at a slightly different pitch each time.
    void play_click();
    // Builds the keyboard, its field and its host once; drop() discards them.
    void ensure();
    void drop();
    bool built() const { return _kb != nullptr; }
    // Shows the keyboard on its field, with the field's keyboard focus; in XR before `head`.
    void open(const Transform& head);
    // Closes (which sends what was typed).
    void close();
    bool visible() const;

    // A key or text event while the keyboard shows: typed into the field; a fresh Enter closes.
    // True when it was taken.
    bool handle_input(const InputEvent& event);
    // Whether the keyboard stands on a world panel (else a layer on the window).
    bool in_world() const { return _c.xr; }
    // The panel the keyboard is drawn on, or null.
    XRUiPanel* panel() const { return _panel; }
    VirtualKeyboard* keyboard() const { return _kb; }
    TextField* field() const { return _field; }

    // Fits the flat layer to a window of `size` pixels (each time the window changes size).
    void fit_to_window(Vec2 size);
    // Window pixels of a point of the flat layer's canvas.
    Vec2 window_px(Vec2 canvas_px) const { return canvas_px * _scale; }
    void update(float delta);

private:
    void _on_closed();
    void _fit_flat();
    glm::ivec2 _flat_px() const;

    Context _c;
    VirtualKeyboard* _kb = nullptr;
    TextField* _field = nullptr;
    XRUiPanel* _panel = nullptr;
    std::unique_ptr<VirtualKeyboard> _bare;  // the keyboard without a canvas
    std::unique_ptr<AudioPlayer> _click;
    std::mt19937 _pitch_rng{0x5eed};
    Vec2 _window{0.0f};
    float _scale = 1.0f;
    Connection _closed;
};

}  // namespace vq
