// The control plane's durable records: accounts, device links, profiles, one-time e-mail tokens,
// blocks and preferences. One interface so that a shared database can replace the embedded one.
// Owned by the control service; used from its event-loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace vq::server {

struct Account {
    std::string user_id;
    std::string username;
    std::string email;          // "" when none is registered
    std::string password_hash;  // argon2id encoded hash, "" when none
    bool verified = false;      // the e-mail has been confirmed
    std::string display_name;
    std::string avatar_url;
    bool has_profile = false;  // a profile was ever stored for the account
    int64_t created_at = 0;    // Unix seconds
};

// What a one-time token is for; the kinds never answer for each other.
enum class TokenKind { VERIFY_EMAIL, RESET_PASSWORD };

// A store logs why a write failed itself, once for each kind of failure (a full disk, a broken
// file), never once per request.
class AccountStore {
public:
    virtual ~AccountStore() = default;

    // The account linked to a device id, created with a fresh id and username when `create`
    // and none exists. `created` tells which happened.
    virtual std::optional<Account> device_account(const std::string& device_id, bool create,
                                                  bool& created) = 0;
    virtual std::optional<Account> account(const std::string& user_id) = 0;
    virtual std::optional<Account> account_by_email(const std::string& email) = 0;
    // A new account that has only an e-mail and a password (first sign-in with create=true).
    virtual std::optional<Account> create_email_account(const std::string& email,
                                                        const std::string& password_hash) = 0;

    // Attaches an e-mail and password to an account; ALREADY_EXISTS when another account has it.
    virtual Error set_email(const std::string& user_id, const std::string& email,
                            const std::string& password_hash) = 0;
    virtual Error set_verified(const std::string& user_id) = 0;
    virtual Error set_password(const std::string& user_id, const std::string& password_hash) = 0;
    // Empty optionals leave a field as it is.
    virtual Error set_profile(const std::string& user_id, const std::optional<std::string>& display_name,
                              const std::optional<std::string>& avatar_url) = 0;

    // Tokens are stored by their hash; taking one consumes it. A token past its expiry is gone.
    virtual Error put_token(TokenKind kind, const std::string& token_hash, const std::string& user_id,
                            int64_t expires_at) = 0;
    virtual std::optional<std::string> take_token(TokenKind kind, const std::string& token_hash,
                                                  int64_t now) = 0;
    // Drops every token of this kind for the user (a new link replaces the old ones).
    virtual Error drop_tokens(TokenKind kind, const std::string& user_id) = 0;

    virtual Error add_block(const std::string& user_id, const std::string& blocked_id) = 0;
    virtual bool is_blocked(const std::string& user_id, const std::string& blocked_id) = 0;
    virtual std::vector<std::string> blocked_by(const std::string& user_id) = 0;

    virtual Error set_pref(const std::string& user_id, const std::string& key, const std::string& value) = 0;
    virtual std::optional<std::string> pref(const std::string& user_id, const std::string& key) = 0;
};

// A random version-4 UUID in its usual text form (user ids, room ids).
std::string new_uuid();

}  // namespace vq::server
