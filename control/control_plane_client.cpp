/*
 * Signs in over HTTP, opens a WebSocket with the session token it was given, and turns what
 * arrives there into events. A sign-in must come before RPCs or the socket, since both refuse to
 * run without a token. Incoming text is queued in an inbox and delivered by poll(), which also
 * watches the link and reports its loss. A lost socket starts a coroutine that waits, renews the
 * session if needed and connects again. Handlers may replace the socket or destroy the client, so
 * a generation counter and a lifetime token are checked after calls that can do so.
 */
#include "control/control_plane_client.h"

#include <algorithm>
#include <utility>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"

namespace vq {

namespace wire = control_wire;

namespace {

const char* CLS = "ControlPlaneClient";

// Outside text may hold invalid UTF-8; dumping must not throw.
std::string to_text(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Arrays, strings and numbers are valid JSON too. Turning them into an empty object lets callers
// read fields by key without checking the type first.
Json object_or_empty(const Json& j) {
    return j.is_object() ? j : Json::object();
}

// Builds a one-key record. Coroutine bodies avoid brace-initialised records: g++ 12 miscompiles
// initializer lists held across a suspension point.
Json record(const char* key, Json value) {
    return wire::one(key, std::move(value));
}

// The body carried by JOIN_DENIED events: a single reason, with no room id.
Json denial(const std::string& reason) {
    return record(wire::field::REASON, reason);
}

}  // namespace

ControlPlaneClient::ControlPlaneClient(Scheduler& scheduler, HttpClient& http)
    : _scheduler(scheduler), _http(http) {}

// The socket's handlers capture this, so they are disconnected before the members go away.
ControlPlaneClient::~ControlPlaneClient() {
    _drop_socket();
}

void ControlPlaneClient::setup(std::string_view url, std::string_view key) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    base_url = std::string(url);
    server_key = std::string(key);
}

void ControlPlaneClient::set_fallback_device(std::string device_id) {
    _fallback_device = std::move(device_id);
}

// ---- wire helpers ----

std::string ControlPlaneClient::basic_authorization(std::string_view key) {
    return "Basic " + base64_encode(std::string(key) + ":");
}

// Reads the middle part of a three-part token without checking its signature, so the claims serve
// local decisions such as the expiry test and are no proof of identity. Returns nothing when the
// token has another shape or its payload is not a JSON object.
std::optional<Json> ControlPlaneClient::token_claims(std::string_view token) {
    std::vector<std::string> parts = split(token, '.');
    if (parts.size() != 3) return std::nullopt;
    std::string payload = parts[1];
    // Tokens use the URL form of base64 without padding. The two replaced letters and the added
    // '=' restore the plain form: a payload of 22 characters is padded to 24.
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    while (payload.size() % 4 != 0) payload += '=';
    std::optional<std::string> bytes = base64_decode(payload);
    if (!bytes) return std::nullopt;
    std::optional<Json> claims = parse_json(*bytes);
    if (!claims || !claims->is_object()) return std::nullopt;
    return claims;
}

// A token that cannot be read or has no exp counts as expired, because exp is then 0. The margin
// makes a token stale slightly before its real end, so that it does not run out while a connection
// is being opened.
bool ControlPlaneClient::token_expired(std::string_view token, int64_t now_unix) {
    std::optional<Json> claims = token_claims(token);
    int64_t exp = claims ? json_int(*claims, "exp", 0) : 0;
    return exp <= now_unix + TOKEN_EXPIRY_MARGIN_S;
}

// The step doubles with each attempt up to RECONNECT_MAX_S, then unit picks a point between half
// the step and the full step. Attempt index 3 gives 8 times RECONNECT_FIRST_S if that is under the
// cap; a unit of 0.5 then waits 75% of it. The loop stops at the cap, so a large index cannot
// overflow the step.
double ControlPlaneClient::reconnect_delay_s(int attempt_index, double unit) {
    double step = RECONNECT_FIRST_S;
    for (int i = 0; i < attempt_index && step < RECONNECT_MAX_S; ++i) step *= 2;
    step = std::min(step, RECONNECT_MAX_S);
    return step * (0.5 + 0.5 * std::clamp(unit, 0.0, 1.0));
}

// Draws unit in thousandths from 0 to 0.999, so clients that lost the server together do not all
// return at the same moment.
double ControlPlaneClient::reconnect_delay_s(int attempt_index) {
    return reconnect_delay_s(attempt_index, random_below(1000) / 1000.0);
}

// Maps https to wss and http to ws, and leaves other schemes as they are. The token travels in the
// query, so it is URL-encoded, and this address should not be logged unmasked.
std::string ControlPlaneClient::socket_url(std::string_view base, std::string_view token) {
    std::string url(base);
    if (url.rfind("https", 0) == 0)
        url.replace(0, 5, "wss");
    else if (url.rfind("http", 0) == 0)
        url.replace(0, 4, "ws");
    return url + wire::PATH_SOCKET + "?lang=en&status=true&format=json&token=" + url_encode(token);
}

Json ControlPlaneClient::match_join_envelope(int64_t cid, std::string_view match_id, std::string_view name,
                                             std::string_view avatar, double height) {
    wire::MatchJoin join;
    join.match_id = std::string(match_id);
    join.profile = wire::MemberProfile{std::string(name), std::string(avatar), height};
    return wire::build_match_join(std::to_string(cid), join);
}

Json ControlPlaneClient::match_leave_envelope(int64_t cid, std::string_view match_id) {
    return wire::build_match_leave(std::to_string(cid), std::string(match_id));
}

// Makes one line for the user. Status 503 with the plain body "busy", a line break and "retry"
// gives "server error: 503 busy"; status 404 with a JSON object that has no message gives "HTTP
// 404". Status 0 means no usable HTTP answer came.
std::string ControlPlaneClient::describe_failure(std::string_view base, int status, std::string_view body) {
    if (status == 0) return "server unreachable at " + std::string(base);
    std::string message;
    std::optional<Json> answer = parse_json(body);
    if (answer && answer->is_object()) {
        message = trim(json_string(*answer, "message"));
    } else if (!answer) {
        // A plain-text answer: its first line, kept short for a status line.
        std::string_view line = body.substr(0, body.find_first_of("\r\n"));
        message = trim(utf8_prefix(line, 120));
    }
    if (status >= 500)
        return message.empty() ? strf("server error: %d", status)
                               : strf("server error: %d %s", status, message.c_str());
    return message.empty() ? strf("HTTP %d", status) : message;
}

// ---- HTTP ----

Task<Json> ControlPlaneClient::_post(std::string path, std::string authorization, Json body) {
    HttpRequest req;
    req.method = "POST";
    req.url = base_url + path;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}};
    req.body = to_text(body);
    // The request is moved away in the next step, so the address is kept for the log line below.
    std::string url = req.url;
    HttpResponse resp = co_await _http.request(std::move(req));
    if (resp.error == Error::INVALID_PARAMETER && resp.status == 0) {
        // The request never started (a malformed address).
        log_warning(CLS, strf("request() failed: %s",
                              resp.error_text.empty() ? error_text(resp.error) : resp.error_text.c_str()));
        last_status = 0;
        last_error = "server unreachable";
        _failure_text = "server unreachable at " + base_url;
        co_return Json::object();
    }
    // After a transport error the status is reported as 0, even if the response holds a number.
    // The reconnect loop relies on this to tell an unreachable server from a refusal.
    last_status = resp.error == Error::OK ? resp.status : 0;
    if (!resp.ok()) {
        log_warning(CLS, strf("%s -> HTTP %d: %s", mask_url(url).c_str(), last_status,
                              utf8_prefix(resp.body, 200).c_str()));
        std::optional<Json> answer = parse_json(resp.body);
        // The type is checked first because get<std::string>() throws on a value that is not a
        // string.
        if (answer && answer->is_object() && answer->contains("message") && (*answer)["message"].is_string())
            last_error = (*answer)["message"].get<std::string>();
        else if (last_status != 0)
            last_error = strf("HTTP %d", last_status);
        else
            last_error = "server unreachable";
        _failure_text = describe_failure(base_url, last_status, resp.body);
        co_return Json::object();
    }
    // Text left from an earlier failure would otherwise hide the message that _has_session sets
    // for a successful answer without a token.
    _failure_text.clear();
    std::optional<Json> answer = parse_json(resp.body);
    co_return answer ? object_or_empty(*answer) : Json::object();
}

