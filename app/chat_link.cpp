/*
 * Passes chat text between the user, the transport and whoever listens to the two signals.
 * Outgoing text is encoded once, echoed locally and then broadcast if the transport is connected;
 * incoming payloads are decoded and filtered before they are raised. The transport is looked up on
 * each send, so it may change or be absent between calls.
 */
#include "app/chat_link.h"

#include <algorithm>

#include "app/remote_avatars.h"
#include "app/status_line.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "transport/session_transport.h"
#include "messages/app_messages.h"

namespace vq {

double ChatLink::bubble_seconds() const {
    return std::clamp(_c.settings.chat_bubble_s, 1.0, 30.0);
}

int ChatLink::bubble_font_px() const {
    return std::clamp(_c.settings.chat_font_px, 26, 80);
}

bool ChatLink::send(const std::string& text) {
    std::optional<std::string> payload = encode_chat(text);
    if (!payload) return false;  // closing the entry without text abandons it
    // The echo is cut from the encoded payload instead of the raw input, so the user sees the same
    // text that peers are sent.
    const std::string clean = payload->substr(CHAT_PREFIX.size());
    SessionTransport* t = _c.transport ? _c.transport() : nullptr;
    const bool heard = t && t->get_state() == TransportState::CONNECTED;
    // Emitted before the connection check returns, so text typed outside a room still reaches the
    // listeners, with heard false.
    own_message.emit(clean, bubble_seconds(), heard);
    if (!heard) {
        _c.status.set(strf("chat: not in a room — nobody heard \"%s\"", clean.c_str()));
        return false;
    }
    t->send_data(Channel::BULK, *payload, BROADCAST);
    _c.status.set(strf("chat sent: \"%s\"", clean.c_str()));
    return true;
}

void ChatLink::receive(const std::string& peer_id, const std::string& payload) {
    const std::string who = utf8_prefix(peer_id, 8);
    ChatReceived r = decode_chat(payload);
    if (!r.refused.empty()) {
        log_info(strf("[varquel] chat from %s dropped: %s", who.c_str(), r.refused.c_str()));
        return;
    }
    // An avatar is required because the message is shown over that peer; this test comes before
    // the log line, so a blocked peer's text is not logged either.
    if (r.text.empty() || !_c.avatars.get(peer_id) || _c.peer_prefs.is_blocked(peer_id)) return;
    log_info(strf("[varquel] chat from %s: %s", who.c_str(), r.text.c_str()));
    message_shown.emit(peer_id, r.text, bubble_seconds());
}

}  // namespace vq
