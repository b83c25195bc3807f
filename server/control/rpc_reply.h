// The answer of one procedure or authentication call: a JSON record on success, or an HTTP status
// with the wire error {"error","code","message"}. Plain values, any thread.
#pragma once

#include <string>

#include "platform/core/json.h"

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

// Reads the fields of a payload from outside. A field of the wrong type records an error and
// yields the fallback; the caller answers 400 with error() before acting on anything.
class PayloadReader {
public:
    explicit PayloadReader(const Json& payload) : _p(payload) {}

    std::string text(const char* key, const std::string& fallback = "", size_t max_chars = 256);
    // A text that must be present and non-empty.
    std::string required_text(const char* key, size_t max_chars = 256);
    bool boolean(const char* key, bool fallback = false);
    double number(const char* key, double fallback = 0.0);
    // A whole number within [lo, hi]; fractional JSON numbers are accepted when whole.
    int64_t integer(const char* key, int64_t fallback, int64_t lo, int64_t hi);
    bool has(const char* key) const { return _p.is_object() && _p.contains(key) && !_p.at(key).is_null(); }

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

private:
    void fail(std::string message) {
        if (_error.empty()) _error = std::move(message);
    }
    const Json& _p;
    std::string _error;
};

}  // namespace vq::server
