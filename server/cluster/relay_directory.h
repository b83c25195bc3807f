// Media relays of a cluster: each relay announces itself on the bus every second (its public URL,
// how many participants it is sized for, the rooms and participants it holds), and every
// control-plane node keeps a RelayDirectory of the relays it hears, to give each new room the
// least loaded one and to learn when a room's relay has died so that its members move.
// The beat is the one wire format between the two sides. A RelayDirectory is owned by the
// control server and used on its event-loop thread only; a RelayRegistrar is owned by
// varquel-server's main and runs a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/json.h"

namespace vq::server {

class NatsBus;

constexpr const char* SUBJECT_RELAY_BEAT = "relay.beat";
constexpr double RELAY_BEAT_INTERVAL_S = 1.0;
// A relay that has missed this many beats is taken for dead: its rooms move.
constexpr int RELAY_MISSED_BEATS = 3;
constexpr int64_t DEFAULT_RELAY_CAPACITY = 2000;  // participants

struct RelayBeat {
    std::string url;       // what clients connect to; names the relay
    int64_t capacity = 0;  // participants; 0 takes no new rooms
    int64_t rooms = 0;
    int64_t participants = 0;
    bool leaving = false;  // the relay is stopping: give it nothing more
};
Json build_relay_beat(const RelayBeat& beat);
// False for a body that is no beat (no URL, negative counts).
bool parse_relay_beat(const Json& body, RelayBeat& out);

class RelayDirectory {
public:
    explicit RelayDirectory(double now);

    void heard(const RelayBeat& beat, double now);
    // The URL of the relay for a new room: the least loaded live one, by participants (plus the
    // rooms given here since its last beat) over capacity, among those with room left; "" when
    // none has.
    std::string pick(double now);
    // Whether the relay at `url` is gone: it stopped, or missed its beats. A relay never heard of
    // counts as gone only once the directory has listened long enough to have heard it.
    bool lost(const std::string& url, double now) const;
    size_t alive_count(double now) const;
    // After the link to the bus was down, beats were missed for want of the link, not of the
    // relays: each one known is given its full time again, so that the first to beat once the
    // link is back does not take every other relay's rooms.
    void link_restored(double now);

    // Feeds the directory from the bus (and tells it when the link is back); the handlers run on
    // the bus's owner loop.
    void listen(NatsBus& bus);

private:
    struct Relay {
        RelayBeat beat;
        double seen = 0;
        int64_t given = 0;  // rooms handed out since the last beat
    };
    bool alive(const Relay& r, double now) const;
    double _started;
    std::map<std::string, Relay> _relays;  // by URL
};

// The relay's side: publishes a beat every second from its own thread, with the rooms and
// participants that `load` reads (called on that thread), and a leaving beat when it stops.
class RelayRegistrar {
public:
    using Load = std::function<void(int64_t& rooms, int64_t& participants)>;
    static std::unique_ptr<RelayRegistrar> start(NatsBus& bus, std::string url, int64_t capacity, Load load);
    ~RelayRegistrar();  // stops
    RelayRegistrar(const RelayRegistrar&) = delete;
    RelayRegistrar& operator=(const RelayRegistrar&) = delete;
    void stop();

private:
    struct Impl;
    explicit RelayRegistrar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
