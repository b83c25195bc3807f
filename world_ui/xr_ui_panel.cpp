/*
 * Turns pointing rays into mouse input for a 2D canvas that is shown as a textured quad in the
 * scene. process_pointer runs per pointer: it intersects the ray with the quad, converts the hit
 * to canvas pixels, and then sends hover motion or steps the single press the panel can hold. That
 * press goes through _begin_press, _held_step and _end_press, and the kind of control under its
 * start decides how much of it the canvas sees while it is held. Scrolling relies on the cursor
 * visibility and last position that process_pointer leaves behind, so that call has to come first.
 * setup must succeed before any input has an effect.
 */
#include "world_ui/xr_ui_panel.h"

#include <cmath>

#include "platform/render/display.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/ui/widget.h"

namespace vq {

namespace {

Color cursor_color(const std::string& key) {
    if (key == "l") return Color(1.0f, 0.65f, 0.3f, 1.0f);
    if (key == "r") return Color(0.4f, 0.9f, 1.0f, 1.0f);
    return Color(1.0f);
}

// The name must match a table entry exactly. Left and right modifiers share one code, and a key
// that is not listed, such as "B", gives OTHER.
KeyCode key_code(const InputEvent& e) {
    struct Name {
        const char* name;
        KeyCode code;
    };
    static constexpr Name NAMES[] = {
        {"Left", KeyCode::LEFT},
        {"Right", KeyCode::RIGHT},
        {"Up", KeyCode::UP},
        {"Down", KeyCode::DOWN},
        {"Home", KeyCode::HOME},
        {"End", KeyCode::END},
        {"PageUp", KeyCode::PAGE_UP},
        {"PageDown", KeyCode::PAGE_DOWN},
        {"Backspace", KeyCode::BACKSPACE},
        {"Delete", KeyCode::DELETE},
        {"Return", KeyCode::ENTER},
        {"Enter", KeyCode::ENTER},
        {"Keypad Enter", KeyCode::KEYPAD_ENTER},
        {"Escape", KeyCode::ESCAPE},
        {"Tab", KeyCode::TAB},
        {"Space", KeyCode::SPACE},
        {"A", KeyCode::A},
        {"C", KeyCode::C},
        {"V", KeyCode::V},
        {"X", KeyCode::X},
        {"Y", KeyCode::Y},
        {"Z", KeyCode::Z},
        {"W", KeyCode::W},
        {"S", KeyCode::S},
        {"D", KeyCode::D},
        {"J", KeyCode::J},
        {"N", KeyCode::N},
        {"Left Shift", KeyCode::SHIFT},
        {"Right Shift", KeyCode::SHIFT},
        {"Left Ctrl", KeyCode::CTRL},
        {"Right Ctrl", KeyCode::CTRL},
        {"Left Alt", KeyCode::ALT},
        {"Right Alt", KeyCode::ALT},
        {"Left GUI", KeyCode::META},
        {"Right GUI", KeyCode::META},
        {"CapsLock", KeyCode::CAPS_LOCK},
        {"Numlock", KeyCode::NUM_LOCK},
    };
    for (const Name& n : NAMES)
        if (e.key_name == n.name) return n.code;
    return KeyCode::OTHER;
}

}  // namespace

XRUiPanel::~XRUiPanel() = default;

bool XRUiPanel::setup(Renderer& renderer, std::unique_ptr<Widget> control, glm::ivec2 px) {
    if (px.x <= 0 || px.y <= 0) return false;
    _canvas = UiCanvas::create(renderer, px.x, px.y);
    if (!_canvas) return false;
    _px = px;
    _size_m = Vec2(px) / PX_PER_M;
    if (control) {
        control->set_expand(true);
        // The canvas tree owns the control from here on; _content is only a borrowed pointer, and
        // stays null when no control was given.
        _content = _canvas->root().add_child(std::move(control));
    }
    _make_rect();
    return true;
}

// Serves both setup and resize: the node is made once, while mesh and material are made anew.
// Priority and depth testing come from the stored fields, so values set before setup, or before a
// resize, still apply.
void XRUiPanel::_make_rect() {
    if (!_rect) _rect = make_child<MeshInstance>("PanelRect");
    _rect->set_mesh(make_quad_mesh(_size_m));
    auto mat = Material::textured(_canvas->texture(), false);
    mat->set_transparent(true);
    mat->double_sided = true;
    mat->render_priority = _render_priority;
    mat->depth_test = !_over_everything;
    _rect->set_material(std::move(mat));
}

void XRUiPanel::set_drawn_over_everything(bool on) {
    _over_everything = on;
    if (_rect && _rect->material()) _rect->material()->depth_test = !on;
}

bool XRUiPanel::resize(glm::ivec2 px) {
    if (!_canvas || px.x <= 0 || px.y <= 0) return false;
    // A refusal by the canvas returns before any size field changes, so the quad and the pixel
    // mapping keep matching the canvas.
    if (!_canvas->resize(px.x, px.y)) return false;
    _px = px;
    _size_m = Vec2(px) / PX_PER_M;
    _make_rect();
    return true;
}

void XRUiPanel::set_render_priority(int priority) {
    _render_priority = priority;
    if (_rect && _rect->material()) _rect->material()->render_priority = priority;
}

void XRUiPanel::place_in_front(const Transform& head, float distance) {
    Vec3 fwd = -head.basis.z();
    fwd.y = 0.0f;
    // Looking straight up or down leaves almost no horizontal direction, and normalising that
    // would divide by about zero, so world -z stands in.
    fwd = glm::length(fwd) > 1e-6f ? glm::normalize(fwd) : Vec3(0, 0, -1);
    Vec3 pos = head.origin + fwd * distance;
    pos.y = head.origin.y - 0.1f;
    set_global_transform(Transform(Basis::looking_at(fwd), pos));
}

Node3D* XRUiPanel::cursor(const std::string& key) const {
    auto it = _cursors.find(key);
    return it == _cursors.end() ? nullptr : it->second;
}

Node3D* XRUiPanel::_cursor_for(const std::string& key) {
    // Each pointer's dot is made on first use and starts hidden. The panel owns it as a child
    // node; the map only borrows it.
    if (Node3D* c = cursor(key)) return c;
    auto* dot = make_child<MeshInstance>("Cursor_" + key, make_sphere_mesh(CURSOR_RADIUS_M, 12, 6),
                                         Material::unshaded(cursor_color(key)));
    dot->hide();
    _cursors[key] = dot;
    return dot;
}

bool XRUiPanel::process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir,
                                bool click, float delta) {
    _scroll_cooldown = std::max(0.0f, _scroll_cooldown - delta);
    Node3D* cur = _cursor_for(key);
    const bool was_clicking = _was_clicking[key];
    // Recorded before the hit test, so a button pressed off the panel and then swept onto it is
    // not a new click and begins no press.
    _was_clicking[key] = click;

    const Transform inv = global_transform().affine_inverse();
    const Vec3 o = inv.xform(ray_origin);
    Vec3 d = inv.basis.xform(ray_dir);
    bool hit = false;
    Vec3 at(0.0f);
    if (glm::length(d) > 0.0f && _canvas) {
        d = glm::normalize(d);
        if (std::abs(d.z) > 0.0001f) {
            // Solves o.z + t * d.z = 0 for the panel plane: with o.z = 1 and d.z = -0.5, t is 2. A
            // negative t means the plane lies behind the ray. Rays from either side can hit.
            float t = -o.z / d.z;
            at = o + d * t;
            hit = t > 0.0f && std::abs(at.x) <= _size_m.x * 0.5f && std::abs(at.y) <= _size_m.y * 0.5f;
        }
    }
    if (!hit) {
        cur->hide();
        // The press must end before _leave, which does nothing while a press is held. Passing
        // false drops a pending tap without clicking.
        if (_press_owner == key) _end_press(key, false);
        _leave(key);
        return false;
    }
    cur->show();
    cur->set_position(Vec3(at.x, at.y, CURSOR_LIFT_M));
    // Local y points up and pixel y points down, hence the flip. On a 400 by 200 canvas the centre
    // maps to (200, 100) and the upper left corner to (0, 0).
    const Vec2 p((at.x / _size_m.x + 0.5f) * float(_px.x), (0.5f - at.y / _size_m.y) * float(_px.y));
    _last_pos[key] = p;

    // While one pointer holds a press, motion from the others is kept from the canvas, so they
    // cannot disturb it. With no press, the pointer processed last has the hover.
    if (_press_owner.empty()) {
        _motion(p);
        _hover_key = key;
    } else if (_press_owner == key)
        _held_step(p);

    if (click && !was_clicking) {
        // A fresh click by another pointer takes the panel over: the held press is finished first,
        // and a pending tap still clicks.
        if (!_press_owner.empty() && _press_owner != key) _end_press(_press_owner, true);
        if (_press_owner.empty()) _begin_press(key, p);
    } else if (!click && _press_owner == key) {
        _end_press(key, true);
    }
    return true;
}

