// PeopleShell: presence and the people features of the control plane. It keeps the user's
// presence fresh, lists the public rooms, the people online and the friends for the menu, joins
// the listed room by name at start, sends and answers invitations (creating a room for an invite
// when the user has none), rings for invitations and join requests, and changes the room's access
// and name for the host.
//
// Created by the main scene with each control plane (client and session controller) and freed with
// it; the session wiring tells it when the session's state changes. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class AccountShell;
class AppSettings;
class ControlPlaneClient;
class EventSounds;
class MenuPort;
class PeerPrefs;
class RemoteAvatars;
class Roster;
class SessionController;
class StatusLine;

constexpr double PRESENCE_HEARTBEAT_S = 30.0;

class PeopleShell : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        ControlPlaneClient& client;
        SessionController& session;
        AccountShell& account;
        Roster& roster;
        RemoteAvatars& avatars;
        AppSettings& settings;
        PeerPrefs& peer_prefs;
        StatusLine& status;
        MenuPort& menu;
        EventSounds& sounds;
        bool auto_accept_invites = false;  // automation: accept every invitation at once
    };

    explicit PeopleShell(Context context);

    // Presence goes out now and every PRESENCE_HEARTBEAT_S; the invitation preference with it.
    void start_presence();

    // Joins the listed room of that name, or creates it (listed, open) when there is none.
    Task<void> auto_join(std::string room_name);
    Task<void> refresh_rooms();
    Task<void> refresh_folks();
    void refresh_friends();
    // Joins or creates a room; from inside another room the user leaves it first and goes on once
    // the session has ended, and while a join is under way only a status says why nothing happens.
    void join_room(const std::string& room_id);
    // `transport` "" leaves the choice to the session's create_transport (the server's when unset).
    void create_room(const std::string& name, bool listed, const std::string& policy, bool allow_anon,
                     const std::string& transport = "");
    void invite_user(const std::string& user_id);
    void answer_invite(const std::string& invite_id, bool accept);
    void sync_invite_pref();
    // The Folks and Friends lists' switches and buttons.
    void on_allow_invites_toggled(bool allowed);
    void on_public_visibility_toggled(bool visible);
    void on_befriend(const std::string& user_id, const std::string& name);
    void on_unfriend(const std::string& user_id);
    void on_room_access_changed(bool listed, bool open_join, bool allow_anon);
    void on_room_renamed(const std::string& name);

    // From the session wiring, after its own status line for the change.
    void on_session_state(bool in_session, bool idle);
    // The session ended: a room switch that waited for the leave (an accepted invitation, a room
    // joined or created from inside another) goes on now. True when one did.
    bool take_pending_switch();
    // The session ended because the server would not take the user back into a listed room that
    // auto_join found by name (a restarted server that lost it): it is looked up by name again.
    // True when that happens.
    bool take_pending_rejoin_by_name();

    const std::string& pending_invite_uid() const { return _pending_invite_uid; }

private:
    Json _presence_payload() const;
    Task<void> _presence_heartbeat();
    // Runs `enter` now when idle, after leaving when in a room; otherwise says to wait.
    void _enter_room(std::function<void()> enter);
    Task<void> _create_room(std::string name, bool listed, std::string policy, bool allow_anon,
                            std::string transport);
    Task<void> _invite_user(std::string user_id);
    Task<void> _open_to_public(std::string policy, bool open_join, bool allow_anon);

    Context _c;
    std::vector<Connection> _connections;
    std::string _pending_invite_uid;
    std::function<void()> _after_leave;  // the room switch waiting for the session to end
    std::string _auto_joined_name;       // the listed room auto_join entered or created
    bool _rejoin_by_name = false;
};

// "Name's room", or "an open room" for a blank name.
std::string default_room_name(const std::string& display_name);

}  // namespace vq
