/*
 * Runs the rooms: who is in them, who may enter, who hosts, which transport they use and what
 * their shared screen shows. Requests come in through call(), which looks a procedure up by name,
 * and through the socket entry points; each checks the request, changes the maps in Impl, tells
 * the users concerned through the event sink and writes the room to the store when there is one. A
 * seat outlives its socket for a grace period, and tick() must be called regularly to end lapsed
 * seats, empty rooms, old invitations and merges, and to move rooms off lost relays. Nothing here
 * locks, so all calls have to come from one thread. The entry points that take `now` expect the
 * same monotonic seconds throughout.
 */
#include "server/control/room_engine.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/control/rate_limiter.h"
#include "server/store/account_store.h"

namespace vq::server {

using namespace control_wire;

namespace {

// One string serves both as the payload field and as the key in the account store.
const char* const PREF_ALLOW_INVITES = field::ALLOW_INVITES;

Json join_error(int code, const std::string& message) {
    return error_envelope("", code, message);
}

// For log lines. An id shorter than eight characters, even an empty one, comes back whole, since
// substr clamps the length.
std::string short_id(const std::string& id) {
    return id.substr(0, 8);
}

// Plain wall-clock time, unlike server_clock_ms() below: its one use is created_ms, which is
// stored and compared across restarts.
int64_t unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int64_t server_clock_ms() {
    using namespace std::chrono;
    // Unix time read once, then carried on by the monotonic clock: a wall-clock step never moves
    // the time that video positions are extrapolated from.
    static const auto wall0 = system_clock::now();
    static const auto mono0 = steady_clock::now();
    // Both statics are fixed at the first call. If that read 1,000,000 ms, a call 250 ms later
    // gives 1,000,250 even when the wall clock was set back in between.
    return duration_cast<milliseconds>(wall0.time_since_epoch() + (steady_clock::now() - mono0)).count();
}

// The token admits one identity to one room until `exp`: with now_unix 1000 and ttl_s 600, until
// 1600. The key travels in it as the issuer, while the secret only signs and is not part of the
// claims.
std::string make_media_token(const std::string& key, const std::string& secret, const std::string& identity,
                             const std::string& name, const std::string& room, int64_t now_unix,
                             int64_t ttl_s) {
    Json claims = {{"iss", key},
                   {"sub", identity},
                   {"nbf", now_unix},
                   {"exp", now_unix + ttl_s},
                   {"name", name},
                   {"video",
                    {{"room", room},
                     {"roomJoin", true},
                     {"canPublish", true},
                     {"canSubscribe", true},
                     {"canPublishData", true}}}};
    return jwt_sign_hs256(claims, secret);
}

// The maps refer to each other by id, and their entries must agree: users[uid].room names the room
// whose members include uid, and `online` holds just the users whose socket set is not empty. Code
// that changes one side has to change the other.
struct RoomEngine::Impl {
    // A seat in a room. It stays while its user is away, with `connected` false, until grace_until
    // passes or the user comes back.
    struct Member {
        std::string user_id;
        Json profile;  // display_name, avatar_url, height_m
        // The one socket that holds the seat; a user's other sockets can close without touching
        // it. It is 0 after a restore, until the user joins again.
        uint64_t socket = 0;
        bool connected = true;
        // On the same clock as the `now` of the entry points, and meaningful only while
        // `connected` is false.
        double grace_until = 0;
        // Taken from next_order, so a lower number means an earlier arrival; hand_over() picks the
        // next host by it.
        uint64_t order = 0;
        std::string relay;  // the relay it was last sent to
    };
    struct Room {
        std::string id;
        Listing listing;
        int64_t capacity = DEFAULT_CAPACITY;
        // Zero or less means that losing the socket gives up the seat at once.
        double reconnect_grace_s = DEFAULT_GRACE_S;
        // May name someone without a seat: the creator is host from the start but enters through
        // match_join() like anyone else. Host procedures therefore check membership as well.
        std::string host_id;
        double created_at = 0;        // monotonic: the expiry of a room nobody entered
        int64_t created_ms = 0;       // Unix: the listing order, kept over restarts
        std::vector<Member> members;  // in joining order
        // The creator, invitees who accepted and users the host let in. An entry passes over the
        // registration rule and the confirm policy, not over a kick, a block with the host or a
        // full room, and admit() uses it up.
        std::set<std::string> approved;
        std::vector<std::pair<std::string, Json>> pending;  // asked to join, awaiting the host
        // Nothing takes an entry out again, so a kick holds for the life of the room, restarts
        // with a store included.
        std::set<std::string> kicked;
        // Users who were sent MIGRATE for this room and have not reported back. It is not stored,
        // so a restart forgets them.
        std::set<std::string> migrating_in;
        // An empty object means the screen was never set, which video_out() and set_video() both
        // test for.
        Json video = Json::object();
        std::string transport = TRANSPORT_LIVEKIT;
        std::string relay;          // with relays that come and go: the URL of this room's relay
        bool relay_wanted = false;  // none was free when last asked (said once in the log)

        // The pointer leads into the vector, so adding or removing a member makes it invalid.
        Member* member(const std::string& uid) {
            for (auto& m : members)
                if (m.user_id == uid) return &m;
            return nullptr;
        }
        bool has_pending(const std::string& uid) const {
            return std::any_of(pending.begin(), pending.end(), [&](auto& p) { return p.first == uid; });
        }
        void drop_pending(const std::string& uid) {
            pending.erase(
                std::remove_if(pending.begin(), pending.end(), [&](auto& p) { return p.first == uid; }),
                pending.end());
        }
    };
    struct Socket {
        std::string user_id;
        std::string username;
        std::string session_id;
        std::set<std::string> told;  // refused signals already logged, by cause
    };
    // Created on first need and dropped once the user has neither a socket nor a room, which
    // socket_closed() and tick() check.
    struct User {
        std::set<uint64_t> sockets;
        std::string display_name;
        bool visible = false;
        std::string room;  // the room the user is a member of, "" when none
    };
    // An open invitation, kept under its id in `invites`. from_profile is a snapshot, so later
    // changes to the sender's seat do not show in it.
    struct Invite {
        std::string from, to, room_id;
        Json from_profile;
        double created = 0;
    };
    // The outcome of a preview, waiting for confirm_merge(). `eligible` is fixed at that moment:
    // whoever enters the old room afterwards is not taken along.
    struct Merge {
        std::string owner, from_room, to_room, invite_id;
        std::vector<std::string> eligible;
        double created = 0;
    };

    // Held by reference, so the account store and the sink must outlive the engine.
    AccountStore& store;
    EventSink& sink;
    RoomEngineOptions opt;
    // May be null; the rooms then live in memory alone and save() and forget() do nothing.
    RoomStore* room_store;
    bool shut = false;  // after shutdown the store keeps the rooms as they were saved then
    // Lets helpers without a `now` parameter, such as stored() and media_url_of(), work out time
    // left. It is only as fresh as the last entry point that set it.
    double clock = 0;   // the latest time an entry point was given
    std::unordered_map<std::string, Room> rooms;
    std::unordered_map<uint64_t, Socket> sockets;
    std::unordered_map<std::string, User> users;
    // The users with at least one socket: list_online walks these, not every user ever seen.
    std::set<std::string> online;
    std::map<std::string, Invite> invites;
    std::map<std::string, Merge> merges;
    uint64_t next_order = 1;
    // One bucket per socket number, so a user with two sockets has two allowances.
    RateLimiter signals;
    RoomEngine::ProfileHook profile_hook;

    Impl(AccountStore& s, EventSink& k, RoomEngineOptions o, RoomStore* rs)
        : store(s), sink(k), opt(std::move(o)), room_store(rs), signals(opt.signal_burst, opt.signal_per_s) {}

    // True with pick_relay set even if no relay is up at the moment; create_room() deals with that
    // case by itself.
    bool has_relay() const { return !opt.media_url.empty() || opt.pick_relay; }
    // Without a relay every room is a mesh room.
    std::string default_transport() const { return has_relay() ? TRANSPORT_LIVEKIT : TRANSPORT_MESH; }

    // ---- the store ----

