// Tokens reach the control plane (session and refresh tokens) and the media relay (access
// tokens) from any client. The input is used twice: as a token as it came, and as the header
// and claims of a token signed with the verifier's secret, so that the claim checks behind the
// signature are reached too.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/jwt.h"

namespace {
constexpr std::string_view SECRET = "fuzz-secret";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const int64_t now = 1700000000;

    vq::JwtResult as_is = vq::jwt_verify_hs256(input, SECRET, now);
    (void)vq::jwt_check_text(as_is.check);
    (void)vq::jwt_peek_claims(input);

    // "<leeway byte><header JSON>\n<claims JSON>"
    if (size < 1) return 0;
    int64_t leeway = static_cast<int8_t>(data[0]) * int64_t{1000};
    std::string_view rest = input.substr(1);
    size_t nl = rest.find('\n');
    std::string_view header = nl == std::string_view::npos ? R"({"alg":"HS256"})" : rest.substr(0, nl);
    std::string_view claims = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    std::string body = vq::base64url_encode(header) + "." + vq::base64url_encode(claims);
    std::string token = body + "." + vq::base64url_encode(vq::hmac_sha256(SECRET, body));
    vq::JwtResult signed_result = vq::jwt_verify_hs256(token, SECRET, now, leeway);
    (void)vq::jwt_check_text(signed_result.check);
    return 0;
}
