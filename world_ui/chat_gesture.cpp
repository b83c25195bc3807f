/*
 * Debounces a thumb-to-fingertip touch: distance hysteresis gates a hold timer, which fires once
 * per contact.
 */
#include "world_ui/chat_gesture.h"

#include <algorithm>

namespace vq {

bool ChatGesture::update(std::optional<float> ring_m, std::optional<float> little_m, float dt) {
    // Lost tracking stops the timer but keeps _fired, so a touch that reappears still held does
    // not fire twice.
    if (!ring_m && !little_m) {
        _on = false;
        _held = 0.0f;
        return false;
    }
    const float d = std::min(ring_m.value_or(1e9f), little_m.value_or(1e9f));
    _on = d < (_on ? OFF_M : ON_M);
    if (!_on) {
        _held = 0.0f;
        _fired = false;
        return false;
    }
    _held += dt;
    if (_held < HOLD_S || _fired) return false;
    _fired = true;
    _tip = ring_m.value_or(1e9f) <= little_m.value_or(1e9f) ? "ring" : "pinky";
    return true;
}

}  // namespace vq
