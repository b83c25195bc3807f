#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "server/store/schema.h"
#include "server/store/store.h"
#include "tests/server/store/store_samples.h"
#include "tests/support/postgres_server.h"

using namespace vq;
using namespace vq::server;
using vq::test::sample_room;

namespace {

// Each store kind hands every test a location of its own, empty until the first open.
struct SqliteKind {
    std::string dir =
        (std::filesystem::temp_directory_path() / ("vq-store-" + hex_encode(random_bytes(6)))).string();
    std::string location;
    bool prepare(std::string&) {
        std::filesystem::create_directories(dir);
        location = dir + "/control.db";
        return true;
    }
    ~SqliteKind() { std::filesystem::remove_all(dir); }
};

// One server for the test process, stopped when the process ends.
test::PostgresServer* postgres_server(std::string& why_not) {
    static std::string why;
    static std::unique_ptr<test::PostgresServer> server = test::PostgresServer::start(why);
    why_not = why;
    return server.get();
}

struct PostgresKind {
    std::string location;
    bool prepare(std::string& why_not) {
        test::PostgresServer* server = postgres_server(why_not);
        if (!server) return false;
        location = server->new_database(why_not);
        return !location.empty();
    }
};

template <class Kind>
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        if (!kind.prepare(why_not)) GTEST_SKIP() << "no PostgreSQL server: " << why_not;
    }
    std::unique_ptr<Store> open() {
        std::string error;
        auto store = open_store(kind.location, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    Kind kind;
};

class KindNames {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, SqliteKind> ? "Sqlite" : "Postgres";
    }
};

using StoreKinds = ::testing::Types<SqliteKind, PostgresKind>;
TYPED_TEST_SUITE(StoreTest, StoreKinds, KindNames);

}  // namespace

TYPED_TEST(StoreTest, AccountsSurviveReopenAndSchemaIsCurrent) {
    std::string uid;
    {
        auto store = this->open();
        EXPECT_EQ(store->schema_version(), migration_count());
        bool created = false;
        auto a = store->device_account("device-0001", true, created);
        ASSERT_TRUE(a);
        EXPECT_TRUE(created);
        uid = a->user_id;
        EXPECT_EQ(a->username.size(), 10u);
        EXPECT_EQ(store->set_email(uid, "a@example.org", "hash1"), Error::OK);
        EXPECT_EQ(store->set_profile(uid, std::string("Quiet Otter"), std::nullopt), Error::OK);
        EXPECT_EQ(store->set_pref(uid, "allow_invites", "0"), Error::OK);
    }
    auto store = this->open();
    bool created = true;
    auto a = store->device_account("device-0001", true, created);
    ASSERT_TRUE(a);
    EXPECT_FALSE(created);
    EXPECT_EQ(a->user_id, uid);
    EXPECT_EQ(a->email, "a@example.org");
    EXPECT_FALSE(a->verified);
    EXPECT_TRUE(a->has_profile);
    EXPECT_EQ(a->display_name, "Quiet Otter");
    EXPECT_EQ(store->pref(uid, "allow_invites").value_or(""), "0");
    EXPECT_EQ(store->account_by_email("a@example.org")->user_id, uid);
}

TYPED_TEST(StoreTest, EmailIsUniqueAndInputNeverBecomesSql) {
    auto store = this->open();
    bool created;
    auto a = store->device_account("dev-a", true, created);
    auto b = store->device_account("dev-b'); DROP TABLE users; --", true, created);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(store->set_email(a->user_id, "same@example.org", "h"), Error::OK);
    EXPECT_EQ(store->set_email(b->user_id, "same@example.org", "h"), Error::ALREADY_EXISTS);
    EXPECT_FALSE(store->create_email_account("same@example.org", "h"));
    EXPECT_TRUE(store->account(a->user_id));
    EXPECT_EQ(store->device_account("dev-b'); DROP TABLE users; --", false, created)->user_id, b->user_id);
    EXPECT_FALSE(store->device_account("dev-unknown", false, created));
}

