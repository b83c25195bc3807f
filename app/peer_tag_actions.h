// PeerTagActions: what the events of a peer's name-tag menu do. Mute, volume, friend and placement are
// stored in the per-peer preferences and take effect at once; screen control and kick go to the
// room (host only); a block is stored, told to the server, and ejects the peer when the user hosts,
// or leaves the room when the peer is its host. Each outcome shows as a status line with the
// peer's name; the avatars then feed the stored state back into the tag.
//
// Owned by the main scene, which outlives every avatar's tag; the session, the control-plane client
// and the friends list are reached through the context as they exist at the time. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class ControlPlaneClient;
class PeerMenu;
class PeerPrefs;
class RemoteAvatars;
class SessionController;
class StatusLine;

// Whether the room video's `controllers` list names the user.
bool video_controllers_include(const Json& video, const std::string& user_id);

class PeerTagActions : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        PeerPrefs& peer_prefs;
        RemoteAvatars& avatars;
        StatusLine& status;
        std::function<SessionController*()> session;   // null outside a control plane
        std::function<ControlPlaneClient*()> control;  // null outside a control plane
        std::function<void()> refresh_friends;
    };

    explicit PeerTagActions(Context context);

    // Connects the eight events of a peer's tag menu; the caller keeps the connections as long as
    // the menu lives.
    std::vector<Connection> wire(const std::string& peer_id, PeerMenu& menu);

    void on_mute_toggled(const std::string& peer_id, bool muted);
    void on_friend_toggled(const std::string& peer_id, bool is_friend);
    // Kept beside mute; applied at once unless the person is muted or blocked.
    void on_volume_changed(const std::string& peer_id, double volume);
    void on_local_toggled(const std::string& peer_id, bool local);
    void on_screen_toggled(const std::string& peer_id, bool allowed);
    void on_unblock(const std::string& peer_id);
    void on_kick(const std::string& peer_id);
    void block_peer(const std::string& peer_id);

private:
    bool _is_host() const;
    void _refresh_friends();
    // Leaving from inside the tag's own event would free the tag while it is still handling the
    // press: the room is left on the next frame.
    Task<void> _leave_next_frame();

    Context _c;
};

}  // namespace vq
