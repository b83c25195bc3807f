#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/store/sqlite_store.h"
#include "tests/server/store/store_files.h"
#include "tests/server/store/store_samples.h"

using namespace vq;
using namespace vq::server;
using vq::test::sample_room;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        path =
            (std::filesystem::temp_directory_path() / ("vq-store-" + hex_encode(random_bytes(6)))).string();
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<SqliteStore> open_ok(const std::string& path) {
    std::string error;
    auto store = SqliteStore::open(path, error);
    EXPECT_TRUE(store) << error;
    return store;
}

}  // namespace

TEST(SqliteStore, MigratesAnOlderFileInOrder) {
    TempDir dir;
    std::string db = dir.path + "/old.db";
    {
        // A file from the first release: only the first migration applied.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const char* v1 =
            "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
            "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, email TEXT UNIQUE,"
            " password_hash TEXT NOT NULL DEFAULT '', verified INTEGER NOT NULL DEFAULT 0, created_at "
            "INTEGER NOT NULL);"
            "CREATE TABLE devices (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id));"
            "CREATE TABLE tokens (hash TEXT PRIMARY KEY, kind INTEGER NOT NULL, user_id TEXT NOT NULL,"
            " expires_at INTEGER NOT NULL);"
            "CREATE TABLE blocks (user_id TEXT NOT NULL, blocked_id TEXT NOT NULL, created_at INTEGER NOT "
            "NULL,"
            " PRIMARY KEY (user_id, blocked_id));"
            "CREATE TABLE prefs (user_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
            " PRIMARY KEY (user_id, key));"
            "INSERT INTO users (id, username, created_at) VALUES ('u1', 'olduser', 1);"
            "INSERT INTO devices VALUES ('old-device', 'u1');";
        ASSERT_EQ(sqlite3_exec(raw, v1, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    auto store = open_ok(db);
    EXPECT_EQ(store->schema_version(), SqliteStore::latest_schema_version());
    bool created = true;
    auto a = store->device_account("old-device", false, created);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->user_id, "u1");
    EXPECT_FALSE(a->has_profile);
    EXPECT_EQ(store->set_profile("u1", std::nullopt, std::string("https://x/a.vrm")), Error::OK);
    EXPECT_EQ(store->account("u1")->avatar_url, "https://x/a.vrm");
}

namespace {

void raw_exec(const std::string& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

}  // namespace

TEST(SqliteStore, RefusesAFileThatIsDamagedOrNotItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"page overwritten",
         [](const std::string& p) {
             vq::test::write_real_store(p);
             vq::test::damage_middle_page(p);
         },
         "is damaged"},
        {"not a database", [](const std::string& p) { write_file_atomic(p, std::string(8192, 'x')); },
         "is damaged"},
        {"another program's database", [](const std::string& p) { raw_exec(p, "CREATE TABLE notes (x)"); },
         "not a Varquel account store"},
        {"table dropped",
         [](const std::string& p) {
             vq::test::write_real_store(p);
             raw_exec(p, "DROP TABLE profiles");
         },
         "profiles"},
        {"column renamed",
         [](const std::string& p) {
             vq::test::write_real_store(p);
             raw_exec(p, "ALTER TABLE prefs RENAME COLUMN value TO v");
         },
         "prefs"},
        {"version row lost",
         [](const std::string& p) {
             vq::test::write_real_store(p);
             raw_exec(p, "DELETE FROM schema_version WHERE version = 1");
         },
         "schema version rows"},
        {"room column dropped",
         [](const std::string& p) {
             vq::test::write_real_store(p);
             raw_exec(p, "ALTER TABLE room_members DROP COLUMN away_left_s");
         },
         "room_members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string db = dir.path + "/control.db";
        c.make(db);
        std::string error;
        EXPECT_FALSE(SqliteStore::open(db, error));
        EXPECT_NE(error.find(db), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(SqliteStore, AnEmptyFileBecomesAFreshStore) {
    TempDir dir;
    std::string db = dir.path + "/control.db";
    ASSERT_EQ(write_file_atomic(db, ""), Error::OK);
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->schema_version(), SqliteStore::latest_schema_version());
}

TEST(SqliteStore, FileWithoutRoomsMigratesAndKeepsItsAccounts) {
    TempDir dir;
    std::string db = dir.path + "/control.db";
    // The file as the release before rooms were stored leaves it: two migrations applied.
    raw_exec(db,
             "CREATE TABLE schema_version (version INTEGER NOT NULL);"
             "INSERT INTO schema_version VALUES (1); INSERT INTO schema_version VALUES (2);"
             "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, email TEXT UNIQUE,"
             " password_hash TEXT NOT NULL DEFAULT '', verified INTEGER NOT NULL DEFAULT 0,"
             " created_at INTEGER NOT NULL);"
             "CREATE TABLE devices (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id));"
             "CREATE TABLE tokens (hash TEXT PRIMARY KEY, kind INTEGER NOT NULL, user_id TEXT NOT NULL,"
             " expires_at INTEGER NOT NULL);"
             "CREATE TABLE blocks (user_id TEXT NOT NULL, blocked_id TEXT NOT NULL,"
             " created_at INTEGER NOT NULL, PRIMARY KEY (user_id, blocked_id));"
             "CREATE TABLE prefs (user_id TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
             " PRIMARY KEY (user_id, key));"
             "CREATE TABLE profiles (user_id TEXT PRIMARY KEY REFERENCES users(id),"
             " display_name TEXT NOT NULL DEFAULT '', avatar_url TEXT NOT NULL DEFAULT '');"
             "CREATE INDEX tokens_by_user ON tokens(user_id, kind);"
             "INSERT INTO users (id, username, created_at) VALUES ('u1', 'olduser', 1);"
             "INSERT INTO profiles VALUES ('u1', 'Old Name', '');"
             "INSERT INTO devices VALUES ('old-device', 'u1');");
    {
        auto store = open_ok(db);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schema_version(), SqliteStore::latest_schema_version());
        bool created = true;
        auto a = store->device_account("old-device", false, created);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->display_name, "Old Name");
        std::vector<StoredRoom> rooms = {sample_room("x", 1)};
        ASSERT_EQ(store->load_rooms(rooms), Error::OK);
        EXPECT_TRUE(rooms.empty());
        ASSERT_EQ(store->save_room(sample_room("room-1", 5)), Error::OK);
    }
    // The migrated file passes the start-up checks again and holds the room.
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    std::vector<StoredRoom> rooms;
    ASSERT_EQ(store->load_rooms(rooms), Error::OK);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].members.size(), 2u);
}

