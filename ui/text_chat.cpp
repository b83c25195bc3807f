/*
 * Turns typed text into prefixed chat payloads and back, and detects a held thumb touch. Both
 * directions share one cleaning step, so an arriving message is trimmed and shortened again here.
 * Decoding tests the prefix, then UTF-8, then control characters, and stops at the first refusal.
 */
#include "ui/text_chat.h"

#include "platform/core/text.h"

namespace vq {

std::string chat_clean(std::string_view text) {
    return utf8_prefix(trim_view(text), CHAT_MAX_CHARS);
}

std::optional<std::string> encode_chat(std::string_view text) {
    std::string clean = chat_clean(text);
    if (clean.empty()) return std::nullopt;
    return std::string(CHAT_PREFIX) + clean;
}

bool is_chat_payload(std::string_view payload) {
    return payload.substr(0, CHAT_PREFIX.size()) == CHAT_PREFIX;
}

namespace {

// C0 controls (tab, line feed and carriage return included), DEL and the C1 controls.
bool has_control_characters(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // UTF-8 encodes the C1 controls as C2 80 to C2 9F, so C2 A0 (no-break space) passes.
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

ChatReceived decode_chat(std::string_view payload) {
    ChatReceived r;
    if (!is_chat_payload(payload)) {
        r.refused = "not a chat message";
        return r;
    }
    std::string_view body = payload.substr(CHAT_PREFIX.size());
    if (!utf8_valid(body)) {
        r.refused = "not valid UTF-8";
        return r;
    }
    std::string clean = chat_clean(body);
    if (has_control_characters(clean)) {
        r.refused = "control characters";
        return r;
    }
    r.text = std::move(clean);
    return r;
}

bool ChatGesture::update(std::optional<float> ring_m, std::optional<float> little_m, float dt) {
    if (!ring_m && !little_m) {
        // _fired is kept, so a touch regained after both distances were lost can't fire again
        // until the thumb is seen apart.
        _on = false;
        _held = 0.0f;
        return false;
    }
    const float d = std::min(ring_m.value_or(1e9f), little_m.value_or(1e9f));
    // At 0.03 m an engaged touch holds, but a new one does not start.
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
