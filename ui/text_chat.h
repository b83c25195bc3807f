// Text chat's message format and hand gesture. A chat message travels on the transport's BULK
// channel to every peer as "CHATv1:" followed by the message in UTF-8, white space trimmed, at
// most CHAT_MAX_CHARS characters, never empty. What arrives is checked before anything shows it:
// text that is not well-formed UTF-8 or holds control characters is refused with its reason, so
// a bubble or a log line never shows half-parsed or hostile text. ChatGesture recognises the left
// thumb held against the ring or little fingertip, which summons or closes the chat keyboard.
// Pure functions and a small state machine; main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq {

constexpr std::string_view CHAT_PREFIX = "CHATv1:";
constexpr size_t CHAT_MAX_CHARS = 200;

// The text as it is sent and shown: surrounding white space removed, the first CHAT_MAX_CHARS
// characters kept ("" when nothing is left).
std::string chat_clean(std::string_view text);
// The payload for `text`, or nullopt when the cleaned text is empty.
std::optional<std::string> encode_chat(std::string_view text);
// True when `payload` is chat (begins with the prefix).
bool is_chat_payload(std::string_view payload);

struct ChatReceived {
    std::string text;     // cleaned; empty when there is nothing to show
    std::string refused;  // why it was refused ("" when it was not)
};
// The message in a chat payload (the prefix included).
ChatReceived decode_chat(std::string_view payload);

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
