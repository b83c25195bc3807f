// Token time claims: required expiry, optional not-before, and numbers no second count can hold.
#include <gtest/gtest.h>

#include "platform/core/jwt.h"

using namespace vq;

namespace {

// Signs claims given as JSON text, so numbers reach the verifier exactly as a sender wrote them.
std::string sign_text(const std::string& claims_json) {
    return jwt_sign_hs256(parse_json(claims_json).value(), "k");
}

}  // namespace

TEST(Jwt, TimeClaimsAreRangeCheckedAndExpiryIsRequired) {
    const int64_t now = 1'700'000'000;
    struct Case {
        const char* claims;
        JwtCheck want;
    };
    const Case cases[] = {
        {R"({"exp":1700000100})", JwtCheck::OK},
        {R"({"exp":1700000100,"nbf":1699999900})", JwtCheck::OK},
        {R"({"exp":1700000000.5})", JwtCheck::OK},  // NumericDate may have a fraction
        {R"({"exp":9223372036854775807})", JwtCheck::OK},
        {R"({})", JwtCheck::NO_EXPIRY},
        {R"({"nbf":1699999900})", JwtCheck::NO_EXPIRY},
        {R"({"exp":1699999999})", JwtCheck::EXPIRED},
        {R"({"exp":-1e18})", JwtCheck::EXPIRED},
        {R"({"exp":1700000100,"nbf":1700000001})", JwtCheck::NOT_YET_VALID},
        {R"({"exp":1e300})", JwtCheck::OUT_OF_RANGE},
        {R"({"exp":-1e300})", JwtCheck::OUT_OF_RANGE},
        {R"({"exp":9223372036854775808})", JwtCheck::OUT_OF_RANGE},   // 2^63, read as unsigned
        {R"({"exp":18446744073709551615})", JwtCheck::OUT_OF_RANGE},  // 2^64 - 1
        {R"({"exp":9.3e18})", JwtCheck::OUT_OF_RANGE},
        {R"({"exp":1700000100,"nbf":1e300})", JwtCheck::OUT_OF_RANGE},
        {R"({"exp":1700000100,"nbf":-1e300})", JwtCheck::OUT_OF_RANGE},
        {R"({"exp":"1700000100"})", JwtCheck::MALFORMED},
        {R"({"exp":null})", JwtCheck::MALFORMED},
        {R"({"exp":1700000100,"nbf":true})", JwtCheck::MALFORMED},
    };
    for (const auto& c : cases) {
        JwtResult r = jwt_verify_hs256(sign_text(c.claims), "k", now);
        EXPECT_EQ(r.check, c.want) << c.claims << " -> " << jwt_check_text(r.check);
    }
}

TEST(Jwt, LeewayWidensBothEndsWithoutOverflow) {
    const int64_t now = 1000;
    EXPECT_EQ(jwt_verify_hs256(sign_text(R"({"exp":990})"), "k", now, 30).check, JwtCheck::OK);
    EXPECT_EQ(jwt_verify_hs256(sign_text(R"({"exp":1100,"nbf":1010})"), "k", now, 30).check, JwtCheck::OK);
    // Extremes that an `exp + leeway` form would overflow.
    EXPECT_EQ(jwt_verify_hs256(sign_text(R"({"exp":9223372036854775807})"), "k", now, 30).check,
              JwtCheck::OK);
    EXPECT_EQ(
        jwt_verify_hs256(sign_text(R"({"exp":9223372036854775807,"nbf":-9223372036854775808})"), "k", now, 30)
            .check,
        JwtCheck::OK);
}