    StoredRoom stored(const Room& r) const {
        // Times are stored as seconds left, since a monotonic reading means nothing to another
        // process. A member away until 130 is stored at clock 100 as 30, and restored at now = 5
        // has until 35. A connected member is stored as -1.
        StoredRoom out;
        out.room_id = r.id;
        out.name = r.listing.name;
        out.listed = r.listing.listed;
        out.join_policy = r.listing.join_policy;
        out.allow_anonymous = r.listing.allow_anonymous;
        out.allow_scaling = r.listing.allow_scaling;
        out.capacity = r.capacity;
        out.reconnect_grace_s = r.reconnect_grace_s;
        out.host_id = r.host_id;
        out.created_ms = r.created_ms;
        out.video = r.video;
        out.transport = r.transport;
        out.relay = r.relay;
        for (auto& m : r.members)
            out.members.push_back(StoredMember{m.user_id, m.profile, static_cast<int64_t>(m.order),
                                               m.connected ? -1.0 : std::max(0.0, m.grace_until - clock),
                                               m.relay});
        out.approved.assign(r.approved.begin(), r.approved.end());
        out.kicked.assign(r.kicked.begin(), r.kicked.end());
        for (auto& [uid, profile] : r.pending) out.pending.push_back(StoredRequest{uid, profile});
        // Invitations sit in one map for all rooms, so the whole map is searched for those of this
        // room. They are stored as part of the room, and changing one calls for saving its room.
        for (auto& [id, inv] : invites)
            if (inv.room_id == r.id)
                out.invites.push_back(StoredInvite{id, inv.from, inv.to, inv.from_profile,
                                                   std::max(0.0, opt.invite_ttl_s - (clock - inv.created))});
        return out;
    }

    // Writes the room through; a failed write (the store names its cause) leaves the room going
    // on in memory.
    void save(const Room& r) {
        // Once `shut` is set, the sockets that close during the shutdown can no longer overwrite
        // the seats saved a moment before.
        if (!room_store || shut) return;
        room_store->save_room(stored(r));
    }
    // For callers that may just have removed the last member: the room can be gone by then, which
    // makes a reference to it dangle, while a lookup by id simply finds nothing.
    void save(const std::string& room_id) {
        if (Room* r = find_room(room_id)) save(*r);
    }
    void forget(const std::string& room_id) {
        if (!room_store || shut) return;
        room_store->remove_room(room_id);
    }

    // Rebuilds a room as if all its members had just lost their sockets: every seat is away with a
    // deadline, and match_join() brings its user back to it.
    void restore(const StoredRoom& s, double now) {
        Room r;
        r.id = s.room_id;
        r.listing.name = s.name;
        r.listing.listed = s.listed;
        r.listing.join_policy = s.join_policy;
        r.listing.allow_anonymous = s.allow_anonymous;
        r.listing.allow_scaling = s.allow_scaling;
        r.capacity = s.capacity;
        r.reconnect_grace_s = s.reconnect_grace_s;
        r.host_id = s.host_id;
        // Starts the nobody-entered timeout afresh, as the old monotonic reading is of no use
        // here.
        r.created_at = now;
        r.created_ms = s.created_ms;
        r.video = s.video.is_object() ? s.video : Json::object();
        r.transport = s.transport.empty() ? default_transport() : s.transport;
        r.relay = s.relay;
        // A relay room restored on a server that has lost its relay still meets, peer to peer.
        if (r.transport == TRANSPORT_LIVEKIT && !has_relay()) r.transport = TRANSPORT_MESH;
        for (auto& sm : s.members) {
            Member m;
            m.user_id = sm.user_id;
            m.profile = sm.profile;
            m.socket = 0;
            m.connected = false;
            // A member already away keeps what it had left. One stored as connected gets the
            // longer of the two graces: with 10 s for the room and 60 s for a restart, 60 s.
            m.grace_until = now + (sm.away_left_s >= 0 ? sm.away_left_s
                                                       : std::max(s.reconnect_grace_s, opt.restart_grace_s));
            m.order = static_cast<uint64_t>(std::max<int64_t>(sm.seat, 0));
            m.relay = sm.relay;
            // Keeps new arrivals behind the restored ones: after seats 3 and 7, next_order is at
            // least 8.
            next_order = std::max(next_order, m.order + 1);
            // Makes the user entry if there is none, without a socket, so the user does not count
            // as online yet.
            users[m.user_id].room = r.id;
            r.members.push_back(std::move(m));
        }
        std::sort(r.members.begin(), r.members.end(), [](auto& a, auto& b) { return a.order < b.order; });
        r.approved.insert(s.approved.begin(), s.approved.end());
        r.kicked.insert(s.kicked.begin(), s.kicked.end());
        for (auto& p : s.pending) r.pending.emplace_back(p.user_id, p.profile);
        for (auto& si : s.invites) {
            Invite inv;
            inv.from = si.from_id;
            inv.to = si.to_id;
            inv.room_id = s.room_id;
            inv.from_profile = si.from_profile;
            // Back-dates the invitation so that the usual expiry test still fits: with a ttl of
            // 600 and 200 left, `created` is now - 400 and it lapses about 200 s from now.
            inv.created = now - std::max(0.0, opt.invite_ttl_s - si.ttl_left_s);
            invites.emplace(si.invite_id, std::move(inv));
        }
        rooms.emplace(r.id, std::move(r));
    }

    // ---- helpers ----

    Room* find_room(const std::string& id) {
        // A pointer from here survives changes to other rooms, as unordered_map does not move its
        // elements, but it dies with the room itself. Look the room up again after anything that
        // may close it.
        auto it = rooms.find(id);
        return it == rooms.end() ? nullptr : &it->second;
    }

    void emit(const std::string& uid, const std::string& room, const std::string& op, const Json& body,
              Delivery how = Delivery::MATCH_DATA) {
        sink.send_event(uid, room, op, body, how);
    }
    // Members who are away get nothing; match_join() brings them up to date with the configuration
    // and the roster when they return.
    void broadcast(Room& r, const std::string& op, const Json& body, const std::string& except = "") {
        for (auto& m : r.members)
            if (m.connected && m.user_id != except) emit(m.user_id, r.id, op, body);
    }

    // Registered means an account with a verified e-mail address; a guest account without one does
    // not count.
    bool registered(const std::string& uid) {
        auto a = store.account(uid);
        return a && !a->email.empty() && a->verified;
    }
    // A block by either side counts, whoever made it.
    bool blocked_either(const std::string& a, const std::string& b) {
        return store.is_blocked(a, b) || store.is_blocked(b, a);
    }

    Json listing(const Room& r) const { return build_listing(r.listing); }

    // Builds what a client needs to connect to the room: the peers for a mesh, or the address and
    // a token for a relay. It is not a pure read: it may give the room a relay and save it, and it
    // notes on the member's seat which relay it was told. The profile is passed in because a user
    // who is migrating has no seat here yet.
    Json config_for(Room& r, const std::string& uid, const Json& profile) {
        Json c = listing(r);
        c["type"] = r.transport;
        if (r.transport == TRANSPORT_MESH) {
            c["ice_servers"] = opt.ice_servers;
            Json peers = Json::array();
            // Members who are away are left out, as there is no peer to connect to until they
            // return.
            for (auto& m : r.members)
                if (m.connected && m.user_id != uid) peers.push_back(Json{{"id", m.user_id}});
            c["peers"] = peers;
        } else {
            c["url"] = media_url_of(r);
            // match_join() compares this note with the room's relay to find members who missed a
            // move. For a user without a seat here, migration_done() fills it in.
            if (Member* m = r.member(uid); m && !r.relay.empty()) m->relay = r.relay;
            c["token"] = make_media_token(opt.livekit_key, opt.livekit_secret, uid,
                                          json_string(profile, field::DISPLAY_NAME), r.id, unix_now(),
                                          opt.media_token_ttl_s);
        }
        c["self_id"] = uid;
        c["publish"] = true;
        c["session_id"] = r.id;
        c["host_id"] = r.host_id;
        c["video"] = video_out(r);
        return c;
    }

    // ---- relays ----