// Call this after _has_session has accepted the answer, because it overwrites the current tokens
// without looking. The user id comes from the uid claim of the new token and is empty if the token
// cannot be read.
void ControlPlaneClient::_adopt_session(const Json& answer, const std::string& mode) {
    wire::AuthAnswer a = wire::parse_auth_answer(answer);
    session_token = std::move(a.token);
    refresh_token = std::move(a.refresh_token);
    std::optional<Json> claims = token_claims(session_token);
    user_id = claims ? json_string(*claims, "uid") : "";
    auth_mode = mode;
}

// Decides whether a sign-in worked by the token alone. A text already set by _post is kept, as it
// describes the HTTP failure better than the general one here.
bool ControlPlaneClient::_has_session(const Json& answer) {
    if (!wire::parse_auth_answer(answer).token.empty()) return true;
    if (_failure_text.empty()) _failure_text = "the server answered without a session";
    return false;
}

Task<Error> ControlPlaneClient::authenticate_device(std::string device_id) {
    Json answer = co_await _post(std::string(wire::PATH_AUTH_DEVICE) + "?create=true",
                                 basic_authorization(server_key), wire::build_device_auth(device_id));
    if (!_has_session(answer)) co_return Error::FAILED;
    _adopt_session(answer, "device");
    // Remembered only after success, so the reconnect loop can later sign in with a device id the
    // server has accepted.
    _fallback_device = device_id;
    co_return Error::OK;
}

