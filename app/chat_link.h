// ChatLink: the shell's side of text chat. send() is what closing the chat entry does: the text
// goes to every peer on the BULK channel (or, outside a room, nowhere, with a status saying so).
// receive() takes every chat payload that arrives: refused payloads (bad UTF-8, control
// characters) are dropped with a log line, empty ones and those from blocked peers or peers
// without an avatar silently; the rest are logged and raised as message_shown, which the peers'
// chat bubbles display for the settings' bubble time. Owned by the main scene; main thread.
#pragma once

#include <functional>
#include <string>

#include "platform/core/signal.h"

namespace vq {

class AppSettings;
class PeerPrefs;
class RemoteAvatars;
class SessionTransport;
class StatusLine;

class ChatLink {
public:
    struct Context {
        StatusLine& status;
        RemoteAvatars& avatars;
        PeerPrefs& peer_prefs;
        AppSettings& settings;
        std::function<SessionTransport*()> transport;
    };

    explicit ChatLink(Context context) : _c(std::move(context)) {}

    // The chat entry closed with `text`: true when it went out.
    bool send(const std::string& text);
    // A BULK payload beginning with the chat prefix, from `peer_id`.
    void receive(const std::string& peer_id, const std::string& payload);

    // The settings' bubble time and font size, clamped to what a bubble shows.
    double bubble_seconds() const;
    int bubble_font_px() const;

    // A message to show over a peer's name tag: peer id, text, seconds.
    Signal<const std::string&, const std::string&, double> message_shown;
    // The user's own message, for the own bubble beside the mirror and the chat history: text,
    // seconds, and whether it went to a room.
    Signal<const std::string&, double, bool> own_message;

private:
    Context _c;
};

}  // namespace vq
