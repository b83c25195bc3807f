/*
 * Turns the text of an HTTP request head into a ServerRequest and judges whether that request
 * opens a WebSocket. The head is split at its line ends, then the target at `?`, `&` and `=`, and
 * only the resulting pieces are percent-decoded, so an encoded separator stays part of its value.
 * The handshake check works on the finished record and relies on its lower-case header names. Its
 * verdict leads either to a refusal or to the accept key computed from the client's key. No state
 * is kept between calls.
 */
#include "platform/net/http_parse.h"

#include <openssl/sha.h>

#include "platform/core/base64.h"
#include "platform/core/text.h"

namespace vq {

namespace {

// Returns -1 for a character that is no hex digit, which percent_decode_into takes as the sign to
// leave the `%` alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The message goes in unescaped, so it must be text that needs no JSON escaping, as the literals
// passed below are.
std::string error_json(int status, const char* message) {
    return strf(R"({"error":"%s","code":%d,"message":"%s"})", message, status, message);
}

}  // namespace

// `out` is cleared first, so `s` must not point into it.
void percent_decode_into(std::string_view s, bool plus_is_space, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Two more characters must follow: in "%41" the test is 0 + 2 < 3, while in "a%4" it is 1
        // + 2 < 3, which fails and leaves the `%` as text.
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%41" this is 4 * 16 + 1 = 65, "A". The `continue` skips the plus rule, so
                // "%2B" yields a real plus sign even in a query.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    percent_decode_into(s, plus_is_space, out);
    return out;
}

void parse_target(std::string_view target, std::string& path, std::map<std::string, std::string>& query) {
    size_t q = target.find('?');
    // Without a `?`, q is npos and substr takes the whole target. A plus sign in the path stays a
    // plus sign.
    percent_decode_into(target.substr(0, q), false, path);
    query.clear();
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    std::string key, value;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        percent_decode_into(part.substr(0, eq), true, key);
        // `value` is reused from piece to piece, so a key without "=" must clear what the previous
        // one left.
        if (eq == std::string_view::npos)
            value.clear();
        else
            percent_decode_into(part.substr(eq + 1), true, value);
        query[key] = value;
    }
}

// Splits like parse_target's query loop, and a repeated key likewise keeps its last value. A piece
// such as "=x" is stored under the empty key.
std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        size_t amp = body.find('&');
        std::string_view part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        out[percent_decode(part.substr(0, eq), true)] = percent_decode(part.substr(eq + 1), true);
    }
    return out;
}

// `r` is filled while parsing, so after false it may hold part of the request. The body and remote
// address are not touched.
bool parse_request_head(std::string_view head, ServerRequest& r) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    // The version must follow the second space, so "GET /a b HTTP/1.1" is refused: what follows
    // there is "b HTTP/1.1".
    if (line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return false;
    r.method.assign(line.substr(0, sp1));
    r.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    parse_target(r.target, r.path, r.query);
    r.headers.clear();
    // A head without a line end is a request line alone; starting at its size skips the header
    // loop.
    size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // The last header line may lack its line end. `pos` then passes the size by two, which
        // simply ends the loop.
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        pos = end + 2;
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        // When a header name is repeated, the later value replaces the earlier one.
        r.headers[to_lower(trim_view(h.substr(0, colon)))] = std::string(trim_view(h.substr(colon + 1)));
    }
    return true;
}

bool header_has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        // Whole list elements are compared: "keep-alive, Upgrade" holds "upgrade" as its second
        // element, but "upgrades" would not match.
        if (equal_ignoring_case(trim_view(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The order decides the verdict. Without the upgrade token a request is plain whatever else it
// carries, and the version is looked at last, so BAD_VERSION means that the rest of the handshake
// was in order.
WsHandshake check_ws_handshake(const ServerRequest& r) {
    if (!header_has_token(r.header("upgrade"), "websocket")) return WsHandshake::NOT_UPGRADE;
    if (r.method != "GET" || !header_has_token(r.header("connection"), "upgrade"))
        return WsHandshake::BAD_REQUEST;
    // The key is 16 random bytes in base64.
    auto key = base64_decode(r.header("sec-websocket-key"));
    if (!key || key->size() != 16) return WsHandshake::BAD_REQUEST;
    if (r.header("sec-websocket-version") != "13") return WsHandshake::BAD_VERSION;
    return WsHandshake::OK;
}

// Meant for the two refusing verdicts; any value other than BAD_VERSION gets the 400 answer.
ServerResponse ws_handshake_refusal(WsHandshake check) {
    ServerResponse r;
    if (check == WsHandshake::BAD_VERSION) {
        r.status = 426;
        r.headers.emplace_back("Sec-WebSocket-Version", "13");
        r.body = error_json(426, "only WebSocket version 13 is spoken here");
    } else {
        r.status = 400;
        r.body = error_json(400, "not a valid WebSocket handshake");
    }
    return r;
}

// The key is hashed as the text the client sent, not decoded, followed by the fixed GUID of RFC
// 6455. The 20 digest bytes become 28 base64 characters.
std::string ws_accept_key(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

bool ws_close_code_valid(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace vq
