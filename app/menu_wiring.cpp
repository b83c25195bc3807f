/*
 * Joins the main menu to the shell in both directions. attach stores the context, connects the
 * menu's events and then loads the settings into the menu. From then on an event runs a handler
 * that finds its component through the context, while the MenuPort calls hand their records to the
 * menu. Records that come before attach are dropped, except that roster ids are remembered. The
 * handlers hold references into the stored context, so it has to live as long as their
 * connections.
 */
#include "app/menu_wiring.h"

#include <functional>
#include <type_traits>

#include "app/account_shell.h"
#include "app/avatar_upload_glue.h"
#include "app/body_tracking.h"
#include "app/avatar_selection.h"
#include "app/mirror.h"
#include "app/peer_tag_actions.h"
#include "app/people_shell.h"
#include "app/remote_avatars.h"
#include "app/status_line.h"
#include "app/video_glue.h"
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
    // Context has reference members and so cannot be assigned; emplace destroys the old one and
    // builds the new one in its place.
    _c.emplace(std::move(context));
    // Drops the connections of an earlier attach, so that the list holds only those _connect makes
    // for this menu.
    _connections.clear();
    _connect();
    _menu->apply_settings(_c->settings);
    _menu->set_body_tracking(_c->settings.body_tracking);
    _menu->set_slimevr(_c->settings.slimevr);
    if (_c->nav()) _menu->set_nav_buttons(_c->settings.nav_buttons);
    _menu->set_jellyfin_hls(_c->settings.jellyfin_hls);
    // set_status does nothing until _menu is set, so a status from before that moment is fetched
    // here from the status line.
    if (!_c->status.text().empty()) _menu->set_status(_c->status.label());
    // set_friends also drops what comes before the menu, so the list is asked for again.
    if (PeopleShell* people = _c->people()) people->refresh_friends();
}

void MenuWiring::_save() {
    _c->settings.save();
}