Task<Error> ControlPlaneClient::authenticate_email(std::string email, std::string password) {
    Json answer = co_await _post(std::string(wire::PATH_AUTH_EMAIL) + "?create=false",
                                 basic_authorization(server_key), wire::build_email_auth(email, password));
    if (!_has_session(answer)) co_return Error::FAILED;
    _adopt_session(answer, "email");
    co_return Error::OK;
}

// The mode is set to "email" whatever it was before, so this is meant for e-mail sessions. On
// failure the old tokens stay in place and the caller decides what to do with them.
Task<Error> ControlPlaneClient::session_refresh(std::string token) {
    if (token.empty()) co_return Error::FAILED;
    Json answer = co_await _post(std::string(wire::PATH_SESSION_REFRESH), basic_authorization(server_key),
                                 wire::build_refresh(token));
    if (!_has_session(answer)) co_return Error::FAILED;
    _adopt_session(answer, "email");
    co_return Error::OK;
}

// An empty object can mean no session, a failed request or an answer that is not a JSON object.
// Callers therefore test for the field they need.
Task<Json> ControlPlaneClient::rpc_call(std::string rpc_id, Json payload) {
    if (session_token.empty()) {
        log_error(CLS, "rpc before authenticate");
        co_return Json::object();
    }
    co_return co_await _post(wire::PATH_RPC + url_encode(rpc_id) + "?unwrap=true", "Bearer " + session_token,
                             std::move(payload));
}

// ---- socket ----

bool ControlPlaneClient::socket_ready() const {
    return _socket && _socket->state() == WebSocketClient::State::OPEN;
}

// Disconnecting the handlers first keeps them from running while the socket is destroyed. The new
// generation tells a waiting connect_socket() or a running poll() that its socket is gone.
// Undelivered messages are discarded; pending joins are not touched here and are denied by
// _on_socket_lost.
void ControlPlaneClient::_drop_socket() {
    _socket_connections.clear();
    _inbox.clear();
    ++_socket_gen;
    _socket.reset();
}

