// SessionWiring: what the session controller's events do in the shell. Each new transport gets
// the microphone rule and goes to the media link; state changes, the end of a session and join
// failures become status lines, menu updates and notices; roster events feed the roster (with the
// sweep after a socket resync); host, listing and reconnection changes reach the menu and the name
// tags. Order matters: the controller is connected to each transport before the shell is.
//
// Created by the main scene with each session controller and freed with it; main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "transport/session_transport.h"

namespace vq {

class AccountShell;
class AppSettings;
class ControlPlaneClient;
class MediaLink;
class MenuPort;
class PeopleShell;
class RemoteAvatars;
class Roster;
class SessionController;
enum class SessionState;
class StatusLine;
struct ShellClock;

constexpr double ROSTER_SWEEP_DELAY_S = 3.0;

class SessionWiring : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        SessionController& session;
        ControlPlaneClient& client;
        AccountShell& account;
        PeopleShell& people;
        Roster& roster;
        RemoteAvatars& avatars;
        MediaLink& media;
        AppSettings& settings;
        StatusLine& status;
        MenuPort& menu;
        const ShellClock& clock;
        std::string identity;
        bool mute = false;  // the microphone stays off on joining
    };

    explicit SessionWiring(Context context);

    // A spectator avatar (by the URL's file name) never sends voice.
    static bool own_avatar_is_spectator(const std::string& avatar_url);

private:
    void _on_transport_spawned(SessionTransport* transport);
    void _on_state(SessionState old_state, SessionState new_state);
    void _announce_avatar_on_join();
    void _on_session_ended(DisconnectReason reason);
    void _on_join_failed(const std::string& reason);
    Task<void> _sweep_roster_after(double resync_t);

    Context _c;
    std::vector<Connection> _connections;
};

}  // namespace vq
