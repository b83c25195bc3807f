// ControlPlaneClient: the application's one connection to the control-plane server. It
// authenticates over HTTP (device, e-mail, refresh token), calls the server's procedures, and
// keeps the real-time socket open: match joins and leaves go out on it, and every server event
// (match data or notification) comes back as one local `server_event(op, body)`. A dropped socket
// is reopened by itself with a jittered backoff, renewing a stale session first; a socket on which
// nothing is heard, pings included, is told about and in the end given up as dropped.
//
// Owned by the shell's main scene object, which rebuilds it when the user switches server or
// account. Main thread only: the owner calls poll() once per frame (and polls the HttpClient).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_client.h"
#include "platform/net/link_watch.h"
#include "platform/net/websocket_client.h"

namespace vq {

class ControlPlaneClient : public Guarded {
public:
    // Reconnect attempts wait a doubling step from RECONNECT_FIRST_S up to RECONNECT_MAX_S, each
    // wait drawn between half the step and the whole of it: a server that comes back is found
    // within seconds, and clients cut off together do not all knock at the same instant.
    static constexpr double RECONNECT_FIRST_S = 0.5;
    static constexpr double RECONNECT_MAX_S = 3.0;
    static constexpr double SOCKET_OPEN_TIMEOUT_S = 15.0;
    // The reasons of the join refusals the client makes itself, without the server: its socket
    // dropped while the join was pending, or was not open to send it.
    static constexpr const char* DENIED_SOCKET_LOST = "socket lost";
    static constexpr const char* DENIED_NOT_CONNECTED = "socket not connected";
    // A token that runs out within this margin already counts as expired.
    static constexpr int64_t TOKEN_EXPIRY_MARGIN_S = 30;

    // Both must outlive the client; the owner polls `http` every frame.
    ControlPlaneClient(Scheduler& scheduler, HttpClient& http);
    ~ControlPlaneClient();
    ControlPlaneClient(const ControlPlaneClient&) = delete;
    ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

    std::string base_url = "http://127.0.0.1:" + std::to_string(control_wire::DEFAULT_CONTROL_PORT);
    std::string server_key;
    std::string session_token;
    std::string refresh_token;
    std::string auth_mode = "device";  // "device" or "email"
    std::string last_error;
    int last_status = 0;  // 0 when no HTTP answer arrived
    std::string user_id;
    // Match-join metadata; the shell keeps these current.
    std::string display_name;
    std::string avatar_url;
    double height_m = 0.0;
    bool auto_reconnect = true;

    Signal<const std::string& /*op*/, const Json& /*body*/> server_event;
    Signal<> socket_closed;
    Signal<int /*attempt, from 1*/> socket_reconnecting;
    Signal<> socket_reconnected;
    // True when nothing has come from the server for a few seconds on an open socket, false when
    // it is heard again; a socket that stays silent is dropped (socket_closed follows).
    Signal<bool /*stalled*/> socket_stalled;
    Signal<> auth_downgraded;

    void setup(std::string_view base_url, std::string_view server_key);
    void set_fallback_device(std::string device_id);

    Task<Error> authenticate_device(std::string device_id);
    Task<Error> authenticate_email(std::string email, std::string password);
    Task<Error> session_refresh(std::string refresh_token);
    Task<Error> connect_socket();
    bool socket_ready() const;
    // The procedure's answer, or an empty record on any failure (see last_status / last_error).
    Task<Json> rpc_call(std::string rpc_id, Json payload = Json::object());
    // Fire-and-forget request routed by op: create_room, join_request, rejoin, leave, or any
    // other procedure id.
    void send(const std::string& op, const Json& body = Json::object());
    // A mesh room's signalling message for one member of the room, as match data on the socket;
    // dropped while the socket is down (the mesh tries again by itself).
    void send_signal(const std::string& room_id, const std::string& to_peer, const Json& payload);

    // Once per frame: notices a closed socket and handles every envelope that arrived.
    void poll();

    // Closes the socket with code 4000, as if the connection had dropped.
    void debug_kill_socket();
    // Makes the session token count as expired at the next check.
    void debug_expire_token();
    // How long a quiet socket waits before it pings, is told about and is dropped (tests).
    void set_link_times(LinkWatch::Times times) { _watch = LinkWatch(times); }

    // Incoming socket envelope; public so that tools and tests can feed one directly.
    void handle_envelope(const Json& envelope);

    const std::string& joined_match() const { return _joined_match; }
    const std::string& fallback_device() const { return _fallback_device; }
    bool reconnect_loop_running() const { return _reconnecting; }
    // Why the most recent request failed, in words for the user ("" after a success).
    const std::string& failure_text() const { return _failure_text; }
    bool socket_exists() const { return static_cast<bool>(_socket); }  // open or still opening
    size_t pending_join_count() const { return _pending_joins.size(); }

    // ---- wire helpers, pure ----
    // "Basic " + base64(key + ":").
    static std::string basic_authorization(std::string_view server_key);
    // The claims of a three-part JWT (base64url payload, padding optional), or nullopt.
    static std::optional<Json> token_claims(std::string_view token);
    // True unless the token's `exp` lies more than TOKEN_EXPIRY_MARGIN_S after now_unix.
    static bool token_expired(std::string_view token, int64_t now_unix);
    // The wait before reconnect attempt attempt_index (from 0), `unit` in [0, 1) choosing where in
    // its range; the one-argument form draws it. Any retry of the sign-in uses the same schedule.
    static double reconnect_delay_s(int attempt_index, double unit);
    static double reconnect_delay_s(int attempt_index);
    // What the user is told about a failed request: status 0 (no HTTP answer) names the server,
    // a 5xx gives the status with the server's message, anything else the server's own message.
    static std::string describe_failure(std::string_view base_url, int status, std::string_view body);
    static std::string socket_url(std::string_view base_url, std::string_view token);
    static Json match_join_envelope(int64_t cid, std::string_view match_id, std::string_view display_name,
                                    std::string_view avatar_url, double height_m);
    static Json match_leave_envelope(int64_t cid, std::string_view match_id);

private:
    Task<Json> _post(std::string path, std::string authorization, Json body);
    void _adopt_session(const Json& answer, const std::string& mode);
    bool _has_session(const Json& answer);
    void _start_match_join(const std::string& room_id);
    void _send_envelope(const Json& envelope);
    void _drop_socket();
    void _on_socket_lost();
    void _watch_link();
    Task<void> _route(std::string op, Json body);
    Task<void> _reconnect_loop();

    Scheduler& _scheduler;
    HttpClient& _http;
    std::unique_ptr<WebSocketClient> _socket;
    uint64_t _socket_gen = 0;  // changes whenever _socket is replaced or dropped
    std::deque<std::string> _inbox;
    LinkWatch _watch;
    std::vector<Connection> _socket_connections;
    int64_t _cid = 0;
    std::map<std::string, std::string> _pending_joins;  // envelope cid -> room id
    std::string _joined_match;
    std::string _fallback_device;
    bool _reconnecting = false;
    bool _outage_told = false;  // socket_closed raised and no socket opened since
    std::string _failure_text;
};

}  // namespace vq