void MenuWiring::_connect() {
    MenuEvents& e = _menu->events;
    // Handlers capture this reference, not a copy. _connections is declared after _c, so on
    // destruction the connections go first and the context after them.
    Context& c = *_c;
    auto on = [this](auto& signal, auto handler) {
        _connections.push_back(signal.connect(std::move(handler)));
    };
    // Most events are one operation of a component that may be absent, given the event's
    // arguments; an operation that returns a task is started. `absent` runs in its place.
    auto forward = [this, &on](auto& signal, const auto& component, auto operation,
                               std::function<void()> absent = {}) {
        // The component is captured by reference, so it must be a member of the stored context and
        // not a temporary; operation and absent are copied. A kick_requested event, for example,
        // calls c.session() and, if that gives a controller, runs kick_member on it with the
        // event's arguments. With a null component and no absent function the event has no effect.
        on(signal, [this, &component, operation, absent](const auto&... args) {
            auto* target = component();
            if (!target) {
                if (absent) absent();
                return;
            }
            // The return type picks the branch at compile time: a void operation runs at once, and
            // any other result is handed to the scheduler. An operation given to forward must
            // therefore return void or something spawn accepts.
            if constexpr (std::is_void_v<decltype(std::invoke(operation, target, args...))>)
                std::invoke(operation, target, args...);
            else
                _scheduler.spawn(std::invoke(operation, target, args...));
        });
    };
    // A settings switch: store it, save, and say what it does now.
    auto store_switch = [this, &c, &on](auto& signal, bool AppSettings::*field, const char* subject,
                                        const char* on_text, const char* off_text) {
        // With true, jellyfin_hls_toggled sets settings.jellyfin_hls, saves, and shows "Jellyfin
        // links converted for playback"; with false the text ends in "used exactly as given". The
        // texts are kept as bare pointers, so they must outlive the connection, as string literals
        // do.
        on(signal, [this, &c, field, subject, on_text, off_text](bool value) {
            c.settings.*field = value;
            _save();
            c.status.set(strf("%s %s", subject, value ? on_text : off_text));
        });
    };
    auto save = [this] { _save(); };
    auto retune = [&c] {
        if (c.apply_rig_tuning) c.apply_rig_tuning();
    };
    // Accepts and ignores whatever arguments an event has, so one handler fits events with
    // different signatures. It stores no value itself: a changed setting must already be in the
    // settings when the event is raised.
    auto save_and_retune = [save, retune](const auto&...) {
        save();
        retune();
    };

    forward(e.leave_requested, c.session, &SessionController::leave_session);
    forward(e.kick_requested, c.session, &SessionController::kick_member);
    forward(e.transfer_host_requested, c.session, &SessionController::transfer_host);
    forward(e.join_request_response, c.session, &SessionController::respond_join_request);
    // The member actions of This Room are those of the member's name tag.
    forward(e.peer_screen_toggled, c.tag_actions, &PeerTagActions::on_screen_toggled);
    forward(e.peer_mute_toggled, c.tag_actions, &PeerTagActions::on_mute_toggled);
    forward(e.peer_same_room_toggled, c.tag_actions, &PeerTagActions::on_local_toggled);
    forward(e.peer_block_requested, c.tag_actions, &PeerTagActions::block_peer);
    forward(e.refresh_rooms_requested, c.people, &PeopleShell::refresh_rooms);
    forward(e.room_access_changed, c.people, &PeopleShell::on_room_access_changed);
    forward(e.room_renamed, c.people, &PeopleShell::on_room_renamed);
    forward(e.friend_removed, c.people, &PeopleShell::on_unfriend);
    forward(e.friend_invited, c.people, &PeopleShell::invite_user);
    forward(e.folk_invited, c.people, &PeopleShell::invite_user);
    forward(e.folks_refresh_requested, c.people, &PeopleShell::refresh_folks);
    forward(e.folk_friended, c.people, &PeopleShell::on_befriend);
    // This switch and the next pass save as the fallback, so the settings are still written when
    // there is no PeopleShell to take the change.
    forward(e.public_visibility_toggled, c.people, &PeopleShell::on_public_visibility_toggled, save);
    forward(e.allow_invites_toggled, c.people, &PeopleShell::on_allow_invites_toggled, save);
    forward(e.server_tab_opened, c.account, &AccountShell::push_auth_state);
    forward(e.avatar_tab_opened, c.selection, &AvatarSelection::ensure_catalog);
    forward(e.avatar_selected, c.selection, &AvatarSelection::select);
    forward(e.avatar_thumbs_wanted, c.selection, &AvatarSelection::request_thumbnails);
    forward(e.mirror_toggled, c.mirror, &Mirror::set_switch);
    // The event's flag is not used; the mirror works out its visibility itself. The function is
    // tested before the call because calling an empty std::function throws.
    on(e.avatar_tab_active_changed, [&c](bool) {
        if (Mirror* mirror = c.mirror ? c.mirror() : nullptr) mirror->update_visibility();
    });
    forward(e.server_connect_requested, c.account, &AccountShell::on_server_connect);
    forward(e.login_requested, c.account, &AccountShell::on_login_requested);
    forward(e.register_requested, c.account, &AccountShell::on_register_requested);
    forward(e.resend_requested, c.account, &AccountShell::on_resend_requested);
    forward(e.forgot_requested, c.account, &AccountShell::on_forgot_requested);
    forward(e.logout_requested, c.account, &AccountShell::on_logout_requested);
    forward(e.avatar_upload_pick_requested, c.upload_glue, &AvatarUploadGlue::on_upload_pick);
    // Reaches the uploads through their glue and gives null when the lookup is empty or finds no
    // glue. Handlers copy this function and call it at each event, so no AvatarUploads pointer is
    // held between events.
    auto uploads = [&c]() -> AvatarUploads* {
        AvatarUploadGlue* glue = c.upload_glue ? c.upload_glue() : nullptr;
        return glue ? &glue->uploads() : nullptr;
    };
    on(e.avatar_upload_requested,
       [uploads](const std::string& path, const std::string& name, bool shared, bool when_ready) {
           if (AvatarUploads* u = uploads()) u->upload(path, name, shared, when_ready);
       });
    on(e.avatar_share_toggled, [uploads](const std::string& sha256, bool shared) {
        if (AvatarUploads* u = uploads()) u->set_shared(sha256, shared);
    });
    // A second handler on this event, beside the forward to ensure_catalog: it fetches the user's
    // own uploads, the community's and the tags.
    on(e.avatar_tab_opened, [uploads] {
        if (AvatarUploads* u = uploads()) {
            u->fetch_mine();
            u->fetch_community();
            u->fetch_tags();
        }
    });
    on(e.avatar_reported, [uploads, &c](const std::string& sha256) {
        if (AvatarUploads* u = uploads()) u->report(sha256);
        c.status.set("avatar reported — thanks");
    });

    store_switch(e.jellyfin_hls_toggled, &AppSettings::jellyfin_hls, "Jellyfin links",
                 "converted for playback", "used exactly as given");
    store_switch(e.spring_bones_toggled, &AppSettings::avatar_spring_bones, "Spring bones", "on", "off");
    store_switch(e.look_at_toggled, &AppSettings::avatar_look_at, "Eyes looking at people", "on", "off");
    // Unlike the switches above, these events go straight to BodyTracking, and nothing is stored
    // or saved here. The context's default lookup gives null, so without body tracking they do
    // nothing.
    forward(e.body_tracking_toggled, c.body, &BodyTracking::on_body_tracking_toggled);
    forward(e.slimevr_toggled, c.body, &BodyTracking::on_slimevr_toggled);
    forward(e.slimevr_config_changed, c.body, &BodyTracking::on_slimevr_config_changed);
    forward(e.foot_reanchor_requested, c.body, &BodyTracking::on_foot_reanchor_requested);

    on(e.options_changed, save_and_retune);
    on(e.arm_length_changed, save_and_retune);
    // The ratio is stored before retuning so that crouch_ratio() already gives the new value while
    // the tuning is applied. Like the seated flag below, it is kept only in this object and not in
    // the settings, so a new MenuWiring starts at 0.4 and not seated.
    on(e.crouch_ratio_changed, [this, retune](float ratio) {
        _crouch_ratio = ratio;
        retune();
    });
    on(e.seated_toggled, [this, &c, retune](bool seated) {
        _seated = seated;
        retune();
        c.status.set(std::string("seated mode ") + (seated ? "on" : "off"));
    });

    on(e.create_room_requested,
       [&c](const std::string& name, bool listed, const std::string& policy, bool anon, bool mesh) {
           // Creating a room needs both components. PeopleShell is looked up only if there is a
           // session controller, so one null covers either being absent, and the user gets a
           // status text instead of a room.
           PeopleShell* people = c.session() ? c.people() : nullptr;
           if (!people) return c.status.set("control plane offline — can't create rooms");
           people->create_room(name, listed, policy, anon, mesh ? "mesh" : "");
       });
    on(e.join_room_requested, [&c](const std::string& room_id) {
        PeopleShell* people = c.session() ? c.people() : nullptr;
        if (!people) return c.status.set("control plane offline — can't join");
        people->join_room(room_id);
    });
    // Only the exact text "accept" is passed on as true; any other response is passed on as false.
    // Without a session controller the response is dropped and no status is shown.
    on(e.invite_response, [&c](const std::string& invite_id, const std::string& response) {
        if (!c.session()) return;
        if (PeopleShell* people = c.people()) people->answer_invite(invite_id, response == "accept");
    });
    on(e.close_requested, [&c] { c.show_menu(false); });
    on(e.room_video_changed, [&c](bool enabled, const std::string& url) {
        if (VideoGlue* video = c.video ? c.video() : nullptr) video->on_room_video_changed(enabled, url);
    });
    // Solo video comes first, even when a session exists. Otherwise the mode goes to the session,
    // and only if this user is its host; for another member the event changes nothing. set_video
    // returns a task, so it must be spawned to run.
    on(e.room_video_mode_changed, [this, &c](int mode) {
        SessionController* session = c.session();
        VideoGlue* video = c.video ? c.video() : nullptr;
        if (video && video->video_is_solo())
            video->video_set(Json{{"mode", mode}});
        else if (session && session->is_host())
            _scheduler.spawn(session->set_video(Json{{"mode", mode}}));
    });
    on(e.mic_toggled, [this, &c](bool on) {
        SessionTransport* transport = c.transport();
        if (!transport) return;
        // Only switching on is refused. The menu's switch is set back to off to match, and the
        // early return keeps the request from the transport; switching off goes through whatever
        // the avatar.
        if (on && RemoteAvatars::url_is_spectator(c.settings.avatar_url)) {
            _menu->set_mic(false);
            c.status.set("Spectator avatar: mic stays muted");
            return;
        }
        transport->set_mic_enabled(on);
    });
    // An empty id leaves the toggles as they are. Mute and local mode come from the stored
    // preferences of that peer, but the screen toggle comes from the room's video state, so
    // without a session it shows as off.
    on(e.roster_target_changed, [this, &c](const std::string& uid) {
        if (uid.empty()) return;
        SessionController* session = c.session();
        const bool uses_screen = session && video_controllers_include(session->room_video, uid);
        _menu->set_peer_toggle_state(c.peer_prefs.is_muted(uid), c.peer_prefs.local_mode(uid) == LOCAL_ON,
                                     uses_screen);
    });
    // The event carries no name, so it is read from the settings. This handler saves only when
    // there is no account component to receive the edit.
    on(e.identity_changed, [this, &c] {
        if (AccountShell* account = c.account())
            account->on_display_name_edited(c.settings.display_name);
        else
            _save();
    });
    // The choice is saved even if there is no rose to change. With XR active, switching on stores
    // true but leaves the rose hidden.
    on(e.nav_buttons_toggled, [this, &c](bool shown) {
        c.settings.nav_buttons = shown;
        _save();
        if (NavRose* nav = c.nav()) nav->set_visible(shown && !c.xr_active());
    });
}