    // The relay a member of the room connects to. A room without one (stored before relays came
    // and went) gets one now, and keeps it, so that all its members meet on the same.
    std::string media_url_of(Room& r) {
        if (r.relay.empty() && opt.pick_relay && give_relay(r, clock)) save(r);
        // Without a relay of its own the room uses the server's fixed one, and the address is
        // empty when there is none either.
        return r.relay.empty() ? opt.media_url : r.relay;
    }
    // The least loaded relay; with none free, the server's own relay (when it has one).
    bool give_relay(Room& r, double now) {
        // Callers check that pick_relay is set before they come here.
        std::string url = opt.pick_relay(now);
        if (url.empty()) url = opt.media_url;
        if (url.empty()) return wants_relay(r);
        r.relay = url;
        return true;
    }
    bool wants_relay(Room& r) {
        // The flag keeps tick() from repeating the warning on each pass; move_off_lost_relays()
        // clears it when the room has moved.
        if (!r.relay_wanted) log_warning("RoomEngine", "no media relay is free for room " + short_id(r.id));
        r.relay_wanted = true;
        return false;
    }
    // Rooms whose relay is gone move to another, their members through `migrate` (the room stays
    // the same; migration_complete only confirms it). With no other relay free the room waits.
    void move_off_lost_relays(double now) {
        if (!opt.pick_relay || !opt.relay_lost) return;
        for (auto& [id, r] : rooms) {
            if (r.transport != TRANSPORT_LIVEKIT || r.relay.empty() || !opt.relay_lost(r.relay, now))
                continue;
            std::string to = opt.pick_relay(now);
            // Being offered the lost relay again counts as none free; the room keeps its address
            // and is tried again on the next tick.
            if (to.empty() || to == r.relay) {
                wants_relay(r);
                continue;
            }
            r.relay_wanted = false;
            std::string from = r.relay;
            // Set before the members are told, because config_for() reads the relay from the room.
            r.relay = to;
            size_t moving = 0;
            // Members who are away are skipped. Their seats still name the old relay, by which
            // match_join() notices on their return that they have to move.
            for (auto& m : r.members)
                if (m.connected) {
                    send_to_relay(r, m);
                    ++moving;
                }
            save(r);
            log_info(strf("[control] room %s moves from relay %s to %s: %zu members told",
                          short_id(id).c_str(), from.c_str(), to.c_str(), moving));
        }
    }

    void send_to_relay(Room& r, Member& m) {
        // Entered before the event goes out, so that the client's migration report finds it;
        // migration_done() refuses anyone who is not in this set.
        r.migrating_in.insert(m.user_id);
        emit(m.user_id, r.id, event::MIGRATE, one(field::CONFIG, config_for(r, m.user_id, m.profile)));
    }

    // The facts as they go out, stamped with the server's clock; {} for a room whose screen was
    // never set.
    Json video_out(const Room& r) const {
        if (!r.video.is_object() || r.video.empty()) return Json::object();
        VideoFacts v = parse_video_facts(r.video);
        // position_ms holds as of updated_ms, and this stamp lets the receiver carry it on. For a
        // playing video, position 5000 updated at 10000 and stamped 12000 stands at 7000.
        v.server_time_ms = server_ms();
        return build_video_facts(v);
    }
    double server_ms() const {
        // A clock given in the options takes the place of the process-wide one.
        return static_cast<double>(opt.clock_ms ? opt.clock_ms() : server_clock_ms());
    }

    Json presence(uint64_t socket_id, const std::string& uid) {
        Json p = {
            {"user_id", uid}, {"session_id", ""}, {"username", ""}, {"persistence", false}, {"status", ""}};
        // For a socket that is not known the entry still names the user, with session_id and
        // username left empty.
        auto it = sockets.find(socket_id);
        if (it != sockets.end()) {
            p["session_id"] = it->second.session_id;
            p["username"] = it->second.username;
        }
        return p;
    }

    Json profile_from_metadata(const std::string& uid, const Json& meta) {
        MemberProfile profile = parse_join_metadata(meta);
        // A client that sends no name gets the one known from its presence or account, cut to the
        // length a profile may have.
        if (profile.display_name.empty()) {
            auto u = users.find(uid);
            if (u != users.end()) profile.display_name = utf8_prefix(u->second.display_name, MAX_NAME_CHARS);
        }
        return build_profile(profile);
    }

    // Moves the host to the longest-present member, preferring one whose socket is up.
    void hand_over(Room& r) {
        // Two passes: with seats 2 (away), 5 and 9 (both connected) the first picks 5; only when
        // nobody is connected does the second pick 2. Saving is left to remove_member(), which
        // calls this.
        const Member* next = nullptr;
        for (auto& m : r.members)
            if (m.connected && (!next || m.order < next->order)) next = &m;
        if (!next)
            for (auto& m : r.members)
                if (!next || m.order < next->order) next = &m;
        // An empty room keeps its host_id; it is closed rather than handed on.
        if (!next) return;
        r.host_id = next->user_id;
        log_info(
            strf("[control] room %s: host is now %s", short_id(r.id).c_str(), short_id(r.host_id).c_str()));
        broadcast(r, event::HOST_CHANGED, one(field::HOST_ID, r.host_id));
        // Requests the old host never answered now wait on the new one.
        for (auto& [uid, profile] : r.pending)
            emit(r.host_id, r.id, event::JOIN_REQUEST_PENDING, build_member_entry(uid, profile));
    }

    // Called for rooms without members only, so nobody is told but those who were waiting for the
    // host. Invitations to the room stay until they lapse or are answered, and respond_invite()
    // then reports the room as unavailable.
    void close_room(const std::string& id, const char* reason) {
        const std::string room_id = id;  // `id` may be the room's own, gone with it below
        Room* r = find_room(room_id);
        if (!r) return;
        for (auto& [uid, profile] : r->pending)
            emit(uid, room_id, event::JOIN_DENIED, one(field::REASON, "room closed"), Delivery::NOTIFICATION);
        log_info(strf("[control] room %s closed (%s)", short_id(room_id).c_str(), reason));
        rooms.erase(room_id);
        forget(room_id);
    }

    // Takes a member out of a room, telling the others and handing the host on; closes the room
    // when it empties.
    void remove_member(Room& r, const std::string& uid) {
        // This may close the room, so the caller must not use `r` afterwards without looking it up
        // again. `uid` must not be the seat's own string, because it is read after the seat is
        // erased.
        auto it = std::find_if(r.members.begin(), r.members.end(), [&](auto& m) { return m.user_id == uid; });
        if (it == r.members.end()) return;
        r.members.erase(it);
        auto u = users.find(uid);
        if (u != users.end() && u->second.room == r.id) u->second.room.clear();
        // Sent after the erase, so the one leaving is not among the receivers, and before any
        // change of host.
        broadcast(r, event::ROSTER_REMOVE, one(field::USER_ID, uid));
        if (r.members.empty()) {
            close_room(r.id, "empty");
            return;
        }
        // Runs once the old host's seat is gone, so it cannot be chosen again.
        if (r.host_id == uid) hand_over(r);
        save(r);
    }

    // Keeps a user to one room at a time. except_room is the room being entered, which must not be
    // left on the way in.
    void leave_current_room(const std::string& uid, const std::string& except_room = "") {
        auto u = users.find(uid);
        if (u == users.end() || u->second.room.empty() || u->second.room == except_room) return;
        if (Room* old = find_room(u->second.room)) remove_member(*old, uid);
        // Also clears the name of a room that no longer exists, where remove_member() had no
        // chance to.
        u->second.room.clear();
    }

    // Sends the newcomer the configuration and everyone present; tells the others.
    void admit(Room& r, uint64_t socket_id, const std::string& uid, const Json& profile,
               const std::function<void(const Json&)>& answer) {
        // Leaving first may close the old room or pass its host on. It cannot invalidate `r`,
        // which is a different room.
        leave_current_room(uid, r.id);
        Member m;
        m.user_id = uid;
        m.profile = profile;
        m.socket = socket_id;
        m.order = next_order++;
        // The seat has to exist before the answer is built: match_answer() counts it, and
        // config_for() notes the relay on it.
        r.members.push_back(m);
        // The approval is spent. Someone who leaves a confirm room and returns has to ask again,
        // unless they are its host.
        r.approved.erase(uid);
        r.drop_pending(uid);
        users[uid].room = r.id;
        // The newcomer gets the answer to its join first, then the configuration, then the roster;
        // the others hear of it last.
        answer(match_answer(r, socket_id, uid));
        emit(uid, r.id, event::JOIN_APPROVED, one(field::CONFIG, config_for(r, uid, profile)));
        announce_roster(r, uid);
        broadcast(r, event::ROSTER_ADD, build_member_entry(uid, profile), uid);
        log_info(strf("[control] %s joined room %s (%zu/%lld)", short_id(uid).c_str(), short_id(r.id).c_str(),
                      r.members.size(), static_cast<long long>(r.capacity)));
        // Comes last so that the relay noted by config_for() is stored too.
        save(r);
    }

    void announce_roster(Room& r, const std::string& uid) {
        // Goes through every seat, so the receiver finds its own entry in the roster as well.
        for (auto& other : r.members) {
            Json entry = build_member_entry(other.user_id, other.profile);
            // A member away on its reconnect grace has no mesh to connect to until it is back.
            if (!other.connected) entry["away"] = true;
            emit(uid, r.id, event::ROSTER_ADD, entry);
        }
    }

