// The answer of one procedure or authentication call: a JSON record on success, or an HTTP status
// with the wire error {"error","code","message"}. Plain values, any thread.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "platform/core/json.h"
#include "platform/net/control_wire.h"

namespace vq::server {

// Error codes of the wire format (the gRPC status numbers the client libraries know).
enum class WireCode {
    INVALID_ARGUMENT = 3,
    NOT_FOUND = 5,
    ALREADY_EXISTS = 6,
    PERMISSION_DENIED = 7,
    RESOURCE_EXHAUSTED = 8,
    FAILED_PRECONDITION = 9,
    INTERNAL = 13,
    UNAUTHENTICATED = 16,
};

struct RpcReply {
    int status = 200;
    WireCode code = WireCode::INTERNAL;
    std::string message;
    Json body = Json::object();

    bool ok() const { return status >= 200 && status < 300; }
    Json error_json() const {
        return Json{{"error", message}, {"code", static_cast<int>(code)}, {"message", message}};
    }

    static RpcReply success(Json body = Json::object()) {
        RpcReply r;
        r.body = std::move(body);
        return r;
    }
    static RpcReply fail(int status, WireCode code, std::string message) {
        RpcReply r;
        r.status = status;
        r.code = code;
        r.message = std::move(message);
        return r;
    }
    static RpcReply bad_input(std::string message) {
        return fail(400, WireCode::INVALID_ARGUMENT, std::move(message));
    }
    static RpcReply not_found(std::string message) {
        return fail(404, WireCode::NOT_FOUND, std::move(message));
    }
    static RpcReply denied(std::string message) {
        return fail(403, WireCode::PERMISSION_DENIED, std::move(message));
    }
};

// A service's procedures by id: one table answers both whether a procedure is served and the
// call itself. A handler gets the caller's user id, the payload and the monotonic time.
using Procedure = std::function<RpcReply(const std::string& user_id, const Json& payload, double now)>;
using ProcedureTable = std::unordered_map<std::string, Procedure>;

// A procedure whose answer comes later, after work on the worker pool: `reply` is called once, on
// the event-loop thread.
using ReplyFn = std::function<void(RpcReply)>;
using AsyncProcedure =
    std::function<void(const std::string& user_id, const Json& payload, double now, ReplyFn reply)>;
using AsyncProcedureTable = std::unordered_map<std::string, AsyncProcedure>;

// The payload reader is the protocol's own; the server's procedures read with it.
using control_wire::PayloadReader;

}  // namespace vq::server
