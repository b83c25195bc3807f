// The Store on a shared PostgreSQL database (libpq), for several control-plane nodes at once. Same
// schema and migrations as the SQLite store; nodes that start together migrate one at a time under
// an advisory lock. Every statement is prepared once per connection with numbered parameters; a
// dropped connection is reopened once per call. One thread at a time (the service's event loop).
#pragma once

#include <memory>
#include <string>

#include "server/store/store.h"

namespace vq::server {

class PostgresStore final : public Store {
public:
    // `url`: a libpq connection URI (postgresql://USER@HOST:PORT/DB?...). Returns nullptr with
    // `error` (naming host and database, never the password) when the database cannot be reached,
    // holds tables that are not this store's, has a newer or inconsistent schema, or cannot be
    // migrated.
    static std::unique_ptr<PostgresStore> open(const std::string& url, std::string& error);
    ~PostgresStore() override;

    int schema_version() const override;
    static int latest_schema_version();

    std::optional<Account> device_account(const std::string& device_id, bool create, bool& created) override;
    std::optional<Account> account(const std::string& user_id) override;
    std::optional<Account> account_by_email(const std::string& email) override;
    std::optional<Account> create_email_account(const std::string& email,
                                                const std::string& password_hash) override;
    Error set_email(const std::string& user_id, const std::string& email,
                    const std::string& password_hash) override;
    Error set_verified(const std::string& user_id) override;
    Error set_password(const std::string& user_id, const std::string& password_hash) override;
    Error set_profile(const std::string& user_id, const std::optional<std::string>& display_name,
                      const std::optional<std::string>& avatar_url) override;
    Error put_token(TokenKind kind, const std::string& token_hash, const std::string& user_id,
                    int64_t expires_at) override;
    std::optional<std::string> take_token(TokenKind kind, const std::string& token_hash,
                                          int64_t now) override;
    Error drop_tokens(TokenKind kind, const std::string& user_id) override;
    Error add_block(const std::string& user_id, const std::string& blocked_id) override;
    bool is_blocked(const std::string& user_id, const std::string& blocked_id) override;
    std::vector<std::string> blocked_by(const std::string& user_id) override;
    Error set_pref(const std::string& user_id, const std::string& key, const std::string& value) override;
    std::optional<std::string> pref(const std::string& user_id, const std::string& key) override;

    Error save_room(const StoredRoom& room) override;
    Error remove_room(const std::string& room_id) override;
    Error load_rooms(std::vector<StoredRoom>& out) override;
    std::string claim_room(const std::string& room_id, const std::string& node_id, int64_t now_ms,
                           int64_t ttl_ms) override;
    Error release_rooms(const std::string& node_id) override;

    std::optional<AvatarFile> avatar_file(const std::string& sha256) override;
    Error put_avatar_file(const AvatarFile& file) override;
    std::vector<AvatarFile> avatar_files_with_status(const std::string& status) override;
    std::optional<AvatarEntry> avatar_entry(const std::string& user_id, const std::string& sha256) override;
    Error put_avatar_entry(const AvatarEntry& entry) override;
    std::vector<std::string> avatar_owners(const std::string& sha256) override;
    std::vector<AvatarListing> avatars_of(const std::string& user_id, int64_t before, size_t limit) override;
    std::vector<AvatarListing> community_avatars(int64_t before, size_t limit) override;
    Error add_avatar_report(const std::string& sha256, const std::string& user_id, bool& added,
                            int64_t& count) override;

private:
    struct Impl;
    explicit PostgresStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace vq::server