void XRUiPanel::clear_pointer(const std::string& key) {
    if (_press_owner == key) _end_press(key, false);
    // Forgetting the button state means a pointer that comes back with its button already down
    // begins a new press.
    _was_clicking[key] = false;
    if (Node3D* c = cursor(key)) c->hide();
    _leave(key);
}

// The pointer the canvas last saw has gone: nothing stays hovered under where it was.
void XRUiPanel::_leave(const std::string& key) {
    if (!_canvas || _hover_key != key || !_press_owner.empty()) return;
    _hover_key.clear();
    _canvas->pointer_leave();
}

void XRUiPanel::process_scroll(const std::string& key, float axis_y) {
    // Needs at least half deflection. The cooldown is shared by all pointers and runs down only in
    // process_pointer.
    if (std::abs(axis_y) < 0.5f || _scroll_cooldown > 0.0f) return;
    Node3D* c = cursor(key);
    // A visible cursor stands for "this pointer is on the panel". Testing it before the cooldown
    // is set keeps a pointer elsewhere from using up the notch.
    if (!c || !c->visible()) return;
    _scroll_cooldown = SCROLL_COOLDOWN_S;
    auto it = _last_pos.find(key);
    _wheel(it == _last_pos.end() ? Vec2(0.0f) : it->second, axis_y > 0.0f);
}

