// The rooms as they must outlive the server process: listing, rules, host, the members' seats,
// who is let in or kept out, open invitations and the video facts. The room engine writes a
// room whole on each change that matters and reads them all back when it starts. Owned by the
// control service; used from its event-loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json.h"

namespace vq::server {

struct StoredMember {
    std::string user_id;
    Json profile = Json::object();
    int64_t seat = 0;  // joining order across the server: lower joined earlier
    // Seconds of reconnect grace the member had left when the room was saved; < 0 while the
    // member's socket was up.
    double away_left_s = -1;
    // The relay the member was last sent to ("" when none was, or not known): a member who comes
    // back after its room moved to another relay is sent there.
    std::string relay;
};

// A join request waiting for the host.
struct StoredRequest {
    std::string user_id;
    Json profile = Json::object();
};

struct StoredInvite {
    std::string invite_id;
    std::string from_id;
    std::string to_id;
    Json from_profile = Json::object();
    double ttl_left_s = 0;  // of the invitation's lifetime, when the room was saved
};

struct StoredRoom {
    std::string room_id;
    std::string name;
    bool listed = false;
    std::string join_policy;
    bool allow_anonymous = false;
    bool allow_scaling = false;
    int64_t capacity = 0;
    double reconnect_grace_s = 0;
    std::string host_id;
    int64_t created_ms = 0;  // Unix milliseconds: the listing order
    Json video = Json::object();
    std::string transport;              // "" when stored before rooms had one: the server's default
    std::string relay;                  // URL of the room's media relay, when relays come and go; "" else
    std::vector<StoredMember> members;  // in seat order
    std::vector<std::string> approved;  // may enter past the join policy (approvals, accepted invitations)
    std::vector<std::string> kicked;
    std::vector<StoredRequest> pending;  // in asking order
    std::vector<StoredInvite> invites;
};

// A store logs why a call failed itself, once for each kind of failure, so that a full disk is
// named once rather than with every change of every room.
class RoomStore {
public:
    virtual ~RoomStore() = default;
    // Replaces everything stored for the room.
    virtual Error save_room(const StoredRoom& room) = 0;
    // OK also when the room was not stored.
    virtual Error remove_room(const std::string& room_id) = 0;
    // Every stored room, oldest first.
    virtual Error load_rooms(std::vector<StoredRoom>& out) = 0;

    // Control-plane nodes on one database run each room's live state on one node at a time: the
    // holder of the room's lease. Takes the lease for `node_id` until now_ms + ttl_ms when it is
    // free, ran out by now_ms, or already this node's (a renewal), and returns the holder after
    // the attempt ("" when the store failed). Times are Unix milliseconds of the nodes' clocks.
    virtual std::string claim_room(const std::string& room_id, const std::string& node_id, int64_t now_ms,
                                   int64_t ttl_ms) = 0;
    // Gives up every lease the node holds (a clean shutdown), so other nodes take them at once.
    virtual Error release_rooms(const std::string& node_id) = 0;
};

}  // namespace vq::server
