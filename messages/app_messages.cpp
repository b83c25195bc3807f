/*
 * Turns chat lines, shared-screen placements and greetings into prefixed text payloads, reads the
 * first two back, and routes received payloads by kind. app_message_kind() matches channel and
 * prefix against APP_MESSAGE_FORMATS, and AppMessageDispatch uses the result to index its handler
 * table. A handler gets the payload with its prefix still on, which is the form decode_chat() and
 * decode_video_drag() expect. Sender and receiver share chat_clean(), so both apply the same
 * length limit.
 */
#include "messages/app_messages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

bool has_prefix(std::string_view payload, std::string_view prefix) {
    // substr() stops at the payload's end, so a payload shorter than the prefix simply compares
    // unequal.
    return payload.substr(0, prefix.size()) == prefix;
}

// C0 controls (tab, line feed and carriage return included), DEL and the C1 controls.
bool has_control_characters(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control
        // character without this cast.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// The number at `key` when it is one and finite as a float, else `fallback`.
float finite_number(const Json& obj, const char* key, float fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return fallback;
    float v = float(it->get<double>());
    return std::isfinite(v) ? v : fallback;
}

// The shortest decimal that reads back as `f`, as a double: JSON then carries "0.4", not the
// float's exact binary value "0.4000000059604645".
double shortest_decimal(float f) {
    char text[32];
    // For 0.4f six digits print "0.4", which reads back as the same float, so the loop ends at
    // once. Nine significant digits identify any finite float; NaN equals nothing and falls
    // through to the plain conversion.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(f));
        if (std::strtof(text, nullptr) == f) return std::strtod(text, nullptr);
    }
    return double(f);
}

}  // namespace

std::optional<AppMessage> app_message_kind(int channel, std::string_view payload) {
    // Chat and greeting share BULK, so the prefix tells them apart; a chat prefix arriving on
    // EPHEMERAL matches nothing.
    for (const AppMessageFormat& f : APP_MESSAGE_FORMATS)
        if (channel == static_cast<int>(f.channel) && has_prefix(payload, f.prefix)) return f.kind;
    return std::nullopt;
}

std::string chat_clean(std::string_view text) {
    // Trimmed again after the cut, which can end on a space: what is sent reads back the same.
    return std::string(trim_view(utf8_prefix(trim_view(text), CHAT_MAX_CHARS)));
}

std::optional<std::string> encode_chat(std::string_view text) {
    std::string clean = chat_clean(text);
    if (clean.empty()) return std::nullopt;
    return std::string(CHAT_PREFIX) + clean;
}

bool is_chat_payload(std::string_view payload) {
    return has_prefix(payload, CHAT_PREFIX);
}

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
    // Checked after cleaning, so only what would be shown counts: a control character beyond the
    // cut no longer refuses the message.
    if (has_control_characters(clean)) {
        r.refused = "control characters";
        return r;
    }
    r.text = std::move(clean);
    return r;
}

std::string encode_video_drag(const VideoDrag& drag) {
    const Vec3& p = drag.pos;
    Json j = {{"p", {shortest_decimal(p.x), shortest_decimal(p.y), shortest_decimal(p.z)}},
              {"y", shortest_decimal(drag.yaw)},
              {"w", shortest_decimal(drag.width)}};
    return std::string(VIDEO_DRAG_PREFIX) + j.dump();
}

std::optional<VideoDrag> decode_video_drag(std::string_view payload) {
    if (!has_prefix(payload, VIDEO_DRAG_PREFIX) || payload.size() > VIDEO_DRAG_MAX_BYTES) return std::nullopt;
    std::optional<Json> j = parse_json(payload.substr(VIDEO_DRAG_PREFIX.size()));
    if (!j || !j->is_object()) return std::nullopt;
    VideoDrag d;
    auto p = j->find("p");
    // The position is taken whole or not at all: [1, "x", 3] leaves all three default coordinates.
    if (p != j->end() && p->is_array() && p->size() == 3) {
        Vec3 pos;
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            const Json& c = (*p)[size_t(i)];
            // NAN stands in for a non-number, so the one finite test below rejects both cases.
            pos[i] = c.is_number() ? float(c.get<double>()) : NAN;
            ok = ok && std::isfinite(pos[i]);
        }
        if (ok) d.pos = pos;
    }
    d.yaw = finite_number(*j, "y", d.yaw);
    d.width = finite_number(*j, "w", d.width);
    return d;
}

std::string encode_greeting(std::string_view identity) {
    return std::string(GREETING_PREFIX) + std::string(identity);
}

void AppMessageDispatch::set_handler(AppMessage kind, Handler handler) {
    // The enum value is the array index, so the kinds must stay numbered from 0 without gaps,
    // below APP_MESSAGE_KINDS.
    _handlers[size_t(kind)] = std::move(handler);
}

bool AppMessageDispatch::dispatch(const std::string& peer_id, int channel, const std::string& payload) const {
    std::optional<AppMessage> kind = app_message_kind(channel, payload);
    if (!kind) {
        log_info(strf("[varquel] data ch=%d from %s: %zu bytes", channel, peer_id.c_str(), payload.size()));
        return false;
    }
    if (const Handler& h = _handlers[size_t(*kind)]) h(peer_id, payload);
    return true;
}

}  // namespace vq
