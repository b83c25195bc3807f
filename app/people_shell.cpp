/*
 * Turns session and roster signals into menu updates and sounds, and menu actions into
 * control-plane messages and session calls. Work that needs a server answer runs as a coroutine,
 * and creating a room, inviting and opening to the public first wait for the account check. What
 * cannot finish at once is parked in members: an invitee until the new room exists, a room switch
 * until the old session has ended, a room name for a lookup after a refused rejoin. The parked
 * work goes on only when the session wiring calls on_session_state and the take_pending methods.
 */
#include "app/people_shell.h"

#include <utility>

#include "app/account_shell.h"
#include "app/event_sounds.h"
#include "app/menu_port.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/status_line.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"

namespace vq {

// The name is trimmed first, so "  Ana " gives "Ana's room" and a name of spaces alone counts as
// blank.
std::string default_room_name(const std::string& display_name) {
    std::string name = trim(display_name);
    return name.empty() ? "an open room" : strf("%s's room", name.c_str());
}

PeopleShell::PeopleShell(Context context) : _c(std::move(context)) {
    // The friends list shows who is in the roster, so it is rebuilt whenever the roster changes.
    _connections.push_back(_c.roster.changed.connect([this] { refresh_friends(); }));
    _connections.push_back(_c.session.invite_received.connect(
        [this](const std::string& invite_id, const Json& from, bool merge_capable) {
            const std::string given = json_string(from, "display_name");
            const std::string name = given.empty() ? std::string("?") : given;
            log_info(strf("[varquel] invite received from %s — ringing", name.c_str()));
            _c.sounds.play(EventSound::INVITE_RECEIVED);
            _c.menu.show_invite(invite_id, name, merge_capable);
            _c.menu.show();
            // Answered after the menu has been told of the invitation, through the same path as a
            // user's own answer, so accepting inside a room still leaves that room first.
            if (_c.auto_accept_invites) answer_invite(invite_id, true);
        }));
    _connections.push_back(_c.session.rejoin_denied.connect([this](const std::string&) {
        // Only a room that auto_join entered has a name to look up. The flag just records the
        // refusal; take_pending_rejoin_by_name acts on it once the session has ended.
        if (!_auto_joined_name.empty()) _rejoin_by_name = true;
    }));
    _connections.push_back(
        _c.session.join_request_pending.connect([this](const std::string& user_id, const Json& profile) {
            _c.sounds.play(EventSound::JOIN_REQUEST);
            _c.menu.show_join_request(user_id, json_string(profile, "display_name", utf8_prefix(user_id, 8)));
            _c.menu.show();
        }));
}

Json PeopleShell::_presence_payload() const {
    return control_wire::build_presence_ping({_c.settings.display_name, _c.settings.public_visible});
}

// Meant to be called once per shell, since each call spawns another endless heartbeat. The first
// ping is sent here because the heartbeat waits a full interval before its own first one.
void PeopleShell::start_presence() {
    _c.client.send(control_wire::rpc::PRESENCE_PING, _presence_payload());
    sync_invite_pref();
    _c.scheduler.spawn(_presence_heartbeat());
}

Task<void> PeopleShell::_presence_heartbeat() {
    for (;;) {
        co_await delay(PRESENCE_HEARTBEAT_S);
        // A beat that falls while the socket is down is skipped, not queued; the next try comes
        // one interval later.
        if (_c.client.socket_ready()) _c.client.send(control_wire::rpc::PRESENCE_PING, _presence_payload());
    }
}

void PeopleShell::sync_invite_pref() {
    // The setting is stored as "ignore" but sent as "allow", hence the negation here and in
    // on_allow_invites_toggled.
    _c.client.send(control_wire::rpc::SET_PREFS, Json{{"allow_invites", !_c.settings.ignore_invites}});
}

void PeopleShell::on_allow_invites_toggled(bool allowed) {
    _c.settings.ignore_invites = !allowed;
    _c.settings.save();
    sync_invite_pref();
    _c.status.set(allowed ? "invites allowed" : "invites off (senders can't tell)");
}

void PeopleShell::on_public_visibility_toggled(bool visible) {
    _c.settings.public_visible = visible;
    _c.settings.save();
    // The visibility flag travels inside the presence ping, so one is sent now instead of leaving
    // the change to the next heartbeat, up to 30 seconds away.
    _c.client.send(control_wire::rpc::PRESENCE_PING, _presence_payload());
    _c.status.set(visible ? "visible in the online list" : "hidden from the online list");
}

void PeopleShell::on_befriend(const std::string& user_id, const std::string& name) {
    // The user's own id can never become a friend, and an empty id would store an entry for
    // nobody.
    if (user_id.empty() || user_id == _c.client.user_id) return;
    _c.peer_prefs.set_friend(user_id, true);
    _c.peer_prefs.note_seen(user_id, name);
    _c.avatars.apply_nametag(user_id);
    refresh_friends();
    // The temporary string from utf8_prefix lives until the end of the full expression, so its
    // c_str() is still valid while strf reads it. Moving that pointer into a variable of its own
    // would leave it dangling.
    _c.status.set(strf("%s added to friends", name.empty() ? utf8_prefix(user_id, 8).c_str() : name.c_str()));
}

void PeopleShell::on_unfriend(const std::string& user_id) {
    _c.peer_prefs.set_friend(user_id, false);
    // A friend can be removed while not in the room, and then there is no avatar to update.
    if (_c.avatars.get(user_id)) _c.avatars.apply_prefs(user_id);
    refresh_friends();
}

// The name is taken by value because the coroutine goes on after the caller has returned; a
// reference could dangle across the co_await. The other coroutines here take their strings the
// same way.
Task<void> PeopleShell::auto_join(std::string room_name) {
    _c.status.set(strf("looking for listed room '%s'...", room_name.c_str()));
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::LIST_PUBLIC_ROOMS, Json::object());
    // Names must match exactly, and when several rooms share the name the first one in the
    // server's list is joined.
    for (auto& room : control_wire::parse_room_list(answer))
        if (room.name == room_name) {
            // Remembered before the join is requested, so that a later rejoin_denied finds a name
            // to look up. The branch that creates the room does the same.
            _auto_joined_name = room_name;
            log_info("[varquel] joining listed room " + room.room_id);
            _c.session.request_join(room.room_id);
            co_return;
        }
    _auto_joined_name = room_name;
    log_info(strf("[varquel] no listed '%s' room; creating one", room_name.c_str()));
    _c.session.create_session(true, room_name, "open", true);
}

