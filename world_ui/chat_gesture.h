// ChatGesture: the hand gesture of text chat (the message format is messages/app_messages.h).
// It recognises the left thumb held against the ring or little fingertip, which summons or
// closes the chat keyboard. A small state machine, owned by the main scene; main thread.
#pragma once

#include <optional>

namespace vq {

class ChatGesture {
public:
    static constexpr float ON_M = 0.025f;   // engages nearer than this
    static constexpr float OFF_M = 0.045f;  // disengages farther than this
    static constexpr float HOLD_S = 0.75f;

    // One frame. Distances from the thumb tip to the ring and little fingertips; nullopt where a
    // tip (or the thumb tip, then both) has no valid position. True on the one frame it fires.
    bool update(std::optional<float> ring_m, std::optional<float> little_m, float dt);
    bool engaged() const { return _on; }
    float held_s() const { return _held; }
    // Which tip fired last: "ring" or "pinky" (the nearer; "ring" on a tie).
    const char* last_tip() const { return _tip; }
    void reset() { _on = false, _held = 0.0f, _fired = false; }

private:
    bool _on = false, _fired = false;
    float _held = 0.0f;
    const char* _tip = "ring";
};

}  // namespace vq
