// MediaLink: the current media transport and what its events do in the shell: the connection
// status lines (a media server gone quiet among them), the app's own data messages (through their
// dispatch table), the statistics line, and the peers' media, poses and avatars. The session wiring
// (or the developer path) attaches each new transport; the local pose sends through the attached
// one. Owned by the main scene; main thread only.
#pragma once

#include <string>
#include <vector>

#include "messages/app_messages.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "transport/session_transport.h"

namespace vq {

class MenuPort;
class RemoteAvatars;
class Scheduler;
class StatusLine;
struct ShellClock;

class MediaLink {
public:
    MediaLink(Scheduler& scheduler, StatusLine& status, MenuPort& menu, RemoteAvatars& avatars,
              const ShellClock& clock, bool chatty);

    // Routes the transport's events (null detaches; the old connections go).
    void attach(SessionTransport* transport);
    // Forgets the transport without dropping its connections: its own disconnect may still be on
    // its way, and must still reach the status line.
    void forget() { _transport = nullptr; }
    SessionTransport* transport() const { return _transport; }
    bool connected() const { return _transport && _transport->get_state() == TransportState::CONNECTED; }

    // Who the user is in the room ("CONNECTED as ...").
    void set_identity(const std::string& identity) { _identity = identity; }
    // Whether anything feeds the microphone input (a device that opened, or a voice file): without
    // it the microphone is never claimed to be on.
    void set_microphone_available(bool available) { _microphone = available; }

    // Who takes the app messages of a kind beside chat (the shared screen's live drags).
    void set_message_handler(AppMessage kind, AppMessageDispatch::Handler handler) {
        _messages.set_handler(kind, std::move(handler));
    }
    // Chat payloads (BULK, beginning with the chat prefix): peer id, the whole payload.
    Signal<const std::string&, const std::string&> chat_received;

    // The statistics record as one line: fps, microphone and source queue, then each peer.
    static std::string stats_line(const Json& stats);

private:
    void _on_connected();
    void _on_disconnected(const SessionTransport& transport, DisconnectReason reason);
    void _on_stats(const Json& stats);

    Scheduler& _scheduler;
    StatusLine& _status;
    MenuPort& _menu;
    RemoteAvatars& _avatars;
    const ShellClock& _clock;
    bool _chatty;
    bool _microphone = true;
    std::string _identity;
    SessionTransport* _transport = nullptr;
    std::vector<Connection> _connections;
    AppMessageDispatch _messages;
};

}  // namespace vq
