/*
 * Connects the session controller's signals to the shell and holds the connections for as long as
 * this object lives. Simple events are forwarded by lambdas to the roster, menu or status line;
 * transports, state changes, endings and failed joins have handlers of their own. The end of a
 * session first takes down media, avatars, roster and menu state, and only then decides whether
 * the user is moving on to another room or needs a notice. A resync starts a delayed sweep of the
 * roster.
 */
#include "app/session_wiring.h"

#include "app/account_shell.h"
#include "app/media_link.h"
#include "app/menu_port.h"
#include "app/people_shell.h"
#include "app/remote_avatars.h"
#include "app/roster.h"
#include "app/shell_clock.h"
#include "app/status_line.h"
#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

SessionWiring::SessionWiring(Context context) : _c(std::move(context)) {
    SessionController& s = _c.session;
    _connections.push_back(
        s.transport_spawned.connect([this](SessionTransport* t) { _on_transport_spawned(t); }));
    _connections.push_back(
        s.state_changed.connect([this](SessionState o, SessionState n) { _on_state(o, n); }));
    _connections.push_back(s.session_ended.connect([this](DisconnectReason r) { _on_session_ended(r); }));
    _connections.push_back(s.join_failed.connect([this](const std::string& r) { _on_join_failed(r); }));
    // The clock is read at the resync itself, not when the sweep runs. With a resync at 50.0, a
    // member announced again at 50.4 survives the sweep about three seconds later, while one last
    // stored at 12.0 is dropped.
    _connections.push_back(
        s.session_resynced.connect([this] { _c.scheduler.spawn(_sweep_roster_after(_c.clock.t)); }));
    _connections.push_back(s.member_joined.connect(
        [this](const std::string& id, const Json& p) { _c.roster.on_member_joined(id, p); }));
    _connections.push_back(s.member_profile_updated.connect(
        [this](const std::string& id, const Json& p) { _c.roster.on_member_updated(id, p); }));
    _connections.push_back(
        s.member_left.connect([this](const std::string& id) { _c.roster.on_member_left(id); }));
    // Whether spectators have rows depends on host rights, so the roster's rows and tags are
    // redone along with the menu's host.
    _connections.push_back(s.host_changed.connect([this](const std::string& host) {
        _c.menu.set_host(host);
        _c.roster.refresh_tag_authority();
    }));
    _connections.push_back(s.member_reconnecting.connect([this](const std::string& id) {
        log_info("[varquel] member reconnecting (grace): " + utf8_prefix(id, 8));
        _c.menu.set_roster_reconnecting(id, true);
    }));
    _connections.push_back(s.member_reconnected.connect([this](const std::string& id) {
        log_info("[varquel] member reconnected: " + utf8_prefix(id, 8));
        _c.menu.set_roster_reconnecting(id, false);
    }));
    _connections.push_back(s.listing_changed.connect(
        [this](bool listed, const std::string& name, const std::string& policy, bool anon, bool scaling) {
            // Any policy other than "open" counts as approval by the host, here and in the text
            // below. A listed, open room without scaling reads "room listed publicly · users can
            // join · height scaling off".
            _c.menu.set_listing(RoomAccess{listed, policy == "open", name, anon, scaling});
            std::string text = listed ? "room listed publicly" : "room unlisted";
            text += policy == "open" ? " · users can join" : " · host approves joins";
            if (anon) text += " · anonymous users welcome";
            if (!scaling) text += " · height scaling off";
            _c.status.set(text);
        }));
    _connections.push_back(s.migration_failed.connect(
        [this] { _c.status.set("couldn't switch rooms — still in the old one"); }));
}

bool SessionWiring::own_avatar_is_spectator(const std::string& avatar_url) {
    return RemoteAvatars::url_is_spectator(avatar_url);  // the same file-name rule as for peers
}

void SessionWiring::_on_transport_spawned(SessionTransport* transport) {
    // The microphone starts on only if the setting asks for it, the mute option is off and the
    // user's avatar is not a spectator. The rule is applied before the media link gets the
    // transport; a null transport skips it but is still passed on.
    if (transport)
        transport->set_mic_enabled(_c.settings.mic_on_join && !_c.mute &&
                                   !own_avatar_is_spectator(_c.settings.avatar_url));
    _c.media.attach(transport);
}