Task<void> PeopleShell::refresh_rooms() {
    _c.menu.set_rooms_loading();
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::LIST_PUBLIC_ROOMS, Json::object());
    _c.menu.set_rooms(control_wire::parse_room_list(answer));
}

Task<void> PeopleShell::refresh_folks() {
    _c.menu.set_folks_loading();
    Json answer = co_await _c.client.rpc_call(control_wire::rpc::LIST_ONLINE, Json::object());
    std::vector<Folk> folks;
    for (auto& user : control_wire::parse_online_list(answer)) {
        const std::string& id = user.user_id;
        // The user's own entry is left out, and so is an entry without an id, which no button
        // could act on.
        if (id.empty() || id == _c.client.user_id) continue;
        folks.push_back(Folk{id, user.display_name.empty() ? utf8_prefix(id, 8) : user.display_name,
                             _c.roster.contains(id), _c.peer_prefs.is_friend(id)});
    }
    log_info(strf("[varquel] folks online (besides you): %zu", folks.size()));
    _c.menu.set_folks(folks);
}

void PeopleShell::refresh_friends() {
    std::vector<FriendEntry> list;
    for (auto& f : _c.peer_prefs.friends())
        list.push_back(FriendEntry{f.user_id, f.name, f.last_seen, f.blocked, _c.roster.contains(f.user_id)});
    _c.menu.set_friends(list);
}

// Only one switch can wait: a second request made while still in the session replaces the first.
// `enter` may run much later, so the callers capture their arguments by value.
void PeopleShell::_enter_room(std::function<void()> enter) {
    switch (_c.session.state) {
        case SessionController::IDLE:
            enter();
            break;
        case SessionController::IN_SESSION:
            // Stored before leaving, so that the switch is already in place if the session ends
            // before leave_session returns.
            _after_leave = std::move(enter);
            _c.status.set("switching rooms...");
            _c.session.leave_session();
            break;
        default:
            _c.status.set("still joining — try again in a moment");
    }
}

void PeopleShell::join_room(const std::string& room_id) {
    // Without this check, picking the current room would make the user leave it only to join it
    // again.
    if (_c.session.state == SessionController::IN_SESSION && room_id == _c.session.session_id)
        return _c.status.set("you are in this room already");
    _enter_room([this, room_id] { _c.session.request_join(room_id); });
}

void PeopleShell::create_room(const std::string& name, bool listed, const std::string& policy,
                              bool allow_anon, const std::string& transport) {
    _c.scheduler.spawn(_create_room(name, listed, policy, allow_anon, transport));
}

Task<void> PeopleShell::_create_room(std::string name, bool listed, std::string policy, bool allow_anon,
                                     std::string transport) {
    // A failed check ends the request before anything is touched, so the user stays in the present
    // room. _enter_room reads the session state only after this wait, when it may have changed.
    if (!co_await _c.account.check_standing()) co_return;
    _enter_room([this, name, listed, policy, allow_anon, transport] {
        _c.session.create_session(listed, name, policy, allow_anon, SessionController::DEFAULT_CAPACITY,
                                  SessionController::DEFAULT_RECONNECT_GRACE_S, transport);
    });
}

