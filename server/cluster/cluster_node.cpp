#include "server/cluster/cluster_node.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/core/crypto.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/cluster/nats_bus.h"

namespace vq::server {

using namespace control_wire;

namespace {

// Monotonic seconds, for deadlines inside this process only. They mean nothing on another machine,
// so they are not put into messages or leases.
double mono_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Wall-clock time, used for the leases because the nodes that share the store must compare the
// same kind of time.
int64_t unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string inbox(const std::string& node) {
    return "node." + node + ".in";
}
std::string alive_subject(const std::string& node) {
    return "node." + node + ".alive";
}

// Gives 0 for a missing, negative or non-integer value. Request ids start at 1, so answer() can
// read 0 as "no answer wanted".
uint64_t json_uint(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

Json reply_json(const RpcReply& r) {
    return Json{
        {"status", r.status}, {"code", static_cast<int>(r.code)}, {"message", r.message}, {"body", r.body}};
}
// An answer that lacks its status or code becomes a 500 INTERNAL, so a malformed message is not
// mistaken for a success.
RpcReply reply_from(const Json& j) {
    RpcReply r;
    r.status = static_cast<int>(json_int(j, "status", 500));
    r.code = static_cast<WireCode>(json_int(j, "code", static_cast<int>(WireCode::INTERNAL)));
    r.message = json_string(j, "message");
    r.body = j.contains("body") && j["body"].is_object() ? j["body"] : Json::object();
    return r;
}

// Procedures that act on one room, found by the payload's room_id.
const std::set<std::string>& room_procedures() {
    // call() reads the room from the payload only for these. A procedure that acts on a room but
    // is absent here, and has no branch of its own in call(), is run by the local engine whoever
    // owns the room.
    static const std::set<std::string> ids = {rpc::JOIN_REQUEST,     rpc::LEAVE,      rpc::MIGRATION_COMPLETE,
                                              rpc::MIGRATION_FAILED, rpc::KICK,       rpc::TRANSFER_HOST,
                                              rpc::RESPOND_JOIN,     rpc::SET_AVATAR, rpc::SET_HEIGHT,
                                              rpc::SET_LISTING,      rpc::SET_VIDEO,  rpc::INVITE};
    return ids;
}

}  // namespace

struct ClusterNode::Impl {
    Impl(ClusterOptions o, ClusterHost h) : opt(std::move(o)), host(std::move(h)) {}
    ClusterOptions opt;
    ClusterHost host;
    std::string self;
    std::string boot = hex_encode(random_bytes(6));  // tells a restarted node with the same id apart
    std::unique_ptr<NatsBus> bus;
    double clock = 0;

    // This node's sockets; `room`/`owner` of the room the socket joined (owner may be self).
    struct LocalSocket {
        std::string user_id, username, session_id;
        std::set<std::string> registered;  // other nodes that run this socket as a remote one
        std::string room, owner;
    };
    std::unordered_map<uint64_t, LocalSocket> sockets;
    std::unordered_map<std::string, int> local_users;  // socket counts

    // Sockets of other nodes, as this node's engine knows them.
    struct RemoteSocket {
        std::string node;
        uint64_t sid = 0;
        std::string user_id;
        std::string room;
        double since = 0;
    };
    // Maps (node, that node's socket number) to the id used in this engine. Two nodes may both
    // have a socket 7, so the number alone would not do.
    std::map<std::pair<std::string, uint64_t>, uint64_t> remote_ids;
    std::unordered_map<uint64_t, RemoteSocket> remotes;  // by the engine's socket id
    std::unordered_map<std::string, std::set<uint64_t>> remotes_by_user;
    // Starts at 2^60 to keep these ids apart from the local socket numbers, which share the engine
    // with them. This holds as long as local numbers stay below that.
    uint64_t next_remote = uint64_t(1) << 60;

    struct Peer {
        std::string boot;
        double last_seen = 0;
        std::unordered_map<std::string, std::pair<std::string, bool>> users;  // uid -> name, visible
        std::set<uint64_t> sockets;  // its sockets that other nodes run as remote ones
    };
    std::map<std::string, Peer> peers;

    // Rooms in the engine under this node's lease, with the time until which the lease is surely
    // ours (a node that was frozen past it asks the store again before it acts on the room).
    std::map<std::string, double> owned;
    struct Cached {
        std::string node;
        double until = 0;
    };
    // Remembers where other nodes' rooms run, so that not every call asks the store. An entry can
    // be out of date; the "elsewhere" answer and retry() in route() put that right.
    std::unordered_map<std::string, Cached> owner_cache;
    std::unordered_map<std::string, std::string> room_of_invite, room_of_merge;

