// SessionController: the state machine of the user's participation in a room. It asks the control
// plane to create or join a room, waits for the host's approval, spawns the media transport that
// the server's answer describes, keeps the room's facts (host, listing, video) current, passes
// roster and invitation events on, moves to a new transport when the server orders a migration,
// rejoins the room's match after the control socket reconnects, and tears down on leave, ejection
// or closing. A session that the network or the server took away (not the user, the host or the
// room's end) is joined again once the control plane answers, for as long as the server keeps
// the seat.
//
// Created by the shell once the control plane is connected and freed with it; owns the current
// transport (and a migration's pending one). Main thread only: the owner calls update() once per
// frame, which also drives the owned transports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/control_plane_client.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/net/control_wire.h"
#include "transport/session_transport.h"

namespace vq {

// The user's participation in a room. state_name() gives the texts of the shell's status line;
// the numbers show in log lines.
enum class SessionState {
    IDLE = 0,
    REQUESTING_JOIN = 1,
    AWAITING_APPROVAL = 2,
    CONNECTING = 3,
    IN_SESSION = 4,
    MIGRATING = 5,
    LEAVING = 6,
};

class SessionController : public Guarded {
public:
    using State = SessionState;
    using enum SessionState;  // SessionController::IN_SESSION reads as before
    static const char* state_name(State state);

    static constexpr double JOIN_TIMEOUT_S = 15.0;

    // Builds the transport for a configuration record whose `type` is "livekit" or "mesh";
    // nullptr when it cannot.
    using TransportFactory = std::function<std::unique_ptr<SessionTransport>(const Json& config)>;

    SessionController(Scheduler& scheduler, TransportFactory factory);
    ~SessionController();
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    State state = IDLE;
    std::string session_id;
    std::string host_id;
    std::string self_id;
    bool room_listed = false;
    std::string room_name;
    std::string room_join_policy = control_wire::POLICY_OPEN;
    bool room_allow_anon = false;
    bool room_allow_scaling = false;
    Json room_video = Json::object();
    // The transport asked for the rooms this user creates: "mesh", "livekit", or "" for the
    // server's choice (its relay when it has one).
    std::string create_transport;

    Signal<State /*old*/, State /*new*/> state_changed;
    Signal<const std::string& /*peer_id*/, const Json& /*profile*/> member_joined;
    Signal<const std::string& /*peer_id*/, const Json& /*profile*/> member_profile_updated;
    Signal<const std::string& /*peer_id*/> member_left;
    Signal<const std::string& /*peer_id*/> member_reconnecting;
    Signal<const std::string& /*peer_id*/> member_reconnected;
    Signal<const std::string& /*host_id*/> host_changed;
    Signal<bool /*listed*/, const std::string& /*name*/, const std::string& /*join_policy*/,
           bool /*allow_anon*/, bool /*allow_scaling*/>
        listing_changed;
    Signal<const Json& /*video*/> video_changed;
    Signal<DisconnectReason> session_ended;
    Signal<const std::string& /*reason*/> join_failed;
    Signal<> migration_failed;
    Signal<const std::string& /*invite_id*/, const Json& /*from_profile*/, bool /*merge_capable*/>
        invite_received;
    Signal<const std::string& /*merge_id*/, const Json& /*dropped_names*/, int /*eligible_count*/>
        merge_preview_received;
    Signal<const std::string& /*user_id*/, const Json& /*profile*/> join_request_pending;
    Signal<SessionTransport*> transport_spawned;
    Signal<> session_resynced;
    // After a socket outage the server refused to take the user back into the room (it is gone,
    // or the seat lapsed); the session then ends as closed.
    Signal<const std::string& /*reason*/> rejoin_denied;

    // Once: the client must outlive the controller.
    void setup(ControlPlaneClient& client, std::string user_id);

