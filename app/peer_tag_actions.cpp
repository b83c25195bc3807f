/*
 * Carries out what the user chooses in a peer's tag menu. wire binds the peer's id into a handler
 * for each signal; a handler that keeps a choice stores it in the preferences first, then has the
 * avatars or the friends list take it up. The session and the control client are fetched through
 * callbacks at each use, since either may be absent. Screen control and kicking do nothing unless
 * the user is the host.
 */
#include "app/peer_tag_actions.h"

#include "app/remote_avatars.h"
#include "app/status_line.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "world_ui/peer_menu.h"

namespace vq {

namespace {

// Sent without waiting for the answer; a refusal only shows in the log.
Task<void> send_block(ControlPlaneClient& client, std::string user_id) {
    // user_id is a copy in the coroutine's own frame, so it outlives the call that spawned this;
    // client is only a reference and must last until the answer comes.
    co_await client.rpc_call(control_wire::rpc::BLOCK_USER,
                             control_wire::one(control_wire::field::USER_ID, user_id));
}

}  // namespace

bool video_controllers_include(const Json& video, const std::string& user_id) {
    // Anything but an object with a controllers array counts as no controllers. The order matters:
    // the key must be known to exist before a const object is indexed by it.
    if (!video.is_object() || !video.contains("controllers") || !video["controllers"].is_array())
        return false;
    for (const Json& c : video["controllers"])
        if (c.is_string() && c.get<std::string>() == user_id) return true;
    return false;
}

PeerTagActions::PeerTagActions(Context context) : _c(std::move(context)) {}

// The handlers outlive this call, so each holds its own copy of peer_id. They also hold a bare
// this, so no signal may reach them once this object is gone; the caller gets the connections to
// manage.
std::vector<Connection> PeerTagActions::wire(const std::string& peer_id, PeerMenu& menu) {
    std::vector<Connection> out;
    out.push_back(menu.mute_toggled.connect([this, peer_id](bool on) { on_mute_toggled(peer_id, on); }));
    out.push_back(menu.friend_toggled.connect([this, peer_id](bool on) { on_friend_toggled(peer_id, on); }));
    out.push_back(menu.local_toggled.connect([this, peer_id](bool on) { on_local_toggled(peer_id, on); }));
    out.push_back(menu.screen_toggled.connect([this, peer_id](bool on) { on_screen_toggled(peer_id, on); }));
    out.push_back(menu.volume_changed.connect([this, peer_id](double v) { on_volume_changed(peer_id, v); }));
    out.push_back(menu.block_confirmed.connect([this, peer_id] { block_peer(peer_id); }));
    out.push_back(menu.unblock_pressed.connect([this, peer_id] { on_unblock(peer_id); }));
    out.push_back(menu.kick_confirmed.connect([this, peer_id] { on_kick(peer_id); }));
    return out;
}

// False with no callback or no session, so right after a true answer _c.session() can be
// dereferenced, as the host-only handlers do.
bool PeerTagActions::_is_host() const {
    SessionController* s = _c.session ? _c.session() : nullptr;
    return s && s->is_host();
}

void PeerTagActions::_refresh_friends() {
    if (_c.refresh_friends) _c.refresh_friends();
}

void PeerTagActions::on_mute_toggled(const std::string& peer_id, bool muted) {
    const std::string name = _c.avatars.display_name(peer_id);
    // Stored before apply_prefs, which is given only the id and not the new value.
    _c.peer_prefs.set_muted(peer_id, muted);
    _c.peer_prefs.note_seen(peer_id, name);
    _c.avatars.apply_prefs(peer_id);
    _c.status.set(strf("%s %s", name.c_str(), muted ? "muted (for you only)" : "unmuted"));
}

void PeerTagActions::on_volume_changed(const std::string& peer_id, double volume) {
    _c.peer_prefs.set_volume(peer_id, volume);
    _c.peer_prefs.note_seen(peer_id, _c.avatars.display_name(peer_id));
    _c.avatars.apply_prefs(peer_id);
}

void PeerTagActions::on_friend_toggled(const std::string& peer_id, bool is_friend) {
    const std::string name = _c.avatars.display_name(peer_id);
    _c.peer_prefs.set_friend(peer_id, is_friend);
    _c.peer_prefs.note_seen(peer_id, name);
    _refresh_friends();
    _c.status.set(strf("%s %s friends", name.c_str(), is_friend ? "added to" : "removed from"));
}

void PeerTagActions::on_local_toggled(const std::string& peer_id, bool local) {
    const std::string name = _c.avatars.display_name(peer_id);
    _c.peer_prefs.set_local(peer_id, local ? LOCAL_ON : LOCAL_REMOTE);
    _c.peer_prefs.note_seen(peer_id, name);
    _c.avatars.set_local_placement(peer_id, local);
    _c.status.set(
        strf("%s is %s", name.c_str(), local ? "local (home-anchor pose)" : "remote (face-to-face)"));
}

void PeerTagActions::on_screen_toggled(const std::string& peer_id, bool allowed) {
    if (!_is_host()) return;
    SessionController& s = *_c.session();
    // Runs on its own; the status text does not wait for the outcome.
    _c.scheduler.spawn(s.set_video(Json{{"grant_user", peer_id}, {"grant", allowed}}));
    _c.status.set(strf("%s %s the room screen", _c.avatars.display_name(peer_id).c_str(),
                       allowed ? "can now control" : "can no longer control"));
}

void PeerTagActions::on_unblock(const std::string& peer_id) {
    _c.peer_prefs.set_blocked(peer_id, false);
    _c.avatars.apply_prefs(peer_id);
    _refresh_friends();
    _c.status.set("unblocked " + _c.avatars.display_name(peer_id));
}

void PeerTagActions::on_kick(const std::string& peer_id) {
    if (!_is_host()) return;
    _c.session()->kick_member(peer_id);
    _c.status.set("kicked " + _c.avatars.display_name(peer_id) + " — they can't rejoin this room");
}

// Stores the block, tells the server if there is a client, then settles the room: a host ejects
// the peer, a guest who blocked the host leaves, and otherwise only a status text follows. The
// name is read first, so the later texts do not depend on what the ejection does to the avatar.
void PeerTagActions::block_peer(const std::string& peer_id) {
    const std::string name = _c.avatars.display_name(peer_id);
    _c.peer_prefs.set_blocked(peer_id, true);
    _c.peer_prefs.note_seen(peer_id, name);
    if (ControlPlaneClient* client = _c.control ? _c.control() : nullptr)
        _c.scheduler.spawn(send_block(*client, peer_id));
    _c.avatars.apply_prefs(peer_id);
    _refresh_friends();
    SessionController* s = _c.session ? _c.session() : nullptr;
    // A true answer also means s is not null, as both ask the same callback.
    if (_is_host()) {
        s->kick_member(peer_id);
        _c.status.set("blocked + ejected " + name);
    } else if (s && s->state == SessionController::IN_SESSION && s->host_id == peer_id) {
        _c.status.set("blocked the host — leaving the room");
        _c.scheduler.spawn(_leave_next_frame());
    } else {
        _c.status.set("blocked " + name + " (they can still see you until server-side blocks land)");
    }
}

// The wait lets the menu signal that led here finish before the session is left. The session is
// fetched again afterwards, as it may have gone in the meantime.
Task<void> PeerTagActions::_leave_next_frame() {
    co_await next_frame();
    if (SessionController* s = _c.session ? _c.session() : nullptr) s->leave_session();
}

}  // namespace vq