    struct Pending {
        double deadline = 0;
        std::function<void(std::optional<Json>)> done;
    };
    // Requests awaiting an answer, by request id. An entry leaves either in on_inbox() or, past
    // its deadline, in tick(), so each callback runs at most once.
    std::map<uint64_t, Pending> pending;
    uint64_t next_rid = 0;
    std::vector<std::pair<double, std::function<void()>>> timers;
    double next_heartbeat = 0, next_renewal = 0;
    bool presence_changed = false;

    // ---- owners ----

    // The node that runs the room now, claiming it when its lease is free; "" when the store
    // cannot tell. A room claimed here is taken from the store into the engine.
    std::string owner_of(const std::string& room) {
        auto mine = owned.find(room);
        // All three must hold: the room is listed as ours, the lease has not passed its cautious
        // end, and the engine still has the room. If one fails, the store is asked again.
        if (mine != owned.end() && mine->second > clock && host.rooms.has_room(room)) return self;
        auto c = owner_cache.find(room);
        if (c != owner_cache.end() && c->second.until > clock) return c->second.node;
        std::string holder = host.room_store.claim_room(room, self, unix_ms(), lease_ms());
        if (holder == self) {
            // A room that is already in the engine is not restored, as the stored copy would
            // replace its live state. `owned` is filled in only if the engine has the room
            // afterwards.
            if (!host.rooms.has_room(room)) host.rooms.restore_room(room, clock);
            if (host.rooms.has_room(room)) owned[room] = lease_end();
            owner_cache.erase(room);
        } else if (!holder.empty()) {
            // The store says that a room believed to be ours is held elsewhere, so its local state
            // is given up before the caller is sent to the holder.
            if (owned.erase(room)) lose(room, holder);
            owner_cache[room] = Cached{holder, clock + opt.lease_ttl_s / 3};
        }
        return holder;
    }
    int64_t lease_ms() const { return static_cast<int64_t>(opt.lease_ttl_s * 1000); }
    // Short of the lease's end in the store, for the time the claim took and clocks that drift.
    double lease_end() const { return clock + opt.lease_ttl_s * 0.8; }

    // Runs `here` when this node runs the room, else `there` with the owner; `there` calls its
    // retry when the owner did not answer. Gives up with `fail` past the deadline.
    void route(const std::string& room, double deadline, std::function<void()> here,
               std::function<void(const std::string& owner, std::function<void()> retry)> there,
               std::function<void()> fail) {
        // The owner is looked up afresh on each attempt. retry() forgets the cached owner, waits
        // 0.2 s and comes back here, so a room whose node died is claimed by whichever node asks
        // first once the lease is free. An empty owner means the store gave no answer, and that is
        // retried as well.
        std::string owner = owner_of(room);
        auto retry = [this, room, deadline, here, there, fail] {
            owner_cache.erase(room);
            if (clock >= deadline) return fail();
            after(0.2,
                  [this, room, deadline, here, there, fail] { route(room, deadline, here, there, fail); });
        };
        if (owner == self) return here();
        if (owner.empty()) return retry();
        there(owner, retry);
    }

    // Runs nothing by itself: the function waits for the first tick() at or after its time, so the
    // delay is only as fine as the ticks.
    void after(double seconds, std::function<void()> fn) {
        timers.emplace_back(clock + seconds, std::move(fn));
    }

    // ---- messages ----

    void send(const std::string& node, Json msg) {
        msg["from"] = self;
        bus->publish(inbox(node), msg);
    }
    // A request whose answer comes back on this node's inbox; `done` gets nullopt on timeout.
    void request(const std::string& node, Json msg, std::function<void(std::optional<Json>)> done) {
        uint64_t rid = ++next_rid;
        msg["t"] = "req";
        msg["rid"] = rid;
        // Registered before the message is sent, so that an answer always finds its entry.
        pending[rid] = Pending{clock + opt.request_timeout_s, std::move(done)};
        send(node, std::move(msg));
    }
    void answer(const Json& req, Json body) {
        uint64_t rid = json_uint(req, "rid");
        // Messages sent without a request id, such as "leave", "signal" and "profile", expect no
        // answer, so an "elsewhere" for them goes nowhere.
        if (!rid) return;
        body["t"] = "rep";
        body["rid"] = rid;
        send(json_string(req, "from"), std::move(body));
    }

