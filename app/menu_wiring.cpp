#include "app/menu_wiring.h"

#include "app/account_shell.h"
#include "app/peer_tag_actions.h"
#include "app/people_shell.h"
#include "app/remote_avatars.h"
#include "app/status_line.h"
#include "control/session_controller.h"
#include "menu/varquel_menu.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "transport/session_transport.h"
#include "world_ui/nav_rose.h"

namespace vq {

void MenuWiring::attach(VarquelMenu& menu, Context context) {
    _menu = &menu;
    _c.emplace(std::move(context));
    _connections.clear();
    _connect();
    _menu->apply_settings(_c->settings);
    _menu->set_body_tracking(_c->settings.body_tracking);
    _menu->set_slimevr(_c->settings.slimevr);
    if (_c->nav()) _menu->set_nav_buttons(_c->settings.nav_buttons);
    _menu->set_jellyfin_hls(_c->settings.jellyfin_hls);
    if (!_c->status.text().empty()) _menu->set_status(_c->status.label());
    if (PeopleShell* people = _c->people()) people->refresh_friends();
}

void MenuWiring::_save() {
    _c->settings.save();
}

void MenuWiring::_connect() {
    MenuEvents& e = _menu->events;
    Context& c = *_c;
    auto on = [this](auto& signal, auto handler) {
        _connections.push_back(signal.connect(std::move(handler)));
    };

    on(e.create_room_requested,
       [&c](const std::string& name, bool listed, const std::string& policy, bool anon) {
           PeopleShell* people = c.session() ? c.people() : nullptr;
           if (!people) return c.status.set("control plane offline — can't create rooms");
           people->create_room(name, listed, policy, anon);
       });
    on(e.join_room_requested, [&c](const std::string& room_id) {
        PeopleShell* people = c.session() ? c.people() : nullptr;
        if (!people) return c.status.set("control plane offline — can't join");
        people->join_room(room_id);
    });
    on(e.refresh_rooms_requested, [this, &c] {
        if (PeopleShell* people = c.people()) _scheduler.spawn(people->refresh_rooms());
    });
    on(e.leave_requested, [&c] {
        if (SessionController* session = c.session()) session->leave_session();
    });
    on(e.close_requested, [&c] { c.show_menu(false); });
    on(e.room_access_changed, [&c](bool listed, bool open_join, bool anon) {
        if (PeopleShell* people = c.people()) people->on_room_access_changed(listed, open_join, anon);
    });
    on(e.room_renamed, [&c](const std::string& name) {
        if (PeopleShell* people = c.people()) people->on_room_renamed(name);
    });
    on(e.room_video_mode_changed, [this, &c](int mode) {
        SessionController* session = c.session();
        if (session && session->is_host()) _scheduler.spawn(session->set_video(Json{{"mode", mode}}));
    });
    on(e.jellyfin_hls_toggled, [this, &c](bool on) {
        c.settings.jellyfin_hls = on;
        _save();
        c.status.set(strf("Jellyfin links %s", on ? "converted for playback" : "used exactly as given"));
    });
    on(e.mic_toggled, [this, &c](bool on) {
        SessionTransport* transport = c.transport();
        if (!transport) return;
        if (on && RemoteAvatars::url_is_spectator(c.settings.avatar_url)) {
            _menu->set_mic(false);
            c.status.set("Spectator avatar: mic stays muted");
            return;
        }
        transport->set_mic_enabled(on);
    });
    on(e.kick_requested, [&c](const std::string& uid) {
        if (SessionController* session = c.session()) session->kick_member(uid);
    });
    on(e.transfer_host_requested, [&c](const std::string& uid) {
        if (SessionController* session = c.session()) session->transfer_host(uid);
    });
    on(e.roster_target_changed, [this, &c](const std::string& uid) {
        if (uid.empty()) return;
        SessionController* session = c.session();
        const bool uses_screen = session && video_controllers_include(session->room_video, uid);
        _menu->set_peer_toggle_state(c.peer_prefs.is_muted(uid), c.peer_prefs.local_mode(uid) == LOCAL_ON,
                                     uses_screen);
    });
    // The member actions of This Room are those of the member's name tag.
    on(e.peer_screen_toggled, [&c](const std::string& uid, bool allowed) {
        if (PeerTagActions* a = c.tag_actions()) a->on_screen_toggled(uid, allowed);
    });
    on(e.peer_mute_toggled, [&c](const std::string& uid, bool muted) {
        if (PeerTagActions* a = c.tag_actions()) a->on_mute_toggled(uid, muted);
    });
    on(e.peer_same_room_toggled, [&c](const std::string& uid, bool local) {
        if (PeerTagActions* a = c.tag_actions()) a->on_local_toggled(uid, local);
    });
    on(e.peer_block_requested, [&c](const std::string& uid) {
        if (PeerTagActions* a = c.tag_actions()) a->block_peer(uid);
    });
    on(e.invite_response, [&c](const std::string& invite_id, const std::string& response) {
        if (!c.session()) return;
        if (PeopleShell* people = c.people()) people->answer_invite(invite_id, response == "accept");
    });
    on(e.join_request_response, [&c](const std::string& uid, bool approve) {
        if (SessionController* session = c.session()) session->respond_join_request(uid, approve);
    });
    on(e.identity_changed, [this, &c] {
        if (AccountShell* account = c.account())
            account->on_display_name_edited(c.settings.display_name);
        else
            _save();
    });
    on(e.options_changed, [this, &c] {
        _save();
        if (c.apply_rig_tuning) c.apply_rig_tuning();
    });
    on(e.crouch_ratio_changed, [this, &c](float ratio) {
        _crouch_ratio = ratio;
        if (c.apply_rig_tuning) c.apply_rig_tuning();
    });
    on(e.arm_length_changed, [this, &c](float) {
        _save();
        if (c.apply_rig_tuning) c.apply_rig_tuning();
    });
    on(e.seated_toggled, [this, &c](bool seated) {
        _seated = seated;
        if (c.apply_rig_tuning) c.apply_rig_tuning();
        c.status.set(std::string("seated mode ") + (seated ? "on" : "off"));
    });
    on(e.body_tracking_toggled, [this, &c](bool on) {
        c.settings.body_tracking = on;
        _save();
        c.status.set(std::string("body tracking ") + (on ? "on" : "off"));
    });
    on(e.slimevr_toggled, [this, &c](bool on) {
        c.settings.slimevr = on;
        _save();
        c.status.set(std::string("SlimeVR trackers ") + (on ? "on" : "off"));
    });
    on(e.slimevr_config_changed, [this, &c](const std::string& ip, int port_in, int port_out) {
        c.settings.slimevr_ip = ip;
        c.settings.slimevr_port = port_in;
        c.settings.slimevr_hmd_port = port_out;
        _save();
        c.status.set(strf("SlimeVR: %s, in :%d, out :%d", ip.c_str(), port_in, port_out));
    });
    on(e.nav_buttons_toggled, [this, &c](bool shown) {
        c.settings.nav_buttons = shown;
        _save();
        if (NavRose* nav = c.nav()) nav->set_visible(shown && !c.xr_active());
    });
    on(e.friend_removed, [&c](const std::string& uid) {
        if (PeopleShell* people = c.people()) people->on_unfriend(uid);
    });
    auto invite = [&c](const std::string& uid) {
        if (PeopleShell* people = c.people()) people->invite_user(uid);
    };
    on(e.friend_invited, invite);
    on(e.folk_invited, invite);
    on(e.folks_refresh_requested, [this, &c] {
        if (PeopleShell* people = c.people()) _scheduler.spawn(people->refresh_folks());
    });
    on(e.folk_friended, [&c](const std::string& uid, const std::string& name) {
        if (PeopleShell* people = c.people()) people->on_befriend(uid, name);
    });
    on(e.public_visibility_toggled, [this, &c](bool visible) {
        if (PeopleShell* people = c.people())
            people->on_public_visibility_toggled(visible);
        else
            _save();
    });
    on(e.allow_invites_toggled, [this, &c](bool allow) {
        if (PeopleShell* people = c.people())
            people->on_allow_invites_toggled(allow);
        else
            _save();
    });
    on(e.server_tab_opened, [this, &c] {
        if (AccountShell* account = c.account()) _scheduler.spawn(account->push_auth_state());
    });
    on(e.server_connect_requested, [this, &c](const std::string& url) {
        if (AccountShell* account = c.account()) _scheduler.spawn(account->on_server_connect(url));
    });
    on(e.login_requested, [this, &c](const std::string& email, const std::string& password) {
        if (AccountShell* account = c.account())
            _scheduler.spawn(account->on_login_requested(email, password));
    });
    on(e.register_requested, [this, &c](const std::string& email, const std::string& password) {
        if (AccountShell* account = c.account())
            _scheduler.spawn(account->on_register_requested(email, password));
    });
    on(e.resend_requested, [this, &c] {
        if (AccountShell* account = c.account()) _scheduler.spawn(account->on_resend_requested());
    });
    on(e.forgot_requested, [this, &c](const std::string& email) {
        if (AccountShell* account = c.account()) _scheduler.spawn(account->on_forgot_requested(email));
    });
    on(e.logout_requested, [this, &c] {
        if (AccountShell* account = c.account()) _scheduler.spawn(account->on_logout_requested());
    });
}

// MenuPort: each record goes to the menu once it is hosted.

void MenuWiring::set_status(const std::string& text) {
    if (_menu) _menu->set_status(text);
}
void MenuWiring::show() {
    if (_c) _c->show_menu(true);
}
void MenuWiring::hide() {
    if (_c) _c->show_menu(false);
}
bool MenuWiring::is_visible() const {
    return _c && _c->menu_visible();
}
void MenuWiring::show_notice(const std::string& text) {
    if (_menu) _menu->show_notice(text);
}
void MenuWiring::show_signup_prompt(const std::string& text) {
    if (_menu) _menu->show_signup_prompt(text);
}
void MenuWiring::set_in_session(bool in_session, const std::string& self_id) {
    if (!in_session) _roster_ids.clear();
    if (_menu) _menu->set_session(in_session, self_id);
}
void MenuWiring::set_host(const std::string& host_id) {
    if (_menu) _menu->set_host(host_id);
}
void MenuWiring::set_listing(const RoomAccess& a) {
    if (_menu) _menu->set_room_access(a.listed, a.open, a.name, a.allow_anon, a.allow_scaling);
}
void MenuWiring::set_mic_enabled(bool on) {
    if (_menu) _menu->set_mic(on);
}
void MenuWiring::show_invite(const std::string& invite_id, const std::string& from_name, bool) {
    if (_menu) _menu->show_invite(invite_id, from_name);
}
void MenuWiring::show_join_request(const std::string& user_id, const std::string& name) {
    if (_menu) _menu->show_join_request(user_id, name);
}
void MenuWiring::set_roster_row(const RosterEntry& entry) {
    _roster_ids.insert(entry.user_id);
    if (_menu) _menu->roster_upsert(entry.user_id, entry.name);
}
void MenuWiring::remove_roster_row(const std::string& user_id) {
    _roster_ids.erase(user_id);
    if (_menu) _menu->roster_remove(user_id);
}
void MenuWiring::set_roster_reconnecting(const std::string& user_id, bool reconnecting) {
    if (_menu) _menu->roster_set_reconnecting(user_id, reconnecting);
}
void MenuWiring::clear_roster() {
    for (const std::string& id : _roster_ids)
        if (_menu) _menu->roster_remove(id);
    _roster_ids.clear();
}
void MenuWiring::set_auth_state(const AuthState& state) {
    if (_menu) _menu->set_auth_state(state);
}
void MenuWiring::set_rooms_loading() {
    if (_menu) _menu->set_rooms_loading();
}
void MenuWiring::set_rooms(const std::vector<RoomListing>& rooms) {
    if (_menu) _menu->set_rooms(rooms);
}
void MenuWiring::set_folks_loading() {
    if (_menu) _menu->set_folks_loading();
}
void MenuWiring::set_folks(const std::vector<Folk>& folks) {
    if (_menu) _menu->set_folks(folks);
}
void MenuWiring::set_friends(const std::vector<FriendEntry>& friends) {
    if (_menu) _menu->set_friends(friends);
}

}  // namespace vq
