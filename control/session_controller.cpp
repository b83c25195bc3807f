/*
 * Runs the client's side of one room as a state machine, from a join request through a live
 * transport to the end of the session. User operations go to the server through
 * ControlPlaneClient, and its answers come back as events that approve, refuse, migrate or close.
 * An approval makes a transport from the factory, whose own connect and disconnect signals then
 * move the state. A migration keeps the current transport running beside a pending one until the
 * new one connects. A room lost to the network is remembered and joined again. Signal handlers may
 * re-enter or destroy the controller, so state is set before signals and rechecked after several
 * of them.
 */
#include "control/session_controller.h"

#include <chrono>
#include <utility>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"

namespace vq {

namespace wire = control_wire;
namespace ev = control_wire::event;
namespace rpc = control_wire::rpc;
using control_wire::field::ROOM_ID;
using control_wire::field::USER_ID;

namespace {

const char* CLS = "SessionController";

// Whole milliseconds since the Unix epoch. A double holds such values exactly, so they can be
// mixed with the JSON numbers that the video clock works with.
double system_unix_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// True for an empty string too: it tests that the key is there and has the right type, not that
// the text says something.
bool has_text(const Json& body, const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string();
}

// Join refusals that the client makes itself when its socket is down: the server said nothing.
bool socket_refusal(const std::string& reason) {
    return reason == ControlPlaneClient::DENIED_SOCKET_LOST ||
           reason == ControlPlaneClient::DENIED_NOT_CONNECTED;
}

}  // namespace

const char* SessionController::state_name(State s) {
    // There is no default case, so a compiler can warn when a new state is left out; a value
    // outside the enum falls through to "?".
    switch (s) {
        case IDLE:
            return "IDLE";
        case REQUESTING_JOIN:
            return "REQUESTING_JOIN";
        case AWAITING_APPROVAL:
            return "AWAITING_APPROVAL";
        case CONNECTING:
            return "CONNECTING";
        case IN_SESSION:
            return "IN_SESSION";
        case MIGRATING:
            return "MIGRATING";
        case LEAVING:
            return "LEAVING";
    }
    return "?";
}

// The wall clock is held as a callable, so the video time arithmetic reads it through _wall_ms and
// not from the system directly.
SessionController::SessionController(Scheduler& scheduler, TransportFactory factory)
    : _scheduler(scheduler), _factory(std::move(factory)), _wall_ms(system_unix_ms) {}

SessionController::~SessionController() {
    // Our handlers must not run while the transports go away.
    _client_connections.clear();
    _transport_connections.clear();
    _pending_connections.clear();
    // The waiting coroutine uses members of this object when it resumes, so it must not outlive
    // it.
    if (_timeout_task) _scheduler.cancel(_timeout_task);
}

// Keeps a bare pointer, so the client must outlive its use here. Dropping the old connections
// first means a second call does not leave events handled twice or coming from the previous
// client.
void SessionController::setup(ControlPlaneClient& client, std::string user_id) {
    _client = &client;
    self_id = std::move(user_id);
    _client_connections.clear();
    _client_connections.push_back(client.server_event.connect(
        [this](const std::string& op, const Json& body) { _on_server_event(op, body); }));
    _client_connections.push_back(client.socket_reconnected.connect([this] { _on_socket_reconnected(); }));
}

void SessionController::_send(const std::string& op, const Json& body) {
    if (_client) _client->send(op, body);
}

// ---- operations ----

void SessionController::create_session(bool listed, const std::string& name, const std::string& join_policy,
                                       bool allow_anon, int capacity, int reconnect_grace_s,
                                       const std::string& transport) {
    if (state != IDLE || !_client) return;
    // A room the user picks replaces the one waiting to be rejoined; otherwise a sleeping rejoin
    // could still act on the old room.
    _forget_lost_room();
    // The state changes before the request goes out, because an approval or refusal is acted on as
    // a join answer only in REQUESTING_JOIN or AWAITING_APPROVAL.
    _set_state(REQUESTING_JOIN);
    _arm_join_timeout();
    wire::CreateRoom room;
    room.listing.listed = listed;
    room.listing.name = name;
    room.listing.join_policy = join_policy;
    room.listing.allow_anonymous = allow_anon;
    room.capacity = capacity;
    room.reconnect_grace_s = reconnect_grace_s;
    // An empty argument means the controller's own default, create_transport.
    room.transport = transport.empty() ? create_transport : transport;
    _send(rpc::CREATE_ROOM, wire::build_create_room(room));
}

void SessionController::request_join(const std::string& room_id) {
    if (state != IDLE || !_client) return;
    _forget_lost_room();
    _set_state(REQUESTING_JOIN);
    _arm_join_timeout();
    _send(rpc::JOIN_REQUEST, wire::one(ROOM_ID, room_id));
}

void SessionController::leave_session() {
    if (state != IN_SESSION) return;
    // Sent before the teardown, which ends in IDLE and clears session_id there.
    _send(rpc::LEAVE, wire::one(ROOM_ID, session_id));
    _teardown(DisconnectReason::LOCAL_LEAVE);
}

void SessionController::respond_invite(const std::string& invite_id, const std::string& response) {
    // Accepting from IDLE is a join like any other, with the same state and deadline. Accepting
    // while in a room, or giving another response, just sends the answer and leaves the state
    // alone.
    if (response == wire::INVITE_ACCEPT && state == IDLE) {
        _forget_lost_room();
        _set_state(REQUESTING_JOIN);
        _arm_join_timeout();
    }
    _send(rpc::RESPOND_INVITE, wire::build_invite_response(invite_id, response));
}

void SessionController::request_merge_preview(const std::string& invite_id) {
    _send(rpc::MERGE_PREVIEW, wire::one(wire::field::INVITE_ID, invite_id));
}

void SessionController::confirm_merge(const std::string& merge_id) {
    _send(rpc::CONFIRM_MERGE, wire::one(wire::field::MERGE_ID, merge_id));
}

void SessionController::invite_user(const std::string& user_id) {
    if (state != IN_SESSION || !_client) return;
    _send(rpc::INVITE, wire::build_invite_request({user_id, session_id, _client->display_name}));
}

void SessionController::kick_member(const std::string& user_id) {
    _send(rpc::KICK, Json{{ROOM_ID, session_id}, {USER_ID, user_id}});
}

void SessionController::transfer_host(const std::string& user_id) {
    _send(rpc::TRANSFER_HOST, Json{{ROOM_ID, session_id}, {USER_ID, user_id}});
}

void SessionController::respond_join_request(const std::string& user_id, bool approve) {
    _send(rpc::RESPOND_JOIN, wire::build_join_response({session_id, user_id, approve}));
}

void SessionController::set_avatar(const std::string& url) {
    if (state != IN_SESSION) return;
    _send(rpc::SET_AVATAR, Json{{ROOM_ID, session_id}, {wire::field::URL, url}});
}

void SessionController::set_height(double height_m) {
    if (state != IN_SESSION) return;
    _send(rpc::SET_HEIGHT, Json{{ROOM_ID, session_id}, {wire::field::HEIGHT_M, height_m}});
}

void SessionController::set_listing(bool listed, const std::string& name, const std::string& join_policy,
                                    bool allow_anon, bool allow_scaling) {
    if (state != IN_SESSION) return;
    Json payload = wire::build_listing({listed, name, join_policy, allow_anon, allow_scaling});
    // Written after the listing is built, since the server needs the room id beside the listing
    // fields in one flat object.
    payload[ROOM_ID] = session_id;
    _send(rpc::SET_LISTING, payload);
}

// Sends the change and logs a refusal; room_video is not touched here but follows from the
// VIDEO_CHANGED event. The arguments are taken by value because the coroutine outlives the
// caller's statement.
Task<void> SessionController::set_video(Json fields) {
    if (state != IN_SESSION || !_client) co_return;
    Json payload = fields.is_object() ? fields : Json::object();
    // Set last, so a room id already among the caller's fields is overwritten with the current
    // one.
    payload[ROOM_ID] = session_id;
    Json answer = co_await _client->rpc_call(std::string(rpc::SET_VIDEO), payload);
    if (json_bool(answer, "ok")) co_return;
    std::string error = json_string(answer, "error");
    // A failed call gives an empty record, which has neither "ok" nor "error"; a refusal by the
    // server is expected to carry its own text.
    if (error.empty())
        error = std::string("no response — is the server module current? ") +
                "rebuild server/ and restart nakama";
    log_warning(CLS, "[session] set_video refused: " + error);
}

// Local time moved onto the server's clock. With the local clock at 9400 and a server time of
// 10000 received then, the offset is 600, and at local 9900 this gives 10500.
double SessionController::server_now_ms() const {
    return _wall_ms() + _clock_offset_ms;
}

double SessionController::video_position_now_ms() const {
    if (!room_video.is_object() || room_video.empty()) return 0.0;
    double position = json_number(room_video, "position_ms");
    // The stored position was true at updated_ms, so a playing video is advanced by the time
    // since. Position 5000 updated at 10000 gives 7500 when the server clock reads 12500; paused,
    // it stays 5000. The result is not limited to the video's length.
    if (json_bool(room_video, "playing")) position += server_now_ms() - json_number(room_video, "updated_ms");
    return position;
}

bool SessionController::is_host() const {
    return state == IN_SESSION && host_id == self_id;
}

void SessionController::update(double delta_s) {
    _retired.clear();
    // Both run during a migration: the old transport keeps the session alive while the pending one
    // connects.
    if (_transport) _transport->update(delta_s);
    if (_pending) _pending->update(delta_s);
}

// ---- state ----

void SessionController::_set_state(State next) {
    if (next == state) return;
    State old = state;
    state = next;
    // IDLE means no room, so everything that describes one is reset before listeners hear of the
    // change. Whoever still needs session_id must copy it first, as _end_session does with
    // _lost_room.
    if (next == IDLE) {
        session_id.clear();
        host_id.clear();
        room_listed = false;
        room_name.clear();
        room_join_policy = wire::POLICY_OPEN;
        room_allow_anon = false;
        room_allow_scaling = false;
        _rejoining = false;
        // Listeners are told that the video is gone just when there was one, and before
        // state_changed.
        if (!room_video.empty()) {
            room_video = Json::object();
            video_changed.emit(room_video);
        }
    }
    state_changed.emit(old, next);
}

// Join configs, migration configs and LISTING_CHANGED bodies all pass through here, so the listing
// fields are read from the top level of each.
SessionController::Listing SessionController::_listing_from(const Json& r) {
    wire::Listing w = wire::parse_listing(r);
    Listing l;
    l.listed = w.listed;
    l.name = std::move(w.name);
    l.join_policy = std::move(w.join_policy);
    l.allow_anon = w.allow_anonymous;
    l.allow_scaling = w.allow_scaling;
    return l;
}

void SessionController::_apply_listing(const Listing& l) {
    room_listed = l.listed;
    room_name = l.name;
    room_join_policy = l.join_policy;
    room_allow_anon = l.allow_anon;
    room_allow_scaling = l.allow_scaling;
}

void SessionController::_apply_video(const Json& video) {
    if (video.is_object() && !video.empty()) {
        room_video = video;
        double server_time = json_number(video, "server_time_ms");
        // Measured anew with each video record that carries a server time. The message's travel
        // time is not subtracted, so it stays in the offset.
        if (server_time > 0) _clock_offset_ms = server_time - _wall_ms();
    } else {
        // Null, a non-object and an empty object all mean that no video is shown; listeners are
        // still told.
        room_video = Json::object();
    }
    video_changed.emit(room_video);
}

// ---- server events ----

void SessionController::_on_server_event(const std::string& op, const Json& body) {
    // Guards the events that are useless without a certain key: it logs and returns false, and the
    // caller drops the event. It tests that the key is present, not its type.
    auto require = [&](const char* key) {
        if (body.is_object() && body.contains(key)) return true;
        log_error(CLS, strf("%s without %s — dropped", op.c_str(), key));
        return false;
    };
    auto user = [&] { return json_string(body, USER_ID); };

    if (op == ev::JOIN_APPROVED) {
        if (!require(wire::field::CONFIG)) return;
        const Json& config = body[wire::field::CONFIG];
        // The same event answers two questions. While joining it starts a transport; in a room it
        // may be the answer to a rejoin after a socket loss, where the media never stopped.
        if (state == REQUESTING_JOIN || state == AWAITING_APPROVAL) {
            _connect(config);
        } else if (state == CONNECTING || state == IN_SESSION || state == MIGRATING) {
            std::string room = json_string(config, "session_id");
            if (_rejoining && room == session_id) {
                _rejoining = false;
                // The host may have changed while the socket was down; a config without a host id
                // leaves the known one in place.
                if (has_text(config, "host_id")) host_id = json_string(config, "host_id");
                log_info(std::string("[session] match rejoined after socket reconnect — ") +
                         "keeping the live transport, resyncing roster");
                session_resynced.emit();
            } else {
                // An approval for another room still answers the rejoin: it is over either way.
                _rejoining = false;
                log_warning(CLS, strf("join_approved ignored (state %d, room %s)", static_cast<int>(state),
                                      room.empty() ? "?" : room.c_str()));
            }
        }
    } else if (op == ev::JOIN_PENDING) {
        if (state == REQUESTING_JOIN) {
            // The seat is gone: from here on this is an ordinary request waiting for the host.
            if (_rejoin_attempt) log_info("[session] rejoin pending host approval (seat lapsed)");
            _forget_lost_room();
            // The join deadline has no effect in this state, so the host may take longer than
            // JOIN_TIMEOUT_S to decide.
            _set_state(AWAITING_APPROVAL);
        } else if (_rejoining) {
            // _rejoining stays set, so the host's later approval or denial is still matched to
            // this rejoin.
            log_info("[session] rejoin pending host approval (seat lapsed)");
        }
    } else if (op == ev::JOIN_DENIED) {
        std::string reason = json_string(body, wire::field::REASON);
        if (state == REQUESTING_JOIN || state == AWAITING_APPROVAL) {
            log_info("[session] join denied: " + (reason.empty() ? std::string("unspecified") : reason));
            // A lost room is given up only when the server refuses it; a socket that dropped
            // again is waited for.
            bool refused_rejoin = _rejoin_attempt && !socket_refusal(reason);
            // Cleared before the state changes, since the attempt is over whoever refused it.
            // After a socket refusal _lost_room survives, and _on_socket_reconnected uses it.
            _rejoin_attempt = false;
            if (refused_rejoin) {
                log_info("[session] rejoin denied: " + reason);
                _forget_lost_room();
            }
            // A listener may destroy this controller. The weak pointer expires with it and is
            // checked after each signal, before a member is touched again.
            std::weak_ptr<void> alive = lifetime_token();
            _set_state(IDLE);
            if (alive.expired()) return;
            if (refused_rejoin) {
                rejoin_denied.emit(reason);
                if (alive.expired()) return;
            }
            join_failed.emit(reason);
        } else if (_rejoining && socket_refusal(reason)) {
            // The socket dropped again before the server answered: its return rejoins again.
            _rejoining = false;
            log_info("[session] rejoin cut short: " + reason);
        } else if (_rejoining) {
            _rejoining = false;
            log_info("[session] rejoin denied: " + reason);
            rejoin_denied.emit(reason);
            // The server no longer counts us as a member, so the live transport is closed too.
            // SESSION_CLOSED is not a network loss, so _end_session forgets the room and does not
            // try again.
            _teardown(DisconnectReason::SESSION_CLOSED);
        }
    } else if (op == ev::ROSTER_ADD) {
        if (!require(USER_ID)) return;
        // A mesh connects to every member (one away connects once it is back: member_reconnected);
        // transports with a media server ignore these.
        if (_transport && !json_bool(body, "away")) _transport->add_expected_peer(user(), body);
        member_joined.emit(user(), wire::parse_member_entry(body).profile);
    } else if (op == ev::ROSTER_REMOVE) {
        if (!require(USER_ID)) return;
        if (_transport) _transport->remove_peer(user());
        member_left.emit(user());
    } else if (op == ev::MEMBER_RECONNECTING) {
        if (require(USER_ID)) member_reconnecting.emit(user());
    } else if (op == ev::MEMBER_RECONNECTED) {
        if (!require(USER_ID)) return;
        // A member back on a new socket may be a new program with a new mesh: the end that makes
        // the offers connects to it anew (the other end answers a second offer by starting over).
        if (_transport && self_id < user()) {
            _transport->remove_peer(user());
            // Tested again in case removing the peer led to this transport being retired.
            if (_transport) _transport->add_expected_peer(user(), body);
        }
        member_reconnected.emit(user());
    } else if (op == ev::SIGNAL) {
        _on_signal(wire::parse_signal(body));
    } else if (op == ev::PROFILE_UPDATED) {
        if (require(USER_ID)) member_profile_updated.emit(user(), wire::parse_member_entry(body).profile);
    } else if (op == ev::HOST_CHANGED) {
        if (!require(wire::field::HOST_ID)) return;
        host_id = json_string(body, wire::field::HOST_ID);
        host_changed.emit(host_id);
    } else if (op == ev::LISTING_CHANGED) {
        _apply_listing(_listing_from(body));
        listing_changed.emit(room_listed, room_name, room_join_policy, room_allow_anon, room_allow_scaling);
    } else if (op == ev::VIDEO_CHANGED) {
        // A body without a video passes null on, which clears the room's video.
        _apply_video(body.is_object() && body.contains("video") ? body["video"] : Json());
    } else if (op == ev::INVITE_RECEIVED) {
        if (!require(wire::field::INVITE_ID)) return;
        wire::Invite invite = wire::parse_invite(body);
        invite_received.emit(invite.invite_id, invite.from_profile, invite.merge_capable);
    } else if (op == ev::MERGE_PREVIEW) {
        if (!require(wire::field::MERGE_ID)) return;
        Json dropped = body.contains("dropped_names") && body["dropped_names"].is_array()
                           ? body["dropped_names"]
                           : Json::array();
        merge_preview_received.emit(json_string(body, wire::field::MERGE_ID), dropped,
                                    static_cast<int>(json_int(body, "eligible_count", 0)));
    } else if (op == ev::JOIN_REQUEST_PENDING) {
        if (require(USER_ID)) join_request_pending.emit(user(), wire::parse_member_entry(body).profile);
    } else if (op == ev::MIGRATE) {
        if (require(wire::field::CONFIG)) _begin_migration(body[wire::field::CONFIG]);
    } else if (op == ev::EJECTED) {
        _teardown(DisconnectReason::EJECTED);
    } else if (op == ev::SESSION_CLOSED) {
        _teardown(DisconnectReason::SESSION_CLOSED);
    } else if (op == ev::AVATAR_STATUS) {
        // The shell refreshes the user's avatars on this one.
    } else {
        log_warning(CLS, "Unhandled server op: " + op);
    }
}

void SessionController::_on_signal(const wire::SignalMessage& s) {
    // Two transports can be live during a migration, so the room id decides: session_id belongs to
    // the current one, _pending_session_id to the one being joined. A signal for another room, or
    // with no room or sender, is dropped.
    SessionTransport* t = nullptr;
    if (_transport && !s.room_id.empty() && s.room_id == session_id)
        t = _transport.get();
    else if (_pending && !s.room_id.empty() && s.room_id == _pending_session_id)
        t = _pending.get();
    if (!t || s.from.empty()) return;
    // The server relays signals only between members of one room (or one moving into it), and
    // may do so before its roster tells of the sender (a member migrating in).
    t->add_expected_peer(s.from, Json::object());
    t->handle_signaling(s.from, s.payload);
}

void SessionController::_connect_signaling(SessionTransport* t, std::vector<Connection>& connections) {
    connections.push_back(t->signaling_out.connect([this, t](const std::string& to, const Json& payload) {
        if (!_client) return;
        // Looked up for each message and not fixed at connect time, because the transport's slot
        // and the room ids change when a migration completes.
        const std::string& room = t == _pending.get() ? _pending_session_id : session_id;
        if (!room.empty()) _client->send_signal(room, to, payload);
    }));
}

// Two cases: a lost room is joined afresh, while a session whose transport is still held needs
// just its match membership back. A join still waiting for its answer is not resent here.
void SessionController::_on_socket_reconnected() {
    if (state == IDLE && !_lost_room.empty()) {
        // A socket that is back is a new start, so the backoff begins again from its shortest
        // step.
        _rejoin_failures = 0;
        _rejoin_lost_room();
        return;
    }
    if ((state != CONNECTING && state != IN_SESSION && state != MIGRATING) || session_id.empty()) return;
    // Marks the next approval or denial as the answer to this request, so that it neither replaces
    // the transport nor is ignored.
    _rejoining = true;
    log_info("[session] socket reconnected — rejoining match " + session_id);
    _send(wire::REQUEST_REJOIN, wire::one(ROOM_ID, session_id));
}

void SessionController::_forget_lost_room() {
    _lost_room.clear();
    _rejoin_attempt = false;
    _rejoin_failures = 0;
    // A _rejoin_after still asleep holds the older number and does nothing when it wakes.
    ++_rejoin_seq;
}

void SessionController::_rejoin_lost_room() {
    if (state != IDLE || _lost_room.empty() || !_client) return;
    ++_rejoin_seq;
    log_info("[session] joining room " + _lost_room + " again after losing it");
    // Copied because listeners to the state change may start something that clears _lost_room.
    std::string room = _lost_room;
    _set_state(REQUESTING_JOIN);
    // A listener may have moved the state on, and then this attempt must not claim the state it
    // finds.
    if (state != REQUESTING_JOIN) return;
    _rejoin_attempt = true;
    _arm_join_timeout();
    // The seat is still ours while the server keeps it: a match join takes it back directly.
    _send(wire::REQUEST_REJOIN, wire::one(ROOM_ID, room));
}

Task<void> SessionController::_rejoin_after(double delay_s, uint64_t seq) {
    co_await delay(delay_s);
    // A socket that dropped meanwhile starts the rejoin once it is back.
    if (seq == _rejoin_seq && _client && _client->socket_ready()) _rejoin_lost_room();
}

// ---- transports ----

void SessionController::_connect(const Json& config) {
    _set_state(CONNECTING);
    // Filled before the transport is made, because its join() may already raise signals, and
    // outgoing signalling needs session_id.
    session_id = json_string(config, "session_id");
    host_id = json_string(config, "host_id");
    _apply_listing(_listing_from(config));
    _apply_video(config.is_object() && config.contains("video") ? config["video"] : Json());
    SessionTransport* transport = _spawn(config, false);
    if (!transport) {
        _teardown(DisconnectReason::ERROR);
        return;
    }
    // join() may have connected or ended the session before returning; after an end the transport
    // is already retired and must not be announced.
    if (state == CONNECTING || state == IN_SESSION) transport_spawned.emit(transport);
}

// Makes a transport, stores it in the current or pending slot and starts its join. The returned
// pointer is borrowed: the slot owns the transport. Null means that nothing was left in the slot
// by this call.
SessionTransport* SessionController::_spawn(const Json& config, bool pending) {
    std::string type = json_string(config, "type");
    if (type != wire::TRANSPORT_LIVEKIT && type != wire::TRANSPORT_MESH) {
        log_error(CLS, strf("Unknown transport type '%s'", type.c_str()));
        return nullptr;
    }
    std::unique_ptr<SessionTransport> made = _factory ? _factory(config) : nullptr;
    if (!made) {
        log_error(CLS, strf("no transport for type '%s'", type.c_str()));
        return nullptr;
    }
    SessionTransport* t = made.get();
    std::vector<Connection>& connections = pending ? _pending_connections : _transport_connections;
    // Cuts off the slot's previous transport first, so its late signals cannot be taken for the
    // new one's.
    connections.clear();
    if (pending) {
        connections.push_back(t->transport_connected.connect([this] { _on_pending_connected(); }));
        connections.push_back(
            t->transport_disconnected.connect([this](DisconnectReason r) { _on_pending_disconnected(r); }));
        _connect_signaling(t, connections);
        _pending = std::move(made);
    } else {
        connections.push_back(t->transport_connected.connect([this] { _on_connected(); }));
        connections.push_back(
            t->transport_disconnected.connect([this](DisconnectReason r) { _on_disconnected(r); }));
        _connect_signaling(t, connections);
        if (_transport) _retire(std::move(_transport));
        _transport = std::move(made);
    }
    // Called after the signals are connected and the slot is filled, so that events raised inside
    // join() find the transport in place.
    Error e = t->join(config);
    if (e != Error::OK) {
        log_error(CLS, strf("transport join() failed: %s", error_text(e)));
        std::unique_ptr<SessionTransport>& slot = pending ? _pending : _transport;
        // A signal raised during join() may have emptied or refilled the slot already; then there
        // is nothing of ours to retire.
        if (slot.get() == t) {
            connections.clear();
            _retire(std::move(slot));
        }
        return nullptr;
    }
    return t;
}

void SessionController::_on_connected() {
    // The deadline covers the whole way from the request to a connected transport, so it ends
    // here.
    _cancel_join_timeout();
    if (_rejoin_attempt) log_info("[session] back in room " + session_id + " after losing it");
    _forget_lost_room();
    _set_state(IN_SESSION);
}

void SessionController::_end_session(DisconnectReason reason) {
    // Lost to the network: the room of a session that was under way, or of an automatic rejoin
    // that could not get through (its media may still be on its way back).
    bool in_room = state == IN_SESSION || state == MIGRATING;
    // A drop in IN_SESSION keeps the room, but a first join that drops while CONNECTING does not.
    // _teardown has already moved the state to LEAVING, so a join timeout counts as a loss just
    // when it cut short a rejoin.
    bool lost = (reason == DisconnectReason::NETWORK_LOST && (in_room || _rejoin_attempt)) ||
                (reason == DisconnectReason::ERROR && state == CONNECTING && _rejoin_attempt);
    if (!lost) {
        _forget_lost_room();
    } else {
        // A rejoin that failed before its approval has no session_id yet; _lost_room then keeps
        // its earlier value.
        if (!session_id.empty()) _lost_room = session_id;
        if (_rejoin_attempt) ++_rejoin_failures;
        _rejoin_attempt = false;
    }
    _transport_connections.clear();
    // This often runs inside the transport's own disconnect signal, so it is handed to _retire and
    // not destroyed on the spot.
    if (_transport) _retire(std::move(_transport));
    std::weak_ptr<void> alive = lifetime_token();
    _set_state(IDLE);
    if (alive.expired()) return;
    session_ended.emit(reason);
    // A listener may have started another join or given up the room, and either one cancels the
    // automatic rejoin.
    if (alive.expired() || state != IDLE || _lost_room.empty()) return;
    log_info("[session] lost room " + _lost_room + " — joining it again once the server answers");
    // With the socket down, its reconnection starts the rejoin.
    if (_client && _client->socket_ready())
        _scheduler.spawn(
            _rejoin_after(ControlPlaneClient::reconnect_delay_s(_rejoin_failures), ++_rejoin_seq));
}

void SessionController::_on_disconnected(DisconnectReason reason) {
    if (state == IDLE) return;
    if (state == MIGRATING && _pending) return;  // the migration goes on
    _end_session(reason);
}

void SessionController::_begin_migration(const Json& config) {
    if (state != IN_SESSION || _pending) return;
    _set_state(MIGRATING);
    // The new room's details wait in the _pending_ fields, so the public ones go on describing the
    // old room until the switch.
    _pending_session_id = json_string(config, "session_id");
    _pending_host_id = json_string(config, "host_id");
    _pending_listing = _listing_from(config);
    _pending_video = config.is_object() && config.contains("video") ? config["video"] : Json();
    Json copy = config;
    // The new transport joins without publishing; _on_pending_connected starts that once the old
    // transport has been left.
    copy["publish"] = false;
    if (!_spawn(copy, true)) _abort_migration();
}

void SessionController::_on_pending_connected() {
    if (!_pending) return;
    // The user's microphone choice carries over to the new transport; without an old one it
    // defaults to on.
    bool mic_on = _transport ? _transport->is_mic_enabled() : true;
    // Disconnected before leave(), whose disconnect event would otherwise reach _on_disconnected
    // and end the session in mid-switch.
    _transport_connections.clear();
    if (_transport) {
        _transport->leave(DisconnectReason::MIGRATING);
        _retire(std::move(_transport));
    }
    _pending_connections.clear();
    _transport = std::move(_pending);
    SessionTransport* t = _transport.get();
    // The transport is no longer pending, so from here its signals must drive the session and not
    // the migration.
    _transport_connections.push_back(t->transport_connected.connect([this] { _on_connected(); }));
    _transport_connections.push_back(
        t->transport_disconnected.connect([this](DisconnectReason r) { _on_disconnected(r); }));
    _connect_signaling(t, _transport_connections);
    // A rejoin still under way was for the room we are leaving.
    _rejoining = false;
    session_id = std::exchange(_pending_session_id, {});
    host_id = std::exchange(_pending_host_id, {});
    _apply_listing(_pending_listing);
    _apply_video(std::exchange(_pending_video, Json()));
    t->set_mic_enabled(mic_on);
    t->start_publishing();
    transport_spawned.emit(t);
    // Sent after session_id has been switched, so it names the new room.
    _send(rpc::MIGRATION_COMPLETE, wire::one(ROOM_ID, session_id));
    _set_state(IN_SESSION);
}

void SessionController::_on_pending_disconnected(DisconnectReason reason) {
    // Whatever the reason, a pending transport that drops ends the migration and not the session.
    _abort_migration();
}

void SessionController::_abort_migration() {
    _pending_connections.clear();
    if (_pending) _retire(std::move(_pending));
    // Must come before the pending id is cleared, as the server is told which room was not
    // reached.
    _send(rpc::MIGRATION_FAILED, wire::one(ROOM_ID, _pending_session_id));
    _pending_session_id.clear();
    _pending_host_id.clear();
    _pending_listing = Listing{};
    _pending_video = Json();
    if (state == MIGRATING) {
        _set_state(IN_SESSION);
        migration_failed.emit();
    }
}

void SessionController::_teardown(DisconnectReason reason) {
    // LEAVING keeps operations that need IN_SESSION or IDLE from starting while the transport
    // closes, and lets the check after leave() see whether the session has already ended.
    _set_state(LEAVING);
    _pending_connections.clear();
    if (_pending) _retire(std::move(_pending));
    if (_transport && _transport->get_state() != TransportState::DISCONNECTED) {
        // Its disconnect event, raised inside leave(), ends the session.
        _transport->leave(reason);
        if (state == LEAVING) _end_session(reason);  // a transport that stayed silent
        return;
    }
    _end_session(reason);
}

// ---- join timeout ----

void SessionController::_arm_join_timeout() {
    // Raises _timeout_seq before it is passed on, so the new task carries the current number and
    // any earlier one is stale.
    _cancel_join_timeout();
    _timeout_task = _scheduler.spawn(_join_timeout(_timeout_seq));
}

void SessionController::_cancel_join_timeout() {
    ++_timeout_seq;
    if (_timeout_task) _scheduler.cancel(std::exchange(_timeout_task, 0));
}

Task<void> SessionController::_join_timeout(uint64_t seq) {
    co_await delay(JOIN_TIMEOUT_S);
    if (seq != _timeout_seq) co_return;
    // This task is the one now running, so its id is cleared before the teardown lets other code
    // try to cancel it.
    _timeout_task = 0;
    if (state == REQUESTING_JOIN || state == CONNECTING) _teardown(DisconnectReason::NETWORK_LOST);
}

// ---- freeing ----

void SessionController::_retire(std::unique_ptr<SessionTransport> transport) {
    // Defers destruction, because callers are often inside a signal or method of the very
    // transport being dropped. Its owner's slot is empty at once, and the object lives on in
    // _retired.
    if (!transport) return;
    _retired.push_back(std::move(transport));
    // One task frees everything retired before it runs, so two transports dropped in the same
    // frame need no second one. update() may empty the list earlier, which leaves the task nothing
    // to free.
    if (!_free_scheduled) {
        _free_scheduled = true;
        _scheduler.spawn(_free_retired_next_frame());
    }
}

Task<void> SessionController::_free_retired_next_frame() {
    co_await next_frame();
    // Reset before the list is cleared, so that a transport retired during the clearing gets a
    // task of its own.
    _free_scheduled = false;
    _retired.clear();
}

}  // namespace vq