    void on_inbox(const Json& m) {
        clock = mono_s();  // a message may be the first thing a node that was frozen runs
        std::string t = json_string(m, "t");
        if (t == "rep") {
            auto it = pending.find(json_uint(m, "rid"));
            // An answer that arrives after its timeout finds no entry and is ignored, as the
            // caller has already moved on to a retry.
            if (it == pending.end()) return;
            // Moved out and erased before the call, because the callback may send a new request
            // and so change `pending`.
            auto done = std::move(it->second.done);
            pending.erase(it);
            return done(m);
        }
        if (t == "event") {
            Delivery how = json_string(m, "how") == "n" ? Delivery::NOTIFICATION : Delivery::MATCH_DATA;
            std::string uid = json_string(m, "uid"), room = json_string(m, "room"), op = json_string(m, "op");
            Json body = m.value("body", Json::object());
            // Learned before delivery, so that the room is already known when the client answers
            // the invitation.
            learn(room, op, body);
            return host.deliver_local(uid, room, op, body, how);
        }
        if (t == "drop") {
            // The owner lost what it told these sockets: their clients join again.
            for (auto& sid : m.value("sockets", Json::array()))
                if (sid.is_number_unsigned() && sockets.count(sid.get<uint64_t>()))
                    host.close_socket(sid.get<uint64_t>());
            return;
        }
        if (t == "req") return on_request(m);
    }

    void on_request(const Json& m) {
        std::string kind = json_string(m, "kind");
        std::string from = json_string(m, "from");
        uint64_t sid = json_uint(m, "sid");
        // Handled before the owner is looked up, since a "closed" message names no room.
        if (kind == "closed") {
            auto it = remote_ids.find({from, sid});
            if (it != remote_ids.end()) close_remote(it->second);
            return;
        }
        std::string room = json_string(m, "room");
        // The sender's idea of the owner may be stale: it asks again where the room is.
        std::string owner = owner_of(room);
        // `owner` may be empty here when the store cannot tell. The sender treats any "elsewhere"
        // alike: it drops its cached owner and tries again.
        if (owner != self) return answer(m, Json{{"elsewhere", owner}});
        if (kind == "call") {
            RpcReply r = host.rooms.call(json_string(m, "uid"), json_string(m, "id"),
                                         m.value("payload", Json::object()), clock);
            return answer(m, Json{{"reply", reply_json(r)}});
        }
        if (kind == "profile") {
            host.rooms.profile_changed(json_string(m, "uid"), json_string(m, "display_name"),
                                       json_string(m, "avatar_url"));
            return;
        }
        uint64_t rs = remote_socket(from, sid, m);
        if (kind == "join") {
            Json out;
            // The callback writes to a local by reference, so this relies on match_join()
            // answering before it returns.
            host.rooms.match_join(rs, room, m.value("metadata", Json::object()), clock,
                                  [&](const Json& a) { out = a; });
            // The answer is sent before the events the join raised, which follow on the same subject.
            answer(m, Json{{"answer", out}});
            // Only a successful join carries "match". The room noted here decides which sockets
            // drop_members() and reconnected() later tell to join again.
            if (out.contains("match")) remotes[rs].room = room;
            return;
        }
        if (kind == "leave") {
            host.rooms.match_leave(rs, room);
            if (remotes[rs].room == room) remotes[rs].room.clear();
            return;
        }
        if (kind == "signal") {
            SignalSend s{room, json_string(m, "to"), m.value("payload", Json::object())};
            host.rooms.signal(rs, s, clock);
        }
    }

    uint64_t remote_socket(const std::string& node, uint64_t sid, const Json& m) {
        auto key = std::make_pair(node, sid);
        std::string uid = json_string(m, "uid");
        auto it = remote_ids.find(key);
        if (it != remote_ids.end()) {
            if (remotes[it->second].user_id == uid) return it->second;
            close_remote(it->second);  // a number of a node that restarted before its beat said so
        }
        uint64_t id = next_remote++;
        remote_ids[key] = id;
        remotes[id] = RemoteSocket{node, sid, uid, "", clock};
        remotes_by_user[uid].insert(id);
        host.rooms.socket_opened(id, uid, json_string(m, "username"), json_string(m, "session_id"));
        return id;
    }

    void close_remote(uint64_t id) {
        auto it = remotes.find(id);
        if (it == remotes.end()) return;
        // Copied because the entry is erased next. All three tables are cleared before the engine
        // is told, so an event it raises during the close is not sent to a socket that is gone.
        RemoteSocket r = it->second;
        remotes.erase(it);
        remote_ids.erase({r.node, r.sid});
        auto u = remotes_by_user.find(r.user_id);
        if (u != remotes_by_user.end()) {
            u->second.erase(id);
            if (u->second.empty()) remotes_by_user.erase(u);
        }
        host.rooms.socket_closed(id, clock);
    }