// MenuPort: each record goes to the menu once it is hosted.

void MenuWiring::set_status(const std::string& text) {
    if (_menu) _menu->set_status(text);
}
// Showing and hiding go through the context and not the menu object, and is_visible asks the
// context too, so no visibility state is kept here that could disagree.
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
    // Forgets the ids without removing rows one by one; a clear_roster that follows finds an empty
    // set.
    if (!in_session) _roster_ids.clear();
    if (_menu) _menu->set_session(in_session, self_id);
}
void MenuWiring::set_host(const std::string& host_id) {
    if (_menu) _menu->set_host(host_id);
}
void MenuWiring::set_room_video(bool enabled, const std::string& url, int mode) {
    if (_menu) _menu->set_room_video(enabled, url, mode);
}
void MenuWiring::set_listing(const RoomAccess& a) {
    if (_menu) _menu->set_room_access(a.listed, a.open, a.name, a.allow_anon, a.allow_scaling);
}
void MenuWiring::set_mic_enabled(bool on) {
    if (_menu) _menu->set_mic(on);
}
// The last argument is dropped, as the menu's invite takes only the id and the name.
void MenuWiring::show_invite(const std::string& invite_id, const std::string& from_name, bool) {
    if (_menu) _menu->show_invite(invite_id, from_name);
}
void MenuWiring::show_join_request(const std::string& user_id, const std::string& name) {
    if (_menu) _menu->show_join_request(user_id, name);
}
void MenuWiring::set_roster_row(const RosterEntry& entry) {
    // Noted even before a menu is hosted. The set holds an id once however often its row is
    // updated, so clear_roster asks for one removal per member.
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
// Rows are removed from the menu by id, so the remembered ids serve as the list to go through.
// They are cleared after the loop, since erasing from the set while walking it would break the
// iteration.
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
void MenuWiring::set_avatars(const std::vector<AvatarChoice>& history,
                             const std::vector<AvatarChoice>& catalog) {
    if (_menu) _menu->set_avatars(history, catalog);
}
void MenuWiring::set_community_avatars(const std::vector<AvatarUpload>& entries) {
    if (_menu) _menu->set_community_avatars(entries);
}
void MenuWiring::set_my_avatars(const std::vector<AvatarUpload>& entries) {
    if (_menu) _menu->set_my_avatars(entries);
}
void MenuWiring::set_avatar_tags(const AvatarTags& tags) {
    if (_menu) _menu->set_avatar_tags(tags);
}
void MenuWiring::set_catalog_loading(bool loading) {
    if (_menu) _menu->set_catalog_loading(loading);
}
// The pointer is this call's own share, so it can be moved on; with no menu the share is released
// on return.
void MenuWiring::set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture) {
    if (_menu) _menu->set_avatar_thumb(avatar_url, std::move(texture));
}
void MenuWiring::set_avatar_progress(const std::string& text) {
    if (_menu) _menu->set_avatar_progress(text);
}
void MenuWiring::show_upload_dialog(const std::string& path) {
    if (_menu) _menu->show_upload_dialog(path);
}
// This call and the two after it change only the menu; they write no settings.
void MenuWiring::set_height(float height_m) {
    if (_menu) _menu->set_height(height_m);
}
void MenuWiring::set_body_tracking(bool on) {
    if (_menu) _menu->set_body_tracking(on);
}
void MenuWiring::set_slimevr(bool on) {
    if (_menu) _menu->set_slimevr(on);
}

}  // namespace vq