// Finishes when the socket is open, has failed or has run out of time, checking once per frame.
// Failures found here are returned without emitting socket_closed.
Task<Error> ControlPlaneClient::connect_socket() {
    if (session_token.empty()) {
        log_error(CLS, "connect_socket before authenticate");
        co_return Error::FAILED;
    }
    if (socket_ready()) co_return Error::OK;
    _drop_socket();
    auto ws = std::make_unique<WebSocketClient>();
    Error e = ws->connect(socket_url(base_url, session_token), {}, SOCKET_OPEN_TIMEOUT_S);
    if (e != Error::OK) co_return e;
    _socket = std::move(ws);
    uint64_t gen = ++_socket_gen;
    // The watch starts now and again when the link opens, so time spent connecting does not count
    // as silence.
    _watch.start(_scheduler.now());
    _socket_connections.push_back(_socket->connected.connect([this] { _watch.start(_scheduler.now()); }));
    _socket_connections.push_back(
        _socket->message_received.connect([this](const std::string& data, bool binary) {
            // Binary messages also prove that the server is alive, though only text is queued.
            // Nothing is handled here: delivery waits for poll(), outside the socket's own
            // callback.
            _watch.heard(_scheduler.now());
            if (!binary) _inbox.push_back(data);
        }));
    double started = _scheduler.now();
    for (;;) {
        // The per-frame poll may have seen the socket close first and dropped it.
        if (!_socket || _socket_gen != gen) co_return Error::CANT_CONNECT;
        _socket->poll();
        WebSocketClient::State state = _socket->state();
        if (state == WebSocketClient::State::OPEN) {
            // A fresh connection ends the outage, so the next loss is announced again.
            _outage_told = false;
            co_return Error::OK;
        }
        if (state != WebSocketClient::State::CONNECTING) {
            _drop_socket();
            co_return Error::CANT_CONNECT;
        }
        if (_scheduler.now() - started >= SOCKET_OPEN_TIMEOUT_S) {
            log_warning(CLS, "socket connect timed out (15 s)");
            _socket->close();
            _drop_socket();
            co_return Error::TIMEOUT;
        }
        co_await next_frame();
    }
}

// While connecting, the inbox is left alone and connect_socket() judges the outcome. After that,
// queued envelopes are delivered before the state is acted on.
void ControlPlaneClient::poll() {
    if (!_socket) return;
    _socket->poll();
    WebSocketClient::State state = _socket->state();
    if (state == WebSocketClient::State::CONNECTING) return;
    // Messages that came in before a close are delivered first, in order: the server's last
    // words (session_closed before a shutdown) arrive together with the close itself.
    std::weak_ptr<void> alive = lifetime_token();
    // A handler may drop or replace the socket. The loop then stops, and the state read above is
    // not applied to the new connection.
    uint64_t gen = _socket_gen;
    while (!_inbox.empty() && _socket_gen == gen) {
        std::string text = std::move(_inbox.front());
        _inbox.pop_front();
        std::optional<Json> envelope = parse_json(text);
        if (envelope && envelope->is_object()) handle_envelope(*envelope);
        // This must come before the loop condition is evaluated again, since that reads members of
        // a client that may be gone.
        if (alive.expired()) return;
    }
    if (_socket_gen != gen) return;
    if (state == WebSocketClient::State::CLOSED)
        _on_socket_lost();
    else if (state == WebSocketClient::State::OPEN)
        _watch_link();
}

// Acts on the silence measured since the last message: it pings, reports a stall or recovery, or
// gives the link up. The stall signals are emitted last because a handler may destroy the client.
void ControlPlaneClient::_watch_link() {
    double now = _scheduler.now();
    LinkWatch::Step step = _watch.check(now);
    if (step.dead) {
        log_info(strf("[control] no answer from the server for %.0f s — dropping the connection",
                      _watch.quiet_s(now)));
        _socket->abort();
        _on_socket_lost();
        return;
    }
    if (step.ping)
        _send_envelope(wire::with_cid(std::to_string(++_cid), record(wire::op::PING, Json::object())));
    if (step.stalled) {
        log_info(strf("[control] no answer from the server for %.0f s", _watch.quiet_s(now)));
        socket_stalled.emit(true);
    } else if (step.recovered) {
        log_info("[control] the server answers again");
        socket_stalled.emit(false);
    }
}