    // Invitations and merges are answered by id alone: where their room is, from the events that
    // carried them.
    void learn(const std::string& room, const std::string& op, const Json& body) {
        if (room.empty()) return;
        if (op == event::INVITE_RECEIVED) room_of_invite[json_string(body, field::INVITE_ID)] = room;
        if (op == event::MERGE_PREVIEW) room_of_merge[json_string(body, field::MERGE_ID)] = room;
    }

    // ---- presence ----

    void heartbeat(bool leaving = false) {
        // The beat carries the node's full state, not changes, so a lost one is made good by the
        // next. Hidden users are included with their flag, because event_raised() needs to know
        // which node they are on; list_online() does the filtering.
        Json users = Json::array();
        for (auto& [uid, n] : local_users) {
            std::string name;
            bool visible = false;
            host.rooms.presence_of(uid, name, visible);
            users.push_back(Json::array({uid, name, visible}));
        }
        Json registered = Json::array();
        for (auto& [sid, s] : sockets)
            if (!s.registered.empty()) registered.push_back(sid);
        Json msg = {{"node", self}, {"boot", boot}, {"users", users}, {"sockets", registered}};
        if (leaving) msg["leaving"] = true;
        bus->publish(alive_subject(self), msg);
        presence_changed = false;
        next_heartbeat = clock + opt.heartbeat_s;
    }

    void on_alive(const Json& m) {
        clock = mono_s();
        std::string node = json_string(m, "node");
        if (node.empty() || node == self) return;
        if (json_bool(m, "leaving")) return node_gone(node, "stopped");
        std::string boot_id = json_string(m, "boot");
        auto known = peers.find(node);
        // Its sockets of before are gone, and their numbers start again.
        if (known != peers.end() && known->second.boot != boot_id) node_gone(node, "restarted");
        bool fresh = !peers.count(node);
        Peer& p = peers[node];
        p.boot = boot_id;
        p.last_seen = clock;
        p.users.clear();
        for (auto& u : m.value("users", Json::array()))
            if (u.is_array() && u.size() == 3 && u[0].is_string())
                p.users[u[0].get<std::string>()] = {u[1].is_string() ? u[1].get<std::string>() : "",
                                                    u[2].is_boolean() && u[2].get<bool>()};
        p.sockets.clear();
        for (auto& s : m.value("sockets", Json::array()))
            if (s.is_number_unsigned()) p.sockets.insert(s.get<uint64_t>());
        if (fresh) log_info(strf("[cluster] node %s is up", node.c_str()));
        // Sockets the node no longer runs here (their close went missing): closed here too. A
        // socket just registered may not be in the node's last heartbeat yet.
        std::vector<uint64_t> stale;
        for (auto& [id, r] : remotes)
            if (r.node == node && r.since < clock - 2 * opt.heartbeat_s && !p.sockets.count(r.sid))
                stale.push_back(id);
        // Closed in a second pass, since close_remote() erases from the map that the loop above
        // walks.
        for (uint64_t id : stale) close_remote(id);
    }

    // The node's sockets here close (their seats wait for them); this node's sockets in its
    // rooms are closed, so that their clients join again wherever the rooms go.
    void node_gone(const std::string& node, const char* why) {
        peers.erase(node);
        log_info(strf("[cluster] node %s is gone (%s)", node.c_str(), why));
        std::vector<uint64_t> theirs;
        for (auto& [id, r] : remotes)
            if (r.node == node) theirs.push_back(id);
        for (uint64_t id : theirs) close_remote(id);
        for (auto it = owner_cache.begin(); it != owner_cache.end();)
            it = it->second.node == node ? owner_cache.erase(it) : std::next(it);
        std::vector<uint64_t> ours;
        for (auto& [sid, s] : sockets) {
            s.registered.erase(node);
            if (s.owner == node) ours.push_back(sid);
        }
        // The ids are collected first because closing a socket can lead back to socket_closed(),
        // which erases from `sockets`.
        for (uint64_t sid : ours) host.close_socket(sid);
    }

    // ---- leases ----

    void renew() {
        next_renewal = clock + opt.lease_ttl_s / 3;
        std::vector<std::pair<std::string, std::string>> lost;
        for (auto it = owned.begin(); it != owned.end();) {
            // A room that has ended in the engine is no longer renewed, and its lease is left to
            // run out.
            if (!host.rooms.has_room(it->first)) {
                it = owned.erase(it);
                continue;
            }
            std::string holder = host.room_store.claim_room(it->first, self, unix_ms(), lease_ms());
            // If the store gives no holder, the room is kept with its old end time. A short outage
            // thus does not cost the node its rooms, while owner_of() stops relying on the lease
            // once that time passes.
            if (holder == self) it->second = lease_end();
            if (!holder.empty() && holder != self) {
                lost.emplace_back(it->first, holder);
                it = owned.erase(it);
                continue;
            }
            ++it;
        }
        // Done after the loop, as lose() can set off calls that reach `owned` again.
        for (auto& [room, holder] : lost) lose(room, holder);
    }