bool XRUiPanel::wheel(const std::string& key, int notches) {
    Node3D* c = cursor(key);
    if (!_canvas || !c || !c->visible() || notches == 0) return false;
    auto it = _last_pos.find(key);
    const Vec2 p = it == _last_pos.end() ? Vec2(0.0f) : it->second;
    _canvas->pointer_move(p);
    _canvas->wheel(notches);
    return true;
}

void XRUiPanel::push_key_event(const InputEvent& event) {
    if (!_canvas) return;
    if (event.type == InputEvent::Type::TEXT)
        _canvas->text_input(event.text);
    else if (event.type == InputEvent::Type::KEY_DOWN || event.type == InputEvent::Type::KEY_UP)
        _canvas->key(key_code(event), event.type == InputEvent::Type::KEY_DOWN);
}

void XRUiPanel::update(float delta) {
    if (!_canvas) return;
    _canvas->advance(delta);
    _canvas->redraw_if_dirty();
}

void XRUiPanel::_begin_press(const std::string& key, Vec2 p) {
    _motion(p);
    _hover_key = key;
    const WidgetKind kind = _canvas->control_at(p);
    Mode mode = is_range_kind(kind) ? Mode::RANGE : is_button_kind(kind) ? Mode::BUTTON : Mode::TAP;
    _press = Press{mode, p, 0.0f, p.y};
    _press_owner = key;
    // A tap sends no button event yet, because it may still turn into a drag, which must not click
    // anything.
    if (mode == Mode::RANGE || mode == Mode::BUTTON) _button(p, true);
}

void XRUiPanel::_held_step(Vec2 p) {
    switch (_press.mode) {
        case Mode::RANGE:
            _motion(p);
            break;
        case Mode::BUTTON:
            // Small ray jitter is held back so that it does not move the pointer off the pressed
            // button.
            if (glm::length(p - _press.start) > DRAG_DEADZONE_PX) _motion(p);
            break;
        case Mode::TAP:
            if (glm::length(p - _press.start) > DRAG_DEADZONE_PX) {
                _press.mode = Mode::DRAG;
                // Measuring starts here, so the travel that crossed the dead zone does not scroll.
                _press.last_y = p.y;
            }
            break;
        case Mode::DRAG:
            _press.accum += p.y - _press.last_y;
            _press.last_y = p.y;
            // One step may give several notches, and the remainder is kept: 60 px downward gives
            // two notches up and leaves 8. Dragging down scrolls up, so the content follows the
            // pointer.
            while (_press.accum >= WHEEL_STEP_PX) {
                _press.accum -= WHEEL_STEP_PX;
                _wheel(p, true);
            }
            while (_press.accum <= -WHEEL_STEP_PX) {
                _press.accum += WHEEL_STEP_PX;
                _wheel(p, false);
            }
            break;
    }
}

void XRUiPanel::_end_press(const std::string& key, bool resolved) {
    if (_press_owner != key) return;
    // The press is copied and cleared before any canvas call, so the panel already counts as free
    // while the controls react.
    const Press press = _press;
    _press_owner.clear();
    _press = Press{};
    switch (press.mode) {
        case Mode::RANGE:
        case Mode::BUTTON: {
            auto it = _last_pos.find(key);
            _button(it == _last_pos.end() ? press.start : it->second, false);
            break;
        }
        case Mode::TAP:
            if (resolved) {
                // The whole click is played at the start point, so drift within the dead zone
                // cannot shift it to a neighbouring control.
                _motion(press.start);
                _button(press.start, true);
                _button(press.start, false);
            }
            break;
        // The canvas never saw a button go down for a drag, so there is nothing to release.
        case Mode::DRAG:
            break;
    }
}

void XRUiPanel::_motion(Vec2 p) {
    _canvas->pointer_move(p);
}

void XRUiPanel::_button(Vec2 p, bool pressed) {
    _canvas->pointer_move(p);
    _canvas->pointer_button(pressed);
}

void XRUiPanel::_wheel(Vec2 p, bool up) {
    // The wheel call carries no position, so the move before it tells the canvas where the notch
    // lands.
    _canvas->pointer_move(p);
    _canvas->wheel(up ? 1 : -1);
}

}  // namespace vq
