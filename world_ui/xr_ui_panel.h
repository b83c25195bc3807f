// XRUiPanel: an ordinary 2D control hierarchy on a flat rectangle in the 3D world, operated by
// pointing rays. Each ray that hits the rectangle becomes synthetic mouse events inside the
// panel's own canvas, so the hosted controls see hover, left press and release and wheel notches
// exactly as on a desktop. One press per panel at a time, by the pointer that began it. A press
// on a slider, scroll bar or spin box follows the pointer at once; a press on a button holds its
// press point until the pointer travels DRAG_DEADZONE_PX; anything else (rows, fields, tabs) is a
// tap that clicks at its start on release, or becomes a drag that scrolls by wheel notches once
// it travels farther. The rectangle is centred on the panel's origin in its local x-y plane,
// facing +z, PX_PER_M pixels to the metre. Owned by whoever shows it; main thread, GL current.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui_canvas.h"
#include "platform/scene/node_3d.h"
#include "world_ui/pointer_surface.h"

namespace vq {

class Widget;
class MeshInstance;
class Renderer;
struct InputEvent;

class XRUiPanel : public Node3D, public PointerSurface {
public:
    static constexpr float PX_PER_M = UiCanvas::PX_PER_M;
    static constexpr float DRAG_DEADZONE_PX = 20.0f;
    static constexpr float WHEEL_STEP_PX = 26.0f;
    static constexpr float SCROLL_COOLDOWN_S = 0.12f;
    static constexpr float CURSOR_RADIUS_M = 0.006f;
    static constexpr float CURSOR_LIFT_M = 0.005f;

    explicit XRUiPanel(std::string name = "XRUiPanel") : Node3D(std::move(name)) {}
    ~XRUiPanel() override;

    // Makes the canvas of `px` pixels and the rectangle showing it, and puts `control` in the
    // canvas filling it. False when the canvas cannot be made.
    bool setup(Renderer& renderer, std::unique_ptr<Widget> control, glm::ivec2 px);
    UiCanvas* canvas() const { return _canvas.get(); }
    Widget* content() const { return _content; }
    glm::ivec2 px() const { return _px; }
    Vec2 size_m() const { return _size_m; }
    // A new pixel size (the metric size follows); zero or negative sizes are refused.
    bool resize(glm::ivec2 px);

    void set_render_priority(int priority);
    // Drawn without depth testing, over whatever is in front (a layer on the window).
    void set_drawn_over_everything(bool on);
    // Stands the panel upright `distance` ahead of the head, 0.1 m below its height, facing it.
    void place_in_front(const Transform& head, float distance = 1.1f);

    bool process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir, bool click,
                         float delta) override;
    void clear_pointer(const std::string& key) override;
    // A thumbstick's vertical axis (-1..1, up positive) as wheel notches at the pointer's last
    // position, at most one per SCROLL_COOLDOWN_S; only while that pointer is on the panel.
    void process_scroll(const std::string& key, float axis_y);
    // A mouse wheel's notches (positive: turned away from the user) at the pointer's last
    // position, every notch; only while that pointer is on the panel. True when it was.
    bool wheel(const std::string& key, int notches);
    // A physical key press or release, or typed text, forwarded into the canvas.
    void push_key_event(const InputEvent& event);

    // Plays the input queued in the canvas now, without drawing (UiCanvas::play_input).
    void play_input() {
        if (_canvas) _canvas->play_input();
    }
    // Draws the canvas when it changed; call once per frame while shown.
    void update(float delta);

    // Read-outs for tests and the router.
    Node3D* cursor(const std::string& key) const;
    const std::string& press_owner() const { return _press_owner; }

private:
    enum class Mode { TAP, RANGE, BUTTON, DRAG };
    struct Press {
        Mode mode = Mode::TAP;
        Vec2 start{0.0f};
        float accum = 0.0f;
        float last_y = 0.0f;
    };
    Node3D* _cursor_for(const std::string& key);
    void _begin_press(const std::string& key, Vec2 p);
    void _held_step(Vec2 p);
    void _end_press(const std::string& key, bool resolved);
    void _leave(const std::string& key);
    void _motion(Vec2 p);
    void _button(Vec2 p, bool pressed);
    void _wheel(Vec2 p, bool up);
    void _make_rect();

    std::unique_ptr<UiCanvas> _canvas;
    Widget* _content = nullptr;
    MeshInstance* _rect = nullptr;
    glm::ivec2 _px{0};
    Vec2 _size_m{0.0f};
    int _render_priority = 0;
    bool _over_everything = false;
    std::map<std::string, Node3D*> _cursors;
    std::map<std::string, Vec2> _last_pos;
    std::map<std::string, bool> _was_clicking;
    std::string _press_owner;
    Press _press;
    std::string _hover_key;  // the pointer whose motion the canvas saw last
    float _scroll_cooldown = 0.0f;
};

}  // namespace vq