    // Another node holds the room now: this one forgets it without writing it.
    void lose(const std::string& room, const std::string& holder) {
        log_warning("ClusterNode",
                    strf("room %s was taken by node %s", room.substr(0, 8).c_str(), holder.c_str()));
        // The new holder is noted before any socket is closed, so that clients which join again at
        // once are sent there.
        owner_cache[room] = Cached{holder, clock + opt.lease_ttl_s / 3};
        drop_members(room);
        host.rooms.drop_room(room);
    }

    // The members of a room run here lost what they were told: their sockets close, here and on
    // the nodes that hold them, so that each client joins again and hears the room afresh.
    void drop_members(const std::string& room) {
        // push_back turns the empty Json into an array, so each node gets one message with all its
        // sockets. The numbers sent are those of the node that holds the sockets, not this
        // engine's ids.
        std::map<std::string, Json> by_node;
        for (auto& [id, r] : remotes)
            if (room.empty() || r.room == room) by_node[r.node].push_back(r.sid);
        for (auto& [node, sids] : by_node) send(node, Json{{"t", "drop"}, {"sockets", sids}});
        std::vector<uint64_t> local;
        for (auto& [sid, s] : sockets)
            if (s.owner == self && (room.empty() || s.room == room)) local.push_back(sid);
        for (uint64_t sid : local) host.close_socket(sid);
    }

    void reconnected() {
        // Rooms may have changed hands while the bus was away, so no cached owner is kept. renew()
        // then gives up the rooms that were lost, before members are told to join again.
        owner_cache.clear();
        heartbeat();
        renew();
        // Whatever crossed the bus meanwhile is lost: every member whose room runs on another
        // node than its socket joins again, and reads the room as its owner holds it.
        std::map<std::string, Json> by_node;
        for (auto& [id, r] : remotes)
            if (!r.room.empty()) by_node[r.node].push_back(r.sid);
        for (auto& [node, sids] : by_node) send(node, Json{{"t", "drop"}, {"sockets", sids}});
        std::vector<uint64_t> local;
        // Members of rooms run on this node keep their sockets, since their events never needed
        // the bus.
        for (auto& [sid, s] : sockets)
            if (!s.owner.empty() && s.owner != self) local.push_back(sid);
        for (uint64_t sid : local) host.close_socket(sid);
    }

    // ---- cluster-wide answers ----