TYPED_TEST(StoreTest, TokensAreOneTimeKindBoundAndExpire) {
    auto store = this->open();
    ASSERT_EQ(store->put_token(TokenKind::VERIFY_EMAIL, "h1", "u1", 1000), Error::OK);
    ASSERT_EQ(store->put_token(TokenKind::RESET_PASSWORD, "h2", "u1", 1000), Error::OK);
    ASSERT_EQ(store->put_token(TokenKind::VERIFY_EMAIL, "h3", "u1", 100), Error::OK);
    EXPECT_FALSE(store->take_token(TokenKind::RESET_PASSWORD, "h1", 500));  // wrong kind
    EXPECT_EQ(store->take_token(TokenKind::VERIFY_EMAIL, "h1", 500).value_or(""), "u1");
    EXPECT_FALSE(store->take_token(TokenKind::VERIFY_EMAIL, "h1", 500));  // used up
    EXPECT_FALSE(store->take_token(TokenKind::VERIFY_EMAIL, "h3", 500));  // expired
    EXPECT_EQ(store->drop_tokens(TokenKind::RESET_PASSWORD, "u1"), Error::OK);
    EXPECT_FALSE(store->take_token(TokenKind::RESET_PASSWORD, "h2", 500));
}

TYPED_TEST(StoreTest, Blocks) {
    auto store = this->open();
    EXPECT_EQ(store->add_block("a", "b"), Error::OK);
    EXPECT_EQ(store->add_block("a", "b"), Error::OK);
    EXPECT_EQ(store->add_block("a", "c"), Error::OK);
    EXPECT_TRUE(store->is_blocked("a", "b"));
    EXPECT_FALSE(store->is_blocked("b", "a"));
    EXPECT_EQ(store->blocked_by("a").size(), 2u);
}

TYPED_TEST(StoreTest, RoomsRoundTripReplaceAndRemove) {
    {
        auto store = this->open();
        ASSERT_EQ(store->save_room(sample_room("room-late", 2000)), Error::OK);
        ASSERT_EQ(store->save_room(sample_room("room-early", 1000)), Error::OK);
        StoredRoom gone = sample_room("room-gone", 1500);
        ASSERT_EQ(store->save_room(gone), Error::OK);
        ASSERT_EQ(store->remove_room("room-gone"), Error::OK);
        ASSERT_EQ(store->remove_room("never-stored"), Error::OK);
    }
    auto store = this->open();
    std::vector<StoredRoom> rooms;
    ASSERT_EQ(store->load_rooms(rooms), Error::OK);
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0].room_id, "room-early");
    const StoredRoom& r = rooms[1];
    StoredRoom want = sample_room("room-late", 2000);
    EXPECT_EQ(r.room_id, "room-late");
    EXPECT_EQ(r.name, "Otter's den");
    EXPECT_TRUE(r.listed && r.allow_anonymous && r.allow_scaling);
    EXPECT_EQ(r.join_policy, "confirm");
    EXPECT_EQ(r.capacity, 6);
    EXPECT_DOUBLE_EQ(r.reconnect_grace_s, 45.5);
    EXPECT_EQ(r.host_id, "u-host");
    EXPECT_EQ(r.created_ms, 2000);
    EXPECT_EQ(r.video, want.video);
    EXPECT_EQ(r.transport, "mesh");
    EXPECT_EQ(r.relay, want.relay);
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0].user_id, "u-host");
    EXPECT_EQ(r.members[0].seat, 3);
    EXPECT_EQ(json_string(r.members[0].profile, "display_name"), "Host \xef\xbf\xbd");
    EXPECT_LT(r.members[0].away_left_s, 0);
    EXPECT_EQ(r.members[1].profile, want.members[1].profile);
    EXPECT_DOUBLE_EQ(r.members[1].away_left_s, 20.25);
    EXPECT_EQ(r.members[1].relay, want.members[1].relay);
    EXPECT_EQ(r.approved, want.approved);
    EXPECT_EQ(r.kicked, want.kicked);
    ASSERT_EQ(r.pending.size(), 2u);
    EXPECT_EQ(r.pending[0].user_id, "u-asks-2");  // asking order, not name order
    EXPECT_EQ(r.pending[1].profile, want.pending[1].profile);
    ASSERT_EQ(r.invites.size(), 1u);
    EXPECT_EQ(r.invites[0].invite_id, "room-late-invite");
    EXPECT_EQ(r.invites[0].to_id, "u-friend");
    EXPECT_DOUBLE_EQ(r.invites[0].ttl_left_s, 300);

    // A save replaces the room whole: who left, who was let in and spent invitations are gone.
    StoredRoom smaller = sample_room("room-late", 2000);
    smaller.host_id = "u-guest";
    smaller.members.erase(smaller.members.begin());
    smaller.approved.clear();
    smaller.pending.clear();
    smaller.invites.clear();
    ASSERT_EQ(store->save_room(smaller), Error::OK);
    ASSERT_EQ(store->load_rooms(rooms), Error::OK);
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[1].host_id, "u-guest");
    ASSERT_EQ(rooms[1].members.size(), 1u);
    EXPECT_EQ(rooms[1].members[0].user_id, "u-guest");
    EXPECT_TRUE(rooms[1].approved.empty() && rooms[1].pending.empty() && rooms[1].invites.empty());
    EXPECT_EQ(rooms[1].kicked, want.kicked);
}

