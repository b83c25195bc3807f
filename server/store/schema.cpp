#include "server/store/schema.h"

#include <regex>

#include "platform/core/crypto.h"

namespace vq::server {

namespace {

// Each entry moves the schema one version up; entries are never edited once shipped, only added.
const char* const MIGRATIONS[] = {
    // 1: accounts, devices, one-time tokens, blocks, preferences.
    R"(CREATE TABLE users (
         id TEXT PRIMARY KEY,
         username TEXT NOT NULL UNIQUE,
         email TEXT UNIQUE,
         password_hash TEXT NOT NULL DEFAULT '',
         verified INTEGER NOT NULL DEFAULT 0,
         created_at INTEGER NOT NULL);
       CREATE TABLE devices (
         id TEXT PRIMARY KEY,
         user_id TEXT NOT NULL REFERENCES users(id));
       CREATE TABLE tokens (
         hash TEXT PRIMARY KEY,
         kind INTEGER NOT NULL,
         user_id TEXT NOT NULL,
         expires_at INTEGER NOT NULL);
       CREATE TABLE blocks (
         user_id TEXT NOT NULL,
         blocked_id TEXT NOT NULL,
         created_at INTEGER NOT NULL,
         PRIMARY KEY (user_id, blocked_id));
       CREATE TABLE prefs (
         user_id TEXT NOT NULL,
         key TEXT NOT NULL,
         value TEXT NOT NULL,
         PRIMARY KEY (user_id, key));)",
    // 2: profiles apart from the credentials, and token lookup by user.
    R"(CREATE TABLE profiles (
         user_id TEXT PRIMARY KEY REFERENCES users(id),
         display_name TEXT NOT NULL DEFAULT '',
         avatar_url TEXT NOT NULL DEFAULT '');
       CREATE INDEX tokens_by_user ON tokens(user_id, kind);)",
    // 3: rooms, so that a restarted server takes their members back.
    R"(CREATE TABLE rooms (
         id TEXT PRIMARY KEY,
         name TEXT NOT NULL DEFAULT '',
         listed INTEGER NOT NULL DEFAULT 0,
         join_policy TEXT NOT NULL,
         allow_anonymous INTEGER NOT NULL DEFAULT 0,
         allow_scaling INTEGER NOT NULL DEFAULT 0,
         capacity INTEGER NOT NULL,
         reconnect_grace_s REAL NOT NULL,
         host_id TEXT NOT NULL,
         created_ms INTEGER NOT NULL,
         video TEXT NOT NULL DEFAULT '{}');
       CREATE TABLE room_members (
         room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
         user_id TEXT NOT NULL,
         seat INTEGER NOT NULL,
         profile TEXT NOT NULL DEFAULT '{}',
         away_left_s REAL NOT NULL DEFAULT -1,
         PRIMARY KEY (room_id, user_id));
       CREATE TABLE room_people (
         room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
         user_id TEXT NOT NULL,
         kind INTEGER NOT NULL,
         seq INTEGER NOT NULL,
         profile TEXT NOT NULL DEFAULT '{}',
         PRIMARY KEY (room_id, kind, user_id));
       CREATE TABLE room_invites (
         id TEXT PRIMARY KEY,
         room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
         from_id TEXT NOT NULL,
         to_id TEXT NOT NULL,
         from_profile TEXT NOT NULL DEFAULT '{}',
         ttl_left_s REAL NOT NULL);
       CREATE INDEX room_invites_by_room ON room_invites(room_id);)",
    // 4: uploaded avatars, their owners' entries and the reports against them.
    R"(CREATE TABLE avatar_files (
         sha256 TEXT PRIMARY KEY,
         size INTEGER NOT NULL,
         status TEXT NOT NULL,
         reject_reason TEXT NOT NULL DEFAULT '',
         facts TEXT NOT NULL DEFAULT '{}',
         has_thumb INTEGER NOT NULL DEFAULT 0,
         hidden INTEGER NOT NULL DEFAULT 0,
         ticket_id TEXT NOT NULL DEFAULT '',
         thumb_ticket TEXT NOT NULL DEFAULT '',
         ticket_exp INTEGER NOT NULL DEFAULT 0,
         created_at INTEGER NOT NULL);
       CREATE TABLE avatar_entries (
         seq INTEGER PRIMARY KEY AUTOINCREMENT,
         user_id TEXT NOT NULL,
         sha256 TEXT NOT NULL REFERENCES avatar_files(sha256),
         name TEXT NOT NULL DEFAULT '',
         shared INTEGER NOT NULL DEFAULT 0,
         use_when_ready INTEGER NOT NULL DEFAULT 1,
         UNIQUE (user_id, sha256));
       CREATE INDEX avatar_entries_by_file ON avatar_entries(sha256, seq);
       CREATE TABLE avatar_reports (
         sha256 TEXT NOT NULL,
         user_id TEXT NOT NULL,
         created_at INTEGER NOT NULL,
         PRIMARY KEY (sha256, user_id));)",
    // 5: invitations keep the order they were stored in (not every database has row ids).
    R"(ALTER TABLE room_invites ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;)",
    // 6: which control-plane node runs each room's live state, until when.
    R"(CREATE TABLE room_leases (
         room_id TEXT PRIMARY KEY,
         node_id TEXT NOT NULL,
         expires_ms INTEGER NOT NULL);
       CREATE INDEX room_leases_by_node ON room_leases(node_id);)",
    // 7: how a room's media travels ("livekit" through the relay, "mesh" peer to peer); '' for rooms
    // stored before, which take the server's default.
    R"(ALTER TABLE rooms ADD COLUMN transport TEXT NOT NULL DEFAULT '';)",
    // 8: the media relay a room was given, when relays register with a cluster ('' otherwise), and
    // the one each member was last sent to.
    R"(ALTER TABLE rooms ADD COLUMN relay TEXT NOT NULL DEFAULT '';
       ALTER TABLE room_members ADD COLUMN relay TEXT NOT NULL DEFAULT '';)",
};
constexpr int MIGRATION_COUNT = sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]);

}  // namespace

int migration_count() {
    return MIGRATION_COUNT;
}

// The migrations are written with SQLite's type names; PostgreSQL's INTEGER and REAL are narrower
// (32-bit, single precision), so they become BIGINT and DOUBLE PRECISION, and the auto-numbered key
// a sequence.
std::string migration_sql(int index, SqlDialect dialect) {
    std::string sql = MIGRATIONS[index];
    if (dialect == SqlDialect::SQLITE) return sql;
    static const std::regex SERIAL(R"(\bINTEGER PRIMARY KEY AUTOINCREMENT\b)"), INTEGER(R"(\bINTEGER\b)"),
        REAL(R"(\bREAL\b)");
    sql = std::regex_replace(sql, SERIAL, "BIGSERIAL PRIMARY KEY");
    sql = std::regex_replace(sql, INTEGER, "BIGINT");
    return std::regex_replace(sql, REAL, "DOUBLE PRECISION");
}

std::string json_text(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json json_object_of(const std::string& text) {
    auto j = parse_json(text);
    return j && j->is_object() ? *j : Json::object();
}

std::string random_username() {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz";
    std::string name;
    for (int i = 0; i < 10; ++i) name += LETTERS[random_below(26)];
    return name;
}

}  // namespace vq::server