// The socket is dropped before anything is emitted, so handlers already see socket_ready() as
// false and a join they start is denied at once.
void ControlPlaneClient::_on_socket_lost() {
    _drop_socket();
    std::weak_ptr<void> alive = lifetime_token();
    // Taking the map out first means handlers cannot change what is being counted. Two joins in
    // flight give two denials.
    std::map<std::string, std::string> pending = std::exchange(_pending_joins, {});
    for (size_t i = 0; i < pending.size(); ++i) {
        server_event.emit(std::string(wire::event::JOIN_DENIED), denial(DENIED_SOCKET_LOST));
        if (alive.expired()) return;
    }
    // Failed reconnect attempts close sockets too; the outage has been told once already.
    if (!_outage_told) {
        _outage_told = true;
        socket_closed.emit();
        if (alive.expired()) return;
    }
    // While a loop is running, its own failed attempts must not start a second one.
    if (auto_reconnect && !_reconnecting) _scheduler.spawn(_reconnect_loop());
}

// Each round waits, renews the session if it is stale, and tries to connect. It ends when a socket
// exists or auto_reconnect is switched off. The listeners' attempt number starts at 1, while the
// delay uses the index from 0.
Task<void> ControlPlaneClient::_reconnect_loop() {
    std::weak_ptr<void> alive = lifetime_token();
    _reconnecting = true;
    int attempt = 0;
    bool reauthenticate = false;
    while (auto_reconnect && !_socket) {
        double wait_s = reconnect_delay_s(attempt);
        ++attempt;
        socket_reconnecting.emit(attempt);
        if (alive.expired()) co_return;
        log_info(strf("[control] socket lost — reconnect attempt %d in %.0f s", attempt, wait_s));
        co_await delay(wait_s);
        // Someone else may have connected during the wait, and that socket is kept.
        if (_socket) break;

        if (reauthenticate || token_expired(session_token, unix_now())) {
            log_info(strf("[control] session token stale — re-authenticating (%s)", auth_mode.c_str()));
            bool renewed = false;
            // Once a refusal has cleared the refresh token, every later attempt goes to the guest.
            if (auth_mode == "email" && !refresh_token.empty()) {
                Error e = co_await session_refresh(refresh_token);
                if (e == Error::OK) {
                    renewed = true;
                } else if (last_status < 400 || last_status >= 500) {
                    // Status 0, as when the server is unreachable, or 5xx says nothing about the
                    // refresh token, so the loop waits longer and tries it again. A 401, by
                    // contrast, falls to the branch below and ends the e-mail session.
                    continue;  // keep the e-mail session
                } else {
                    log_info("[control] email session unrecoverable — guest fallback");
                    refresh_token.clear();
                    auth_downgraded.emit();
                    if (alive.expired()) co_return;
                }
            }
            if (!renewed) {
                // Without a device id there is no guest to fall back to, so the loop goes round
                // with a longer wait.
                if (_fallback_device.empty()) continue;
                if (co_await authenticate_device(_fallback_device) != Error::OK) continue;
            }
            reauthenticate = false;
        }

        if (co_await connect_socket() == Error::OK) {
            // Cleared before the signal, so that a socket lost in a handler can start a new loop.
            _reconnecting = false;
            log_info(strf("[control] socket reconnected (attempt %d)", attempt));
            socket_reconnected.emit();
            co_return;
        }
        // A failed open does not tell whether the token was refused, so the next attempt renews
        // the session even if exp lies far ahead.
        reauthenticate = true;
    }
    _reconnecting = false;
}

// Only asks for the close; the loss is then noticed by poll() and takes the usual reconnect path.
// Code 4000 is in the WebSocket range for private use.
void ControlPlaneClient::debug_kill_socket() {
    if (_socket) _socket->close(4000, "debug kill");
}

void ControlPlaneClient::debug_expire_token() {
    // The middle part yields no claims, so token_expired() returns true and the next reconnect
    // must renew the session. An open socket is not affected.
    session_token = "expired.!.placeholder";
}

// ---- envelopes ----

void ControlPlaneClient::_send_envelope(const Json& envelope) {
    if (_socket) _socket->send_text(to_text(envelope));
}

// Sends the join and records its cid first, so handle_envelope() can match the reply to the room.
// Without an open socket the join is denied at once and nothing is recorded.
void ControlPlaneClient::_start_match_join(const std::string& room_id) {
    if (!socket_ready()) {
        server_event.emit(std::string(wire::event::JOIN_DENIED), denial(DENIED_NOT_CONNECTED));
        return;
    }
    int64_t cid = ++_cid;
    _pending_joins[std::to_string(cid)] = room_id;
    _send_envelope(match_join_envelope(cid, room_id, display_name, avatar_url, height_m));
}

