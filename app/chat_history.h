// ChatHistory: the last HISTORY_MAX chat messages of this run, the user's own and others', each
// with its sender's name and the time it was sent or arrived, and the flat panel that shows them,
// so that on a flat screen, where the user has no bubble of their own, they see what they said.
// The panel sits in the window's lower right corner, fixed to the flat camera and drawn over the
// view; the menu's "Chat" toggle shows and hides it. Owned by the main scene; main thread, with the
// renderer's context current.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "platform/math/transform.h"

namespace vq {

class Box;
class Camera3D;
class Renderer;
class ScrollContainer;
class XRUiPanel;

class ChatHistory {
public:
    static constexpr size_t HISTORY_MAX = 50;
    static constexpr int PANEL_W_PX = 460, PANEL_H_PX = 260;
    static constexpr float MARGIN_PX = 20.0f;
    static constexpr float DEPTH_M = 0.5f;
    static constexpr int RENDER_PRIORITY = 90;  // under the menu's layer where the two meet

    struct Message {
        int64_t unix_s = 0;
        std::string name;
        std::string text;
        bool own = false;
    };

    // Without a renderer it only keeps the messages.
    ChatHistory(Camera3D& flat_camera, Renderer* renderer);
    ~ChatHistory();
    ChatHistory(const ChatHistory&) = delete;
    ChatHistory& operator=(const ChatHistory&) = delete;

    void add(Message message);
    const std::deque<Message>& messages() const { return _messages; }
    // "14:05  Ada: hello" in local time.
    static std::string line(const Message& message);

    void show(bool shown);
    bool visible() const;
    XRUiPanel* panel() const { return _panel; }
    void fit_to_window(Vec2 window);
    void update(float delta);

private:
    void _rebuild();

    Camera3D& _camera;
    XRUiPanel* _panel = nullptr;
    Box* _rows = nullptr;
    ScrollContainer* _scroll = nullptr;
    std::deque<Message> _messages;
    Vec2 _window{0.0f};
};

}  // namespace vq
