// HS256 JSON Web Tokens: the control plane's session tokens and the media relay's access tokens.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.h"

namespace vq {

std::string jwt_sign_hs256(const Json& claims, std::string_view secret);

// OUT_OF_RANGE: `exp` or `nbf` is a number no 64-bit second count can hold (1e300, 2^63).
enum class JwtCheck { OK, MALFORMED, BAD_SIGNATURE, EXPIRED, NOT_YET_VALID, NO_EXPIRY, OUT_OF_RANGE };
// Short lower-case texts ("expired", "no expiry"): the relay quotes them in its refusals.
const char* jwt_check_text(JwtCheck c);

struct JwtResult {
    JwtCheck check = JwtCheck::MALFORMED;
    Json claims;  // set when the token parsed, even if the check failed
};

// Verifies the signature, `exp` (required) and `nbf` (when present) against now (Unix seconds).
// A time claim that is not a number is MALFORMED.
JwtResult jwt_verify_hs256(std::string_view token, std::string_view secret, int64_t now_unix,
                           int64_t leeway_s = 0);
// Reads the claims without checking the signature (clients reading their own session).
std::optional<Json> jwt_peek_claims(std::string_view token);

int64_t unix_now();

}  // namespace vq