    Json match_answer(Room& r, uint64_t socket_id, const std::string& uid) {
        Json presences = Json::array();
        // Only the other connected members are listed, while `size` counts all seats: with the
        // caller, one connected and one away member, size is 3 and presences has one entry.
        for (auto& m : r.members)
            if (m.user_id != uid && m.connected) presences.push_back(presence(m.socket, m.user_id));
        return Json{{"match",
                     {{"match_id", r.id},
                      {"authoritative", true},
                      {"label", ""},
                      {"size", r.members.size()},
                      {"presences", presences},
                      {"self", presence(socket_id, uid)}}}};
    }

    // ---- procedures ----

    RpcReply create_room(const std::string& uid, const Json& p, double now) {
        Room r;
        CreateRoom c;
        std::string error;
        // Nothing has been stored or announced yet, so a bad payload leaves no trace.
        if (!read_create_room(p, c, error)) return RpcReply::bad_input(error);
        r.listing = c.listing;
        r.capacity = c.capacity;
        r.reconnect_grace_s = static_cast<double>(c.reconnect_grace_s);
        r.transport = c.transport.empty() ? default_transport() : c.transport;
        r.id = new_uuid();
        // A relay room starts on the least loaded relay; with none free, on the server's own one,
        // and without that it meets peer to peer, as on a server with no relay at all.
        if (r.transport == TRANSPORT_LIVEKIT && opt.pick_relay) give_relay(r, now);
        if (r.transport == TRANSPORT_LIVEKIT && r.relay.empty() && opt.media_url.empty())
            r.transport = TRANSPORT_MESH;
        r.host_id = uid;
        r.created_at = now;
        r.created_ms = unix_ms();
        // Lets the creator into a confirm room, and into one closed to unregistered users. The
        // room starts with no members, and tick() closes it if nobody enters in time.
        r.approved.insert(uid);
        log_info(strf("[control] %s created room %s (%s, %s, %s)", short_id(uid).c_str(),
                      short_id(r.id).c_str(), r.listing.listed ? "listed" : "unlisted",
                      r.listing.join_policy.c_str(), r.transport.c_str()));
        // Copied out first, because `r` is moved from on the next line.
        std::string id = r.id;
        save(rooms.emplace(id, std::move(r)).first->second);
        return RpcReply::success(one(field::ROOM_ID, id));
    }

    RpcReply join_request(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        // The rules are applied to the match join that follows, whose refusal carries the reason.
        if (!find_room(room_id)) return RpcReply::not_found("room not found");
        return RpcReply::success(one(field::ROOM_ID, room_id));
    }

