// ChatBubble: a speech bubble showing one chat message for a while: a white pill that hugs the
// text (wrapping it past TEXT_W_PX), with a tail hanging down and to the left toward the speaker's
// name tag, on a 480 x 340 px canvas shown PX_PER_M to the metre. It fades out over its last
// FADE_S seconds and hides. A new message replaces the text and restarts the time. Owned by the
// node it hangs from (a peer's name tag, or beside the mirror); main thread, GL current.
#pragma once

#include <memory>
#include <string>

#include "platform/scene/node_3d.h"

namespace vq {

class Label;
class MeshInstance;
class Renderer;
class ShapeButton;
class UiCanvas;
class Widget;

class ChatBubble : public Node3D {
public:
    static constexpr glm::ivec2 PX{480, 340};
    static constexpr float PX_PER_M = 900.0f;
    static constexpr Vec2 SIZE_M{480.0f / 900.0f, 340.0f / 900.0f};
    static constexpr float TEXT_W_PX = 380.0f;
    static constexpr float TAIL_H_PX = 34.0f;
    static constexpr int FONT_PX = 22;
    static constexpr float FADE_S = 0.4f;
    static constexpr Vec2 MIN_BOX_PX{150.0f, 64.0f};
    static constexpr Vec2 MARGIN_PX{30.0f, 14.0f};
    static constexpr int RENDER_PRIORITY = 5;
    static constexpr float MIN_SHOW_S = 0.5f;

    explicit ChatBubble(std::string name = "ChatBubble");
    ~ChatBubble() override;

    // Makes the canvas and the rectangle; false when the canvas cannot be made.
    bool setup(Renderer& renderer);
    void show_message(const std::string& text, double seconds, int font_px = FONT_PX);
    // Counts the time down, fades, hides; draws the canvas when it changed.
    void update(float delta);

    bool showing() const { return visible(); }
    const std::string& text() const { return _text; }
    float opacity() const { return _opacity; }
    double time_left() const { return _left; }
    bool wrapped() const { return _wrapped; }
    // The pill's rectangle in canvas pixels (top-left, size).
    Vec2 box_pos_px() const { return _box_pos; }
    Vec2 box_size_px() const { return _box_size; }
    UiCanvas* canvas() const { return _canvas.get(); }

private:
    std::unique_ptr<UiCanvas> _canvas;
    MeshInstance* _rect = nullptr;
    ShapeButton* _shape = nullptr;
    Label* _label = nullptr;
    Widget* _row = nullptr;
    Widget* _below = nullptr;
    std::string _text;
    double _left = 0.0;
    float _opacity = 1.0f;
    bool _wrapped = false;
    Vec2 _box_pos{0.0f}, _box_size{0.0f};
};

}  // namespace vq