TYPED_TEST(StoreTest, AvatarsAreListedNewestFirstAndReportsCountOnce) {
    auto store = this->open();
    for (const char* sha : {"aa", "bb", "cc"}) {
        AvatarFile f;
        f.sha256 = sha;
        f.size = 1000;
        f.status = "approved";
        f.facts = Json{{"triangles", 1200}};
        f.created_at = 5;
        ASSERT_EQ(store->put_avatar_file(f), Error::OK);
    }
    ASSERT_EQ(store->put_avatar_entry({"u1", "aa", "First", true, true, 0}), Error::OK);
    ASSERT_EQ(store->put_avatar_entry({"u2", "aa", "Copy", true, true, 0}), Error::OK);
    ASSERT_EQ(store->put_avatar_entry({"u1", "bb", "Private", false, true, 0}), Error::OK);
    ASSERT_EQ(store->put_avatar_entry({"u1", "cc", "Third", true, false, 0}), Error::OK);
    // An existing entry keeps its place and takes the new fields.
    int64_t seq = store->avatar_entry("u1", "aa")->seq;
    ASSERT_EQ(store->put_avatar_entry({"u1", "aa", "Renamed", true, true, 0}), Error::OK);
    EXPECT_EQ(store->avatar_entry("u1", "aa")->seq, seq);
    EXPECT_EQ(store->avatar_entry("u1", "aa")->name, "Renamed");

    auto mine = store->avatars_of("u1", 0, 10);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].entry.sha256, "cc");
    EXPECT_FALSE(mine[0].entry.use_when_ready);
    EXPECT_EQ(json_int(mine[2].file.facts, "triangles"), 1200);
    EXPECT_EQ(store->avatars_of("u1", mine[0].entry.seq, 10).size(), 2u);
    auto community = store->community_avatars(0, 10);
    ASSERT_EQ(community.size(), 2u);  // one listing per file, its first sharer's; the private one left out
    EXPECT_EQ(community[0].entry.sha256, "cc");
    EXPECT_EQ(community[1].entry.user_id, "u1");
    EXPECT_EQ(store->avatar_owners("aa"), (std::vector<std::string>{"u1", "u2"}));

    bool added = false;
    int64_t count = 0;
    ASSERT_EQ(store->add_avatar_report("aa", "u3", added, count), Error::OK);
    EXPECT_TRUE(added);
    ASSERT_EQ(store->add_avatar_report("aa", "u3", added, count), Error::OK);
    EXPECT_FALSE(added);
    ASSERT_EQ(store->add_avatar_report("aa", "u4", added, count), Error::OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(store->avatar_files_with_status("approved").size(), 3u);
}

// Control-plane nodes share one database: the second to open finds it migrated, and both see one
// account per device.
TYPED_TEST(StoreTest, TwoOpenStoresShareOneDatabase) {
    auto a = this->open();
    auto b = this->open();
    ASSERT_TRUE(a && b);
    bool created = false;
    auto first = a->device_account("shared-device", true, created);
    ASSERT_TRUE(first);
    EXPECT_TRUE(created);
    auto again = b->device_account("shared-device", true, created);
    ASSERT_TRUE(again);
    EXPECT_FALSE(created);
    EXPECT_EQ(again->user_id, first->user_id);
    ASSERT_EQ(a->save_room(sample_room("room-a", 1)), Error::OK);
    std::vector<StoredRoom> rooms;
    ASSERT_EQ(b->load_rooms(rooms), Error::OK);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].members.size(), 2u);
}

