// Roster: the members of the current room as the control plane reports them, with the shell
// time each was last confirmed. It keeps This Room's rows, the peers' name tags and the per-peer
// preferences in step with the members, plays the join and leave sounds, and after a socket outage
// sweeps out members the resync did not confirm. Owned by the main scene (it outlives each control
// plane); the session wiring feeds it. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/core/json.h"
#include "platform/core/signal.h"

namespace vq {

class EventSounds;
class MenuPort;
class PeerPrefs;
class RemoteAvatars;
struct ShellClock;

class Roster {
public:
    struct Context {
        MenuPort& menu;
        PeerPrefs& peer_prefs;
        RemoteAvatars& avatars;
        EventSounds& sounds;
        const ShellClock& clock;
        std::function<bool()> is_host;  // the user hosts the room
    };

    explicit Roster(Context context);

    // The user's own id: its row is shown even for a spectator avatar.
    void set_identity(const std::string& identity) { _identity = identity; }

    void on_member_joined(const std::string& peer_id, const Json& profile);
    void on_member_updated(const std::string& peer_id, const Json& profile);
    void on_member_left(const std::string& peer_id);
    // Drops the members (but the user) not confirmed since shell time `since_t`: after a socket
    // outage, the resync re-announces everyone still there.
    void sweep_unconfirmed(double since_t);
    // The room ended: every member goes, and the menu's rows with them.
    void clear();
    // Host rights changed: the name tags and rows that depend on them are redone.
    void refresh_tag_authority();

    const Json* profile(const std::string& peer_id) const;
    bool contains(const std::string& peer_id) const { return _members.count(peer_id) > 0; }
    const std::map<std::string, Json>& members() const { return _members; }

    // Raised when a member comes, changes or goes (the friends list shows who is in the room).
    Signal<> changed;
    // Raised when a member's profile was stored (joined or updated): its avatar and height follow.
    Signal<const std::string& /*peer_id*/> profile_stored;

private:
    void _store(const std::string& peer_id, const Json& profile);
    void _sync_row(const std::string& peer_id);

    Context _c;
    std::string _identity;
    std::map<std::string, Json> _members;
    std::map<std::string, double> _confirmed_t;
};

}  // namespace vq
