/*
 * Turns the events of one media transport at a time into status lines, menu state, avatar updates
 * and app messages. Attaching replaces all subscriptions together, and from then on each event
 * goes straight to the object that handles it: data through the message table, media and poses to
 * the avatars, statistics to the status line. The identity must be set before a transport is
 * attached, because attaching is what hands it on to the avatars.
 */
#include "app/media_link.h"

#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "messages/app_messages.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"

namespace vq {

// Keeps references only, so the scheduler, status line, menu, avatars and clock must outlive the
// link. The message handlers belong to the link and not to a transport, so they are set once and
// survive each attach. The chat handler captures this, which ties it to the link's address.
MediaLink::MediaLink(Scheduler& scheduler, StatusLine& status, MenuPort& menu, RemoteAvatars& avatars,
                     const ShellClock& clock, bool chatty)
    : _scheduler(scheduler), _status(status), _menu(menu), _avatars(avatars), _clock(clock), _chatty(chatty) {
    _messages.set_handler(AppMessage::CHAT, [this](const std::string& peer, const std::string& payload) {
        chat_received.emit(peer, payload);
    });
    // The greeting says who sent it, which the transport already knows: only that is logged.
    _messages.set_handler(AppMessage::GREETING, [](const std::string& peer, const std::string&) {
        log_info(strf("[varquel] greeting from %s", peer.c_str()));
    });
    // Screen drags have no handler until there is a shared screen to move: they are dropped.
}

// Dropping the old connections comes before the null check, so null silences the previous
// transport too. The transport is borrowed and must stay alive while it is attached.
void MediaLink::attach(SessionTransport* transport) {
    _transport = transport;
    _connections.clear();
    if (!transport) return;
    _connections.push_back(transport->transport_connected.connect([this] { _on_connected(); }));
    // The transport itself, not the attached one: a forgotten transport's last word still counts.
    _connections.push_back(transport->transport_disconnected.connect(
        [this, transport](DisconnectReason r) { _on_disconnected(*transport, r); }));
    _connections.push_back(transport->data_received.connect(
        [this](const std::string& peer, int channel, const std::string& data) {
            _messages.dispatch(peer, channel, data);
        }));
    _connections.push_back(transport->transport_stats.connect([this](const Json& s) { _on_stats(s); }));
    // The signal fires for both directions, so the warning is replaced once the server answers
    // again.
    _connections.push_back(transport->link_stalled.connect([this](bool stalled) {
        _status.set(stalled ? "media server not answering..." : "media server answering again");
    }));
    _connections.push_back(
        transport->peer_unreachable.connect([this](const std::string& id, const std::string& why) {
            _status.set(strf("cannot reach %s directly: %s", utf8_prefix(id, 8).c_str(), why.c_str()));
        }));
    // Preparing a peer is a coroutine and needs the scheduler, while losing one is handled at once
    // in the event.
    _connections.push_back(transport->peer_media_ready.connect(
        [this](const std::string& id) { _scheduler.spawn(_avatars.on_peer_ready(id)); }));
    _connections.push_back(
        transport->peer_media_lost.connect([this](const std::string& id) { _avatars.on_peer_lost(id); }));
    // The clock is held by reference, so each pose gets the shell time at which it arrived.
    _connections.push_back(transport->pose_received.connect(
        [this](const std::string& id, const std::string& data) { _avatars.on_pose(id, data, _clock.t); }));
    _avatars.set_transport(transport);
    _avatars.set_identity(_identity);
}

// The microphone counts as on only if the transport has it enabled and something feeds it. An
// enabled transport without a device therefore reads "MUTED", with the missing microphone given as
// the cause.
void MediaLink::_on_connected() {
    if (!_transport) return;
    bool mic = _transport->is_mic_enabled() && _microphone;
    _menu.set_mic_enabled(mic);
    _status.set(strf("CONNECTED as %s — mic %s", _identity.c_str(), mic ? "on" : "MUTED"));
    if (!_microphone) _status.set_cause("no microphone found");
}

// Works on the transport that raised the event and not on _transport, which is already null after
// forget(). The cause is added only when the transport has one.
void MediaLink::_on_disconnected(const SessionTransport& transport, DisconnectReason reason) {
    _status.set(strf("disconnected (reason %d)", static_cast<int>(reason)));
    std::string cause = transport.disconnect_cause();
    if (!cause.empty()) _status.set_cause(cause);
}

std::string MediaLink::stats_line(const Json& stats) {
    std::vector<std::string> parts = {
        strf("fps=%d", static_cast<int>(json_number(stats, "fps", 0))),
        strf("mic=%dHz", static_cast<int>(json_number(stats, "mic_hz", 0))),
        strf("disc=%d", static_cast<int>(json_number(stats, "mic_discarded", 0))),
        strf("srcq=%.2fs", json_number(stats, "src_queue_s", 0)),
        strf("srcdrop=%d", static_cast<int>(json_number(stats, "src_dropped", 0))),
    };
    if (stats.contains("peers") && stats["peers"].is_object())
        for (auto& [id, p] : stats["peers"].items()) {
            // Not reported and zero must look different, so a missing or non-numeric count prints
            // as a question mark.
            std::string ur = p.contains("underruns") && p["underruns"].is_number()
                                 ? std::to_string(json_int(p, "underruns"))
                                 : "?";
            parts.push_back(
                strf("%s: in=%dHz buf=%.0f%% drop=%d pitch=%.3f ur=%s", utf8_prefix(id, 8).c_str(),
                     static_cast<int>(json_number(p, "in_hz", 0)), json_number(p, "buffer_fill", 0) * 100,
                     static_cast<int>(json_number(p, "dropped", 0)), json_number(p, "pitch", 1), ur.c_str()));
        }
    std::string line;
    // The separator goes before every part but the first, so the line neither starts nor ends with
    // one.
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? " | " : "") + parts[i];
    return line;
}

// The line goes to the status line's own statistics slot, which leaves the last status text in
// place; it is logged only in chatty mode.
void MediaLink::_on_stats(const Json& stats) {
    std::string line = stats_line(stats);
    if (_chatty) log_info("[stats] " + line);
    _status.set_stats(line);
}

}  // namespace vq