void PeopleShell::invite_user(const std::string& user_id) {
    _c.scheduler.spawn(_invite_user(user_id));
}

Task<void> PeopleShell::_invite_user(std::string user_id) {
    if (!co_await _c.account.check_standing()) co_return;
    // Read after the wait, because the session may have started or ended while the account was
    // being checked.
    const SessionState state = _c.session.state;
    if (state == SessionController::IN_SESSION) {
        _c.session.invite_user(user_id);
        _c.status.set("invite sent");
    } else if (state == SessionController::IDLE) {
        // Set before create_session, so that on_session_state finds the invitee however soon the
        // room is ready. The room made for the invite is unlisted and has no name.
        _pending_invite_uid = user_id;
        _c.status.set("creating a room for your invite...");
        _c.session.create_session(false, "", "open");
    } else {
        _c.status.set("still joining — try the invite again in a moment");
    }
}

void PeopleShell::answer_invite(const std::string& invite_id, bool accept) {
    // Accepting inside a room goes through _enter_room, and the answer is sent only once the old
    // session has ended. Declining never leaves the room and is sent at once.
    if (accept && _c.session.state == SessionController::IN_SESSION)
        return _enter_room(
            [this, invite_id] { _c.session.respond_invite(invite_id, control_wire::INVITE_ACCEPT); });
    _c.session.respond_invite(invite_id, accept ? control_wire::INVITE_ACCEPT : control_wire::INVITE_IGNORE);
}

void PeopleShell::on_session_state(bool in_session, bool idle) {
    if (in_session && !_pending_invite_uid.empty()) {
        _c.session.invite_user(_pending_invite_uid);
        // Cleared once used, so that entering another room later does not send the same invitation
        // again.
        _pending_invite_uid.clear();
        _c.status.set("room created — invite sent");
    } else if (idle) {
        // Idle means the room for the invite was not made or is already over. A kept id would be
        // invited into the next, unrelated room.
        _pending_invite_uid.clear();
    }
}

bool PeopleShell::take_pending_rejoin_by_name() {
    // Every end of a session forgets the room; auto_join remembers it again.
    std::string name = std::exchange(_auto_joined_name, std::string());
    // Reading the flag also resets it, so one refusal leads to at most one lookup.
    if (!std::exchange(_rejoin_by_name, false)) return false;
    log_info(strf("[varquel] the server no longer knows the room; looking up '%s' again", name.c_str()));
    _c.scheduler.spawn(auto_join(name));
    return true;
}

bool PeopleShell::take_pending_switch() {
    if (!_after_leave) return false;
    // A deliberate switch overrides the return to the old listed room: with both members reset, a
    // later take_pending_rejoin_by_name returns false.
    _auto_joined_name.clear();
    _rejoin_by_name = false;
    // The member is emptied before the call, so the switch runs once, and a new one stored by
    // `enter` itself would not be wiped afterwards.
    std::exchange(_after_leave, nullptr)();
    return true;
}

void PeopleShell::on_room_access_changed(bool listed, bool open_join, bool allow_anon) {
    SessionController& s = _c.session;
    std::string policy = open_join ? "open" : "confirm";
    if (s.state == SessionController::IN_SESSION) {
        std::string name = s.room_name;
        // A listed room needs something to show in the list, so a blank name gets the default. An
        // unlisted room may keep its blank name.
        if (listed && trim(name).empty()) name = default_room_name(_c.settings.display_name);
        s.set_listing(listed, name, policy, allow_anon, s.room_allow_scaling);
    } else if (s.state == SessionController::IDLE) {
        // When idle there is no room to change: listing creates one, and unlisting has nothing to
        // do.
        if (listed) _c.scheduler.spawn(_open_to_public(policy, open_join, allow_anon));
    } else {
        _c.status.set("still joining — try again in a moment");
    }
}

Task<void> PeopleShell::_open_to_public(std::string policy, bool open_join, bool allow_anon) {
    if (!co_await _c.account.check_standing()) {
        // The menu already shows the user's choice, so a failed check sets it back to unlisted
        // while keeping the other two choices.
        _c.menu.set_listing(RoomAccess{false, open_join, "", allow_anon, false});
        co_return;
    }
    _c.status.set("opening this room to the public...");
    _c.session.create_session(true, default_room_name(_c.settings.display_name), policy, allow_anon);
}

void PeopleShell::on_room_renamed(const std::string& name) {
    SessionController& s = _c.session;
    if (s.state != SessionController::IN_SESSION || !s.is_host()) return;
    // set_listing takes the complete set of values, so the current ones are passed along to change
    // nothing but the name.
    s.set_listing(s.room_listed, name, s.room_join_policy, s.room_allow_anon, s.room_allow_scaling);
}

}  // namespace vq