// A full disk (here the file capped at its size) fails the writes that need room, and the cause
// is logged once for each kind of failure however many requests meet it.
TEST(SqliteStore, AFullDiskIsLoggedOncePerKindOfFailure) {
    TempDir dir;
    auto store = open_ok(dir.path + "/control.db");
    ASSERT_TRUE(store);
    store->debug_cap_at_current_size();
    LogCapture log;
    int failures = 0;
    bool created = false;
    for (int i = 0; i < 2000 && failures < 5; ++i)
        if (!store->device_account(strf("device-%d", i), true, created)) ++failures;
    ASSERT_EQ(failures, 5) << "the capped file never filled up";

    StoredRoom room;
    room.room_id = "room-1";
    room.join_policy = "open";
    room.host_id = "host";
    for (int i = 0; i < 40; ++i)
        room.members.push_back(StoredMember{strf("member-%02d-%s", i, std::string(200, 'x').c_str())});
    EXPECT_EQ(store->save_room(room), Error::FAILED);
    EXPECT_EQ(store->save_room(room), Error::FAILED);

    auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = log.text().find(line); at != std::string::npos; at = log.text().find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("SqliteStore: could not create an account: database or disk is full"), 1u) << log.text();
    EXPECT_EQ(count("SqliteStore: could not store a room: database or disk is full"), 1u) << log.text();
    EXPECT_EQ(count("SqliteStore: "), 2u) << log.text();
}
