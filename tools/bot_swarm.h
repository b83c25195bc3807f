// BotSwarm: many light bots in one process, each a guest with the real control-plane client and
// session controller and the real LiveKit transport, but no renderer, no audio device and no
// codec: a bot sends a prepared pose packet 30 times a second and a voice-sized lossy frame 50
// times a second, and counts what arrives from each peer. Rooms are filled in order: the first bot
// of a room creates and hosts it, the others join it once it exists.
//
// After mark_loss() (the moment something was taken away) each bot records when it is back in its
// room (in session on a connected transport, its control socket open and its match rejoined) and
// when poses and voice from every peer flow to it again. A bot whose control socket drops moves
// on to the next control-plane address of its list, as a client behind a name with several
// addresses would.
//
// Owned by the program that runs it (varquel-bot-swarm). Main thread only: run step() in a loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/json.h"

namespace vq {

struct BotSwarmOptions {
    std::vector<std::string> control_urls;  // bot i starts on entry i modulo the count
    std::string server_key;
    std::string device_prefix = "swarm";  // bot i signs in with device "<prefix>-<i>"
    int rooms = 25;
    int per_room = 8;
    double pose_hz = 30.0;
    double voice_hz = 50.0;
    int voice_bytes = 80;
};

class BotSwarm {
public:
    // A peer's frames count as flowing while the newest pose and voice frame are younger than
    // this: long enough that a scheduling hiccup of a loaded machine is no loss, short against the
    // seconds a lost relay takes to replace.
    static constexpr double FLOWING_WITHIN_S = 1.0;

    explicit BotSwarm(BotSwarmOptions options);
    ~BotSwarm();
    BotSwarm(const BotSwarm&) = delete;
    BotSwarm& operator=(const BotSwarm&) = delete;

    // One frame for every bot: network, timers, joins, sends and the bookkeeping of recovery.
    void step();
    // Starts the recovery clock of every bot now.
    void mark_loss();

    // Every bot in its room and hearing all its peers.
    bool settled() const;
    // What each bot sees: its account, room, host, roster, state, and its recovery times (-1 while
    // not recovered, 0 for a bot the loss never touched).
    Json status() const;

private:
    struct Bot;
    struct Shared;
    std::unique_ptr<Shared> _shared;
    std::vector<std::unique_ptr<Bot>> _bots;
};

}  // namespace vq