    RpcReply leave(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        // The id is optional here: an empty or unknown one succeeds without doing anything, so
        // leaving twice does no harm.
        std::string room_id = f.text(field::ROOM_ID, "", MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (Room* r = find_room(room_id)) {
            r->drop_pending(uid);
            r->migrating_in.erase(uid);
            // May close the room and leave `r` dangling, so the save after it goes by id.
            if (r->member(uid)) remove_member(*r, uid);
            save(room_id);
        }
        return RpcReply::success();
    }

    // The room and its host check of a host-only procedure.
    RpcReply host_room(const std::string& uid, const std::string& room_id, Room*& out) {
        // `out` is set even when the host check fails; only "room not found" leaves it null.
        // Callers must look at the reply before using it.
        out = find_room(room_id);
        if (!out) return RpcReply::not_found("room not found");
        // Both tests are needed, since a creator who has not entered yet is host without having a
        // seat.
        if (out->host_id != uid || !out->member(uid)) return RpcReply::denied("only the host can do that");
        return RpcReply::success();
    }

    RpcReply kick(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        std::string target = f.required_text(field::USER_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        Room* r;
        if (auto e = host_room(uid, room_id, r); !e.ok()) return e;
        // This also keeps the room from emptying below: the host always stays behind, so `r`
        // remains valid after the removal.
        if (target == uid) return RpcReply::bad_input("the host cannot kick themselves");
        // The target need not be in the room. Kicking someone who is absent keeps them out from
        // now on, and withdraws an approval or request they had.
        r->kicked.insert(target);
        r->approved.erase(target);
        r->drop_pending(target);
        if (r->member(target)) {
            // Told before the seat goes, and apart from the ROSTER_REMOVE that goes to those who
            // remain.
            emit(target, r->id, event::EJECTED, Json::object());
            remove_member(*r, target);
        }
        log_info(strf("[control] room %s: %s kicked %s", short_id(room_id).c_str(), short_id(uid).c_str(),
                      short_id(target).c_str()));
        // remove_member() saves only when there was a seat; this covers a target who had none.
        save(room_id);
        return RpcReply::success();
    }

    RpcReply transfer_host(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        std::string target = f.required_text(field::USER_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        Room* r;
        if (auto e = host_room(uid, room_id, r); !e.ok()) return e;
        // Having a seat is enough: the host may be passed to a member who is away on its grace.
        if (!r->member(target)) return RpcReply::not_found("that user is not in the room");
        if (target == uid) return RpcReply::success();
        r->host_id = target;
        save(*r);
        broadcast(*r, event::HOST_CHANGED, one(field::HOST_ID, target));
        return RpcReply::success();
    }

    RpcReply respond_join(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        std::string target = f.required_text(field::USER_ID, MAX_ID_CHARS);
        // A payload without "approve" counts as a refusal.
        bool approve = f.boolean("approve", false);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        Room* r;
        if (auto e = host_room(uid, room_id, r); !e.ok()) return e;
        // Only an open request can be answered, so a second answer to the same one gets "not
        // found".
        if (!r->has_pending(target)) return RpcReply::not_found("no join request from that user");
        r->drop_pending(target);
        if (approve) {
            // Grants no seat by itself: the client has to send its match join again, which now
            // passes the confirm policy. Both answers go as notifications, since the target is not
            // in the room.
            r->approved.insert(target);
            emit(target, room_id, event::JOIN_GRANTED, one(field::ROOM_ID, room_id), Delivery::NOTIFICATION);
        } else {
            emit(target, room_id, event::JOIN_DENIED, one(field::REASON, "the host declined"),
                 Delivery::NOTIFICATION);
        }
        save(*r);
        return RpcReply::success();
    }

    RpcReply set_listing(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        Room* r;
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (auto e = host_room(uid, room_id, r); !e.ok()) return e;
        std::string error;
        if (!read_listing(p, r->listing, r->listing, error)) return RpcReply::bad_input(error);
        save(*r);
        // The whole listing goes out, not just what changed, and the host who changed it receives
        // it too.
        broadcast(*r, event::LISTING_CHANGED, listing(*r));
        return RpcReply::success();
    }

    RpcReply member_profile_field(const std::string& uid, const Json& p, bool avatar) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        std::string url = avatar ? f.text("url", "", MAX_URL_CHARS) : "";
        double height = avatar ? 0 : f.number("height_m", 0);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        // Written as a negated range so that a NaN, which fails every comparison, is refused as
        // well. A missing height_m reads as 0 and is accepted.
        if (!avatar && !(height >= 0 && height < 10)) return RpcReply::bad_input("height_m is out of range");
        Room* r = find_room(room_id);
        Member* m = r ? r->member(uid) : nullptr;
        if (!m) return RpcReply::not_found("you are not in that room");
        // Changes the profile of this seat only; the account in the store is not touched. An empty
        // url clears the avatar.
        if (avatar)
            m->profile["avatar_url"] = url;
        else
            m->profile["height_m"] = height;
        save(*r);
        broadcast(*r, event::PROFILE_UPDATED, build_member_entry(uid, m->profile));
        return RpcReply::success();
    }

    // Host: every field. A member the host granted: play, pause and scrub only. Refusals answer
    // {"ok": false, "error"} so the client can say why.
    RpcReply set_video(const std::string& uid, const Json& p) {
        auto refuse = [&](const std::string& why) {
            log_info(strf("[control] set_video from %s refused: %s", short_id(uid).c_str(), why.c_str()));
            return RpcReply::success(Json{{"ok", false}, {"error", why}});
        };
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        if (!f.ok()) return refuse(f.error());
        VideoChange c;
        std::string error;
        if (!read_video_change(p, c, error)) return refuse(error);
        Room* r = find_room(room_id);
        if (!r || !r->member(uid)) return refuse("you are not in that room");
        // All changes are made to this copy and reach the room only at the end, so a refusal
        // further down leaves the screen as it was.
        VideoFacts v = parse_video_facts(r->video);
        const bool host = r->host_id == uid;
        // Someone who is not the host needs both: a change limited to playback, and a place in the
        // list of controllers.
        if (!host && !(c.transport_only() && video_controllers_include(r->video, uid)))
            return refuse("only the host can change the room screen");
        // Granting needs a present member, but taking control away also works for somebody who has
        // left.
        if (!c.grant_user.empty() && !r->member(c.grant_user) && c.grant)
            return refuse("that user is not in the room");
        const double now = server_ms();
        // A screen that was never set has no usable time stamp, so counting starts now.
        if (r->video.empty()) v.updated_ms = now;
        if (c.url && *c.url != v.url) {
            // A new video starts at its beginning. The playing flag stays as it was unless the
            // same request changes it.
            v.url = *c.url;
            v.position_ms = 0;
            v.updated_ms = now;
        }
        if (c.playing && *c.playing != v.playing) {
            // Pausing first adds the time played: position 5000 updated at 10000 and paused at
            // 12500 becomes 7500. Starting adds nothing, as a paused position does not move. After
            // a new url in the same request the difference is 0.
            if (v.playing) v.position_ms += now - v.updated_ms;
            v.playing = *c.playing;
            v.updated_ms = now;
        }
        // Applied after the url and play changes, so an explicit position wins over what they
        // worked out.
        if (c.position_ms) {
            v.position_ms = std::max(0.0, *c.position_ms);
            v.updated_ms = now;
        }
        if (c.enabled) v.enabled = *c.enabled;
        if (c.pos) v.pos = *c.pos;
        if (c.yaw) v.yaw = *c.yaw;
        if (c.w) v.w = std::clamp(*c.w, VIDEO_MIN_W, VIDEO_MAX_W);
        if (c.mode) v.mode = *c.mode;
        if (!c.grant_user.empty()) {
            auto& list = v.controllers;
            // Taken out first whether granting or revoking, so granting twice neither lists a user
            // twice nor counts them twice against the limit.
            list.erase(std::remove(list.begin(), list.end(), c.grant_user), list.end());
            if (c.grant) {
                if (list.size() >= MAX_VIDEO_CONTROLLERS) return refuse("too many people control the screen");
                list.push_back(c.grant_user);
            }
        }
        // The server time belongs to the moment of sending, so the stored facts hold 0 and
        // video_out() stamps each outgoing copy.
        v.server_time_ms = 0;
        r->video = build_video_facts(v);
        save(*r);
        broadcast(*r, event::VIDEO_CHANGED, one(field::VIDEO, video_out(*r)));
        return RpcReply::success(Json{{"ok", true}});
    }

    RpcReply list_public_rooms(const std::string& uid) {
        std::vector<RoomSummary> list;
        // Rooms nobody has entered yet, and rooms the caller was kicked from, are left out. The
        // pointers hold because nothing here changes the map.
        std::vector<const Room*> listed;
        for (auto& [id, r] : rooms)
            if (r.listing.listed && !r.members.empty() && !r.kicked.count(uid)) listed.push_back(&r);
        // Oldest first, by Unix time, so the order stays the same after a restart.
        std::sort(listed.begin(), listed.end(),
                  [](auto* a, auto* b) { return a->created_ms < b->created_ms; });
        for (const Room* r : listed) {
            list.push_back(RoomSummary{r->id, r->listing.name, r->listing.join_policy,
                                       r->listing.allow_anonymous, static_cast<int64_t>(r->members.size()),
                                       r->capacity});
        }
        return RpcReply::success(build_room_list(list));
    }

    RpcReply list_online(const std::string& uid) {
        std::vector<OnlineUser> list;
        std::set<std::string> hidden;
        bool hidden_read = false;
        for (const std::string& id : online) {
            auto it = users.find(id);
            // Visibility is off until the user turns it on with a presence ping.
            if (it == users.end() || !it->second.visible) continue;
            // Whom the caller blocked is read once, and only when there is someone to hide.
            if (!std::exchange(hidden_read, true))
                for (auto& b : store.blocked_by(uid)) hidden.insert(std::move(b));
            if (hidden.count(id)) continue;
            // The other direction, people who blocked the caller, takes one query per candidate.
            // Callers who are visible find themselves in the list.
            if (id != uid && store.is_blocked(id, uid)) continue;
            list.push_back(OnlineUser{id, it->second.display_name});
        }
        return RpcReply::success(build_online_list(list));
    }

    RpcReply presence_ping(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        User& u = users[uid];
        // The present values serve as defaults, so a ping with one field leaves the other alone.
        // Both are set only after the whole payload has been accepted.
        std::string name = f.text(field::DISPLAY_NAME, u.display_name, MAX_NAME_CHARS);
        bool visible = f.boolean("visible", u.visible);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        u.display_name = name;
        u.visible = visible;
        return RpcReply::success();
    }

    RpcReply set_prefs(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        bool allow = f.boolean(PREF_ALLOW_INVITES, true);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        // Without the field nothing is written, so the default of true above cannot overwrite a
        // stored choice.
        if (f.has(PREF_ALLOW_INVITES) &&
            store.set_pref(uid, PREF_ALLOW_INVITES, allow ? "1" : "0") != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the preference");
        return RpcReply::success();
    }

    RpcReply block_user(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string target = f.required_text(field::USER_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (target == uid) return RpcReply::bad_input("you cannot block yourself");
        if (!store.account(target)) return RpcReply::not_found("user not found");
        // The block is only stored and nobody is moved out of a shared room. It takes effect when
        // match_join(), invite() and list_online() next ask for it.
        if (store.add_block(uid, target) != Error::OK)
            return RpcReply::fail(500, WireCode::INTERNAL, "could not store the block");
        return RpcReply::success();
    }

    RpcReply invite(const std::string& uid, const Json& p, double now) {
        PayloadReader f(p);
        std::string target = f.required_text(field::USER_ID, MAX_ID_CHARS);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        std::string from_name = f.text("from_display_name", "", MAX_NAME_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (target == uid) return RpcReply::bad_input("you cannot invite yourself");
        Room* r = find_room(room_id);
        Member* me = r ? r->member(uid) : nullptr;
        if (!me) return RpcReply::not_found("you are not in that room");
        // Guests may sit in rooms but cannot invite others into them.
        if (!registered(uid)) return RpcReply::denied("registration required");
        if (!store.account(target)) return RpcReply::not_found("user not found");
        // A refusing invitee is not revealed to the sender: the call succeeds and nothing is sent.
        if (store.pref(target, PREF_ALLOW_INVITES).value_or("1") == "0" || blocked_either(uid, target))
            return RpcReply::success();
        Invite inv;
        inv.from = uid;
        inv.to = target;
        inv.room_id = room_id;
        inv.created = now;
        inv.from_profile = me->profile;
        inv.from_profile[field::USER_ID] = uid;
        // The name given with the invitation changes this copy alone, not the sender's profile in
        // the room.
        if (!from_name.empty()) inv.from_profile[field::DISPLAY_NAME] = from_name;
        std::string invite_id = new_uuid();
        // Tells the invitee's client that it could bring its room along: the invitee hosts another
        // room with at least one more member. It is only a hint, and merge_preview() checks the
        // host again.
        bool merge_capable = false;
        auto tu = users.find(target);
        if (tu != users.end() && !tu->second.room.empty() && tu->second.room != room_id) {
            Room* theirs = find_room(tu->second.room);
            merge_capable = theirs && theirs->host_id == target && theirs->members.size() > 1;
        }
        emit(target, room_id, event::INVITE_RECEIVED,
             build_invite(control_wire::Invite{invite_id, inv.from_profile, merge_capable}),
             Delivery::NOTIFICATION);
        invites.emplace(invite_id, std::move(inv));
        // Invitations are stored with their room, so saving the room is what makes this one last
        // over a restart.
        save(*r);
        return RpcReply::success();
    }

    RpcReply respond_invite(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string invite_id = f.required_text(field::INVITE_ID, MAX_ID_CHARS);
        std::string response = f.required_text("response", 16);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        if (response != INVITE_ACCEPT && response != INVITE_IGNORE)
            return RpcReply::bad_input("response must be \"accept\" or \"ignore\"");
        auto it = invites.find(invite_id);
        // An invitation meant for somebody else gets the same answer as one that does not exist.
        if (it == invites.end() || it->second.to != uid) return RpcReply::not_found("invitation not found");
        // Copied because the erase destroys the original, and the fields are still needed below.
        Invite inv = it->second;
        invites.erase(it);
        save(inv.room_id);
        if (response == INVITE_IGNORE) return RpcReply::success();
        Room* r = find_room(inv.room_id);
        // The room may have closed, or its host may have kicked the invitee, since the invitation
        // went out. The call still succeeds; the refusal follows as a notification.
        if (!r || r->kicked.count(uid)) {
            emit(uid, inv.room_id, event::JOIN_DENIED, one(field::REASON, "room unavailable"),
                 Delivery::NOTIFICATION);
            return RpcReply::success();
        }
        // Opens the way past the confirm policy and the registration rule. match_join() still
        // checks the block with the host and the capacity.
        r->approved.insert(uid);
        save(*r);
        emit(uid, r->id, event::JOIN_GRANTED, one(field::ROOM_ID, r->id), Delivery::NOTIFICATION);
        return RpcReply::success();
    }

    // Works out who could move and tells the caller, but moves nobody and leaves the invitation
    // open; confirm_merge() does the rest within merge_ttl_s.
    RpcReply merge_preview(const std::string& uid, const Json& p, double now) {
        PayloadReader f(p);
        std::string invite_id = f.required_text(field::INVITE_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        auto it = invites.find(invite_id);
        if (it == invites.end() || it->second.to != uid) return RpcReply::not_found("invitation not found");
        Room* to = find_room(it->second.room_id);
        if (!to) return RpcReply::not_found("the inviting room is gone");
        auto u = users.find(uid);
        Room* from = u == users.end() ? nullptr : find_room(u->second.room);
        if (!from || from == to)
            return RpcReply::fail(400, WireCode::FAILED_PRECONDITION, "you are not in a room");
        if (from->host_id != uid) return RpcReply::denied("only the host can do that");
        Merge m;
        m.owner = uid;
        m.from_room = from->id;
        m.to_room = to->id;
        m.invite_id = invite_id;
        m.created = now;
        std::vector<std::string> dropped;
        // Seats of members who are away count as taken. With a capacity of 8 and 6 seats filled, 2
        // are left: for the caller and the first other member who qualifies. Everyone after that
        // is named in `dropped`.
        int64_t room_left = to->capacity - static_cast<int64_t>(to->members.size());
        // The invitee comes first; the others follow in the order they arrived.
        std::vector<const Member*> order;
        if (const Member* self = from->member(uid)) order.push_back(self);
        for (auto& mem : from->members)
            if (mem.user_id != uid) order.push_back(&mem);
        for (const Member* mem : order) {
            bool fits = static_cast<int64_t>(m.eligible.size()) < room_left;
            bool allowed = mem->user_id == uid || (!to->kicked.count(mem->user_id) &&
                                                   (to->listing.allow_anonymous || registered(mem->user_id)));
            // Members who are away cannot follow a MIGRATE, and those already seated in the target
            // room need no move; both end up among the dropped names.
            if (mem->connected && fits && allowed && !to->member(mem->user_id))
                m.eligible.push_back(mem->user_id);
            else
                dropped.push_back(json_string(mem->profile, "display_name"));
        }
        std::string merge_id = new_uuid();
        // Built before the merge goes into the map, as the move below empties m.eligible.
        emit(uid, from->id, event::MERGE_PREVIEW,
             build_merge_preview(MergePreview{merge_id, dropped, static_cast<int64_t>(m.eligible.size())}));
        merges.emplace(merge_id, std::move(m));
        return RpcReply::success();
    }

    RpcReply confirm_merge(const std::string& uid, const Json& p) {
        PayloadReader f(p);
        std::string merge_id = f.required_text(field::MERGE_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        auto it = merges.find(merge_id);
        if (it == merges.end() || it->second.owner != uid) return RpcReply::not_found("merge not found");
        // Taken out at once, so a merge can be confirmed only one time, even if it then fails
        // because a room is gone.
        Merge m = it->second;
        merges.erase(it);
        // The invitation may have lapsed or been answered since the preview; the target room is
        // saved only if there was one to remove.
        if (invites.erase(m.invite_id)) save(m.to_room);
        Room* to = find_room(m.to_room);
        Room* from = find_room(m.from_room);
        if (!to || !from) return RpcReply::not_found("a room of the merge is gone");
        for (auto& mid : m.eligible) {
            Member* mem = from->member(mid);
            // Left the old room since the preview.
            if (!mem) continue;
            // No seat changes yet. Each client connects to the new room and reports back, and
            // migration_done() then moves its seat; until that happens it remains a member of the
            // old one.
            to->migrating_in.insert(mid);
            // Sent under the old room's id, where the receiver still sits, while the configuration
            // describes the new room.
            emit(mid, from->id, event::MIGRATE, one(field::CONFIG, config_for(*to, mid, mem->profile)));
        }
        log_info(strf("[control] merge of room %s into %s: %zu moving", short_id(m.from_room).c_str(),
                      short_id(m.to_room).c_str(), m.eligible.size()));
        return RpcReply::success();
    }

    RpcReply migration_done(const std::string& uid, const Json& p, bool ok) {
        PayloadReader f(p);
        std::string room_id = f.required_text(field::ROOM_ID, MAX_ID_CHARS);
        if (!f.ok()) return RpcReply::bad_input(f.error());
        Room* to = find_room(room_id);
        if (!to || !to->migrating_in.count(uid)) return RpcReply::not_found("no migration into that room");
        // Used up whether the move worked or not, so another attempt needs a new MIGRATE. After a
        // failure the user simply keeps the old seat.
        to->migrating_in.erase(uid);
        if (!ok) return RpcReply::success();
        auto u = users.find(uid);
        Room* from = u == users.end() ? nullptr : find_room(u->second.room);
        if (from == to && to->member(uid)) return RpcReply::success();  // moved to another relay
        Member moved;
        moved.user_id = uid;
        // Copying the old seat brings along the profile, the socket and the connected state.
        if (from)
            if (Member* old = from->member(uid)) moved = *old;
        if (moved.profile.is_null()) moved.profile = profile_from_metadata(uid, Json::object());
        // Replaces the relay copied from the old seat, since the configuration the client just
        // followed was for this room's relay.
        moved.relay = to->relay;
        // Checked again because the room may have filled since the preview, and before the old
        // seat is given up, so a refused member still has one.
        if (static_cast<int64_t>(to->members.size()) >= to->capacity) return RpcReply::denied("room is full");
        if (from) remove_member(*from, uid);
        to = find_room(room_id);  // the old room's closing does not touch this one, but stay safe
        if (!to) return RpcReply::not_found("room not found");
        // A fresh number puts the arrival behind those already here, whatever its rank was in the
        // old room.
        moved.order = next_order++;
        to->members.push_back(moved);
        users[uid].room = room_id;
        save(*to);
        // The configuration went out with the MIGRATE event, so only the roster is left to send.
        announce_roster(*to, uid);
        broadcast(*to, event::ROSTER_ADD, build_member_entry(uid, moved.profile), uid);
        return RpcReply::success();
    }
};

RoomEngine::RoomEngine(AccountStore& store, EventSink& sink, RoomEngineOptions options, RoomStore* rooms)
    : _impl(std::make_unique<Impl>(store, sink, std::move(options), rooms)) {
    // The handlers keep a reference to the Impl, which sits on the heap behind _impl and so stays
    // in place as long as the engine lives.
    Impl& i = *_impl;
    using P = const Json&;
    using U = const std::string&;
    // The single list of procedures: serves() and call() both look here, so a new one needs an
    // entry and nothing else in this class's dispatch. Handlers that take no `now` ignore it.
    _procedures = {
        {rpc::CREATE_ROOM, [&i](U u, P p, double now) { return i.create_room(u, p, now); }},
        {rpc::JOIN_REQUEST, [&i](U u, P p, double) { return i.join_request(u, p); }},
        {rpc::LEAVE, [&i](U u, P p, double) { return i.leave(u, p); }},
        {rpc::MIGRATION_COMPLETE, [&i](U u, P p, double) { return i.migration_done(u, p, true); }},
        {rpc::MIGRATION_FAILED, [&i](U u, P p, double) { return i.migration_done(u, p, false); }},
        {rpc::RESPOND_INVITE, [&i](U u, P p, double) { return i.respond_invite(u, p); }},
        {rpc::MERGE_PREVIEW, [&i](U u, P p, double now) { return i.merge_preview(u, p, now); }},
        {rpc::CONFIRM_MERGE, [&i](U u, P p, double) { return i.confirm_merge(u, p); }},
        {rpc::INVITE, [&i](U u, P p, double now) { return i.invite(u, p, now); }},
        {rpc::KICK, [&i](U u, P p, double) { return i.kick(u, p); }},
        {rpc::TRANSFER_HOST, [&i](U u, P p, double) { return i.transfer_host(u, p); }},
        {rpc::RESPOND_JOIN, [&i](U u, P p, double) { return i.respond_join(u, p); }},
        {rpc::SET_AVATAR, [&i](U u, P p, double) { return i.member_profile_field(u, p, true); }},
        {rpc::SET_HEIGHT, [&i](U u, P p, double) { return i.member_profile_field(u, p, false); }},
        {rpc::SET_LISTING, [&i](U u, P p, double) { return i.set_listing(u, p); }},
        {rpc::SET_VIDEO, [&i](U u, P p, double) { return i.set_video(u, p); }},
        {rpc::LIST_PUBLIC_ROOMS, [&i](U u, P, double) { return i.list_public_rooms(u); }},
        {rpc::LIST_ONLINE, [&i](U u, P, double) { return i.list_online(u); }},
        {rpc::PRESENCE_PING, [&i](U u, P p, double) { return i.presence_ping(u, p); }},
        {rpc::SET_PREFS, [&i](U u, P p, double) { return i.set_prefs(u, p); }},
        {rpc::BLOCK_USER, [&i](U u, P p, double) { return i.block_user(u, p); }},
    };
}
RoomEngine::~RoomEngine() = default;

void RoomEngine::socket_opened(uint64_t socket, const std::string& user_id, const std::string& username,
                               const std::string& session_id) {
    _impl->sockets[socket] = Impl::Socket{user_id, username, session_id};
    auto& u = _impl->users[user_id];
    // A user can have several sockets open; opening one gives no seat, which takes a match_join().
    u.sockets.insert(socket);
    _impl->online.insert(user_id);
    // The account is asked only when no name is known, so a name set by a ping or a profile change
    // is kept.
    if (u.display_name.empty())
        if (auto a = _impl->store.account(user_id)) u.display_name = a->display_name;
}

void RoomEngine::socket_closed(uint64_t socket, double now) {
    _impl->clock = now;
    auto it = _impl->sockets.find(socket);
    if (it == _impl->sockets.end()) return;
    std::string uid = it->second.user_id;
    _impl->sockets.erase(it);
    auto u = _impl->users.find(uid);
    if (u == _impl->users.end()) return;
    u->second.sockets.erase(socket);
    if (u->second.sockets.empty()) _impl->online.erase(uid);
    Impl::Room* r = _impl->find_room(u->second.room);
    Impl::Member* m = r ? r->member(uid) : nullptr;
    // Only the loss of the socket that holds the seat matters. After a rejoin on socket 8, the
    // late closing of the old socket 7 changes nothing.
    if (m && m->socket == socket && m->connected) {
        if (r->reconnect_grace_s <= 0) {
            // Neither `r` nor `m` may be used after this, as the room may have closed.
            _impl->remove_member(*r, uid);
        } else {
            // Set before the broadcast, which then skips the member who has just gone.
            m->connected = false;
            m->grace_until = now + r->reconnect_grace_s;
            _impl->save(*r);
            _impl->broadcast(*r, event::MEMBER_RECONNECTING, one(field::USER_ID, uid));
            log_info(strf("[control] %s lost its socket; seat kept %.0f s", short_id(uid).c_str(),
                          r->reconnect_grace_s));
        }
    }
    // Comes last, because removing the member above may have been what cleared the room. A user on
    // grace keeps the entry.
    if (u->second.sockets.empty() && u->second.room.empty()) _impl->users.erase(u);
}

void RoomEngine::match_join(uint64_t socket, const std::string& room_id, const Json& metadata, double now,
                            const std::function<void(const Json&)>& answer) {
    _impl->clock = now;
    auto s = _impl->sockets.find(socket);
    if (s == _impl->sockets.end()) return;
    std::string uid = s->second.user_id;
    if (room_id.empty() || room_id.size() > 128)
        return answer(join_error(RT_BAD_INPUT, "match_id is required"));
    Impl::Room* r = _impl->find_room(room_id);
    if (!r) return answer(join_error(RT_MATCH_NOT_FOUND, "room not found"));
    // Someone with a seat skips the kick, block, capacity and policy checks below. A kicked user
    // does not get in this way, as kick() takes the seat.
    if (Impl::Member* m = r->member(uid)) {
        // Back on a new socket (or the same one again): the seat is still there.
        bool was_away = !m->connected;
        // The newest socket takes over the seat, even if the former one is still open.
        m->socket = socket;
        m->connected = true;
        m->grace_until = 0;
        _impl->users[uid].room = r->id;
        _impl->save(*r);
        // Read before config_for() below overwrites it with the room's present relay.
        const std::string sent_to = m->relay;
        answer(_impl->match_answer(*r, socket, uid));
        _impl->emit(uid, r->id, event::JOIN_APPROVED,
                    one(field::CONFIG, _impl->config_for(*r, uid, m->profile)));
        if (m->relay != sent_to) {
            // The room moved to another relay while the member was away: a client that keeps its
            // transport over a rejoin is still on the old one.
            if (!sent_to.empty()) _impl->send_to_relay(*r, *m);
            _impl->save(*r);
        }
        _impl->announce_roster(*r, uid);
        // Requests that came in while the host was away may not have reached it, so all open ones
        // are sent again.
        if (r->host_id == uid)
            for (auto& [pending_uid, profile] : r->pending)
                _impl->emit(uid, r->id, event::JOIN_REQUEST_PENDING,
                            build_member_entry(pending_uid, profile));
        if (was_away) {
            _impl->broadcast(*r, event::MEMBER_RECONNECTED, one(field::USER_ID, uid), uid);
            log_info(strf("[control] %s reconnected to room %s", short_id(uid).c_str(),
                          short_id(room_id).c_str()));
        }
        return;
    }
    // These checks run in order and the first that fails gives the reason the client sees.
    if (r->kicked.count(uid))
        return answer(join_error(RT_MATCH_JOIN_REJECTED, "you were removed from this room"));
    // A block in either direction between the newcomer and the host keeps the newcomer out; blocks
    // among other members are not looked at. The message does not say that a block is the cause.
    if (_impl->blocked_either(uid, r->host_id))
        return answer(join_error(RT_MATCH_JOIN_REJECTED, "room unavailable"));
    bool invited = r->approved.count(uid) > 0;
    if (!invited && !r->listing.allow_anonymous && !_impl->registered(uid))
        return answer(join_error(RT_MATCH_JOIN_REJECTED, "registration required"));
    // Seats of members on their grace count too, so nobody loses a place to a newcomer while it is
    // being kept.
    if (static_cast<int64_t>(r->members.size()) >= r->capacity)
        return answer(join_error(RT_MATCH_JOIN_REJECTED, "room is full"));
    Json profile = _impl->profile_from_metadata(uid, metadata);
    if (r->listing.join_policy == POLICY_CONFIRM && !invited && r->host_id != uid) {
        // Asking again does not queue the user twice, but the host is still reminded by the event
        // below.
        if (!r->has_pending(uid)) {
            r->pending.emplace_back(uid, profile);
            _impl->save(*r);
        }
        // For a confirm room this refusal is the normal first step: the client waits for
        // JOIN_GRANTED and then joins again.
        answer(join_error(RT_MATCH_JOIN_REJECTED, JOIN_PENDING_MESSAGE));
        Json request = {{"user_id", uid}, {"profile", profile}};
        _impl->emit(r->host_id, r->id, event::JOIN_REQUEST_PENDING, request);
        return;
    }
    _impl->admit(*r, socket, uid, profile, answer);
}

void RoomEngine::match_leave(uint64_t socket, const std::string& room_id) {
    auto s = _impl->sockets.find(socket);
    if (s == _impl->sockets.end()) return;
    std::string uid = s->second.user_id;
    if (Impl::Room* r = _impl->find_room(room_id)) {
        r->drop_pending(uid);
        // Leaving on purpose gives up the seat at once, without the grace that a lost socket gets.
        // It goes by user, so any of the user's sockets can do it.
        if (r->member(uid)) _impl->remove_member(*r, uid);
        _impl->save(room_id);
    }
}

void RoomEngine::signal(uint64_t socket, const SignalSend& s, double now) {
    Impl& i = *_impl;
    i.clock = now;
    auto sock = i.sockets.find(socket);
    if (sock == i.sockets.end()) return;
    const std::string uid = sock->second.user_id;
    auto refuse = [&](const std::string& cause, const std::string& line) {
        // Each cause is logged once per socket, so a client that keeps sending cannot fill the
        // log. The sender gets no reply.
        if (!sock->second.told.insert(cause).second) return;
        log_info(strf("[control] signal from %s refused: %s", short_id(uid).c_str(), line.c_str()));
    };
    // Counted before anything is looked up, so refused signals use up tokens as well.
    if (!i.signals.allow(std::to_string(socket), now)) return refuse("rate", "too many signals");
    Impl::Room* r = i.find_room(s.match_id);
    if (!r || r->transport != TRANSPORT_MESH) return refuse("room", "no mesh room " + short_id(s.match_id));
    Impl::Member* from = r->member(uid);
    // A user on the way in has to exchange signals with the members before it can report its
    // migration done, so it may send without a seat.
    const bool moving_in = r->migrating_in.count(uid) > 0;
    if (!moving_in && (!from || !from->connected || from->socket != socket))
        return refuse("sender", "not in room " + short_id(r->id));
    Impl::Member* to = r->member(s.to);
    if (!to || !to->connected || s.to == uid)
        return refuse("addressee", "peer " + short_id(s.to) + " is not in room " + short_id(r->id));
    // The sender's id comes from the socket, not from the message, so a client cannot sign as
    // someone else.
    i.emit(s.to, r->id, event::SIGNAL, build_signal(SignalMessage{uid, r->id, s.payload}));
}

bool RoomEngine::serves(const std::string& id) const {
    return _procedures.count(id) > 0;
}

RpcReply RoomEngine::call(const std::string& uid, const std::string& id, const Json& payload, double now) {
    auto it = _procedures.find(id);
    if (it == _procedures.end()) return RpcReply::not_found("RPC function not found");
    // Set before the handler runs, as saving a room works out the time left from it.
    _impl->clock = now;
    return it->second(uid, payload, now);
}

void RoomEngine::tick(double now) {
    Impl& i = *_impl;
    i.clock = now;
    // The ids are copied because closing a room erases it from the map, which must not happen in
    // the middle of walking it.
    std::vector<std::string> ids;
    for (auto& [id, r] : i.rooms) ids.push_back(id);
    for (auto& id : ids) {
        Impl::Room* r = i.find_room(id);
        if (!r) continue;
        if (r->members.empty()) {
            // Measured from created_at: a room made at 100 with a limit of 60 closes at the first
            // tick past 160.
            if (now - r->created_at > i.opt.empty_room_ttl_s) i.close_room(id, "nobody entered");
            continue;
        }
        // Collected first, since removing a member changes the vector being walked.
        std::vector<std::string> lapsed;
        for (auto& m : r->members)
            if (!m.connected && m.grace_until <= now) lapsed.push_back(m.user_id);
        for (auto& uid : lapsed) {
            log_info(strf("[control] %s did not come back to room %s in time", short_id(uid).c_str(),
                          short_id(id).c_str()));
            // Looked up afresh on each turn, because the previous removal may have closed the
            // room.
            r = i.find_room(id);
            if (!r) break;
            i.remove_member(*r, uid);
            auto u = i.users.find(uid);
            // With the seat gone and no socket open, nothing refers to this user any more.
            if (u != i.users.end() && u->second.sockets.empty() && u->second.room.empty()) i.users.erase(u);
        }
    }
    // Runs after the rooms have been cleared out, so none that has just closed is given a new
    // relay.
    i.move_off_lost_relays(now);
    // Old invitations lapse without a word to either side; a late answer gets "not found".
    for (auto it = i.invites.begin(); it != i.invites.end();)
        it = now - it->second.created > i.opt.invite_ttl_s ? i.invites.erase(it) : std::next(it);
    for (auto it = i.merges.begin(); it != i.merges.end();)
        it = now - it->second.created > i.opt.merge_ttl_s ? i.merges.erase(it) : std::next(it);
}

void RoomEngine::profile_changed(const std::string& user_id, const std::string& display_name,
                                 const std::string& avatar_url) {
    // The hook runs first and also for users who are unknown here, so it sees changes this engine
    // has no use for.
    if (_impl->profile_hook) _impl->profile_hook(user_id, display_name, avatar_url);
    auto u = _impl->users.find(user_id);
    if (u == _impl->users.end()) return;
    // An empty string means unchanged, here and below, so this way cannot clear a name or an
    // avatar.
    if (!display_name.empty()) u->second.display_name = display_name;
    Impl::Room* r = _impl->find_room(u->second.room);
    Impl::Member* m = r ? r->member(user_id) : nullptr;
    if (!m) return;
    if (!display_name.empty()) m->profile["display_name"] = display_name;
    if (!avatar_url.empty()) m->profile["avatar_url"] = avatar_url;
    _impl->save(*r);
    _impl->broadcast(*r, event::PROFILE_UPDATED, build_member_entry(user_id, m->profile));
}

size_t RoomEngine::restore(double now) {
    Impl& i = *_impl;
    i.clock = now;
    if (!i.room_store) return 0;
    std::vector<StoredRoom> stored;
    // A failed read is not fatal: the server starts without rooms.
    if (i.room_store->load_rooms(stored) != Error::OK) {
        log_warning("RoomEngine", "could not read the stored rooms; starting with none");
        return 0;
    }
    size_t count = 0;
    for (const StoredRoom& s : stored) {
        // A room that is already running wins over its stored copy.
        if (s.room_id.empty() || i.rooms.count(s.room_id)) continue;
        i.restore(s, now);
        ++count;
    }
    if (count) log_info(strf("[control] took back %zu rooms from the store", count));
    return count;
}

void RoomEngine::shutdown(double now) {
    Impl& i = *_impl;
    i.clock = now;
    if (i.room_store) {
        // With a store the rooms are meant to go on: they are saved and nobody is told they
        // closed. `shut` must be set after this loop, because save() does nothing once it is.
        for (auto& [id, r] : i.rooms) i.save(r);
        i.shut = true;
        return;
    }
    // Without a store the rooms end here, so the connected members are told.
    for (auto& [id, r] : i.rooms) i.broadcast(r, event::SESSION_CLOSED, Json::object());
    i.rooms.clear();
}

bool RoomEngine::restore_room(const std::string& room_id, double now) {
    Impl& i = *_impl;
    i.clock = now;
    // Refuses a room that is already running, whose state in memory is newer than the stored one.
    if (!i.room_store || i.rooms.count(room_id)) return false;
    std::vector<StoredRoom> stored;
    if (i.room_store->load_rooms(stored) != Error::OK) return false;
    for (const StoredRoom& s : stored) {
        if (s.room_id != room_id) continue;
        i.restore(s, now);
        log_info(strf("[control] took room %s from the store", short_id(room_id).c_str()));
        return true;
    }
    return false;
}

// Lets go of a room without ending it: unlike close_room(), it sends no events and leaves the
// stored copy alone, which is needed where the room is run now.
void RoomEngine::drop_room(const std::string& room_id) {
    Impl& i = *_impl;
    Impl::Room* r = i.find_room(room_id);
    if (!r) return;
    for (auto& m : r->members) {
        auto u = i.users.find(m.user_id);
        // Only if it still names this room, so a user who has moved on meanwhile keeps the new
        // one.
        if (u != i.users.end() && u->second.room == room_id) u->second.room.clear();
    }
    for (auto it = i.invites.begin(); it != i.invites.end();)
        it = it->second.room_id == room_id ? i.invites.erase(it) : std::next(it);
    i.rooms.erase(room_id);
    log_info(strf("[control] room %s is run elsewhere now", short_id(room_id).c_str()));
}

void RoomEngine::on_profile_changed(ProfileHook hook) {
    // There is one hook; setting another replaces it.
    _impl->profile_hook = std::move(hook);
}

bool RoomEngine::has_room(const std::string& room_id) const {
    return _impl->rooms.count(room_id) > 0;
}

std::vector<std::string> RoomEngine::room_ids() const {
    // A copy, so the caller may close or drop rooms while going through it.
    std::vector<std::string> out;
    for (auto& [id, r] : _impl->rooms) out.push_back(id);
    return out;
}

bool RoomEngine::presence_of(const std::string& user_id, std::string& display_name, bool& visible) const {
    auto u = _impl->users.find(user_id);
    // The outputs are left as they were when the user is unknown. A user on grace is still known
    // here, even with no socket open.
    if (u == _impl->users.end()) return false;
    display_name = u->second.display_name;
    visible = u->second.visible;
    return true;
}

size_t RoomEngine::room_count() const {
    return _impl->rooms.size();
}
size_t RoomEngine::socket_count() const {
    return _impl->sockets.size();
}

}  // namespace vq::server
