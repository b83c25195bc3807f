// The shell's side of the control plane: set-up and rebuild, account actions, presence, the
// profile, and the people features (rooms, online users, friends, invitations, room access).
#include <algorithm>

#include "app/main_scene.h"
#include "app/remote_avatars.h"
#include "app/user_args.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"

namespace vq {

std::string MainScene::_normalize_server_url(const std::string& text) {
    std::string url = trim(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Blank input has to stay empty: with a scheme added it would look like a configured server,
    // and _control_base_url would stop falling through to its next source.
    if (url.empty()) return url;
    if (url.find("://") == std::string::npos) url = "https://" + url;
    return url;
}

// The first non-empty source wins: the "server" argument, the saved server, NAKAMA_URL, then the
// media server's host. Only the first two are normalized; the environment value is used as it
// stands.
std::string MainScene::_control_base_url(const std::string& media_url, const Json& env) const {
    std::string base = _normalize_server_url(arg_text(_args, "server"));
    if (base.empty()) base = _normalize_server_url(_settings.server_url);
    if (base.empty()) base = json_string(env, "NAKAMA_URL");
    if (base.empty()) {
        std::string host = media_url;
        for (const char* scheme : {"wss://", "ws://"}) {
            size_t at;
            while ((at = host.find(scheme)) != std::string::npos) host.erase(at, std::string(scheme).size());
        }
        host = host.substr(0, host.find(':'));
        base = strf("http://%s:7350", host.c_str());
    }
    return base;
}

// An "identity" argument gives this run its own device id, so two runs sharing one settings file
// can sign in as different guests. Device id "abc" with identity "two" gives "abc-two", limited to
// 100 by utf8_prefix.
std::string MainScene::_device_id() const {
    if (!_args.contains("identity")) return _settings.device_id;
    return utf8_prefix(_settings.device_id + "-" + arg_text(_args, "identity"), 100);
}

// Built from the settings at each call, so a changed name or visibility goes out with the next
// heartbeat without further work.
Json MainScene::_presence_payload() const {
    return Json{{"display_name", _settings.display_name}, {"visible", _settings.public_visible}};
}

// A display name of "Ann" gives "Ann's room"; a blank one gives "an open room".
std::string MainScene::_default_room_name() const {
    std::string name = trim(_settings.display_name);
    return name.empty() ? "an open room" : strf("%s's room", name.c_str());
}

// Signs in, opens the socket, then creates the session and wires its signals. A false result means
// sign-in or the socket failed: _control then exists but _session does not, which is why other
// methods test the two separately. The parameters are taken by value so that they remain valid
// across the suspensions.
Task<bool> MainScene::_setup_control_plane(std::string media_url, Json env) {
    if (!_http) _http = std::make_unique<HttpClient>();
    _control = std::make_unique<ControlPlaneClient>(_scheduler, *_http);
    ControlPlaneClient& client = *_control;
    std::string key = json_string(env, "NAKAMA_SERVER_KEY");
    if (key.empty()) key = VARQUEL_DEFAULT_SERVER_KEY;
    client.setup(_control_base_url(media_url, env), key);
    client.display_name = _settings.display_name;
    client.avatar_url = _settings.avatar_url;
    client.height_m = _settings.avatar_height_m;
    client.set_fallback_device(_device_id());

    bool authed = false;
    bool by_refresh = false;
    if (!_settings.auth_refresh.empty()) {
        _set_status("resuming your account session...");
        Error e = co_await client.session_refresh(_settings.auth_refresh);
        if (e == Error::OK) {
            authed = by_refresh = true;
            // The client's current token is saved back, so the next start resumes from that one
            // and not from the token just spent.
            _settings.auth_refresh = client.refresh_token;
            _settings.save();
        } else if (client.last_status >= 400 && client.last_status < 500) {
            // A 4xx status means the server answered and refused the token, so it is forgotten.
            // With 401 the token goes; with 503, or no answer, the branch below keeps it for a
            // later attempt.
            _settings.auth_refresh.clear();
            _settings.save();
            _set_status("account session expired — continuing as guest");
        } else {
            _set_status("server unreachable — sign-in will resume when connected");
        }
    }
    // Reached with no saved token or after a failed resume; either way the user carries on as a
    // guest under the device id.
    if (!authed) {
        _set_status("connecting to server...");
        Error e = co_await client.authenticate_device(_device_id());
        if (e != Error::OK) {
            _set_status("nakama device auth FAILED");
            co_return false;
        }
    } else {
        // Runs before the socket opens so that a name restored from the account is already in the
        // settings when the status text and the first presence ping are built.
        co_await _adopt_server_profile();
    }

    // Covers a downgrade after start-up. The saved token is dropped so the next start does not
    // retry it, and the menu refresh is spawned because a signal handler cannot await.
    _control_connections.push_back(client.auth_downgraded.connect([this] {
        _settings.auth_refresh.clear();
        _settings.save();
        _set_status(std::string("account session expired - continuing as guest ") +
                    "(Server tab to sign back in)");
        _scheduler.spawn(_push_auth_state());
    }));

    Error socket = co_await client.connect_socket();
    if (socket != Error::OK) {
        _set_status("nakama socket FAILED");
        co_return false;
    }
    _control_connections.push_back(
        client.socket_closed.connect([this] { _set_status("server connection lost - reconnecting..."); }));
    _control_connections.push_back(
        client.socket_reconnected.connect([this] { _set_status("server connection reconnected"); }));

    log_info(
        strf("[varquel] nakama user: %s (\"%s\")", client.user_id.c_str(), _settings.display_name.c_str()));
    _set_status(strf("online as \"%s\"%s", _settings.display_name.c_str(),
                     client.auth_mode == "email" ? " (signed in)" : ""));
    // Sent at once because the heartbeat waits a full interval before its own first ping.
    client.send("presence_ping", _presence_payload());
    _sync_invite_pref();
    _scheduler.spawn(_presence_heartbeat());

    // The session asks the shell for its transports through this factory; they come back through
    // transport_spawned, where _wire_transport connects them.
    _session = std::make_unique<SessionController>(
        _scheduler, [this](const Json& config) { return _make_transport(config); });
    SessionController& s = *_session;
    s.setup(client, client.user_id);
    _identity = client.user_id;
    // Order matters: the controller is connected to each transport before the shell.
    _control_connections.push_back(
        s.transport_spawned.connect([this](SessionTransport* t) { _wire_transport(t); }));
    _control_connections.push_back(
        s.state_changed.connect([this](SessionState o, SessionState n) { _on_session_state(o, n); }));
    _control_connections.push_back(
        s.session_ended.connect([this](DisconnectReason r) { _on_session_ended(r); }));
    _control_connections.push_back(
        s.join_failed.connect([this](const std::string& r) { _on_join_failed(r); }));
    _control_connections.push_back(s.session_resynced.connect([this] { _on_session_resynced(); }));
    _control_connections.push_back(
        s.member_joined.connect([this](const std::string& id, const Json& p) { _on_member_joined(id, p); }));
    _control_connections.push_back(s.member_profile_updated.connect(
        [this](const std::string& id, const Json& p) { _on_member_updated(id, p); }));
    _control_connections.push_back(
        s.member_left.connect([this](const std::string& id) { _on_member_left(id); }));
    _control_connections.push_back(s.host_changed.connect([this](const std::string& host) {
        _menu->set_host(host);
        _refresh_tag_authority();
    }));
    // A member in the grace period is only marked in the menu's roster. The reconnected handler
    // clears the same mark, and removal is left to member_left.
    _control_connections.push_back(s.member_reconnecting.connect([this](const std::string& id) {
        log_info("[varquel] member reconnecting (grace): " + utf8_prefix(id, 8));
        _menu->set_roster_reconnecting(id, true);
    }));
    _control_connections.push_back(s.member_reconnected.connect([this](const std::string& id) {
        log_info("[varquel] member reconnected: " + utf8_prefix(id, 8));
        _menu->set_roster_reconnecting(id, false);
    }));
    // Any policy other than "open" is shown as needing the host's approval. A listed "confirm"
    // room without anonymous users or scaling reads "room listed publicly · host approves joins ·
    // height scaling off".
    _control_connections.push_back(s.listing_changed.connect(
        [this](bool listed, const std::string& name, const std::string& policy, bool anon, bool scaling) {
            _menu->set_listing(listed, policy == "open", name, anon, scaling);
            std::string text = listed ? "room listed publicly" : "room unlisted";
            text += policy == "open" ? " · users can join" : " · host approves joins";
            if (anon) text += " · anonymous users welcome";
            if (!scaling) text += " · height scaling off";
            _set_status(text);
        }));
    _control_connections.push_back(
        s.invite_received.connect([this](const std::string& invite_id, const Json& from, bool merge_capable) {
            std::string name = json_string(from, "display_name", "?");
            // The default above covers a missing field; this covers a name that is present but
            // empty.
            if (name.empty()) name = "?";
            log_info(strf("[varquel] invite received from %s — ringing", name.c_str()));
            _play_event_sound(EventSound::INVITE_RECEIVED);
            _menu->show_invite(invite_id, name, merge_capable);
            _menu->show();
            // Goes through _answer_invite like a manual answer, so an invite accepted while in a
            // room still leaves that room first.
            if (arg_flag(_args, "auto-accept-invite")) _answer_invite(invite_id, true);
        }));
    _control_connections.push_back(
        s.join_request_pending.connect([this](const std::string& user_id, const Json& profile) {
            _play_event_sound(EventSound::JOIN_REQUEST);
            _menu->show_join_request(user_id, json_string(profile, "display_name", utf8_prefix(user_id, 8)));
            _menu->show();
        }));
    _control_connections.push_back(
        s.migration_failed.connect([this] { _set_status("couldn't switch rooms — still in the old one"); }));
    co_await _push_auth_state();
    co_return true;
}

// Connections go first so that nothing destroyed below can signal back into the shell, and
// invalidating _control_life ends the heartbeat bound to it. Every step tolerates a control plane
// that was never built or only half built.
void MainScene::_teardown_control_plane() {
    _control_connections.clear();
    _control_life.invalidate();
    // The avatars must let go of the transport before the session is destroyed and _transport is
    // cleared.
    if (_avatars) {
        _avatars->free_all();
        _avatars->set_transport(nullptr);
    }
    // The session was set up on this client, so it has to be destroyed before the client is.
    _session.reset();
    _transport = nullptr;
    _transport_connections.clear();
    if (_control) _control->auto_reconnect = false;
    _control.reset();
    // Without this, _push_profile and _standing_or_signup_prompt would go on acting for the
    // previous account.
    _account_email.clear();
    _account_verified = false;
}

// Reuses the media URL and environment from boot. What changes between rebuilds is the settings,
// so callers must store a new server or token there before calling this. A failure opens the menu.
Task<void> MainScene::_rebuild_control_plane() {
    _teardown_control_plane();
    bool ok = co_await _setup_control_plane(_boot_livekit_url, _boot_env);
    if (!ok) _menu->show();
}

Task<void> MainScene::_presence_heartbeat() {
    // The loop below has no exit of its own; this guard ties it to the current control plane, so a
    // rebuild does not leave an old heartbeat running beside the new one.
    co_await guard_with(_control_life.token());
    for (;;) {
        co_await delay(PRESENCE_HEARTBEAT_S);
        // A beat that falls while the socket is down is skipped, not queued.
        if (_control && _control->socket_ready()) _control->send("presence_ping", _presence_payload());
    }
}

// True means blocked, and the user has already been told why. Joining counts as blocked too, since
// anything but IDLE does; having no session at all does not.
bool MainScene::_account_actions_blocked() {
    if (_session && _session->state != SessionController::IDLE) {
        _set_status("leave this room first");
        return true;
    }
    return false;
}

Task<void> MainScene::_on_server_connect(std::string url) {
    if (_account_actions_blocked()) co_return;
    // Stored before the rebuild because _control_base_url reads it from there. A "server" argument
    // still takes precedence over it.
    _settings.server_url = url;
    _settings.save();
    _set_status("switching servers...");
    co_await _rebuild_control_plane();
}

// Signs in on the current client first, so a wrong password leaves the existing connection
// untouched. On success only the refresh token is carried over: the rebuild makes a new client
// that resumes from it, and the session is then set up under the account's user id.
Task<void> MainScene::_on_login_requested(std::string email, std::string password) {
    if (_account_actions_blocked() || !_control) co_return;
    _set_status(strf("signing in as %s...", email.c_str()));
    Error e = co_await _control->authenticate_email(email, password);
    if (e != Error::OK) {
        _set_status(strf("sign-in failed: %s", _control->last_error.c_str()));
        co_return;
    }
    _settings.auth_email = email;
    _settings.auth_refresh = _control->refresh_token;
    _settings.save();
    co_await _rebuild_control_plane();
}

Task<void> MainScene::_on_register_requested(std::string email, std::string password) {
    if (!_control) co_return;
    _set_status(strf("registering %s...", email.c_str()));
    // Braced payloads are built before the co_await: g++ 12 rejects them inside one.
    Json payload{{"email", email}, {"password", password}};
    Json answer = co_await _control->rpc_call("auth_register", std::move(payload));
    // The account calls here treat an empty answer as failure and show the client's last error.
    if (answer.empty()) {
        _set_status(strf("register failed: %s", _control->last_error.c_str()));
        co_return;
    }
    _settings.auth_email = email;
    _settings.save();
    _set_status(json_string(answer, "message", "check your email for the link"));
    // Must be set before the push, because _push_profile drops everything while the account email
    // is empty.
    _account_email = email;
    _push_profile(Json{{"display_name", _settings.display_name}, {"avatar_url", _settings.avatar_url}});
    co_await _push_auth_state();
}

Task<void> MainScene::_on_resend_requested() {
    if (!_control) co_return;
    _set_status("re-sending verification link...");
    Json answer = co_await _control->rpc_call("auth_resend", Json::object());
    if (answer.empty())
        _set_status(strf("resend failed: %s", _control->last_error.c_str()));
    else
        _set_status(json_string(answer, "message", "verification link re-sent — check your inbox"));
}

Task<void> MainScene::_on_forgot_requested(std::string email) {
    if (!_control) co_return;
    Json payload{{"email", email}};
    Json answer = co_await _control->rpc_call("auth_forgot", std::move(payload));
    if (answer.empty())
        _set_status(strf("request failed: %s", _control->last_error.c_str()));
    else
        _set_status(json_string(answer, "message", "reset link sent — check your email"));
}

// Signing out is allowed from inside a room, which is left first, but not while a join is still in
// progress.
Task<void> MainScene::_on_logout_requested() {
    bool in_session = _session && _session->state == SessionController::IN_SESSION;
    if (!in_session && _account_actions_blocked()) co_return;
    if (in_session) {
        // The id is copied before leaving, since the session may no longer hold it when the
        // payload is built.
        std::string room = _session->session_id;
        _session->leave_session();
        Json payload{{"room_id", room}};
        // Awaited so that the server has answered before the rebuild destroys this client.
        if (_control) co_await _control->rpc_call("leave", std::move(payload));
    }
    // With no saved token, the rebuild goes straight to device sign-in, which is what makes the
    // user a guest again.
    _settings.auth_refresh.clear();
    _settings.save();
    _set_status("signed out — back to this device's guest identity");
    co_await _rebuild_control_plane();
}

// Guests have no account profile to update, so without an email nothing is sent. The
// _adopting_profile flag also keeps values just taken from the server from being sent back to it.
void MainScene::_push_profile(const Json& fields) {
    if (!_control || _account_email.empty() || _adopting_profile) return;
    _control->send("set_profile", fields);
}

// The settings and the client change at once, while the account push waits for a pause in typing.
// Three quick edits start tasks 1, 2 and 3; the first two wake to find the counter at 3 and quit,
// so one push goes out with the final name.
void MainScene::_on_display_name_edited(const std::string& name) {
    _settings.display_name = name;
    _settings.save();
    if (_control) _control->display_name = name;
    _scheduler.spawn(_name_push_after(++_name_push_seq));
}

Task<void> MainScene::_name_push_after(uint64_t seq) {
    co_await delay(PROFILE_NAME_PUSH_S);
    if (seq != _name_push_seq) co_return;  // a later edit restarted the timer
    _push_profile(Json{{"display_name", _settings.display_name}});
}

// For an account that already has a profile, the server's values replace the local ones. An
// account without one is filled from this device instead, and a guest or an empty answer changes
// nothing further.
Task<void> MainScene::_adopt_server_profile() {
    if (!_control) co_return;
    Json status = co_await _control->rpc_call("auth_status", Json::object());
    if (status.empty()) co_return;
    _account_email = json_string(status, "email");
    _account_verified = json_bool(status, "verified");
    if (_account_email.empty()) co_return;
    if (!json_bool(status, "has_profile")) {
        _push_profile(Json{{"display_name", _settings.display_name}, {"avatar_url", _settings.avatar_url}});
        co_return;
    }
    std::string name = json_string(status, "display_name");
    // An empty server name is ignored, so the local one survives. The avatar below is treated
    // differently: an empty URL is adopted like any other value.
    if (!name.empty() && name != _settings.display_name) {
        _settings.display_name = name;
        _settings.save();
        _control->display_name = name;
        log_info("[varquel] profile: name restored from account: " + name);
    }
    std::string avatar = json_string(status, "avatar_url");
    if (avatar != _settings.avatar_url) {
        _adopting_profile = true;
        // The avatar selection of the rig swap takes over here once rigs exist.
        _settings.avatar_url = avatar;
        _settings.remember_avatar(avatar);
        _settings.save();
        _control->avatar_url = avatar;
        _adopting_profile = false;
    }
}

Task<void> MainScene::_push_auth_state() {
    // Starts from signed-out values so that the menu gets a complete state even with no client or
    // when the request fails.
    Json state{{"server_url", _control ? _control->base_url : std::string()},
               {"prefill", _settings.auth_email},
               {"email", ""},
               {"verified", false},
               {"mode", _control ? _control->auth_mode : std::string("device")}};
    if (_control && !_control->session_token.empty()) {
        Json status = co_await _control->rpc_call("auth_status", Json::object());
        if (!status.empty()) {
            state["email"] = json_string(status, "email");
            state["verified"] = json_bool(status, "verified");
            // Kept for _push_profile and _standing_or_signup_prompt, which decide from these
            // fields without asking the server.
            _account_email = state["email"];
            _account_verified = state["verified"];
        }
    }
    _menu->set_auth_state(state);
}

// True only for an account with a verified email. An unverified one gets a reminder in the status
// line, and a guest gets the sign-up prompt, so callers can simply return on false.
bool MainScene::_standing_or_signup_prompt(const std::string& prompt) {
    if (!_account_email.empty() && _account_verified) return true;
    if (!_account_email.empty()) {
        _set_status("verify your email first — check your inbox (Server tab resends)");
        return false;
    }
    _menu->show_signup_prompt(prompt);
    return false;
}

Task<void> MainScene::_auto_join(std::string room_name) {
    if (!_control || !_session) co_return;
    _set_status(strf("looking for listed room '%s'...", room_name.c_str()));
    Json answer = co_await _control->rpc_call("list_public_rooms", Json::object());
    // A teardown during the request destroys the session, so the check made at the start no longer
    // holds.
    if (!_session) co_return;
    // A failed request has no "rooms" array and is treated like an empty list, so a room is
    // created in that case too. If several rooms share the name, the first one listed is joined.
    if (answer.contains("rooms") && answer["rooms"].is_array())
        for (auto& room : answer["rooms"])
            if (json_string(room, "name") == room_name) {
                std::string id = json_string(room, "room_id");
                log_info("[varquel] joining listed room " + id);
                _session->request_join(id);
                co_return;
            }
    log_info(strf("[varquel] no listed '%s' room; creating one", room_name.c_str()));
    _session->create_session(true, room_name, "open", true);
}

Task<void> MainScene::_refresh_rooms() {
    if (!_control) co_return;
    _menu->set_rooms_loading();
    Json answer = co_await _control->rpc_call("list_public_rooms", Json::object());
    // Always follows set_rooms_loading, with an empty list on failure, so the menu is not left in
    // its loading state.
    _menu->set_rooms(answer.contains("rooms") && answer["rooms"].is_array() ? answer["rooms"]
                                                                            : Json::array());
}

Task<void> MainScene::_refresh_folks() {
    if (!_control) {
        _menu->set_folks(Json::array());
        co_return;
    }
    _menu->set_folks_loading();
    Json answer = co_await _control->rpc_call("list_online", Json::object());
    Json entries = Json::array();
    if (answer.contains("users") && answer["users"].is_array())
        for (auto& user : answer["users"]) {
            std::string id = json_string(user, "user_id");
            // Leaves out the user's own entry and any without an id. _control is tested again
            // because it may have been destroyed while the request was pending.
            if (id.empty() || (_control && id == _control->user_id)) continue;
            std::string name = json_string(user, "display_name");
            entries.push_back(Json{{"user_id", id},
                                   {"name", name.empty() ? utf8_prefix(id, 8) : name},
                                   {"in_room", _roster.count(id) > 0},
                                   {"friend", _peer_prefs.is_friend(id)}});
        }
    log_info(strf("[varquel] folks online (besides you): %zu", entries.size()));
    _menu->set_folks(entries);
}

// Built from the local peer preferences alone, without a request. Blocked people stay in the list
// with a flag.
void MainScene::_refresh_friends() {
    Json list = Json::array();
    for (auto& f : _peer_prefs.friends())
        list.push_back(Json{{"user_id", f.user_id},
                            {"name", f.name},
                            {"last_seen", f.last_seen},
                            {"blocked", f.blocked},
                            {"in_room", _roster.count(f.user_id) > 0}});
    _menu->set_friends(list);
}

void MainScene::_invite_user(const std::string& user_id) {
    if (!_session) {
        _set_status("control plane offline — can't invite");
        return;
    }
    if (!_standing_or_signup_prompt()) return;
    switch (_session->state) {
        case SessionController::IN_SESSION:
            _session->invite_user(user_id);
            _set_status("invite sent");
            break;
        case SessionController::IDLE:
            // An invite needs a room, so the user id is held here while an unlisted one is
            // created.
            _pending_invite_uid = user_id;
            _set_status("creating a room for your invite...");
            _session->create_session(false, "", "open");
            break;
        default:
            _set_status("still joining — try the invite again in a moment");
    }
}

void MainScene::_answer_invite(const std::string& invite_id, bool accept) {
    if (!_session) return;
    // Only one room can be held at a time, so the invite id is stored and the current room left
    // first; no answer is sent from here. Ignoring an invite needs no such detour and goes out
    // directly.
    if (accept && _session->state == SessionController::IN_SESSION) {
        _pending_accept_invite = invite_id;
        _set_status("switching rooms...");
        _session->leave_session();
        return;
    }
    _session->respond_invite(invite_id, accept ? "accept" : "ignore");
}

// The setting and the server preference have opposite senses: ignore_invites true is sent as
// allow_invites false. Set-up calls this too, so each new connection gets the current choice.
void MainScene::_sync_invite_pref() {
    if (_control) _control->send("set_prefs", Json{{"allow_invites", !_settings.ignore_invites}});
}

// Inside a room this updates its listing. When idle, asking for a listing creates a public room,
// which needs a verified account. In between, the change is refused.
void MainScene::_on_room_access_changed(bool listed, bool open_join, bool allow_anon) {
    if (!_session) {
        _set_status("control plane offline — can't change room access");
        return;
    }
    std::string policy = open_join ? "open" : "confirm";
    if (_session->state == SessionController::IN_SESSION) {
        std::string name = _session->room_name;
        // A default name is filled in only when the room is being listed without one; an existing
        // name is kept.
        if (listed && trim(name).empty()) name = _default_room_name();
        // set_listing takes the full set of values, so the current scaling choice is passed along
        // unchanged.
        _session->set_listing(listed, name, policy, allow_anon, _session->room_allow_scaling);
    } else if (_session->state == SessionController::IDLE) {
        if (!listed) return;
        if (!_standing_or_signup_prompt()) {
            // The room was not opened, so the menu's listed switch is put back to off while the
            // other choices stay as picked.
            _menu->set_listing(false, open_join, "", allow_anon, false);
            return;
        }
        _set_status("opening this room to the public...");
        _session->create_session(true, _default_room_name(), policy, allow_anon);
    } else {
        _set_status("still joining — try again in a moment");
    }
}

// Ignored unless this user hosts the current room. The remaining listing values are passed back as
// they are, so only the name changes.
void MainScene::_on_room_renamed(const std::string& name) {
    if (!_session || _session->state != SessionController::IN_SESSION || !_session->is_host()) return;
    _session->set_listing(_session->room_listed, name, _session->room_join_policy, _session->room_allow_anon,
                          _session->room_allow_scaling);
}

}  // namespace vq
