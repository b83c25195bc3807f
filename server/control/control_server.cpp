/*
 * Serves the control plane's HTTP requests and WebSocket messages from one event loop and hands
 * them to the room, account and avatar services. An HTTP request goes through handle_http and
 * route, which either return a response at once or keep the responder for a later answer; a socket
 * message goes through handle_envelope, and its answer is found again by socket id. Events from
 * the services travel the other way, through send_event to the sockets of a user and to the
 * cluster if there is one. The maps in Impl have no lock, so work from other threads has to be
 * posted to the loop. start() builds the parts in dependency order and opens the listener near the
 * end; stop() saves the rooms on the loop and then takes the parts down.
 */
#include "server/control/control_server.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_server.h"
#include "platform/net/http_parse.h"
#include "server/control/account_service.h"
#include "server/control/rate_limiter.h"
#include "server/control/room_engine.h"
#include "server/control/rpc_reply.h"
#include "server/control/session_tokens.h"
#include "server/control/worker_pool.h"
#include "server/cluster/nats_bus.h"
#include "server/cluster/relay_directory.h"
#include "server/cluster/cluster_node.h"
#include "server/store/store.h"

namespace vq::server {

using namespace control_wire;

namespace {

// Seconds on the steady clock, which wall-clock changes do not move. The values suit intervals
// such as rate limits and room ticks; token expiry is compared with unix_now() instead, so the two
// must not be mixed.
double mono_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// UTC in whole seconds, for example 2030-01-02T03:04:05Z. That is 20 characters plus the
// terminator, so the 32-byte buffer holds it.
std::string rfc3339_now() {
    char buf[32];
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The content type is left at the default of ServerResponse; html_response and the redirect in
// route() set their own.
ServerResponse json_response(int status, const Json& body) {
    ServerResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

ServerResponse reply_response(const RpcReply& r) {
    return r.ok() ? json_response(r.status, r.body) : json_response(r.status, r.error_json());
}

ServerResponse error_response(int status, WireCode code, const std::string& message) {
    return reply_response(RpcReply::fail(status, code, message));
}

// "Basic x" / "Bearer x": the credential after a scheme matched without regard to case.
std::string credential(std::string_view header, const char* scheme) {
    // `scheme` must be given in lower case, because only the header's characters are lowered
    // before the comparison.
    size_t n = std::strlen(scheme);
    // The size test comes first, so header[n] is in range. With "bearer", n is 6: "Bearer abc" has
    // 10 characters and a space at index 6 and passes, while "Bearer " has 7 and yields an empty
    // credential.
    if (header.size() <= n + 1 || header[n] != ' ') return "";
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return "";
    return std::string(trim_view(header.substr(n + 1)));
}

ServerResponse html_response(const LinkPage& p) {
    ServerResponse r;
    r.status = p.status;
    r.content_type = "text/html; charset=utf-8";
    r.body = p.html;
    // The link pages are opened with a token in the query string. no-store keeps the page out of
    // caches, and no-referrer keeps its address from being passed on to whatever the page leads
    // to.
    r.headers.push_back({"Cache-Control", "no-store"});
    r.headers.push_back({"Referrer-Policy", "no-referrer"});
    return r;
}

}  // namespace

// The services and the socket maps behind the public class. It is also the event sink that the
// rooms and the avatar service are given, so its address must not change while they live; start()
// keeps it on the heap and moves only the owning pointer.
struct ControlServer::Impl : EventSink {
    ControlServerOptions opt;
    std::unique_ptr<Store> store;
    std::unique_ptr<SessionTokens> tokens;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<RoomEngine> rooms;
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<AvatarService> avatars;
    std::unordered_map<uint64_t, std::string> host_of_socket;  // the Host each socket reached
    // One allowance per remote address, shared by the sign-in calls, the session refresh and the
    // mailed-link pages.
    std::unique_ptr<RateLimiter> auth_by_address;
    std::unordered_map<uint64_t, std::shared_ptr<WsSession>> sockets;
    // A user can have several sockets open at once. A user whose last socket closes is removed, so
    // an entry here means at least one open socket.
    std::unordered_map<std::string, std::unordered_set<uint64_t>> sockets_by_user;
    // The reverse of sockets_by_user. It tells handle_envelope on whose behalf a procedure runs,
    // and on_close which user's set to shrink.
    std::unordered_map<uint64_t, std::string> user_of_socket;
    ProcedureTable procedures;             // of every service, by procedure id
    AsyncProcedureTable async_procedures;  // those answered after work on the pool
    // Stopped before the loop, so that no finished job posts to a server that is gone.
    std::unique_ptr<WorkerPool> workers;
    // Session tokens already verified, so that a call does not check the same signature again
    // (that check cost more than most procedures). An entry is dropped when its token expires.
    std::unordered_map<std::string, TokenClaims> verified_sessions;
    // When the cache is full it is emptied whole instead of evicting single entries. The cost is
    // one more signature check for each token still in use.
    static constexpr size_t MAX_VERIFIED_SESSIONS = 16384;
    std::unique_ptr<RelayDirectory> relay_directory;  // with --nats: the relays that announce themselves
    std::unique_ptr<ClusterNode> cluster;  // with other nodes: routes room work to each room's node
    HttpServer http;  // stopped and destroyed before the parts above, so no handler outlives them
    // Destroyed first: its threads post to the loop.
    std::unique_ptr<NatsBus> relay_bus;

    // Relay rooms are placed on the relays heard over the bus; the beats reach the loop by post.
    bool connect_relay_directory(RoomEngineOptions& ro, std::string& error) {
        // Without the key pair the function still succeeds, but leaves relay_bus empty and the two
        // hooks in `ro` unset. Only a failed bus connection returns false and makes start() fail.
        if (opt.livekit_key.empty() || opt.livekit_secret.empty()) {
            log_info(
                "[control] no media access-token key pair: relays that announce themselves are not used");
            return true;
        }
        relay_bus = NatsBus::connect(
            opt.nats_servers, "varquel-control",
            [this](std::function<void()> fn) { http.post(std::move(fn)); }, error, opt.nats_token);
        if (!relay_bus) return false;
        relay_directory = std::make_unique<RelayDirectory>(mono_now());
        relay_directory->listen(*relay_bus);
        // Both hooks are stored in the options that the room engine is built from, so they have to
        // be set before that engine exists.
        ro.pick_relay = [this](double now) { return relay_directory->pick(now); };
        ro.relay_lost = [this](const std::string& url, double now) {
            return relay_directory->lost(url, now);
        };
        return true;
    }

    // nullptr when the token is not a live session token of ours.
    const TokenClaims* session_claims(const std::string& token) {
        // The pointer returned below refers into the cache. Inserting other tokens leaves it
        // valid, but erasing this entry or clearing the map does not, so use it within the current
        // call and do not store it.
        if (token.empty()) return nullptr;
        int64_t now = unix_now();
        auto it = verified_sessions.find(token);
        if (it != verified_sessions.end()) {
            // A token counts as expired in the very second of its `exp`: with exp 1000 it is
            // accepted at 999 and dropped at 1000. A dropped token then goes through the full
            // check below.
            if (it->second.exp > now) return &it->second;
            verified_sessions.erase(it);
        }
        auto claims = tokens->check_session(token, now);
        if (!claims) return nullptr;
        if (verified_sessions.size() >= MAX_VERIFIED_SESSIONS) verified_sessions.clear();
        return &verified_sessions.emplace(token, std::move(*claims)).first->second;
    }

    // ---- events to sockets ----

    void send_event(const std::string& user_id, const std::string& room_id, const std::string& op,
                    const Json& body, Delivery how) override {
        // Sockets on this node are served first, then the cluster is told, so that it can deal
        // with sockets of the same user on other nodes.
        deliver_local(user_id, room_id, op, body, how);
        if (cluster) cluster->event_raised(user_id, room_id, op, body, how);
    }

    // Delivery to this node's sockets only. The cluster's callback in start() uses it directly,
    // because going through send_event would raise a received event on the cluster again.
    void deliver_local(const std::string& user_id, const std::string& room_id, const std::string& op,
                       const Json& body, Delivery how) {
        auto it = sockets_by_user.find(user_id);
        // A user with no socket here costs nothing more: the envelope is not built and the event
        // is not kept for later.
        if (it == sockets_by_user.end()) return;
        Event e{op, body};
        Json envelope = how == Delivery::MATCH_DATA ? match_data_envelope(room_id, e)
                                                    : notification_envelope(e, new_uuid(), rfc3339_now());
        // Serialized once for all of the user's sockets, so each gets identical text, including
        // the same notification id and time.
        std::string text = envelope.dump();
        for (uint64_t sid : it->second) {
            auto s = sockets.find(sid);
            if (s != sockets.end()) s->second->send_text(text);
        }
    }

    // ---- HTTP ----

    bool server_key_ok(const ServerRequest& req) {
        std::string cred = credential(req.header("authorization"), "basic");
        auto decoded = base64_decode(cred);
        if (cred.empty() || !decoded) return false;
        // The key is the user name part of the Basic credential. "k:" and "k:x" both give "k";
        // without a colon, find() returns npos and the whole text is taken.
        std::string user = decoded->substr(0, decoded->find(':'));
        return constant_time_equal(user, opt.server_key);
    }

    // The request body as a JSON object ({} when empty); nullopt after filling `error`.
    static std::optional<Json> body_object(const std::string& body, ServerResponse& error) {
        std::string why;
        auto j = control_wire::body_object(body, why);
        if (!j) error = error_response(400, WireCode::INVALID_ARGUMENT, why);
        return j;
    }

    // Creation is the default. A missing parameter, "true", "TRUE" or "1" gives true; any other
    // text, such as "0" or "no", gives false.
    static bool create_flag(const ServerRequest& req) {
        std::string v = to_lower(req.param("create"));
        return v.empty() || v == "true" || v == "1";
    }

    // nullopt: the answer comes later, through `respond`.
    std::optional<ServerResponse> handle_auth(const ServerRequest& req, const std::string& kind,
                                              const HttpResponder& respond) {
        // The key is checked before the rate limiter, so a call with a wrong key does not use up
        // the allowance of its address.
        if (!server_key_ok(req)) return error_response(401, WireCode::UNAUTHENTICATED, "Server key invalid");
        double now = mono_now();
        // With the default options, 30 calls at once pass and the next gets 429; at 5 per second,
        // one more is allowed about 0.2 seconds later.
        if (!auth_by_address->allow(req.remote_address, now))
            return error_response(429, WireCode::RESOURCE_EXHAUSTED,
                                  "too many attempts; wait a minute and try again");
        ServerResponse bad;
        auto body = body_object(req.body, bad);
        if (!body) return bad;
        if (kind == "device")
            return reply_response(accounts->authenticate_device(*body, create_flag(req), now));
        if (kind == "email") {
            // The callback holds its own copy of the responder inside answer_later, since
            // handle_auth has returned by the time a pool job finishes. Returning nullopt tells
            // handle_http not to respond as well.
            accounts->authenticate_email(
                *body, create_flag(req), now,
                [answer = answer_later(respond)](RpcReply r) { answer(reply_response(r)); });
            return std::nullopt;
        }
        // Only "refresh" is left here; route() passes no kind other than the three.
        return reply_response(accounts->refresh(*body, now));
    }

    const Procedure* find_procedure(const std::string& id) const {
        auto it = procedures.find(id);
        return it == procedures.end() ? nullptr : &it->second;
    }

    std::optional<ServerResponse> handle_rpc(const ServerRequest& req, const std::string& id,
                                             const HttpResponder& respond) {
        // The user id handed to the procedures comes from the verified token, not from the
        // payload.
        const TokenClaims* claims = session_claims(credential(req.header("authorization"), "bearer"));
        if (!claims) return error_response(401, WireCode::UNAUTHENTICATED, "Auth token invalid");
        // Avatar procedures are not in the two tables. They need the Host of the request to build
        // their URLs, which the common procedure signature does not carry.
        if (avatars && avatars->serves(id)) {
            std::string why;
            auto payload = control_wire::rpc_payload(req.body, req.query.count("unwrap") > 0, why);
            if (!payload) return error_response(400, WireCode::INVALID_ARGUMENT, why);
            return rpc_response(
                id, req.query.count("unwrap") > 0,
                avatars->call(id, claims->user_id, *payload, mono_now(), avatar_base(req.header("host"))));
        }
        const Procedure* procedure = find_procedure(id);
        // The synchronous table wins, and the asynchronous one is searched only on a miss. A
        // procedure that moves to the second table must therefore be erased from the first, as
        // start() does for a cluster.
        const AsyncProcedure* later = procedure ? nullptr : find_async_procedure(id);
        if (!procedure && !later) return error_response(404, WireCode::NOT_FOUND, "RPC function not found");
        bool unwrap = req.query.count("unwrap") > 0;
        std::string why;
        auto payload = control_wire::rpc_payload(req.body, unwrap, why);
        if (!payload) return error_response(400, WireCode::INVALID_ARGUMENT, why);
        if (later) {
            (*later)(claims->user_id, *payload, mono_now(),
                     [answer = answer_later(respond), id, unwrap](RpcReply r) {
                         answer(rpc_response(id, unwrap, r));
                     });
            return std::nullopt;
        }
        return rpc_response(id, unwrap, (*procedure)(claims->user_id, *payload, mono_now()));
    }

    static ServerResponse rpc_response(const std::string& id, bool unwrap, const RpcReply& r) {
        if (r.status >= 500)
            log_warning("ControlServer", strf("%s failed: %s", id.c_str(), r.message.c_str()));
        // Without `unwrap` the body is sent as a JSON string inside JSON: a body {"a":1} of
        // procedure "x" becomes {"id":"x","payload":"{\"a\":1}"}. With `unwrap` the body is sent
        // as it is. Errors are never wrapped.
        if (!r.ok() || unwrap) return reply_response(r);
        return json_response(200, Json{{"id", id}, {"payload", r.body.dump()}});
    }

    const AsyncProcedure* find_async_procedure(const std::string& id) const {
        auto it = async_procedures.find(id);
        return it == async_procedures.end() ? nullptr : &it->second;
    }

    // Browser clients served from another origin (a development page server) call the API with
    // an Authorization header, never cookies, so any origin may read the answers.
    void handle_http(const ServerRequest& req, HttpResponder respond) {
        // A browser sends its preflight without the Authorization header, so it has to be answered
        // before route() asks for credentials. The 600 lets the browser reuse the answer for ten
        // minutes.
        if (req.method == "OPTIONS") {
            ServerResponse r;
            r.status = 204;
            r.content_type = "text/plain";
            r.headers = {{"Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                         {"Access-Control-Max-Age", "600"}};
            r.headers.push_back({"Access-Control-Allow-Origin", "*"});
            return respond(std::move(r));
        }
        // An empty result means that the responder has been handed on and will be called later.
        // Each request must be answered by exactly one of the two ways, and both add the origin
        // header.
        if (auto r = route(req, respond)) respond(with_origin(std::move(*r)));
    }

    static ServerResponse with_origin(ServerResponse r) {
        r.headers.push_back({"Access-Control-Allow-Origin", "*"});
        return r;
    }

    // For the calls that wait for the pool; the rest answer before route() returns.
    static std::function<void(ServerResponse)> answer_later(const HttpResponder& respond) {
        // `respond` is captured by value, because the reference given to route() ends with
        // handle_http.
        return [respond](ServerResponse r) { respond(with_origin(std::move(r))); };
    }

    // Paths are tried from top to bottom and the first match answers. A new prefix that overlaps
    // an existing one must be placed with that in mind.
    std::optional<ServerResponse> route(const ServerRequest& req, const HttpResponder& respond) {
        const std::string& path = req.path;
        static const std::string RPC = PATH_RPC;
        // rfind with position 0 can match only at the start, so it is a prefix test that does not
        // search the rest of the path. What follows the prefix is the procedure id.
        if (path.rfind(RPC, 0) == 0) {
            if (req.method != "POST") return error_response(405, WireCode::INVALID_ARGUMENT, "use POST");
            return handle_rpc(req, path.substr(RPC.size()), respond);
        }
        if (path == PATH_AUTH_DEVICE || path == PATH_AUTH_EMAIL || path == PATH_SESSION_REFRESH) {
            if (req.method != "POST") return error_response(405, WireCode::INVALID_ARGUMENT, "use POST");
            std::string kind = path == PATH_AUTH_DEVICE  ? "device"
                               : path == PATH_AUTH_EMAIL ? "email"
                                                         : "refresh";
            return handle_auth(req, kind, respond);
        }
        if (path == PATH_VERIFY || path == PATH_RESET) {
            if (!auth_by_address->allow(req.remote_address, mono_now()))
                return html_response(LinkPage{429, "<p>Too many attempts; wait a minute.</p>"});
            if (path == PATH_VERIFY) return html_response(accounts->verify_link(req.param("token")));
            // On the reset path GET shows the form, and any other method is taken as its
            // submission.
            if (req.method == "GET") return html_response(accounts->reset_form(req.param("token")));
            // The new password may arrive as a JSON object or as an ordinary form post. A field
            // missing from the form reads as an empty string through operator[], and reset_submit
            // receives it like that.
            std::map<std::string, std::string> form;
            if (auto j = parse_json(req.body); j && j->is_object()) {
                form["token"] = json_string(*j, "token");
                form["password"] = json_string(*j, "password");
            } else {
                form = parse_form(req.body);
            }
            accounts->reset_submit(
                form["token"], form["password"],
                [answer = answer_later(respond)](LinkPage p) { answer(html_response(p)); });
            return std::nullopt;
        }
        if (path == PATH_HEALTHCHECK) return json_response(200, Json::object());
        static const std::string AVATARS = PATH_AVATARS;
        if (opt.avatar_catalog && path.rfind(AVATARS, 0) == 0)
            return opt.avatar_catalog->serve(req.method, path.substr(AVATARS.size()));
        static const std::string AVATAR_FILES = PATH_AVATAR_FILES;
        if (avatars && path.rfind(AVATAR_FILES, 0) == 0) return avatars->serve_file(req);
        // Uploads themselves are taken by the stream acceptors that start() registers for these
        // two prefixes. A request that still arrives here gets 405, or 404 when uploads are off.
        if (path.rfind(PATH_UPLOAD, 0) == 0 || path.rfind(PATH_THUMB, 0) == 0)
            return avatars
                       ? error_response(405, WireCode::INVALID_ARGUMENT, "use PUT")
                       : error_response(404, WireCode::NOT_FOUND, "avatar uploads are off on this server");
        static const std::string WEB = PATH_WEB;
        // The prefix ends in a slash, and this matches the same path without it.
        if (opt.web_files && path == WEB.substr(0, WEB.size() - 1)) {
            ServerResponse moved;  // relative links of the page resolve under the prefix
            moved.status = 301;
            moved.content_type = "text/plain; charset=utf-8";
            moved.headers.push_back({"Location", WEB});
            return moved;
        }
        if (opt.web_files && path.rfind(WEB, 0) == 0)
            return opt.web_files->serve(req.method, path.substr(WEB.size()));
        return error_response(404, WireCode::NOT_FOUND, "not found");
    }

    // The start of the avatar URLs handed to a client that reached us as `host`.
    std::string avatar_base(const std::string& host) const {
        // `avatars` must exist: both callers have checked it before they call. When base_url has
        // nothing for this host, the address and the port actually bound are used.
        std::string b = avatars->base_url(host);
        return b.empty() ? strf("http://%s:%u", opt.bind_address.c_str(), http.port()) : b;
    }

    // ---- the real-time socket ----

    void send_to(uint64_t sid, const Json& envelope) {
        // A message for a socket that has closed is dropped silently. Answers that come back from
        // the pool or the cluster rely on this, since they keep only the socket id.
        auto s = sockets.find(sid);
        if (s != sockets.end()) s->second->send_text(envelope.dump());
    }

    void send_rpc_answer(uint64_t sid, const std::string& cid, const std::string& id, const RpcReply& r) {
        if (!r.ok()) return send_to(sid, error_envelope(cid, RT_BAD_INPUT, r.message));
        send_to(sid, with_cid(cid, one(op::RPC, Json{{"id", id}, {"payload", r.body.dump()}})));
    }

    // One message is expected to carry one operation. The keys are tested in a fixed order and the
    // first one present decides, so a message with both "ping" and another operation gets only the
    // pong.
    void handle_envelope(uint64_t sid, const std::string& text) {
        auto j = parse_json(text);
        if (!j || !j->is_object()) {
            send_to(sid, error_envelope("", RT_UNRECOGNIZED_PAYLOAD, "the message is not a JSON object"));
            return;
        }
        // The client's correlation id is copied into each direct answer, so that the client can
        // match it to its request.
        std::string cid = parse_cid(*j);
        auto error = [&](int code, const std::string& message) {
            send_to(sid, error_envelope(cid, code, message));
        };
        // The pointer refers into `j`, so it is good only until this function returns; callbacks
        // that run later must copy what they need.
        auto part = [&](const char* key) -> const Json* {
            auto it = j->find(key);
            return it == j->end() ? nullptr : &*it;
        };
        if (part(op::PING)) return send_to(sid, with_cid(cid, one(op::PONG, Json::object())));
        if (part(op::PONG)) return;
        if (const Json* md = part(op::MATCH_DATA_SEND)) {
            SignalSend signal;
            std::string why;
            if (!read_signal_send(*md, signal, why)) return error(RT_BAD_INPUT, why);
            // With a cluster, room traffic goes through it, because the room may be run by another
            // node. The same choice is made for joins and leaves below. An accepted signal gets no
            // acknowledgement from here.
            if (cluster) return cluster->signal(sid, signal, mono_now());
            rooms->signal(sid, signal, mono_now());
            return;
        }
        if (const Json* mj = part(op::MATCH_JOIN)) {
            if (!mj->is_object()) return error(RT_BAD_INPUT, "match_join must be an object");
            std::string match_id = json_string(*mj, field::MATCH_ID);
            // Metadata that is missing or not an object becomes {}, so it does not make the join
            // fail.
            Json meta = mj->contains("metadata") && (*mj)["metadata"].is_object() ? (*mj)["metadata"]
                                                                                  : Json::object();
            // The cluster's answer may arrive after this function has returned, hence the copies
            // of sid and cid. The local call below captures by reference and so depends on
            // match_join answering before it returns.
            if (cluster)
                return cluster->match_join(
                    sid, match_id, meta, mono_now(),
                    [this, sid, cid](const Json& answer) { send_to(sid, with_cid(cid, answer)); });
            rooms->match_join(sid, match_id, meta, mono_now(),
                              [&](const Json& answer) { send_to(sid, with_cid(cid, answer)); });
            return;
        }
        if (const Json* ml = part(op::MATCH_LEAVE)) {
            if (ml->is_object() && cluster) cluster->match_leave(sid, json_string(*ml, field::MATCH_ID));
            if (ml->is_object() && !cluster) rooms->match_leave(sid, json_string(*ml, field::MATCH_ID));
            // The leave is acknowledged in any case, even when the message held no object and
            // nothing was left.
            return send_to(sid, with_cid(cid, Json::object()));
        }
        if (const Json* rpc = part(op::RPC)) {
            std::string id = rpc->is_object() ? json_string(*rpc, "id") : "";
            bool avatar_call = avatars && avatars->serves(id);
            const Procedure* procedure = find_procedure(id);
            const AsyncProcedure* later = procedure ? nullptr : find_async_procedure(id);
            if (!procedure && !later && !avatar_call)
                return error(RT_FUNCTION_NOT_FOUND, "RPC function not found");
            Json payload = Json::object();
            std::string ptext = rpc->is_object() ? json_string(*rpc, "payload") : "";
            // The payload travels as a string that itself contains JSON, the mirror of
            // send_rpc_answer. An empty or blank string stands for {}; anything else must parse to
            // an object.
            if (!trim(ptext).empty()) {
                auto p = parse_json(ptext);
                if (!p || !p->is_object()) return error(RT_BAD_INPUT, "the payload must be a JSON object");
                payload = *p;
            }
            // The user was fixed when the socket was accepted, so the message carries no token of
            // its own.
            auto u = user_of_socket.find(sid);
            if (u == user_of_socket.end()) return;
            if (avatar_call)
                return send_rpc_answer(
                    sid, cid, id,
                    avatars->call(id, u->second, payload, mono_now(), avatar_base(host_of_socket[sid])));
            if (later) {
                // The socket may be gone by the time the answer comes; send_to then drops it.
                (*later)(u->second, payload, mono_now(),
                         [this, sid, cid, id](RpcReply r) { send_rpc_answer(sid, cid, id, r); });
                return;
            }
            return send_rpc_answer(sid, cid, id, (*procedure)(u->second, payload, mono_now()));
        }
        // Status messages are acknowledged with an empty object and have no other effect.
        if (part(op::STATUS_UPDATE) || part(op::STATUS_FOLLOW) || part(op::STATUS_UNFOLLOW))
            return send_to(sid, with_cid(cid, Json::object()));
        error(RT_UNRECOGNIZED_PAYLOAD, "unrecognized message");
    }

    WsHandlers accept_socket(const ServerRequest& req, std::shared_ptr<WsSession> ws,
                             ServerResponse& refusal) {
        // The token comes as a query parameter, because browsers cannot set an Authorization
        // header on a WebSocket handshake. The account is also looked up in the store, so a valid
        // token for an account that no longer exists is refused.
        auto claims = tokens->check_session(req.param("token"), unix_now());
        if (!claims || !store->account(claims->user_id)) {
            refusal = error_response(401, WireCode::UNAUTHENTICATED, "Auth token invalid");
            return {};
        }
        std::string format = req.param("format");
        if (!format.empty() && format != "json") {
            refusal = error_response(400, WireCode::INVALID_ARGUMENT, "only format=json is served");
            return {};
        }
        uint64_t sid = ws->id();
        // The maps are filled before the rooms and the cluster hear of the socket, so that an
        // event raised while they handle the opening already finds it.
        sockets[sid] = ws;
        sockets_by_user[claims->user_id].insert(sid);
        user_of_socket[sid] = claims->user_id;
        host_of_socket[sid] = req.header("host");
        // The same session id goes to the room engine and the cluster, so both know this
        // connection by one identity.
        std::string session_id = new_uuid();
        rooms->socket_opened(sid, claims->user_id, claims->username, session_id);
        if (cluster) cluster->socket_opened(sid, claims->user_id, claims->username, session_id);
        WsHandlers h;
        // The handlers hold the socket id and not the session pointer, so they do not keep the
        // session alive themselves.
        h.on_message = [this, sid](const std::string& data, bool binary) {
            if (binary) {
                send_to(sid, error_envelope("", RT_UNRECOGNIZED_PAYLOAD, "only text frames are served"));
                return;
            }
            handle_envelope(sid, data);
        };
        h.on_close = [this, sid](int, const std::string&) {
            // The user id is read through `u`, so the user's set has to be updated before that
            // entry is erased.
            auto u = user_of_socket.find(sid);
            if (u != user_of_socket.end()) {
                auto set = sockets_by_user.find(u->second);
                if (set != sockets_by_user.end()) {
                    set->second.erase(sid);
                    if (set->second.empty()) sockets_by_user.erase(set);
                }
                user_of_socket.erase(u);
            }
            sockets.erase(sid);
            host_of_socket.erase(sid);
            // The rooms are told only after the maps are cleaned. Events that the departure raises
            // for the same user then go to the user's remaining sockets and not to this one.
            rooms->socket_closed(sid, mono_now());
            if (cluster) cluster->socket_closed(sid, mono_now());
        };
        return h;
    }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
ControlServer::~ControlServer() {
    stop();
}

// Returns nullptr with `error` filled when a step fails; what was built so far is released with
// `impl`.
std::unique_ptr<ControlServer> ControlServer::start(const ControlServerOptions& options, std::string& error) {
    auto impl = std::make_unique<Impl>();
    Impl& i = *impl;
    i.opt = options;
    if (make_dirs(options.data_dir) != Error::OK) {
        error = "cannot create " + options.data_dir;
        return nullptr;
    }
    // A media URL is of no use without the key pair that signs access tokens for it, so the
    // combination is refused at start.
    if (!options.media_url.empty() && (options.livekit_key.empty() || options.livekit_secret.empty())) {
        error = "the media access-token key pair is not set";
        return nullptr;
    }
    std::string db = options.store.empty() ? path_join(options.data_dir, "control.db") : options.store;
    i.store = open_store(db, error);
    // Applies only to the default control.db file. With options.store set, `db` need not be a file
    // path at all.
    if (!i.store) return nullptr;
    // Password hashes and addresses: the owner's alone (SQLite gives its -wal and -shm files the same mode).
    if (options.store.empty()) chmod(db.c_str(), 0600);
    i.tokens = SessionTokens::load(options.data_dir, error);
    if (!i.tokens) return nullptr;
    i.tokens->set_lifetimes(options.session_ttl_s, options.refresh_ttl_s);
    MailerOptions mail = options.mail;
    if (mail.outbox_dir.empty()) mail.outbox_dir = path_join(options.data_dir, "outbox");
    i.mailer = std::make_unique<Mailer>(mail);
    RoomEngineOptions ro;
    ro.media_url = options.media_url;
    ro.livekit_key = options.livekit_key;
    ro.livekit_secret = options.livekit_secret;
    ro.ice_servers = options.ice_servers;
    // Captured by the callbacks below. It stays valid after `impl` is moved into the
    // ControlServer, because the move transfers ownership and not the object.
    Impl* raw = impl.get();
    if (!options.nats_servers.empty() && !i.connect_relay_directory(ro, error)) return nullptr;
    i.rooms = std::make_unique<RoomEngine>(*i.store, i, ro, i.store.get());
    if (!options.cluster_servers.empty()) {
        ClusterOptions co;
        co.nats_servers = options.cluster_servers;
        co.node_id = options.node_id;
        co.nats_token = options.nats_token;
        co.lease_ttl_s = options.lease_ttl_s;
        // What the cluster node may use of this server. Its callbacks do their work on the loop,
        // through post, so that they may touch the same maps as the handlers.
        ClusterHost host{
            *i.rooms,
            *i.store,
            *i.store,
            [raw](std::function<void()> fn) { raw->http.post(std::move(fn)); },
            [raw](const std::string& uid, const std::string& room, const std::string& op, const Json& body,
                  Delivery how) { raw->deliver_local(uid, room, op, body, how); },
            [raw](uint64_t sid) {
                auto s = raw->sockets.find(sid);
                // 1001 is the WebSocket close code for "going away". The client is expected to
                // connect again, and its next join is routed anew.
                if (s != raw->sockets.end()) s->second->close(1001, "the room moved");
            }};
        i.cluster = ClusterNode::start(co, host, error);
        if (!i.cluster) return nullptr;
    } else {
        // Alone, the server runs every stored room; in a cluster each node takes a room when it
        // needs it and holds its lease.
        i.rooms->restore(mono_now());
    }
    i.auth_by_address = std::make_unique<RateLimiter>(options.auth_burst, options.auth_per_s);
    i.workers = std::make_unique<WorkerPool>(
        options.worker_threads > 0 ? options.worker_threads : default_worker_threads(),
        [raw](std::function<void()> fn) { raw->http.post(std::move(fn)); });
    i.accounts = std::make_unique<AccountService>(*i.store, *i.tokens, *i.mailer, *i.rooms, *i.workers,
                                                  options.public_url);
    i.procedures = i.rooms->procedures();
    // emplace does not replace an existing entry, so if both services had a procedure of the same
    // id, the one from the rooms would stay.
    for (auto& [id, procedure] : i.accounts->procedures()) i.procedures.emplace(id, procedure);
    i.async_procedures = i.accounts->async_procedures();
    // In a cluster the answer of a room procedure may have to come from another node. Each of them
    // moves to the asynchronous table and is called through the cluster; erasing the synchronous
    // entry is what makes the lookups reach the new one.
    if (i.cluster)
        for (auto& [id, procedure] : i.rooms->procedures()) {
            i.procedures.erase(id);
            i.async_procedures[id] = [raw, id = id](const std::string& uid, const Json& p, double now,
                                                    ReplyFn done) {
                raw->cluster->call(uid, id, p, now, std::move(done));
            };
        }
    if (!options.avatars.vet.program.empty()) {
        AvatarServiceOptions ao = options.avatars;
        // These fields follow the server's own options and overwrite whatever the caller put in
        // options.avatars.
        ao.data_dir = options.data_dir;
        ao.public_url = options.public_url;
        i.avatars = AvatarService::start(
            *i.store, *i.store, i, [raw](std::function<void()> fn) { raw->http.post(std::move(fn)); }, ao,
            error);
        if (!i.avatars) return nullptr;
        for (const char* prefix : {PATH_UPLOAD, PATH_THUMB})
            i.http.set_stream_acceptor(
                prefix, [raw](const ServerRequest& head) { return raw->avatars->accept_upload(head); });
    }

    HttpServer::Options ho;
    ho.bind_address = options.bind_address;
    ho.port = options.port;
    ho.max_body_bytes = options.max_body_bytes;
    // Socket messages share the limit of HTTP bodies, 64 KiB by default.
    ho.max_ws_message_bytes = options.max_body_bytes;
    ho.idle_timeout_s = options.socket_idle_s;
    // The handlers are registered before http.start, so the first connection already finds them.
    i.http.set_async_http_handler([raw](const ServerRequest& req, HttpResponder respond) {
        raw->handle_http(req, std::move(respond));
    });
    i.http.set_ws_acceptor(
        PATH_SOCKET, [raw](const ServerRequest& req, std::shared_ptr<WsSession> ws, ServerResponse& refusal) {
            return raw->accept_socket(req, ws, refusal);
        });
    // Nothing is served before this point, so requests cannot meet a half-built service.
    if (Error e = i.http.start(ho); e != Error::OK) {
        error = strf("cannot listen on %s:%u: %s", options.bind_address.c_str(), options.port, error_text(e));
        return nullptr;
    }
    if (options.public_url.empty()) {
        // The port is known only now; posted work runs on the loop, where every request runs too.
        std::string url = strf("http://%s:%u", options.bind_address.c_str(), i.http.port());
        i.http.post([raw, url] { raw->accounts->set_public_url(url); });
    }
    i.http.every(0.25, [raw] {
        // The leases first: a node that was frozen past them drops the rooms it lost before it
        // writes any of them.
        if (raw->cluster) raw->cluster->tick(mono_now());
        raw->rooms->tick(mono_now());
    });
    // The cluster also gets a faster beat, every 50 ms, between the room ticks. The call in the
    // 250 ms timer stays necessary, because it guarantees the order of leases before rooms.
    if (i.cluster) i.http.every(0.05, [raw] { raw->cluster->tick(mono_now()); });
    log_info(strf("[control] listening on %s:%u (schema v%d)", options.bind_address.c_str(), i.http.port(),
                  i.store->schema_version()));
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

uint16_t ControlServer::port() const {
    // The port actually bound, which matters when the options asked for port 0.
    return _impl->http.port();
}

double ControlServer::loop_cpu_seconds() const {
    return _impl->http.thread_cpu_seconds();
}

double ControlServer::worker_cpu_seconds() const {
    return _impl->workers ? _impl->workers->cpu_seconds() : 0;
}

void ControlServer::stop() {
    // stop() empties `rooms` at its end, so a second call, such as the one from the destructor
    // after an explicit stop, returns here.
    if (!_impl || !_impl->rooms) return;
    // Shared with the posted job, because the wait below can time out and return before the job
    // runs; the promise must still exist then.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    Impl* raw = _impl.get();
    _impl->http.post([raw, done] {
        // Runs on the loop like all other room work, so the save does not overlap a handler or a
        // tick. The rooms shut down before the cluster, while the node is still taking part.
        raw->rooms->shutdown(mono_now());
        if (raw->cluster) raw->cluster->shutdown();
        done->set_value();
    });
    // Waits at most two seconds, so a loop that is stuck cannot hold up the stop for good.
    fut.wait_for(std::chrono::seconds(2));
    // The bus and the worker pool both post to the loop, so they end before it does.
    _impl->relay_bus.reset();
    _impl->workers->stop();
    _impl->http.stop();
    // The socket and request handlers use the cluster, the avatars and the rooms, so these may go
    // only once the loop has stopped. The cluster and the avatar service refer to the rooms or the
    // store, and the rooms go last.
    _impl->cluster.reset();
    _impl->avatars.reset();
    _impl->rooms.reset();
}

}  // namespace vq::server