    RpcReply list_public_rooms(const std::string& uid) {
        // Read from the store because the engine knows only the rooms run here. Rooms that are
        // unlisted or empty, or that have kicked this user, are left out.
        std::vector<StoredRoom> stored;
        if (host.room_store.load_rooms(stored) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not read the rooms");
        std::vector<RoomSummary> list;
        for (const StoredRoom& r : stored) {
            if (!r.listed || r.members.empty()) continue;
            if (std::find(r.kicked.begin(), r.kicked.end(), uid) != r.kicked.end()) continue;
            list.push_back(RoomSummary{r.room_id, r.name, r.join_policy, r.allow_anonymous,
                                       static_cast<int64_t>(r.members.size()), r.capacity});
        }
        return RpcReply::success(build_room_list(list));  // load_rooms gives them oldest first
    }

    RpcReply list_online(const std::string& uid) {
        std::map<std::string, std::string> online;
        for (auto& [id, n] : local_users) {
            std::string name;
            bool visible = false;
            if (host.rooms.presence_of(id, name, visible) && visible) online[id] = name;
        }
        for (auto& [node, p] : peers)
            for (auto& [id, nv] : p.users)
                if (nv.second) online.emplace(id, nv.first);
        auto blocked = host.accounts.blocked_by(uid);
        std::set<std::string> hidden(blocked.begin(), blocked.end());
        std::vector<OnlineUser> list;
        for (auto& [id, name] : online) {
            // Blocking hides both ways: those who blocked the asker and those the asker deals with
            // as blocked are each left out. The `id != uid` test spares the second lookup for the
            // asker's own entry.
            if (hidden.count(id) || (id != uid && host.accounts.is_blocked(id, uid))) continue;
            list.push_back(OnlineUser{id, name});
        }
        return RpcReply::success(build_online_list(list));
    }
};

std::unique_ptr<ClusterNode> ClusterNode::start(ClusterOptions options, ClusterHost host,
                                                std::string& error) {
    auto impl = std::make_unique<Impl>(std::move(options), std::move(host));
    Impl& i = *impl;
    // Without a configured id the node gets a random one of 12 hex digits. It then has a new name
    // after a restart, so leases still held under the old name must run out first.
    i.self = i.opt.node_id.empty() ? hex_encode(random_bytes(6)) : i.opt.node_id;
    i.bus = NatsBus::connect(i.opt.nats_servers, "varquel-control-" + i.self, i.host.post, error,
                             i.opt.nats_token);
    if (!i.bus) return nullptr;
    Impl* raw = impl.get();
    // Both subscriptions are required: without the inbox no request or answer arrives, and without
    // the beats no peer is known. The wildcard also brings back this node's own beats, which
    // on_alive() skips.
    if (i.bus->subscribe(inbox(i.self), [raw](const std::string&, const Json& m) { raw->on_inbox(m); }) !=
            Error::OK ||
        i.bus->subscribe("node.*.alive", [raw](const std::string&, const Json& m) { raw->on_alive(m); }) !=
            Error::OK) {
        error = "cannot subscribe on NATS";
        return nullptr;
    }
    i.bus->on_reconnected([raw] { raw->reconnected(); });
    // A new name or avatar reaches the room the user is in, wherever it runs.
    i.host.rooms.on_profile_changed(
        [raw](const std::string& uid, const std::string& name, const std::string& url) {
            // A set, so that a user with two sockets in the same room causes one message. Rooms
            // run on this node are passed over, as the change was raised by the engine that runs
            // them.
            std::set<std::pair<std::string, std::string>> rooms;
            for (auto& [sid, s] : raw->sockets)
                if (s.user_id == uid && !s.owner.empty() && s.owner != raw->self)
                    rooms.emplace(s.owner, s.room);
            for (auto& [owner, room] : rooms)
                raw->send(owner, Json{{"t", "req"},
                                      {"kind", "profile"},
                                      {"uid", uid},
                                      {"room", room},
                                      {"display_name", name},
                                      {"avatar_url", url}});
        });
    log_info(strf("[cluster] node %s on NATS %s", i.self.c_str(), i.bus->server().c_str()));
    return std::unique_ptr<ClusterNode>(new ClusterNode(std::move(impl)));
}

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
ClusterNode::~ClusterNode() {
    // The hook set in start() holds a raw pointer to the Impl, so it has to be taken out before
    // the Impl goes.
    _impl->host.rooms.on_profile_changed(nullptr);
}

const std::string& ClusterNode::node_id() const {
    return _impl->self;
}

void ClusterNode::socket_opened(uint64_t socket, const std::string& user_id, const std::string& username,
                                const std::string& session_id) {
    Impl& i = *_impl;
    i.sockets[socket] = Impl::LocalSocket{user_id, username, session_id, {}, "", ""};
    // Only a user's first socket changes who is online. The flag makes the next tick() send a beat
    // early, so many arrivals between two ticks share one.
    if (i.local_users[user_id]++ == 0) i.presence_changed = true;
}

void ClusterNode::socket_closed(uint64_t socket, double now) {
    Impl& i = *_impl;
    i.clock = now;
    auto it = i.sockets.find(socket);
    if (it == i.sockets.end()) return;
    for (const std::string& node : it->second.registered)
        i.send(node, Json{{"t", "req"}, {"kind", "closed"}, {"sid", socket}});
    auto u = i.local_users.find(it->second.user_id);
    if (u != i.local_users.end() && --u->second <= 0) {
        i.local_users.erase(u);
        i.presence_changed = true;
    }
    i.sockets.erase(it);
}

void ClusterNode::match_join(uint64_t socket, const std::string& room_id, const Json& metadata, double now,
                             Answer answer) {
    Impl& i = *_impl;
    i.clock = now;
    if (!i.sockets.count(socket)) return;
    if (room_id.empty() || room_id.size() > MAX_ID_CHARS)
        return answer(error_envelope("", RT_BAD_INPUT, "match_id is required"));
    Impl* raw = &i;
    // A room's engine takes its new member out of the room they were in only when it runs that
    // room too; a room on another node is left from here.
    auto joined = [raw, socket, room_id](const std::string& owner) {
        auto s = raw->sockets.find(socket);
        if (s == raw->sockets.end()) return;
        // The old place is read before it is overwritten. Moving from room A on node 1 to room B
        // on node 2 sends a "leave" for A to node 1; when both rooms are on node 1, that engine
        // does it alone and nothing is sent.
        std::string old_room = s->second.room, old_owner = s->second.owner;
        s->second.room = room_id;
        s->second.owner = owner;
        if (old_room.empty() || old_room == room_id || old_owner == owner) return;
        if (old_owner == raw->self)
            raw->host.rooms.match_leave(socket, old_room);
        else
            raw->send(old_owner, Json{{"t", "req"},
                                      {"kind", "leave"},
                                      {"sid", socket},
                                      {"room", old_room},
                                      {"uid", s->second.user_id}});
    };
    i.route(
        room_id, now + i.opt.route_deadline_s,
        [raw, socket, room_id, metadata, answer, joined] {
            bool ok = false;
            raw->host.rooms.match_join(socket, room_id, metadata, raw->clock, [&](const Json& a) {
                ok = a.contains("match");
                answer(a);
            });
            if (ok) joined(raw->self);
        },
        [raw, socket, room_id, metadata, answer, joined](const std::string& owner,
                                                         std::function<void()> retry) {
            auto s = raw->sockets.find(socket);
            if (s == raw->sockets.end()) return;
            // Noted before the request goes out, so that the owner is told of a close even if its
            // answer never comes.
            s->second.registered.insert(owner);
            Json msg = {{"kind", "join"},
                        {"sid", socket},
                        {"uid", s->second.user_id},
                        {"username", s->second.username},
                        {"session_id", s->second.session_id},
                        {"room", room_id},
                        {"metadata", metadata}};
            raw->request(owner, msg, [raw, socket, owner, answer, joined, retry](std::optional<Json> rep) {
                // The socket may have closed while the request was under way; then there is nobody
                // to answer and no place to record.
                if (!raw->sockets.count(socket)) return;
                if (!rep || rep->contains("elsewhere")) return retry();
                Json a = rep->value("answer", Json::object());
                // The new room is recorded, and the old one left, only after the new owner has
                // accepted. A refused join leaves the socket where it was.
                if (a.contains("match")) joined(owner);
                answer(a);
            });
        },
        [answer, room_id] {
            log_warning("ClusterNode",
                        strf("no node runs room %s; a join was refused", room_id.substr(0, 8).c_str()));
            answer(error_envelope("", RT_MATCH_JOIN_REJECTED, "room unavailable"));
        });
}

void ClusterNode::match_leave(uint64_t socket, const std::string& room_id) {
    Impl& i = *_impl;
    i.clock = mono_s();
    auto s = i.sockets.find(socket);
    if (s == i.sockets.end()) return;
    // Cleared at once, without waiting for the owner, so that a signal sent next is not forwarded
    // to the room being left. A leave for some other room does not touch the current one.
    if (s->second.room == room_id) s->second.room.clear(), s->second.owner.clear();
    Impl* raw = &i;
    i.route(
        room_id, i.clock + i.opt.route_deadline_s,
        [raw, socket, room_id] { raw->host.rooms.match_leave(socket, room_id); },
        [raw, socket, room_id](const std::string& owner, std::function<void()>) {
            raw->sockets[socket].registered.insert(owner);
            raw->send(owner, Json{{"t", "req"},
                                  {"kind", "leave"},
                                  {"sid", socket},
                                  {"room", room_id},
                                  {"uid", raw->sockets[socket].user_id}});
        },
        [] {});
}

void ClusterNode::signal(uint64_t socket, const SignalSend& s, double now) {
    Impl& i = *_impl;
    i.clock = now;
    auto sock = i.sockets.find(socket);
    if (sock == i.sockets.end()) return;
    // Signals go where the socket's room runs; one that finds no owner at once is dropped, as
    // the peers' own retries cover it.
    if (sock->second.owner.empty() || sock->second.owner == i.self || sock->second.room != s.match_id)
        return i.host.rooms.signal(socket, s, now);
    i.send(sock->second.owner, Json{{"t", "req"},
                                    {"kind", "signal"},
                                    {"sid", socket},
                                    {"uid", sock->second.user_id},
                                    {"room", s.match_id},
                                    {"to", s.to},
                                    {"payload", s.payload}});
}

// Sorts a procedure into one of three ways: answered from the whole cluster's state, run on the
// engine of the room it concerns, or run on the local engine when it names no room.
void ClusterNode::call(const std::string& user_id, const std::string& id, const Json& payload, double now,
                       ReplyFn done) {
    Impl& i = *_impl;
    i.clock = now;
    if (id == rpc::LIST_PUBLIC_ROOMS) return done(i.list_public_rooms(user_id));
    if (id == rpc::LIST_ONLINE) return done(i.list_online(user_id));
    if (id == rpc::CREATE_ROOM) {
        RpcReply r = i.host.rooms.call(user_id, id, payload, now);
        std::string room = json_string(r.body, field::ROOM_ID);
        // The new room is entered in `owned` right away, so the next call on it stays here without
        // asking the store first.
        if (r.ok() && !room.empty()) {
            i.host.room_store.claim_room(room, i.self, unix_ms(), i.lease_ms());
            i.owned[room] = i.lease_end();
        }
        return done(r);
    }
    std::string room;
    if (room_procedures().count(id)) {
        room = json_string(payload, field::ROOM_ID);
    } else if (id == rpc::RESPOND_INVITE || id == rpc::MERGE_PREVIEW) {
        // The payload has only the invitation's id, so the room comes from what learn() kept when
        // the event passed through this node.
        auto it = i.room_of_invite.find(json_string(payload, field::INVITE_ID));
        if (it != i.room_of_invite.end()) room = it->second;
    } else if (id == rpc::CONFIRM_MERGE) {
        auto it = i.room_of_merge.find(json_string(payload, field::MERGE_ID));
        if (it != i.room_of_merge.end()) room = it->second;
    }
    // An unknown invitation, a missing room or an overlong id still gets a proper answer, from the
    // local engine.
    if (room.empty() || room.size() > MAX_ID_CHARS) return done(i.host.rooms.call(user_id, id, payload, now));
    Impl* raw = &i;
    i.route(
        room, now + i.opt.route_deadline_s,
        [raw, user_id, id, payload, done] { done(raw->host.rooms.call(user_id, id, payload, raw->clock)); },
        [raw, user_id, id, payload, room, done](const std::string& owner, std::function<void()> retry) {
            Json msg = {{"kind", "call"}, {"uid", user_id}, {"id", id}, {"payload", payload}, {"room", room}};
            raw->request(owner, msg, [done, retry](std::optional<Json> rep) {
                // No answer in time and "not here" are handled the same way: route() looks the
                // owner up again until its deadline, then gives the caller a 503.
                if (!rep || rep->contains("elsewhere")) return retry();
                done(reply_from(rep->value("reply", Json::object())));
            });
        },
        [done] { done(RpcReply::fail(503, WireCode::INTERNAL, "room unavailable; try again")); });
}

void ClusterNode::event_raised(const std::string& user_id, const std::string& room_id, const std::string& op,
                               const Json& body, Delivery how) {
    Impl& i = *_impl;
    // Learned on the raising side as well, for a user whose own socket is on this node.
    i.learn(room_id, op, body);
    std::set<std::string> nodes;
    auto r = i.remotes_by_user.find(user_id);
    if (r != i.remotes_by_user.end())
        for (uint64_t id : r->second) nodes.insert(i.remotes[id].node);
    for (auto& [node, p] : i.peers)
        if (p.users.count(user_id)) nodes.insert(node);
    if (nodes.empty()) return;
    Json msg = {{"t", "event"}, {"uid", user_id}, {"room", room_id},
                {"op", op},     {"body", body},   {"how", how == Delivery::NOTIFICATION ? "n" : "m"}};
    for (const std::string& node : nodes) i.send(node, msg);
}

void ClusterNode::tick(double now) {
    Impl& i = *_impl;
    i.clock = now;
    if (i.presence_changed || now >= i.next_heartbeat) i.heartbeat();
    if (now >= i.next_renewal) i.renew();
    std::vector<std::string> silent;
    for (auto& [node, p] : i.peers)
        if (now - p.last_seen > i.opt.node_timeout_s) silent.push_back(node);
    // Collected first, because node_gone() erases from `peers`.
    for (auto& node : silent) i.node_gone(node, "silent");
    // Callbacks run after the sweep, as a timed-out request usually calls retry(), which adds a
    // timer and may lead to new requests. Run inside the loop, they would change the containers
    // being walked.
    std::vector<std::function<void(std::optional<Json>)>> expired;
    for (auto it = i.pending.begin(); it != i.pending.end();) {
        if (it->second.deadline <= now) {
            expired.push_back(std::move(it->second.done));
            it = i.pending.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& done : expired) done(std::nullopt);
    std::vector<std::function<void()>> due;
    for (auto it = i.timers.begin(); it != i.timers.end();) {
        if (it->first <= now) {
            due.push_back(std::move(it->second));
            it = i.timers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& fn : due) fn();
}

void ClusterNode::shutdown() {
    Impl& i = *_impl;
    i.heartbeat(/*leaving=*/true);
    i.host.room_store.release_rooms(i.self);
}

}  // namespace vq::server
