// Chat lines, screen drags and greetings arrive from every other participant of a room.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages/app_messages.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte is the channel, as the transports' framing has it.
    const int channel = data[0];
    const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    static vq::LogCapture quiet;
    quiet.clear();

    vq::AppMessageDispatch dispatch;
    dispatch.set_handler(vq::AppMessage::CHAT, [](const std::string&, const std::string& p) {
        vq::ChatReceived r = vq::decode_chat(p);
        // What shows must be clean text within the limit, or nothing.
        if (!r.refused.empty() && !r.text.empty()) abort();
        if (!vq::utf8_valid(r.text) || vq::utf8_prefix(r.text, vq::CHAT_MAX_CHARS) != r.text) abort();
        if (!r.text.empty() && vq::encode_chat(r.text) != std::string(vq::CHAT_PREFIX) + r.text) abort();
    });
    dispatch.set_handler(vq::AppMessage::VIDEO_DRAG, [](const std::string&, const std::string& p) {
        std::optional<vq::VideoDrag> d = vq::decode_video_drag(p);
        if (!d) return;
        // A drag that decodes is sent on as it came (the host's own echo) and must read back the same.
        std::optional<vq::VideoDrag> again = vq::decode_video_drag(vq::encode_video_drag(*d));
        if (!again || again->pos != d->pos || again->yaw != d->yaw || again->width != d->width) abort();
    });
    dispatch.dispatch("peer", channel, payload);
    // Every decoder takes any bytes, whatever the channel.
    vq::decode_chat(payload);
    vq::decode_video_drag(payload);
    return 0;
}
