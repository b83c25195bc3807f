/*
 * Signs LiveKit access tokens and reads KEY=VALUE text into JSON. A token is the encoded header
 * and claims joined by a dot, then the signature over exactly that text, so nothing may be
 * serialised again after signing. Reading is lenient: a line that does not fit is skipped, not
 * reported.
 */
#include "transport/dev_livekit_token.h"

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"

namespace vq {

namespace {
// Writes one line without spaces; bytes that are not valid UTF-8 are replaced, where the default
// handler would throw.
std::string compact(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string DevLiveKitToken::_b64url(std::string_view bytes) {
    return base64url_encode(bytes);
}

std::string DevLiveKitToken::mint(std::string_view api_key, std::string_view api_secret,
                                  std::string_view identity, const Json& grants, int64_t ttl_s) {
    if (api_secret.empty()) return "";
    const int64_t now = unix_now();
    Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    // Validity starts 10 s in the past, which tolerates a server clock slightly behind: at 1000
    // with a ttl of 3600 the token holds from 990 to 4600.
    Json claims = {{"iss", std::string(api_key)},
                   {"sub", std::string(identity)},
                   {"nbf", now - 10},
                   {"exp", now + ttl_s},
                   {"video", grants}};
    std::string signing_input = _b64url(compact(header)) + "." + _b64url(compact(claims));
    std::string mac = hmac_sha256(api_secret, signing_input);
    // A SHA-256 MAC is 32 bytes; another length counts as a failed signature.
    if (mac.size() != 32) return "";
    return signing_input + "." + _b64url(mac);
}

Json DevLiveKitToken::room_grants(std::string_view room) {
    return Json{{"room", std::string(room)},
                {"roomJoin", true},
                {"canPublish", true},
                {"canSubscribe", true},
                {"canPublishData", true}};
}

Json DevLiveKitToken::parse_env(std::string_view text) {
    Json out = Json::object();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = trim_view(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first "=" splits the line, so A=b=c gives "b=c". Quotes stay in the value, and a
        // repeated key takes the last one.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        out[key] = trim(line.substr(eq + 1));
    }
    return out;
}

Json DevLiveKitToken::load_env(const std::string& path) {
    auto text = read_file(path);
    if (!text) return Json::object();
    return parse_env(*text);
}

}  // namespace vq
