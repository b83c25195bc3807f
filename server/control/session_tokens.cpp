/*
 * Issues and checks the JWT pair a signed-in user holds. load() gets a master key from the data
 * directory and derives one signing key per kind of token; issue() signs with both, and the two
 * checks differ only in the key they pass on. Nothing is recorded per token, so one is judged by
 * its signature and claims alone.
 */
#include "server/control/session_tokens.h"

#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"
#include "server/store/account_store.h"

namespace vq::server {

namespace {
constexpr size_t KEY_BYTES = 32;

// Gives claims only for a verified token with a user id and a positive expiry. An empty username
// is let through.
std::optional<TokenClaims> check(const std::string& token, const std::string& key, int64_t now) {
    JwtResult r = jwt_verify_hs256(token, key, now);
    if (r.check != JwtCheck::OK || !r.claims.is_object()) return std::nullopt;
    TokenClaims c;
    c.user_id = json_string(r.claims, "uid");
    c.username = json_string(r.claims, "usn");
    c.exp = json_int(r.claims, "exp");
    // A token without an expiry never came from here.
    if (c.user_id.empty() || c.exp <= 0) return std::nullopt;
    return c;
}
}  // namespace

std::unique_ptr<SessionTokens> SessionTokens::load(const std::string& data_dir, std::string& error) {
    std::string path = path_join(data_dir, "token_key");
    std::string master;
    if (auto text = read_file(path)) {
        auto decoded = base64_decode(trim(*text));
        // A damaged key file stops the load instead of being replaced, since a new key would
        // invalidate every token already issued.
        if (!decoded || decoded->size() < KEY_BYTES) {
            error =
                strf("%s is damaged; remove it to make a new key (every session then ends)", path.c_str());
            return nullptr;
        }
        master = *decoded;
    } else {
        master = random_bytes(KEY_BYTES);
        // Saved before any token is signed: tokens made with an unsaved key would fail after the
        // next restart.
        if (write_file_atomic(path, base64_encode(master) + "\n", 0600) != Error::OK) {
            error = strf("cannot write %s: %s", path.c_str(), last_file_error().c_str());
            return nullptr;
        }
    }
    // The label texts are part of the derivation, so changing one voids all outstanding tokens of
    // that kind.
    return std::unique_ptr<SessionTokens>(
        new SessionTokens(hmac_sha256(master, "session token"), hmac_sha256(master, "refresh token")));
}

IssuedTokens SessionTokens::issue(const std::string& user_id, const std::string& username,
                                  int64_t now) const {
    IssuedTokens t;
    // A fresh tid makes two tokens differ even when issued to one user in the same second.
    Json session = {{"tid", new_uuid()},         {"uid", user_id}, {"usn", username}, {"vrs", Json::object()},
                    {"exp", now + _session_ttl}, {"iat", now}};
    Json refresh = {{"tid", new_uuid()},         {"uid", user_id}, {"usn", username}, {"vrs", Json::object()},
                    {"exp", now + _refresh_ttl}, {"iat", now}};
    t.token = jwt_sign_hs256(session, _session_key);
    t.refresh_token = jwt_sign_hs256(refresh, _refresh_key);
    return t;
}

std::optional<TokenClaims> SessionTokens::check_session(const std::string& token, int64_t now) const {
    return check(token, _session_key, now);
}

std::optional<TokenClaims> SessionTokens::check_refresh(const std::string& token, int64_t now) const {
    return check(token, _refresh_key, now);
}

}  // namespace vq::server
