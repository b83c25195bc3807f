// One control-plane node among several on one database, coordinated over NATS. A user's socket
// may be on any node; each room's live state runs on the node that holds the room's lease in the
// database (claimed when nobody holds a live one, renewed every ttl/3). What a socket does in a
// room another node runs is sent there as a request on `node.<owner>.in`; the owner's room engine
// sees that socket as a remote one and its events go back to the nodes that hold the user's
// sockets. Nodes announce themselves, their online users and their remote sockets on
// `node.<id>.alive`. A room whose owner dies is taken by the next node that needs it, from the
// store; the members' sockets are closed so that their clients' reconnect brings them back.
// Owned by the control server; every call on its event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/net/control_wire.h"
#include "server/control/room_engine.h"
#include "server/control/rpc_reply.h"
#include "server/store/account_store.h"
#include "server/store/room_store.h"

namespace vq::server {

struct ClusterOptions {
    std::vector<std::string> nats_servers;
    std::string nats_token;        // the servers' authorization token; "" when they ask for none
    std::string node_id;           // unique among the nodes; "" picks a random one
    double lease_ttl_s = 3;        // a dead owner's rooms move after at most this
    double heartbeat_s = 0.5;      // node.<id>.alive
    double node_timeout_s = 2;     // a node silent this long is taken for dead
    double request_timeout_s = 1;  // one attempt at the owner; then the lease is asked again
    double route_deadline_s = 8;   // a request whose room finds no owner by then fails
};

// What the control server lends the node.
struct ClusterHost {
    RoomEngine& rooms;
    RoomStore& room_store;
    AccountStore& accounts;
    std::function<void(std::function<void()>)> post;  // onto the event loop, from any thread
    // Hands an event to the user's sockets on this node only.
    std::function<void(const std::string& uid, const std::string& room, const std::string& op,
                       const Json& body, Delivery how)>
        deliver_local;
    // Closes a socket of this node; its client reconnects and joins again.
    std::function<void(uint64_t socket)> close_socket;
};

class ClusterNode {
public:
    using Answer = std::function<void(const Json&)>;

    // Connects to NATS and subscribes; nullptr with `error` when no NATS server answers.
    static std::unique_ptr<ClusterNode> start(ClusterOptions options, ClusterHost host, std::string& error);
    ~ClusterNode();
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;

    const std::string& node_id() const;

    // The control server's socket and procedure entry points, routed to the room's owner.
    void socket_opened(uint64_t socket, const std::string& user_id, const std::string& username,
                       const std::string& session_id);
    void socket_closed(uint64_t socket, double now);
    void match_join(uint64_t socket, const std::string& room_id, const Json& metadata, double now,
                    Answer answer);
    void match_leave(uint64_t socket, const std::string& room_id);
    void signal(uint64_t socket, const control_wire::SignalSend& s, double now);
    void call(const std::string& user_id, const std::string& id, const Json& payload, double now,
              ReplyFn done);
    // An event this node's engine raised: also sent to the other nodes that hold the user's sockets.
    void event_raised(const std::string& user_id, const std::string& room_id, const std::string& op,
                      const Json& body, Delivery how);

    // Heartbeats, lease renewals, timeouts; every 0.1 s or so.
    void tick(double now);
    // A clean stop, after the engine saved its rooms: the leases go so other nodes take them at once.
    void shutdown();

private:
    struct Impl;
    explicit ClusterNode(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
