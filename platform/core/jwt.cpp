/*
 * Creates and checks HS256 tokens of the form header.payload.signature, each part
 * base64url-encoded. Signing and verifying both compute the MAC over the encoded text of the first
 * two parts, not over the JSON, so formatting differences in the JSON cannot matter. Verifying
 * splits the token, checks the header, reads the claims through the unsigned peek, and then
 * compares signatures.
 */
#include "platform/core/jwt.h"

#include <chrono>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"

namespace vq {

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string jwt_sign_hs256(const Json& claims, std::string_view secret) {
    // Encoded once on the first call, as it is the same for every token signed here.
    static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = header + "." + base64url_encode(claims.dump());
    return body + "." + base64url_encode(hmac_sha256(secret, body));
}

const char* jwt_check_text(JwtCheck c) {
    switch (c) {
        case JwtCheck::OK:
            return "ok";
        case JwtCheck::MALFORMED:
            return "malformed token";
        case JwtCheck::BAD_SIGNATURE:
            return "bad signature";
        case JwtCheck::EXPIRED:
            return "token expired";
        case JwtCheck::NOT_YET_VALID:
            return "token not yet valid";
    }
    return "?";
}

// Succeeds only with exactly two dots; parts may be empty. For "a.b.c" the dots are at 1 and 3,
// giving "a", "b" and "c". The views point into the token's text, which must outlive them.
static bool split3(std::string_view t, std::string_view& h, std::string_view& p, std::string_view& s) {
    size_t a = t.find('.');
    if (a == std::string_view::npos) return false;
    size_t b = t.find('.', a + 1);
    if (b == std::string_view::npos || t.find('.', b + 1) != std::string_view::npos) return false;
    h = t.substr(0, a);
    p = t.substr(a + 1, b - a - 1);
    s = t.substr(b + 1);
    return true;
}

std::optional<Json> jwt_peek_claims(std::string_view token) {
    std::string_view h, p, s;
    if (!split3(token, h, p, s)) return std::nullopt;
    auto raw = base64url_decode(p);
    if (!raw) return std::nullopt;
    auto j = parse_json(*raw);
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

JwtResult jwt_verify_hs256(std::string_view token, std::string_view secret, int64_t now_unix,
                           int64_t leeway_s) {
    // Starts as MALFORMED, so the early returns below report that without setting it.
    JwtResult r;
    std::string_view h, p, s;
    if (!split3(token, h, p, s)) return r;
    auto header_raw = base64url_decode(h);
    auto header = header_raw ? parse_json(*header_raw) : std::nullopt;
    // The algorithm named in the header must be the one used here, so a token naming another is
    // refused before any signature work.
    if (!header || json_string(*header, "alg") != "HS256") return r;
    auto claims = jwt_peek_claims(token);
    auto sig = base64url_decode(s);
    if (!claims || !sig) return r;
    // Stored before the signature is compared, so callers must look at check before relying on the
    // claims.
    r.claims = *claims;
    // Drops the second dot and the signature: with parts of 3 and 5 characters, the first 9 are
    // kept.
    std::string signed_part(token.substr(0, h.size() + 1 + p.size()));
    if (!constant_time_equal(*sig, hmac_sha256(secret, signed_part))) {
        r.check = JwtCheck::BAD_SIGNATURE;
        return r;
    }
    // The leeway goes on our side of the comparison: a claim near the int64 limits must not overflow.
    if (r.claims.contains("exp") && r.claims["exp"].is_number() &&
        json_int(r.claims, "exp") < now_unix - leeway_s) {
        r.check = JwtCheck::EXPIRED;
        return r;
    }
    if (r.claims.contains("nbf") && r.claims["nbf"].is_number() &&
        json_int(r.claims, "nbf") > now_unix + leeway_s) {
        r.check = JwtCheck::NOT_YET_VALID;
        return r;
    }
    r.check = JwtCheck::OK;
    return r;
}

}  // namespace vq