    static constexpr int DEFAULT_CAPACITY = 8, DEFAULT_RECONNECT_GRACE_S = 120;
    // `transport` "" asks for create_transport.
    void create_session(bool listed, const std::string& room_name, const std::string& join_policy,
                        bool allow_anon = false, int capacity = DEFAULT_CAPACITY,
                        int reconnect_grace_s = DEFAULT_RECONNECT_GRACE_S, const std::string& transport = "");
    void request_join(const std::string& room_id);
    void leave_session();
    void respond_invite(const std::string& invite_id, const std::string& response);
    void request_merge_preview(const std::string& invite_id);
    void confirm_merge(const std::string& merge_id);
    void invite_user(const std::string& user_id);
    void kick_member(const std::string& user_id);
    void transfer_host(const std::string& user_id);
    void respond_join_request(const std::string& user_id, bool approve);
    void set_avatar(const std::string& url);
    void set_height(double height_m);
    void set_listing(bool listed, const std::string& room_name, const std::string& join_policy,
                     bool allow_anon = false, bool allow_scaling = false);
    // Waits for the server's answer; a refusal is only logged.
    Task<void> set_video(Json fields);

    double server_now_ms() const;
    double video_position_now_ms() const;
    bool is_host() const;
    SessionTransport* get_transport() const { return _transport.get(); }
    bool migration_pending() const { return static_cast<bool>(_pending); }
    // The room lost to the network that the controller will join again ("" when none).
    const std::string& lost_room() const { return _lost_room; }

    // Once per frame: updates the owned transports and frees the ones that are done.
    void update(double delta_s);

    // Local Unix time in milliseconds; tests replace it.
    void set_wall_clock(std::function<double()> unix_ms) { _wall_ms = std::move(unix_ms); }

private:
    struct Listing {
        bool listed = false;
        std::string name;
        std::string join_policy = control_wire::POLICY_OPEN;
        bool allow_anon = false;
        bool allow_scaling = false;
    };
    static Listing _listing_from(const Json& record);

    void _set_state(State next);
    void _on_server_event(const std::string& op, const Json& body);
    void _on_socket_reconnected();
    void _on_signal(const control_wire::SignalMessage& s);
    void _connect_signaling(SessionTransport* t, std::vector<Connection>& connections);
    void _rejoin_lost_room();
    void _forget_lost_room();
    Task<void> _rejoin_after(double delay_s, uint64_t seq);
    void _connect(const Json& config);
    SessionTransport* _spawn(const Json& config, bool pending);
    void _on_connected();
    void _on_disconnected(DisconnectReason reason);
    void _on_pending_connected();
    void _on_pending_disconnected(DisconnectReason reason);
    void _begin_migration(const Json& config);
    void _abort_migration();
    void _teardown(DisconnectReason reason);
    void _end_session(DisconnectReason reason);
    void _apply_video(const Json& video);
    void _apply_listing(const Listing& listing);
    void _arm_join_timeout();
    void _cancel_join_timeout();
    Task<void> _join_timeout(uint64_t seq);
    void _retire(std::unique_ptr<SessionTransport> transport);
    Task<void> _free_retired_next_frame();
    void _send(const std::string& op, const Json& body);

    Scheduler& _scheduler;
    TransportFactory _factory;
    ControlPlaneClient* _client = nullptr;
    std::vector<Connection> _client_connections;

    std::unique_ptr<SessionTransport> _transport;
    std::vector<Connection> _transport_connections;
    std::unique_ptr<SessionTransport> _pending;
    std::vector<Connection> _pending_connections;
    std::string _pending_session_id;
    std::string _pending_host_id;
    Listing _pending_listing;
    Json _pending_video;
    // Transports are freed a frame later: they may still be inside their own event emission.
    std::vector<std::unique_ptr<SessionTransport>> _retired;
    bool _free_scheduled = false;

    double _clock_offset_ms = 0.0;
    uint64_t _timeout_seq = 0;
    uint64_t _timeout_task = 0;
    bool _rejoining = false;
    // A session lost to the network: its room, whether the join under way is the automatic one,
    // and how many automatic joins failed in a row while the control socket stayed up.
    std::string _lost_room;
    bool _rejoin_attempt = false;
    int _rejoin_failures = 0;
    uint64_t _rejoin_seq = 0;
    std::function<double()> _wall_ms;
};

}  // namespace vq
