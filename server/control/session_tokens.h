// Session and refresh tokens of the control plane: HS256 JWTs signed with a key that is made on
// first start and kept owner-only in the data directory. Session and refresh tokens are signed
// with different keys derived from it, so neither can stand in for the other. Owned by the
// control server; any thread after load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vq::server {

struct IssuedTokens {
    std::string token;
    std::string refresh_token;
};

struct TokenClaims {
    std::string user_id;
    std::string username;
    int64_t exp = 0;
};

class SessionTokens {
public:
    // Reads `<data_dir>/token_key`, creating it (0600) on first start.
    static std::unique_ptr<SessionTokens> load(const std::string& data_dir, std::string& error);

    void set_lifetimes(int64_t session_s, int64_t refresh_s) {
        _session_ttl = session_s;
        _refresh_ttl = refresh_s;
    }
    int64_t session_ttl() const { return _session_ttl; }

    IssuedTokens issue(const std::string& user_id, const std::string& username, int64_t now) const;
    std::optional<TokenClaims> check_session(const std::string& token, int64_t now) const;
    std::optional<TokenClaims> check_refresh(const std::string& token, int64_t now) const;

private:
    SessionTokens(std::string session_key, std::string refresh_key)
        : _session_key(std::move(session_key)), _refresh_key(std::move(refresh_key)) {}
    std::string _session_key;
    std::string _refresh_key;
    int64_t _session_ttl = 2 * 3600;
    int64_t _refresh_ttl = 30 * 24 * 3600;
};

}  // namespace vq::server