// A reply to a pending join is settled here and not passed on. Other envelopes, including replies
// with an unknown cid, are split into events.
void ControlPlaneClient::handle_envelope(const Json& envelope) {
    if (!envelope.is_object()) return;

    std::string cid = wire::parse_cid(envelope);
    if (!cid.empty()) {
        auto pending = _pending_joins.find(cid);
        if (pending != _pending_joins.end()) {
            // Copied because erasing the entry destroys the string it refers to.
            std::string room = pending->second;
            _pending_joins.erase(pending);
            if (envelope.contains(wire::op::MATCH)) {
                // Success emits no event here; the room is kept so that a later leave knows which
                // match to name.
                _joined_match = room;
            } else if (envelope.contains(wire::op::ERROR)) {
                std::string message = json_string(envelope[wire::op::ERROR], "message");
                if (message == wire::JOIN_PENDING_MESSAGE)
                    server_event.emit(std::string(wire::event::JOIN_PENDING), Json::object());
                else
                    server_event.emit(std::string(wire::event::JOIN_DENIED), denial(message));
            }
            return;
        }
    }

    std::weak_ptr<void> alive = lifetime_token();
    // A grant comes as a notification and is ours to act on; match data passes through as it is.
    bool notifications = !envelope.contains(wire::op::MATCH_DATA);
    // Handlers may change what we hold; the events are our own copies.
    for (wire::Event& e : wire::envelope_events(envelope)) {
        // The same op inside match data is only forwarded, so data sent within a match cannot make
        // this client join a room.
        if (notifications && e.op == wire::event::JOIN_GRANTED)
            _start_match_join(json_string(e.body, wire::field::ROOM_ID));
        else
            server_event.emit(e.op, e.body);
        if (alive.expired()) return;
    }
}

// ---- request routing ----

void ControlPlaneClient::send(const std::string& op, const Json& body) {
    if (op == wire::REQUEST_REJOIN) {
        _start_match_join(json_string(body, wire::field::ROOM_ID));
        return;
    }
    _scheduler.spawn(_route(op, body));
}

// Signals sent while the socket is not open are dropped without an error or a queue.
void ControlPlaneClient::send_signal(const std::string& room_id, const std::string& to_peer,
                                     const Json& payload) {
    if (!socket_ready()) return;
    _send_envelope(wire::build_signal_send({room_id, to_peer, payload}));
}

// Creating or requesting a room takes two steps: the RPC must answer with a room id, then the
// match is joined over the socket. Failure of the first step is reported as JOIN_DENIED.
Task<void> ControlPlaneClient::_route(std::string op, Json body) {
    if (op == wire::rpc::CREATE_ROOM) {
        Json answer = co_await rpc_call(std::string(wire::rpc::CREATE_ROOM), body);
        std::string room = json_string(answer, wire::field::ROOM_ID);
        if (room.empty())
            server_event.emit(std::string(wire::event::JOIN_DENIED), denial("create failed"));
        else
            _start_match_join(room);
    } else if (op == wire::rpc::JOIN_REQUEST) {
        std::string room = json_string(body, wire::field::ROOM_ID);
        Json answer =
            co_await rpc_call(std::string(wire::rpc::JOIN_REQUEST), record(wire::field::ROOM_ID, room));
        if (json_string(answer, wire::field::ROOM_ID).empty())
            server_event.emit(std::string(wire::event::JOIN_DENIED), denial("room unavailable"));
        else
            _start_match_join(room);
    } else if (op == wire::rpc::LEAVE) {
        co_await rpc_call(std::string(wire::rpc::LEAVE), body);
        if (!_joined_match.empty() && socket_ready())
            _send_envelope(match_leave_envelope(++_cid, _joined_match));
        // Cleared even if the socket was down or the RPC failed, so a second leave does not name
        // the old match again.
        _joined_match.clear();
    } else {
        // The answer is dropped and no event follows; a failure shows only in last_status and
        // last_error.
        co_await rpc_call(op, body);
    }
}

}  // namespace vq
