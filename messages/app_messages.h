// The application's own messages on the media channels: the chat line, the live drag of the
// shared screen and the greeting to a newly ready peer. This is their one definition: which
// channel and text prefix each travels with, how each is encoded and decoded (with its limits),
// and the one dispatch table that hands a received payload to the handler of its kind. A payload
// that is none of them is logged by its size and sender only: chat lines and video URLs are the
// users' own words and never reach a log through here. Pure functions and a small table; the shell
// (MediaLink) owns the dispatch table. Main thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/math/transform.h"
#include "transport/session_transport.h"

namespace vq {

enum class AppMessage : int {
    CHAT = 0,        // "CHATv1:" + text, on BULK to every peer
    VIDEO_DRAG = 1,  // "VIDEOv1:" + compact JSON placement, on EPHEMERAL to every peer
    GREETING = 2,    // "bulk-hello from " + the sender's identity, on BULK to one peer
};
constexpr size_t APP_MESSAGE_KINDS = 3;

struct AppMessageFormat {
    AppMessage kind;
    Channel channel;
    std::string_view prefix;
};

// The wire format of every kind; a payload is of a kind when it arrives on its channel and begins
// with its prefix.
inline constexpr AppMessageFormat APP_MESSAGE_FORMATS[APP_MESSAGE_KINDS] = {
    {AppMessage::CHAT, Channel::BULK, "CHATv1:"},
    {AppMessage::VIDEO_DRAG, Channel::EPHEMERAL, "VIDEOv1:"},
    {AppMessage::GREETING, Channel::BULK, "bulk-hello from "},
};

// The kind of a received payload, or nullopt when it is none of the app's messages.
std::optional<AppMessage> app_message_kind(int channel, std::string_view payload);

// --- chat ---
constexpr std::string_view CHAT_PREFIX = APP_MESSAGE_FORMATS[0].prefix;
constexpr size_t CHAT_MAX_CHARS = 200;

// The text as it is sent and shown: surrounding white space removed, the first CHAT_MAX_CHARS
// characters kept, and no white space left at the end of the cut ("" when nothing is left).
std::string chat_clean(std::string_view text);
// The payload for `text`, or nullopt when the cleaned text is empty.
std::optional<std::string> encode_chat(std::string_view text);
// True when `payload` is chat (begins with the prefix).
bool is_chat_payload(std::string_view payload);

struct ChatReceived {
    std::string text;     // cleaned; empty when there is nothing to show
    std::string refused;  // why it was refused ("" when it was not)
};
// The message in a chat payload (the prefix included). Text that is not well-formed UTF-8 or
// holds control characters is refused with its reason, so that nothing shows half-parsed or
// hostile text.
ChatReceived decode_chat(std::string_view payload);

// --- live drag of the shared screen ---
constexpr std::string_view VIDEO_DRAG_PREFIX = APP_MESSAGE_FORMATS[1].prefix;
// Longer payloads are refused unread: the real message is about a hundred bytes, and it arrives
// up to 15 times a second.
constexpr size_t VIDEO_DRAG_MAX_BYTES = 512;

// The screen's placement in the home frame. Wire keys: "p" (position), "y" (yaw), "w" (width).
struct VideoDrag {
    Vec3 pos{0.0f, 1.2f, 0.0f};
    float yaw = 0.0f;    // radians about the vertical axis
    float width = 1.6f;  // metres
};
std::string encode_video_drag(const VideoDrag& drag);
// nullopt unless the text after the prefix is a JSON object within VIDEO_DRAG_MAX_BYTES; a field
// that is missing, of another type or not finite keeps its default.
std::optional<VideoDrag> decode_video_drag(std::string_view payload);

// --- greeting ---
constexpr std::string_view GREETING_PREFIX = APP_MESSAGE_FORMATS[2].prefix;
std::string encode_greeting(std::string_view identity);

// --- dispatch ---
class AppMessageDispatch {
public:
    // peer id, the whole payload (prefix included)
    using Handler = std::function<void(const std::string&, const std::string&)>;

    // Who takes the messages of `kind` (an empty handler drops them).
    void set_handler(AppMessage kind, Handler handler);
    // Hands the payload to the handler of its kind; a kind without a handler is dropped quietly,
    // as it is never ordinary data. Anything else is logged as "[varquel] data ch=N from PEER: N
    // bytes" and false is returned.
    bool dispatch(const std::string& peer_id, int channel, const std::string& payload) const;

private:
    std::array<Handler, APP_MESSAGE_KINDS> _handlers;
};

}  // namespace vq