namespace {

class PostgresStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        server = postgres_server(why_not);
        if (!server) GTEST_SKIP() << "no PostgreSQL server: " << why_not;
    }
    std::string fresh() {
        std::string error;
        std::string url = server->new_database(error);
        EXPECT_FALSE(url.empty()) << error;
        return url;
    }
    test::PostgresServer* server = nullptr;
};

}  // namespace

TEST_F(PostgresStoreTest, MigratesAnOlderDatabaseInOrder) {
    std::string url = fresh();
    ASSERT_TRUE(
        server->sql(url, "CREATE TABLE schema_version (version BIGINT NOT NULL);" +
                             migration_sql(0, SqlDialect::POSTGRESQL) +
                             ";INSERT INTO schema_version VALUES (1);"
                             "INSERT INTO users (id, username, created_at) VALUES ('u1', 'olduser', 1);"
                             "INSERT INTO devices VALUES ('old-device', 'u1');"));
    std::string error;
    auto store = open_store(url, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->schema_version(), migration_count());
    bool created = true;
    auto a = store->device_account("old-device", false, created);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->username, "olduser");
    EXPECT_EQ(store->save_room(sample_room("room-1", 5)), Error::OK);
}

TEST_F(PostgresStoreTest, RefusesADatabaseThatIsNotItsOwn) {
    struct Case {
        const char* name;
        std::string setup;
        const char* says;
    };
    const std::string current = [] {
        std::string sql = "CREATE TABLE schema_version (version BIGINT NOT NULL);";
        for (int v = 0; v < migration_count(); ++v)
            sql += migration_sql(v, SqlDialect::POSTGRESQL) +
                   strf(";INSERT INTO schema_version VALUES (%d);", v + 1);
        return sql;
    }();
    const Case cases[] = {
        {"another program's tables", "CREATE TABLE orders (id BIGINT);", "not a Varquel account store"},
        {"a newer schema", current + strf("INSERT INTO schema_version VALUES (%d);", migration_count() + 1),
         "newer than this server"},
        {"rows written by hand", current + "INSERT INTO schema_version VALUES (2);",
         "inconsistent schema version"},
        {"a changed table", current + "ALTER TABLE rooms DROP COLUMN video;",
         "does not match schema version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = fresh();
        ASSERT_TRUE(server->sql(url, c.setup));
        std::string error;
        EXPECT_FALSE(open_store(url, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(open_store(server->url("no_such_database"), error));
    EXPECT_NE(error.find("cannot reach"), std::string::npos) << error;
}

// One node at a time runs a room: the lease passes on only when it ran out or was given up.
TYPED_TEST(StoreTest, ARoomLeaseHasOneHolderUntilItRunsOut) {
    auto a = this->open();
    auto b = this->open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->claim_room("room-1", "node-a", 1000, 3000), "node-a");
    EXPECT_EQ(b->claim_room("room-1", "node-b", 2000, 3000), "node-a");
    EXPECT_EQ(a->claim_room("room-1", "node-a", 3500, 3000), "node-a");  // renewed until 6500
    EXPECT_EQ(b->claim_room("room-1", "node-b", 6000, 3000), "node-a");
    EXPECT_EQ(b->claim_room("room-1", "node-b", 6500, 3000), "node-b");  // ran out: node-a died
    EXPECT_EQ(a->claim_room("room-1", "node-a", 6600, 3000), "node-b");
    EXPECT_EQ(b->claim_room("room-2", "node-b", 6600, 3000), "node-b");
    ASSERT_EQ(b->release_rooms("node-b"), Error::OK);
    EXPECT_EQ(a->claim_room("room-1", "node-a", 6700, 3000), "node-a");
    EXPECT_EQ(a->claim_room("room-2", "node-a", 6700, 3000), "node-a");
    EXPECT_EQ(a->release_rooms("node-unknown"), Error::OK);
}