void SessionWiring::_on_state(SessionState old_state, SessionState new_state) {
    SessionController& s = _c.session;
    _c.status.set(strf("session: %s", SessionController::state_name(new_state)));
    bool in_session = new_state == SessionController::IN_SESSION;
    bool idle = new_state == SessionController::IDLE;
    // Runs on every state change, so leaving IN_SESSION for any other state also takes the menu
    // out of its session mode.
    _c.menu.set_in_session(in_session, _c.identity);
    if (in_session) {
        _announce_avatar_on_join();
        // Host and listing are copied from the controller's fields on entry, so the menu does not
        // have to wait for a change signal to show them.
        _c.menu.set_host(s.host_id);
        _c.menu.set_listing(RoomAccess{s.room_listed, s.room_join_policy == "open", s.room_name,
                                       s.room_allow_anon, s.room_allow_scaling});
        _c.roster.refresh_tag_authority();
        // Guests go straight to the room, while for the host the menu is left as it was. In the
        // states between IDLE and IN_SESSION neither this nor the show below applies.
        if (!s.is_host()) _c.menu.hide();
    }
    _c.people.on_session_state(in_session, idle);
    if (idle) _c.menu.show();
}

void SessionWiring::_announce_avatar_on_join() {
    // The client holds its own copy of the avatar URL, which falls behind when the setting changes
    // after it was taken. It is corrected here so that later uses of the copy agree with the
    // setting.
    if (_c.client.avatar_url != _c.settings.avatar_url) {
        auto shown = [this](const std::string& url) {
            return url.empty() ? std::string("default") : _c.settings.avatar_display_name(url);
        };
        log_info(strf("[varquel] join metadata carried a stale avatar (%s) — announcing %s",
                      shown(_c.client.avatar_url).c_str(), shown(_c.settings.avatar_url).c_str()));
        _c.client.avatar_url = _c.settings.avatar_url;
    }
    // Announced on every join, even when both URLs already agree.
    _c.session.set_avatar(_c.settings.avatar_url);
}

void SessionWiring::_on_session_ended(DisconnectReason reason) {
    // The transport's own disconnect is still on its way to us (the controller hears it first),
    // so its connections stay until the next transport replaces them.
    _c.media.forget();
    _c.avatars.free_all();
    // The avatars outlive the session, so they are told to let go of the ended transport.
    _c.avatars.set_transport(nullptr);
    // Drops the members and their rows together, so the next room starts with an empty list.
    _c.roster.clear();
    _c.menu.set_in_session(false, _c.identity);
    _c.people.refresh_friends();
    _c.status.set(strf("session ended (reason %d)", static_cast<int>(reason)));
    // A pending switch or rejoin means the user is on the way to a room, so no notice is shown.
    // The switch is asked first; if it is taken, the rejoin is not asked at all.
    if (_c.people.take_pending_switch() || _c.people.take_pending_rejoin_by_name()) return;
    // Only an ejection and a closed session bring up a notice; for other reasons the status text
    // above is all the user sees.
    if (reason == DisconnectReason::EJECTED) {
        _c.menu.show_notice("You were removed from the room by the host.");
        _c.menu.show();
    } else if (reason == DisconnectReason::SESSION_CLOSED) {
        _c.menu.show_notice("This chat has ended.");
        _c.menu.show();
    }
}

void SessionWiring::_on_join_failed(const std::string& reason) {
    // The sign-up prompt needs this exact reason and a user without an account email. With an
    // email, the same reason is shown as a plain status text, and an empty reason reads
    // "unavailable".
    if (reason == "registration required" && _c.account.account_email().empty()) {
        _c.menu.show_signup_prompt(std::string("Guests may not send invites to other users ") +
                                   "to prevent bot spam. You may still be invited to a room by a " +
                                   "registered user. Create an account for full features.");
        _c.menu.show();
        return;
    }
    _c.status.set(strf("couldn't join: %s", reason.empty() ? "unavailable" : reason.c_str()));
}

// The wait gives the members still present time to be announced again and get a new stamp;
// sweeping at once would drop them all but the user.
Task<void> SessionWiring::_sweep_roster_after(double resync_t) {
    co_await delay(ROSTER_SWEEP_DELAY_S);
    // The session may have ended during the wait, in which case the roster has already been
    // cleared. If another was entered meanwhile, its members were stored after resync_t and pass
    // the sweep.
    if (_c.session.state != SessionController::IN_SESSION) co_return;
    _c.roster.sweep_unconfirmed(resync_t);
}

}  // namespace vq
