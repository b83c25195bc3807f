// The room rules of the control plane: rooms and their members, hosts, join policies and
// approvals, reconnect grace, kicks, invitations, merges, presence and the online list. Rooms are
// written through to a RoomStore when one is given, so that a restarted server takes its members
// back; presence and merges live in memory only; accounts, blocks and preferences come from the
// AccountStore. Events for users leave through an EventSink. Owned by the control server; its event-loop
// thread only. Time is passed in (monotonic seconds) so that tests can drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/net/control_wire.h"
#include "server/control/rpc_reply.h"
#include "server/store/account_store.h"
#include "server/store/room_store.h"

namespace vq::server {

// How an event reaches a user's sockets: as match data of the room, or as a notification.
enum class Delivery { MATCH_DATA, NOTIFICATION };

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends {"op","body"} to every open socket of the user.
    virtual void send_event(const std::string& user_id, const std::string& room_id, const std::string& op,
                            const Json& body, Delivery how) = 0;
};

struct RoomEngineOptions {
    // Handed to clients in the transport configuration; "" when there is no relay: every room is
    // then a mesh room.
    std::string media_url;
    std::string livekit_key;     // media access tokens: iss
    std::string livekit_secret;  // media access tokens: HS256 key
    int64_t media_token_ttl_s = 6 * 3600;
    double empty_room_ttl_s = 60;  // a created room nobody entered goes away after this
    double invite_ttl_s = 600;
    double merge_ttl_s = 300;
    // The least reconnect grace a member gets after a restart, so that a room with no grace
    // still survives one.
    double restart_grace_s = 30;
    // The server's clock in Unix milliseconds for the video facts; server_clock_ms when empty.
    std::function<int64_t()> clock_ms;
    // Mesh rooms: the ICE servers handed to the peers ({"urls"} records), and how many signals a
    // socket may relay at once and per second.
    Json ice_servers = Json::array();
    double signal_burst = 400;
    double signal_per_s = 100;
    // Media relays that come and go (a cluster): each relay room keeps the relay it was given,
    // by URL, in place of media_url. `pick_relay` names the relay for a room that has none ("" when
    // none takes rooms: the room is on media_url, and is a mesh room when that is "" too); once
    // `relay_lost` says a room's relay is gone, the room gets another and its members are sent
    // `migrate` to it. Unset: every relay room is on media_url.
    std::function<std::string(double now)> pick_relay;
    std::function<bool(const std::string& relay_url, double now)> relay_lost;
};

// Unix milliseconds carried on by a monotonic clock from the first call.
int64_t server_clock_ms();

class RoomEngine {
public:
    // `rooms` may be null: rooms then live in memory only and close with the engine.
    RoomEngine(AccountStore& store, EventSink& sink, RoomEngineOptions options, RoomStore* rooms = nullptr);
    ~RoomEngine();
    RoomEngine(const RoomEngine&) = delete;
    RoomEngine& operator=(const RoomEngine&) = delete;

    // Sockets. session_id is the socket's public id (presences); username from the account.
    void socket_opened(uint64_t socket, const std::string& user_id, const std::string& username,
                       const std::string& session_id);
    void socket_closed(uint64_t socket, double now);

    // A match join from a socket. `answer` receives the envelope fields to send back under the
    // request's cid ({"match": ...} or {"error": ...}); it is called before any event the join
    // causes, so the client learns of the match before its join_approved.
    void match_join(uint64_t socket, const std::string& room_id, const Json& metadata, double now,
                    const std::function<void(const Json&)>& answer);
    void match_leave(uint64_t socket, const std::string& room_id);
    // A mesh signal from a socket: handed to its addressee when both are in the room (or the
    // sender is moving into it); anything else is refused, with one log line per socket and cause.
    void signal(uint64_t socket, const control_wire::SignalSend& s, double now);

    // Procedures that act on rooms, presence and people, by procedure id.
    const ProcedureTable& procedures() const { return _procedures; }
    bool serves(const std::string& id) const;
    // Answers 404 for an id the table does not hold.
    RpcReply call(const std::string& user_id, const std::string& id, const Json& payload, double now);

    // Expires reconnect grace, empty rooms, invitations and merges.
    void tick(double now);
    // The account's profile changed outside a room (set_profile): members see it.
    void profile_changed(const std::string& user_id, const std::string& display_name,
                         const std::string& avatar_url);
    // Takes back the rooms the RoomStore holds, as a restarted server. Every member comes back
    // away from the room: one whose socket was up when the room was last saved has the room's
    // reconnect grace (at least `restart_grace_s`) counted from `now`; one already away keeps
    // what was left of theirs. Returns how many rooms came back.
    size_t restore(double now);
    // Service shutdown. With a RoomStore every room is saved as it stands and nothing more is
    // written, so the sockets closing after this keep their seats for the next start; members
    // are told nothing and come back by rejoining. Without one, members are told that the room
    // is closing.
    void shutdown(double now);

    // Several nodes on one store run each room on one node at a time. restore_room takes back one
    // stored room as restore() does (false when the store has none by that id or it is here
    // already); drop_room forgets one without writing it (another node holds it now).
    bool restore_room(const std::string& room_id, double now);
    void drop_room(const std::string& room_id);
    bool has_room(const std::string& room_id) const;
    std::vector<std::string> room_ids() const;
    // Told of every profile_changed, for a room the user is in on another node.
    using ProfileHook = std::function<void(const std::string& user_id, const std::string& display_name,
                                           const std::string& avatar_url)>;
    void on_profile_changed(ProfileHook hook);
    // The name and visibility of the user's last presence ping; false when the user is unknown here.
    bool presence_of(const std::string& user_id, std::string& display_name, bool& visible) const;

    size_t room_count() const;
    size_t socket_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    ProcedureTable _procedures;
};

// A LiveKit-format access token for one participant of one media room.
std::string make_media_token(const std::string& key, const std::string& secret, const std::string& identity,
                             const std::string& name, const std::string& room, int64_t now_unix,
                             int64_t ttl_s);

}  // namespace vq::server
