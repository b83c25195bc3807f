// HS256 JSON Web Tokens: the control plane's session tokens and the media relay's access tokens.
// Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.h"

namespace vq {

std::string jwt_sign_hs256(const Json& claims, std::string_view secret);

enum class JwtCheck { OK, MALFORMED, BAD_SIGNATURE, EXPIRED, NOT_YET_VALID };
const char* jwt_check_text(JwtCheck c);

struct JwtResult {
    JwtCheck check = JwtCheck::MALFORMED;
    Json claims;  // set when the token parsed, even if the check failed
};

// Verifies the signature and, when present, `exp` and `nbf` against now (Unix seconds).
JwtResult jwt_verify_hs256(std::string_view token, std::string_view secret, int64_t now_unix,
                           int64_t leeway_s = 0);
// Reads the claims without checking the signature (clients reading their own session).
std::optional<Json> jwt_peek_claims(std::string_view token);

int64_t unix_now();

}  // namespace vq
