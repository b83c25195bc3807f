/*
 * Pins the core encoders, hashes, tokens and text helpers to known answers. Most tests walk a
 * small table or a list of direct calls, pairing good input with input that must be refused.
 * Refusals show up in the helper's own way: an empty optional, a false return, a JwtCheck value or
 * the caller's fallback.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"

using namespace vq;

TEST(Codec, Base64KnownVectors) {
    struct Case {
        const char* raw;
        const char* std;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    // The URL form drops the padding and swaps + and / for - and _. The bytes fb ff bf split into
    // the 6-bit values 62, 63, 62, 63, so that row uses both swapped characters.
    for (auto& c : cases) {
        EXPECT_EQ(base64_encode(c.raw), c.std);
        EXPECT_EQ(base64url_encode(c.raw), c.url);
        EXPECT_EQ(base64_decode(c.std).value(), c.raw);
        EXPECT_EQ(base64url_decode(c.url).value(), c.raw);
    }
    // Refused in turn: one pad character missing, a character outside the alphabet, and a lone
    // character, whose 6 bits cannot fill a byte.
    EXPECT_FALSE(base64_decode("Zg=").has_value());
    EXPECT_FALSE(base64_decode("Z!==").has_value());
    EXPECT_FALSE(base64url_decode("Z").has_value());
}

TEST(Codec, HashesMatchKnownVectors) {
    EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Fed in pieces it is the same hash, and it starts over after finish().
    Sha256 pieces;
    pieces.update("a");
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(pieces.finish(), sha256("abc"));
    // Nothing was fed since the last finish(), so this is the hash of empty input and not that of
    // "abc" again.
    EXPECT_EQ(hex_encode(pieces.finish()), hex_encode(sha256("")));
    // RFC 4231 test case 2
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(random_bytes(16).size(), 16u);
    // Two equal draws of 128 random bits are too unlikely to make this flaky.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(3), 3u);
}

TEST(Codec, JwtSignVerifyAndRejections) {
    Json claims = {{"uid", "u1"}, {"exp", 2000}};
    std::string tok = jwt_sign_hs256(claims, "secret");
    EXPECT_EQ(jwt_verify_hs256(tok, "secret", 1000).check, JwtCheck::OK);
    EXPECT_EQ(jwt_verify_hs256(tok, "secret", 1000).claims["uid"], "u1");
    EXPECT_EQ(jwt_verify_hs256(tok, "other", 1000).check, JwtCheck::BAD_SIGNATURE);
    EXPECT_EQ(jwt_verify_hs256(tok, "secret", 2001).check, JwtCheck::EXPIRED);
    EXPECT_EQ(jwt_verify_hs256("a.b", "secret", 0).check, JwtCheck::MALFORMED);
    // An added character spoils the signature but leaves three parts, so the answer differs from
    // that for "a.b".
    EXPECT_EQ(jwt_verify_hs256(tok + "x", "secret", 0).check, JwtCheck::BAD_SIGNATURE);
    Json later = {{"nbf", 5000}};
    // This token has no exp either, so the not-before check must win over the one for a missing
    // expiry.
    EXPECT_EQ(jwt_verify_hs256(jwt_sign_hs256(later, "k"), "k", 4000).check, JwtCheck::NOT_YET_VALID);
    // Peeking takes no secret, so these claims have not been checked against the signature.
    EXPECT_EQ(jwt_peek_claims(tok).value()["exp"], 2000);
}

TEST(Codec, TextHelpers) {
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    // The empty field between the commas is kept.
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    int64_t v;
    EXPECT_TRUE(parse_int("-12", v));
    EXPECT_EQ(v, -12);
    // Trailing characters fail the parse; the leading digits are not accepted on their own.
    EXPECT_FALSE(parse_int("12x", v));
    double d;
    EXPECT_TRUE(parse_double("1.5", d));
    EXPECT_FALSE(parse_double("", d));
    // The limit counts characters, not bytes: two characters here are three bytes, and the
    // accented letter is not split.
    EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(strf("%s=%d", "a", 3), "a=3");
}

TEST(Codec, Utf8Validity) {
    // The second valid row mixes sequences of two, three and four bytes.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"h\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", true},
        {"\xc3", false},              // cut short
        {"\x80", false},              // a stray continuation byte
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
}

// Numbers from outside: out-of-range ones give the fallback instead of an undefined conversion.
TEST(Codec, JsonIntegersOutsideTheRangeGiveTheFallback) {
    // Fractions are cut toward zero, so -7.9 gives -7. 9223372036854775808.0 is 2^63, one above
    // INT64_MAX, and 18446744073709551615 fits only an unsigned type. Text is not converted, even
    // when it holds digits.
    struct Case {
        const char* json;
        int64_t expected;
    } cases[] = {
        {R"({"n": 42})", 42},
        {R"({"n": -7.9})", -7},
        {R"({"n": 1e300})", -1},
        {R"({"n": -1e300})", -1},
        {R"({"n": 9223372036854775808.0})", -1},
        {R"({"n": 18446744073709551615})", -1},
        {R"({"n": 9223372036854775807})", INT64_MAX},
        {R"({"n": "12"})", -1},
    };
    for (auto& c : cases) EXPECT_EQ(json_int(Json::parse(c.json), "n", -1), c.expected) << c.json;
}
