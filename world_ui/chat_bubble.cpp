/*
 * Lays out one message as text over a pill and tail drawn on a canvas, and shows that canvas as a
 * textured quad in the scene. setup() comes first; show_message() then sizes the shapes to the
 * text and starts the clock, and update(), called each frame, redraws the canvas, fades the quad
 * and hides it. Without a canvas the text, time and visibility still work, but nothing is drawn.
 */
#include "world_ui/chat_bubble.h"

#include <algorithm>
#include <cmath>

#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"

namespace vq {

namespace {

const Color BUBBLE_WHITE(1.0f);
const Color TEXT_COLOR(0.05f, 0.05f, 0.08f, 1.0f);

// A rectangle with fully rounded ends (a pill, or an oval when square), as one convex polygon.
std::vector<Vec2> pill(Vec2 pos, Vec2 size) {
    // Half the shorter side is the radius, so a 150 x 64 box has r = 32 and arc centres at x = 32
    // and 118. Four quarter arcs of 13 points each give 52 points, running from the top right down
    // and round.
    const float r = std::min(size.x, size.y) * 0.5f;
    const Vec2 c0 = pos + Vec2(r), c1 = pos + size - Vec2(r);
    std::vector<Vec2> out;
    constexpr int STEPS = 12;
    const Vec2 corners[4] = {Vec2(c1.x, c0.y), Vec2(c1.x, c1.y), Vec2(c0.x, c1.y), Vec2(c0.x, c0.y)};
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i <= STEPS; ++i) {
            float a = (float(q) - 1.0f + float(i) / STEPS) * PI * 0.5f;  // from -90° around, y down
            out.push_back(corners[q] + Vec2(std::cos(a), std::sin(a)) * r);
        }
    return out;
}

}  // namespace

ChatBubble::ChatBubble(std::string name) : Node3D(std::move(name)) {
    hide();
}

// Defined here because UiCanvas is only declared in the header, and unique_ptr needs the full type
// to delete it.
ChatBubble::~ChatBubble() = default;

bool ChatBubble::setup(Renderer& renderer) {
    _canvas = UiCanvas::create(renderer, PX.x, PX.y);
    if (!_canvas) return false;
    Box& root = _canvas->root();
    _shape = root.make_child<ShapeButton>("Bubble");
    ShapeButton::Look look;
    look.normal = BUBBLE_WHITE;
    look.outline_px = 0.0f;
    _shape->set_look(look);
    _shape->set_interactive(false);
    _shape->set_covers_box(true);
    // Bottom-aligned: room above, the text's row, then the bubble's lower margin and the tail.
    root.make_child<Box>(Box::Axis::VERTICAL, "Above")->set_expand(true);
    auto* row = root.make_child<Box>(Box::Axis::HORIZONTAL, "Row");
    row->make_child<Box>(Box::Axis::HORIZONTAL, "Left")->set_expand(true);
    _label = row->make_child<Label>("", "Text");
    _label->set_color(TEXT_COLOR);
    row->make_child<Box>(Box::Axis::HORIZONTAL, "Right")->set_expand(true);
    _row = row;
    _below = root.make_child<Box>(Box::Axis::VERTICAL, "Below");
    // Matches the layout in show_message(): 14 + 34 = 48 px puts the text's bottom at y = 292, 14
    // px above the pill's lower edge at 306.
    _below->set_fixed_size(Vec2(0.0f, MARGIN_PX.y + TAIL_H_PX));

    _rect = make_child<MeshInstance>("BubbleRect");
    _rect->set_mesh(make_quad_mesh(SIZE_M));
    auto mat = Material::textured(_canvas->texture(), false);
    mat->set_transparent(true);
    mat->double_sided = true;
    mat->render_priority = RENDER_PRIORITY;
    _rect->set_material(std::move(mat));
    return true;
}

void ChatBubble::show_message(const std::string& text, double seconds, int font_px) {
    _text = text;
    // The 0.5 s minimum exceeds the 0.4 s fade, so even a very short message is fully opaque at
    // first.
    _left = std::max(seconds, double(MIN_SHOW_S));
    _opacity = 1.0f;
    if (_canvas) {
        Vec2 one_line = UiCanvas::text_size(font_px, text);
        _wrapped = one_line.x > TEXT_W_PX;
        Vec2 text_px = _wrapped ? UiCanvas::text_size(font_px, text, TEXT_W_PX) : one_line;
        if (_wrapped) text_px.x = TEXT_W_PX;
        _label->set_font_px(font_px);
        _label->set_wrap(_wrapped);
        _label->set_text(text);
        _label->set_fixed_size(text_px);
        _row->set_fixed_size(Vec2(0.0f, text_px.y));
        // A text of 100 x 30 px needs 160 x 58, which the minimum raises to 160 x 64; the box then
        // starts at (160, 242).
        _box_size = glm::max(text_px + 2.0f * MARGIN_PX, MIN_BOX_PX);
        _box_pos = Vec2((float(PX.x) - _box_size.x) * 0.5f, float(PX.y) - TAIL_H_PX - _box_size.y);
        const float cx = float(PX.x) * 0.5f, top = float(PX.y) - TAIL_H_PX;
        std::vector<Vec2> tail = {Vec2(cx - 60, top), Vec2(cx - 12, top), Vec2(cx - 120, top + TAIL_H_PX)};
        // The tail's top edge tucks under the pill so no seam shows between them.
        tail[0].y -= 2.0f;
        tail[1].y -= 2.0f;
        _shape->set_shapes({pill(_box_pos, _box_size), tail}, {});
        _rect->material()->set_albedo(Color(1.0f));
    }
    show();
}

void ChatBubble::update(float delta) {
    if (!visible()) return;
    _left -= delta;
    if (_left <= 0.0) {
        hide();
        return;
    }
    // Full opacity until 0.4 s are left, then a linear fall: 0.2 s left gives 0.5.
    _opacity = std::clamp(float(_left) / FADE_S, 0.0f, 1.0f);
    if (_rect) _rect->material()->set_albedo(Color(1.0f, 1.0f, 1.0f, _opacity));
    if (_canvas) _canvas->redraw_if_dirty();
}

}  // namespace vq
