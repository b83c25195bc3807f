// ScriptedActions: automation of the control plane for tests and demos, armed by options: drop the
// socket (optionally with an expired token) after a time, kick the first other member as host,
// invite the first other user online, and join the room again after an ejection. Each action logs
// a "[varquel] scripted: ..." line. Created by the main scene with the first control plane it sets
// up; main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"

namespace vq {

class ChatLink;
class ControlPlaneClient;
class PeopleShell;
class Roster;
class SessionController;

class ScriptedActions : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        ControlPlaneClient& client;
        SessionController& session;
        PeopleShell& people;
        const Roster& roster;
        ChatLink& chat;
        std::string identity;
        std::string room;  // the room to join again after an ejection
    };

    // Arms what the options ask for: kill-socket=S (with expire-token), kick-after=S,
    // invite-after=S, chat-after=S, rejoin-on-eject.
    ScriptedActions(Context context, const Json& args);

private:
    Task<void> _after(double seconds, std::function<void()> action);
    Task<void> _invite_first_online();

    Context _c;
    std::vector<Connection> _connections;
};

}  // namespace vq
