/*
 * Checks how development LiveKit tokens are minted and how their settings are read from env text.
 * A minted token is passed to the project's own JWT functions, which verify the signature and give
 * back the claims, so both sides must agree on encoding and signing. The env cases go from text to
 * a flat Json object of strings, first from memory and then through a file on disk.
 */
#include "transport/dev_livekit_token.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"

namespace vq {
namespace {

TEST(DevLiveKitToken, B64UrlUsesTheUrlAlphabetWithoutPadding) {
    // The bits 11111011 11111111 split into 62, 63 and, filled up with zeros, 60. Plain base64
    // would write "+/8=" here.
    EXPECT_EQ(DevLiveKitToken::_b64url(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(DevLiveKitToken::_b64url(""), "");
    EXPECT_EQ(DevLiveKitToken::_b64url("f"), "Zg");
    // "foo" gives "Zm9v"; the single byte left over gives "Yg", without the usual "==".
    EXPECT_EQ(DevLiveKitToken::_b64url("foob"), "Zm9vYg");
}

TEST(DevLiveKitToken, MintedTokenVerifiesWithTheLiveKitClaims) {
    Json grants = DevLiveKitToken::room_grants("den");
    // Taken before minting, so that the token's start time can be bounded from both sides below.
    int64_t before = unix_now();
    std::string token = DevLiveKitToken::mint("devkey", "devsecret-0123456789", "alice", grants);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);

    JwtResult r = jwt_verify_hs256(token, "devsecret-0123456789", unix_now());
    ASSERT_EQ(r.check, JwtCheck::OK) << jwt_check_text(r.check);
    EXPECT_EQ(r.claims["iss"], "devkey");
    EXPECT_EQ(r.claims["sub"], "alice");
    EXPECT_EQ(r.claims["video"], grants);
    EXPECT_EQ(r.claims["video"]["room"], "den");
    EXPECT_EQ(r.claims["video"]["canPublishData"], true);
    int64_t nbf = r.claims["nbf"];
    int64_t exp = r.claims["exp"];
    // The default lifetime of 3600 s plus the 10 s by which nbf is set back, which lets a verifier
    // with a slightly slow clock accept a new token.
    EXPECT_EQ(exp - nbf, 3610);
    EXPECT_GE(nbf, before - 10);
    EXPECT_LE(nbf, unix_now() - 10);

    EXPECT_EQ(jwt_verify_hs256(token, "wrong", unix_now()).check, JwtCheck::BAD_SIGNATURE);
    auto header = base64url_decode(token.substr(0, token.find('.')));
    ASSERT_TRUE(header);
    // Comparing parsed Json ignores spacing, so the compact form needs the check after this one.
    EXPECT_EQ(*parse_json(*header), (Json{{"alg", "HS256"}, {"typ", "JWT"}}));
    EXPECT_EQ(header->find(' '), std::string::npos);  // compact JSON
}

TEST(DevLiveKitToken, TtlAndEmptySecret) {
    std::string token = DevLiveKitToken::mint("k", "s", "bob", Json::object(), 60);
    auto claims = jwt_peek_claims(token);
    ASSERT_TRUE(claims);
    // The lifetime of 60 s plus the same 10 s.
    EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["nbf"].get<int64_t>(), 70);
    // Without a secret there is no token at all: the caller gets an empty string to test for.
    EXPECT_EQ(DevLiveKitToken::mint("k", "", "bob", Json::object()), "");
}

TEST(DevLiveKitToken, ParseEnvRules) {
    const char* text =
        "# a comment\n"
        "\n"
        "  LIVEKIT_URL  =  ws://127.0.0.1:7880  \r\n"
        "=no_key\n"
        "   # indented comment\n"
        "no equals sign\n"
        "A=b=c\n"
        "QUOTED=\"value with quotes\"\n"
        "export EXPORTED=1\n"
        "EMPTY=\n"
        "DUP=first\n"
        "DUP=second\n"
        "LAST=no newline";
    // A line splits at its first '=', so "A=b=c" gives "b=c", and blanks and the \r around key and
    // value go. Lines without a key or without '=' are skipped. Quotes and the word "export" are
    // kept as written, and the later of two equal keys wins.
    Json env = DevLiveKitToken::parse_env(text);
    Json expected = {{"LIVEKIT_URL", "ws://127.0.0.1:7880"},
                     {"A", "b=c"},
                     {"QUOTED", "\"value with quotes\""},
                     {"export EXPORTED", "1"},
                     {"EMPTY", ""},
                     {"DUP", "second"},
                     {"LAST", "no newline"}};
    EXPECT_EQ(env, expected);
}

TEST(DevLiveKitToken, LoadEnvReadsAFileAndTreatsAMissingOneAsEmpty) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("vq_env_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / ".env.dev").string();
    ASSERT_EQ(write_file_atomic(path, "LIVEKIT_API_KEY=devkey\nLIVEKIT_API_SECRET = s3cret\n"), Error::OK);
    Json env = DevLiveKitToken::load_env(path);
    EXPECT_EQ(json_string(env, "LIVEKIT_API_KEY"), "devkey");
    EXPECT_EQ(json_string(env, "LIVEKIT_API_SECRET"), "s3cret");
    Json missing = DevLiveKitToken::load_env((dir / "absent").string());
    // A missing file gives an empty object, not null, so lookups work on it as on a loaded one.
    EXPECT_TRUE(missing.is_object());
    EXPECT_TRUE(missing.empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
