// What both servers read of HTTP/1.1 and of a WebSocket's opening handshake (RFC 6455 section 4.2):
// the request line and header lines, the target's path and query with percent-decoding, the
// handshake's checks and its accept key, and the close codes a peer may send. The control plane
// (on Beast) and the relay (on its own sockets) read requests through these alone, so the two
// cannot drift apart. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/net/http_request.h"

namespace vq {

// "%41" is "A"; a "%" not followed by two hex digits stands as it is. In a query `+` is a space.
void percent_decode_into(std::string_view s, bool plus_is_space, std::string& out);  // reuses `out`
std::string percent_decode(std::string_view s, bool plus_is_space);

// "/a%20b?x=1&y&&z=%3D" -> path "/a b", query {x: 1, y: "", z: "="}; a later key replaces an earlier.
void parse_target(std::string_view target, std::string& path, std::map<std::string, std::string>& query);
// "a=1&b=x+y" (application/x-www-form-urlencoded); pieces without "=" are skipped.
std::map<std::string, std::string> parse_form(std::string_view body);

// The head of a request (request line, header lines; up to and without the blank line) into `r`:
// method, target, path, query and headers (names lower-cased, values trimmed). False when the
// request line or a header line is malformed.
bool parse_request_head(std::string_view head, ServerRequest& r);

// Whether a comma-separated header value (Connection, Upgrade) holds `token`, case-insensitively.
bool header_has_token(std::string_view value, std::string_view token);

enum class WsHandshake {
    NOT_UPGRADE,  // no `Upgrade: websocket`: a plain request
    OK,           // a valid opening handshake: answer 101
    BAD_REQUEST,  // asks for an upgrade but is no valid handshake (method, Connection, key): 400
    BAD_VERSION,  // a version other than 13, or none: 426 with `Sec-WebSocket-Version: 13`
};
WsHandshake check_ws_handshake(const ServerRequest& r);
// The refusal of a BAD_REQUEST or BAD_VERSION handshake (JSON error body).
ServerResponse ws_handshake_refusal(WsHandshake check);
// The `Sec-WebSocket-Accept` value for a `Sec-WebSocket-Key`.
std::string ws_accept_key(std::string_view key);

// Close codes a peer may put in a close frame: 1000-1003, 1007-1014 and 3000-4999. The rest
// (1004-1006, 1015, under 1000, 1016-2999, 5000 and up) are reserved and fail the connection.
bool ws_close_code_valid(int code);

}  // namespace vq
