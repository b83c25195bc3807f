/*
 * Keeps accounts, mailed tokens, blocks, preferences, rooms, room leases and avatars in one SQLite
 * file. open() must come first: it checks the file, compares its schema with what the migrations
 * would make, applies the pending ones, and hands the connection to the store inside an Impl.
 * After that a call asks Impl::q for a cached prepared statement, binds its values in order, steps
 * it and turns the row or result code into the caller's types. Statements leave the cause of a
 * failure in the one Failure record they share, and the operation then logs it through report().
 * The connection, the statement cache and that record are shared without locks, so calls must not
 * overlap.
 */
#include "server/store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/core/crypto.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/store/schema.h"

namespace vq::server {

namespace {

constexpr SqlDialect DIALECT = SqlDialect::SQLITE;
// The version a fully migrated file has. Reading it during static initialization works because
// migration_count() returns a compile-time constant.
const int MIGRATION_COUNT = migration_count();

// Read by position in read_account, so a column added or moved here must be moved there too. The
// LEFT JOIN keeps accounts without a profile row: they get empty strings and a 0 in the eighth
// column. Callers append a JOIN or WHERE clause right after the trailing space.
const char* const ACCOUNT_COLUMNS =
    "SELECT u.id, u.username, COALESCE(u.email, ''), u.password_hash, u.verified, "
    "COALESCE(p.display_name, ''), COALESCE(p.avatar_url, ''), p.user_id IS NOT NULL, u.created_at "
    "FROM users u LEFT JOIN profiles p ON p.user_id = u.id ";

// Why the latest statement failed, kept until the operation that ran it reports it.
struct Failure {
    // SQLITE_OK means nothing is recorded; report() and create_email_account test for it.
    int code = SQLITE_OK;
    std::string message;
};

// One prepared statement; reset and cleared before each use so bindings never leak between calls.
class Stmt {
public:
    // With a `failure` record, step() leaves its errors there for the operation to report; without
    // one they are logged at once. The record must outlive the statement.
    Stmt(sqlite3* db, const char* sql, Failure* failure = nullptr) : _db(db), _failure(failure) {
        // The persistent flag tells SQLite that the statement will be kept and reused for long, as
        // the ones cached by Impl::q are.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &_s, nullptr) != SQLITE_OK) {
            log_error("SqliteStore", strf("prepare failed: %s", sqlite3_errmsg(db)));
            // A null handle turns start, the binds and finish into no-ops and makes step() return
            // SQLITE_ERROR, so a caller sees a bad statement as a failed one and needs no check of
            // its own.
            _s = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(_s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return _s != nullptr; }
    // The reset has to come first: SQLite refuses to bind to a statement that is still in the
    // middle of its rows. Clearing then sets each parameter to NULL, so one that is not bound this
    // time cannot carry the previous call's value.
    Stmt& start() {
        if (_s) {
            sqlite3_reset(_s);
            sqlite3_clear_bindings(_s);
        }
        // SQLite numbers parameters from 1. Each bind takes the next number, so the order of the
        // calls must follow the question marks in the SQL.
        _next = 1;
        return *this;
    }
    Stmt& bind(const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers bind temporaries such
        // as json_text(...) that are gone before step() runs. Passing the size keeps text with
        // embedded zero bytes whole.
        if (_s) sqlite3_bind_text(_s, _next, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        ++_next;
        return *this;
    }
    Stmt& bind(int64_t v) {
        if (_s) sqlite3_bind_int64(_s, _next, v);
        ++_next;
        return *this;
    }
    // Because both this overload and the int64_t one exist, a bool, an enum or a size_t would be
    // ambiguous or could pick the wrong one; callers cast those to int64_t.
    Stmt& bind(double v) {
        if (_s) sqlite3_bind_double(_s, _next, v);
        ++_next;
        return *this;
    }
    Stmt& bind_null() {
        if (_s) sqlite3_bind_null(_s, _next);
        ++_next;
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() {
        if (!_s) return SQLITE_ERROR;
        int rc = sqlite3_step(_s);
        // A constraint violation is an answer rather than a fault, for example a username or
        // address already in use, so it is returned without being recorded or logged.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) {
            // The message is copied now because the next call on the connection replaces it, and a
            // rollback often runs before the operation reports.
            if (_failure)
                *_failure = Failure{rc, sqlite3_errmsg(_db)};
            else
                log_warning("SqliteStore", strf("step failed: %s", sqlite3_errmsg(_db)));
        }
        return rc;
    }
    std::string text(int col) const {
        // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
        // SQL NULL comes back as a null pointer and is read as an empty string.
        const unsigned char* t = sqlite3_column_text(_s, col);
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(_s, col))
                 : std::string();
    }
    int64_t integer(int col) const { return sqlite3_column_int64(_s, col); }
    double real(int col) const { return sqlite3_column_double(_s, col); }
    // Ends the statement, so an open read never holds the connection's transaction open.
    void finish() {
        if (_s) sqlite3_reset(_s);
    }

private:
    sqlite3* _db;
    Failure* _failure;
    sqlite3_stmt* _s = nullptr;
    int _next = 1;
};

// Runs one or several statements separated by semicolons and stops at the first that fails; the
// ones before it keep their effect unless the caller opened a transaction. `error` is written only
// on failure.
bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // SQLite may have no message to give when it runs out of memory; sqlite3_free accepts the
        // null pointer too.
        error = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// What a room_people row says about its user.
enum PersonKind : int64_t { PERSON_APPROVED = 1, PERSON_KICKED = 2, PERSON_PENDING = 3 };

}  // namespace

// Builds a random (version 4) UUID: 16 random bytes, of which six bits are overwritten with the
// version and the variant.
std::string new_uuid() {
    std::string b = random_bytes(16);
    // The high half of byte 6 becomes the version: 0xa7 turns into 0x47, so the third group starts
    // with 4.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become binary 10: 0xff turns into 0xbf, so the fourth group
    // starts with 8, 9, a or b.
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string h = hex_encode(b);
    // The 32 hex digits are cut at 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

// What the store's methods work on: the connection, its cached statements and the last failure.
// Statements hold the address of `failure`, so an Impl must stay where it was created; it is
// passed around by unique_ptr.
struct SqliteStore::Impl {
    sqlite3* db = nullptr;
    int version = 0;
    // Keyed by the SQL text. The map hands out references to the statements, which stay valid
    // while others are added.
    std::map<std::string, std::unique_ptr<Stmt>> stmts;
    Failure failure;
    std::set<std::pair<std::string, int>> told;  // (operation, primary result code) already logged

    ~Impl() {
        // Statements are finalized before the connection closes; with any left, sqlite3_close_v2
        // would keep the connection open behind the scenes until the last was gone.
        stmts.clear();
        if (db) sqlite3_close_v2(db);
    }

    // Prepares a statement on first use and returns it reset, ready for its first bind. The same
    // text gives the same object, so it must not be asked for again while its rows are still being
    // read. Values belong in binds and not in the text: each new text would add a statement that
    // is kept until the store closes.
    Stmt& q(const std::string& sql) {
        auto it = stmts.find(sql);
        if (it == stmts.end())
            it = stmts.emplace(sql, std::make_unique<Stmt>(db, sql.c_str(), &failure)).first;
        return it->second->start();
    }

    // A statement outside the prepared ones (transactions), its failure kept like theirs.
    bool run(const char* sql) {
        std::string error;
        if (exec(db, sql, error)) return true;
        // The code is read right after the failing statement, before any other call on the
        // connection can replace it.
        failure = Failure{sqlite3_errcode(db), error};
        return false;
    }
    // Ends a transaction: commits when `ok` and the commit goes through, else rolls back.
    bool finish_transaction(bool ok) {
        // A COMMIT can fail with the transaction still open, for instance on a busy or full
        // database, so that case takes the rollback as well. Without it the next BEGIN would fail.
        if (ok && run("COMMIT")) return true;
        std::string ignored;
        // The rollback's own error is dropped, so `failure` still names what went wrong first.
        exec(db, "ROLLBACK", ignored);
        return false;
    }

    // An operation failed: its cause is logged the first time this kind of failure happens, so a
    // full disk or a broken file is named once instead of with every request that meets it.
    void report(const char* operation) {
        // Taking the record also empties it, so the next operation does not report this cause as
        // its own.
        Failure f = std::exchange(failure, Failure{});
        // Nothing is recorded for a constraint violation, because step() leaves those to its
        // caller; the connection's latest error stands in.
        if (f.code == SQLITE_OK) f = Failure{sqlite3_errcode(db), sqlite3_errmsg(db)};
        // The low byte is the primary result code: the extended code 266 (a failed read) becomes
        // 10 (an I/O error), so variants of one cause count as one kind. The same cause under
        // another operation is still logged.
        if (!told.insert({operation, f.code & 0xff}).second) return;
        log_warning("SqliteStore", strf("could not %s: %s (further failures of this kind are not logged)",
                                        operation, f.message.c_str()));
    }

    // Expects a statement that starts with ACCOUNT_COLUMNS and has its parameters bound. A missing
    // row and a failed read both give nullopt. One row is enough because the lookups go by unique
    // values, and finish() ends the read before the account is returned.
    std::optional<Account> read_account(Stmt& s) {
        if (s.step() != SQLITE_ROW) return std::nullopt;
        Account a;
        a.user_id = s.text(0);
        a.username = s.text(1);
        a.email = s.text(2);
        a.password_hash = s.text(3);
        a.verified = s.integer(4) != 0;
        a.display_name = s.text(5);
        a.avatar_url = s.text(6);
        a.has_profile = s.integer(7) != 0;
        a.created_at = s.integer(8);
        s.finish();
        return a;
    }

    // Inserts a users row with a fresh id and a username nobody has yet.
    std::optional<std::string> insert_user(const std::string& email, const std::string& password_hash) {
        std::string id = new_uuid();
        // A random username can collide with an existing one, so a new one is drawn for up to
        // eight attempts; the id stays the same.
        for (int attempt = 0; attempt < 8; ++attempt) {
            Stmt& s = q(
                "INSERT INTO users (id, username, email, password_hash, created_at) VALUES (?, ?, ?, ?, ?)");
            s.bind(id).bind(random_username());
            // An account without an address stores NULL and not an empty string: the UNIQUE column
            // accepts many NULLs but would take only one ''.
            if (email.empty())
                s.bind_null();
            else
                s.bind(email);
            s.bind(password_hash).bind(unix_now());
            int rc = s.step();
            if (rc == SQLITE_DONE) return id;
            // Another name would not help against a full disk or a locked file. The cause stays in
            // `failure` for the caller to report.
            if (rc != SQLITE_CONSTRAINT) return std::nullopt;
            // The constraint does not say whether the username or the address was the duplicate,
            // so the address is looked up. If it is taken, nullopt is returned with no failure
            // recorded, which is how create_email_account tells this case from a store error.
            // Otherwise the name collided and the loop goes on.
            if (!email.empty()) {
                Stmt& e = q("SELECT 1 FROM users WHERE email = ?");
                bool taken = e.bind(email).step() == SQLITE_ROW;
                e.finish();
                if (taken) return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Clears the rows that point at the room before the room itself. Deleting nothing also ends
    // with SQLITE_DONE, so an unknown room succeeds. The lease in room_leases is left alone:
    // save_room calls this on each save, and the node running the room must keep its claim.
    bool remove_room_rows(const std::string& room_id) {
        for (const char* sql :
             {"DELETE FROM room_members WHERE room_id = ?", "DELETE FROM room_people WHERE room_id = ?",
              "DELETE FROM room_invites WHERE room_id = ?", "DELETE FROM rooms WHERE id = ?"})
            if (q(sql).bind(room_id).step() != SQLITE_DONE) return false;
        return true;
    }

    Error failed(const char* operation) {
        report(operation);
        return Error::FAILED;
    }
    // For statements that return no rows. A constraint violation counts as a failure here, so
    // callers with a better answer for it, such as set_email, test the code themselves.
    Error done(int rc, const char* operation) { return rc == SQLITE_DONE ? Error::OK : failed(operation); }
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
// Defined here, where Impl is a complete type that unique_ptr can delete.
SqliteStore::~SqliteStore() = default;

namespace {

// Every row of a one-column query, or nullopt with `error` set when it cannot run.
std::optional<std::vector<std::string>> column(sqlite3* db, const char* sql, std::string& error) {
    // No failure record is passed, so a step that fails is logged at once, besides being returned
    // in `error`.
    Stmt s(db, sql);
    if (!s.ok()) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    std::vector<std::string> out;
    s.start();
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.text(0));
    // The loop also ends on an error. Rows read before it are dropped, so a list cut short is
    // never taken for the whole one.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return std::nullopt;
    }
    return out;
}

// Every schema object as "type name on table: columns", sorted: the shape migrations 1..version
// leave, whatever the spelling of the statements that made it.
std::optional<std::vector<std::string>> schema_objects(sqlite3* db, std::string& error) {
    // The devices table, for example, reads "table devices on devices: id TEXT 0 - 1, user_id TEXT
    // 1 - 0": name, type, NOT NULL flag, default and place in the primary key for each column.
    // SQLite's own tables are left out, so a new file gives an empty list, but the automatic
    // indexes stay in because they show a lost UNIQUE or PRIMARY KEY. Views and triggers are not
    // looked at.
    return column(
        db,
        "SELECT m.type || ' ' || m.name || ' on ' || m.tbl_name || ': ' || CASE m.type "
        "WHEN 'table' THEN (SELECT group_concat(p.name || ' ' || p.type || ' ' || p.\"notnull\" || "
        "' ' || COALESCE(p.dflt_value, '-') || ' ' || p.pk, ', ') FROM pragma_table_info(m.name) p) "
        "ELSE (SELECT group_concat(p.name, ', ') FROM pragma_index_info(m.name) p) END "
        "FROM sqlite_master m WHERE m.type IN ('table', 'index') "
        "AND (m.name NOT LIKE 'sqlite_%' OR m.name LIKE 'sqlite_autoindex_%') ORDER BY 1",
        error);
}

// Applies the migration with 0-based index `v`, which leaves the schema at version v + 1. The
// schema change and its version row share one transaction, so a crash in between cannot leave a
// changed schema under the old number.
bool apply_migration(sqlite3* db, int v, std::string& error) {
    // IMMEDIATE takes the write lock at the start instead of at the first write, so a competing
    // writer is met before any work is done.
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    std::string sql =
        migration_sql(v, DIALECT) + strf(";INSERT INTO schema_version (version) VALUES (%d);", v + 1);
    if (!exec(db, sql.c_str(), error)) {
        // The rollback writes to a separate string because `error` still holds the migration's
        // message, which the next line wraps.
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
        error = strf("migration %d failed: %s", v + 1, error.c_str());
        return false;
    }
    return exec(db, "COMMIT", error);
}

const char* const SCHEMA_VERSION_TABLE = "CREATE TABLE schema_version (version INTEGER NOT NULL)";

// The schema objects a file at `version` must hold, made by running the same migrations in memory.
std::optional<std::vector<std::string>> expected_objects(int version, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening failed, and it has to be closed as well;
        // closing a null one does nothing.
        sqlite3_close(db);
        error = "out of memory";
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> out;
    bool ok = exec(db, SCHEMA_VERSION_TABLE, error);
    // Version 3, for example, runs the indexes 0, 1 and 2. The version table is made first because
    // each migration inserts into it.
    for (int v = 0; ok && v < version; ++v) ok = apply_migration(db, v, error);
    if (ok) out = schema_objects(db, error);
    sqlite3_close(db);
    return out;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, std::string& error) {
    auto impl = std::make_unique<Impl>();
    // NOMUTEX turns off SQLite's locking of the connection, which is why two threads must not use
    // it at the same time. A missing file is created.
    if (sqlite3_open_v2(path.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error =
            strf("cannot open %s: %s", path.c_str(), impl->db ? sqlite3_errmsg(impl->db) : "out of memory");
        return nullptr;
    }
    // While another connection holds a lock, a statement waits up to two seconds before it fails
    // as busy.
    sqlite3_busy_timeout(impl->db, 2000);
    // A damaged file must stop the server here: past this point every damaged page only shows as
    // a failed statement, which the services answer as an ordinary failure.
    const std::string advice = "restore it from a backup, or move it aside to start with no accounts";
    std::string why;
    auto check = column(impl->db, "PRAGMA quick_check(5)", why);
    if (!check || check->empty() || (*check)[0] != "ok") {
        if (check && !check->empty()) {
            why.clear();
            for (const std::string& line : *check) why += (why.empty() ? "" : "; ") + line;
        }
        error = strf("%s is damaged (%s): %s", path.c_str(), why.c_str(), advice.c_str());
        return nullptr;
    }
    // Foreign keys are off by default, are set per connection and cannot be switched inside a
    // transaction, so this comes before the first BEGIN. The REFERENCES clauses of the schema have
    // no effect without it. With WAL, synchronous=NORMAL may lose the latest commits in a power
    // cut but keeps the file consistent.
    if (!exec(impl->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", why)) {
        error = strf("cannot use %s: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    auto found = schema_objects(impl->db, why);
    if (!found) {
        error = strf("%s is damaged (%s): %s", path.c_str(), why.c_str(), advice.c_str());
        return nullptr;
    }
    // No objects means a new file. `found` is not read again after this, so an empty list goes on
    // meaning "new" in the steps below.
    if (found->empty() && !exec(impl->db, SCHEMA_VERSION_TABLE, why)) {
        error = strf("cannot set up %s: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    // A prefix test on the form schema_objects writes. The space after the name keeps a table
    // whose name merely starts with schema_version from matching.
    bool versioned = found->empty() || std::any_of(found->begin(), found->end(), [](const std::string& o) {
                         return o.rfind("table schema_version ", 0) == 0;
                     });
    if (!versioned) {
        error =
            strf("%s is not a Varquel account store (no schema version): %s", path.c_str(), advice.c_str());
        return nullptr;
    }
    {
        // A new file has no rows and gives 0, 0 and 1, which passes as version 0. Rows 1, 2, 3
        // give 3, 3 and 1 and pass as version 3; rows 1 and 3 give 3, 2 and 1 and are refused,
        // since the count differs from the highest number.
        Stmt s(impl->db,
               "SELECT COALESCE(MAX(version), 0), COUNT(*), COALESCE(MIN(version), 1) FROM schema_version");
        if (!s.ok() || s.start().step() != SQLITE_ROW) {
            error = strf("%s is not a Varquel account store (no schema version): %s", path.c_str(),
                         advice.c_str());
            return nullptr;
        }
        impl->version = static_cast<int>(s.integer(0));
        // One row per applied migration, numbered from 1: anything else was written by hand.
        bool rows_ok = s.integer(1) == s.integer(0) && s.integer(2) == 1;
        s.finish();
        if (!rows_ok) {
            error = strf("%s has inconsistent schema version rows: %s", path.c_str(), advice.c_str());
            return nullptr;
        }
    }
    // Migrations only go upwards, so a file from a newer server is refused rather than used with a
    // schema this code does not know.
    if (impl->version > MIGRATION_COUNT) {
        error = strf("%s has schema version %d, newer than this server (%d)", path.c_str(), impl->version,
                     MIGRATION_COUNT);
        return nullptr;
    }
    if (!found->empty()) {
        auto expected = expected_objects(impl->version, why);
        if (!expected) {
            error = strf("cannot check %s: %s", path.c_str(), why.c_str());
            return nullptr;
        }
        // Only what the version must hold is looked for; extra tables or indexes in the file are
        // accepted.
        for (const std::string& object : *expected) {
            if (std::find(found->begin(), found->end(), object) == found->end()) {
                // The message keeps the object's text up to its second space: "table users on
                // users: ..." becomes "table users".
                error = strf("%s does not match schema version %d (missing or changed: %s): %s", path.c_str(),
                             impl->version, object.substr(0, object.find(' ', object.find(' ') + 1)).c_str(),
                             advice.c_str());
                return nullptr;
            }
        }
    }
    // Each migration commits on its own. If one fails, the earlier ones stay applied and the next
    // open continues from there.
    for (int v = impl->version; v < MIGRATION_COUNT; ++v) {
        if (!apply_migration(impl->db, v, why)) {
            error = strf("cannot update %s: %s", path.c_str(), why.c_str());
            return nullptr;
        }
        impl->version = v + 1;
    }
    return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

// Limits this connection's database to the pages it has now, so that a write needing another page
// fails as on a full disk. Writes that fit into free space in existing pages still succeed.
void SqliteStore::debug_cap_at_current_size() {
    Stmt& s = _impl->q("PRAGMA page_count");
    int64_t pages = s.step() == SQLITE_ROW ? s.integer(0) : 0;
    s.finish();
    std::string ignored;
    exec(_impl->db, strf("PRAGMA max_page_count = %lld", static_cast<long long>(pages)).c_str(), ignored);
}

int SqliteStore::schema_version() const {
    return _impl->version;
}
int SqliteStore::latest_schema_version() {
    return MIGRATION_COUNT;
}

// Finds the account linked to a device, or makes an anonymous one when `create` is set. `created`
// becomes true only after the new account has been committed.
std::optional<Account> SqliteStore::device_account(const std::string& device_id, bool create, bool& created) {
    created = false;
    {
        Stmt& s =
            _impl->q(std::string(ACCOUNT_COLUMNS) + "JOIN devices d ON d.user_id = u.id WHERE d.id = ?");
        s.bind(device_id);
        if (auto a = _impl->read_account(s)) return a;
    }
    if (!create) return std::nullopt;
    // The user and the device link go into one transaction, so a failed link leaves no account
    // behind that no device could reach. If the device was linked by another connection after the
    // lookup above, the insert breaks the primary key and the new user is rolled back.
    if (!_impl->run("BEGIN IMMEDIATE")) {
        _impl->report("create an account");
        return std::nullopt;
    }
    auto id = _impl->insert_user("", "");
    bool ok =
        id && _impl->q("INSERT INTO devices (id, user_id) VALUES (?, ?)").bind(device_id).bind(*id).step() ==
                  SQLITE_DONE;
    if (!_impl->finish_transaction(ok)) {
        _impl->report("create an account");
        return std::nullopt;
    }
    created = true;
    // Read back from the database, so the result carries the username that insert_user drew and
    // the column defaults.
    return account(*id);
}

std::optional<Account> SqliteStore::account(const std::string& user_id) {
    Stmt& s = _impl->q(std::string(ACCOUNT_COLUMNS) + "WHERE u.id = ?");
    s.bind(user_id);
    return _impl->read_account(s);
}

// Addresses are compared byte for byte, so upper and lower case count as different here.
std::optional<Account> SqliteStore::account_by_email(const std::string& email) {
    Stmt& s = _impl->q(std::string(ACCOUNT_COLUMNS) + "WHERE u.email = ?");
    s.bind(email);
    return _impl->read_account(s);
}

std::optional<Account> SqliteStore::create_email_account(const std::string& email,
                                                         const std::string& password_hash) {
    // Clears whatever an earlier call may have left unreported; otherwise an address that is
    // merely taken would look like a store failure below.
    _impl->failure = Failure{};
    auto id = _impl->insert_user(email, password_hash);
    if (!id) {
        // A taken address is the caller's to tell; anything else is the store's.
        if (_impl->failure.code != SQLITE_OK) _impl->report("create an account");
        return std::nullopt;
    }
    return account(*id);
}

Error SqliteStore::set_email(const std::string& user_id, const std::string& email,
                             const std::string& password_hash) {
    // The address, the password and the cleared confirmation change in one statement, so a new
    // address is never stored as already verified.
    Stmt& s = _impl->q("UPDATE users SET email = ?, password_hash = ?, verified = 0 WHERE id = ?");
    int rc = s.bind(email).bind(password_hash).bind(user_id).step();
    if (rc == SQLITE_CONSTRAINT) return Error::ALREADY_EXISTS;
    if (rc != SQLITE_DONE) return _impl->failed("store an e-mail address");
    // The update also ends normally when no row has the id; the number of changed rows tells an
    // unknown user apart. Writing the values a row already has still counts as a change.
    return sqlite3_changes(_impl->db) > 0 ? Error::OK : Error::DOES_NOT_EXIST;
}

// An update that matches no row ends with SQLITE_DONE, so an unknown user gives OK here and in
// set_password, unlike in set_email.
Error SqliteStore::set_verified(const std::string& user_id) {
    return _impl->done(_impl->q("UPDATE users SET verified = 1 WHERE id = ?").bind(user_id).step(),
                       "store a confirmation");
}

Error SqliteStore::set_password(const std::string& user_id, const std::string& password_hash) {
    return _impl->done(
        _impl->q("UPDATE users SET password_hash = ? WHERE id = ?").bind(password_hash).bind(user_id).step(),
        "store a password");
}

Error SqliteStore::set_profile(const std::string& user_id, const std::optional<std::string>& display_name,
                               const std::optional<std::string>& avatar_url) {
    const char* what = "store a profile";
    // Makes sure a row exists for the updates below to change; an existing one is left as it is.
    // The row alone makes has_profile true, even when both fields are absent. OR IGNORE does not
    // cover foreign keys, so an unknown user fails here.
    if (_impl->q("INSERT OR IGNORE INTO profiles (user_id) VALUES (?)").bind(user_id).step() != SQLITE_DONE)
        return _impl->failed(what);
    // An absent value keeps what is stored, while an empty string overwrites it.
    if (display_name && _impl->q("UPDATE profiles SET display_name = ? WHERE user_id = ?")
                                .bind(*display_name)
                                .bind(user_id)
                                .step() != SQLITE_DONE)
        return _impl->failed(what);
    if (avatar_url && _impl->q("UPDATE profiles SET avatar_url = ? WHERE user_id = ?")
                              .bind(*avatar_url)
                              .bind(user_id)
                              .step() != SQLITE_DONE)
        return _impl->failed(what);
    return Error::OK;
}

Error SqliteStore::put_token(TokenKind kind, const std::string& token_hash, const std::string& user_id,
                             int64_t expires_at) {
    // Storing the same hash again replaces its kind, user and expiry.
    Stmt& s = _impl->q("INSERT OR REPLACE INTO tokens (hash, kind, user_id, expires_at) VALUES (?, ?, ?, ?)");
    return _impl->done(
        s.bind(token_hash).bind(static_cast<int64_t>(kind)).bind(user_id).bind(expires_at).step(),
        "store a mailed link");
}

// Redeems a token once: it is looked up, deleted, and only then is its user returned.
std::optional<std::string> SqliteStore::take_token(TokenKind kind, const std::string& token_hash,
                                                   int64_t now) {
    // Expired tokens go first because the lookup below does not test the expiry. A token whose
    // expires_at equals `now` counts as expired.
    _impl->q("DELETE FROM tokens WHERE expires_at <= ?").bind(now).step();
    // The kind has to match as well; a token offered for another purpose is not found and stays
    // usable for its own.
    Stmt& s = _impl->q("SELECT user_id FROM tokens WHERE hash = ? AND kind = ?");
    s.bind(token_hash).bind(static_cast<int64_t>(kind));
    if (s.step() != SQLITE_ROW) return std::nullopt;
    std::string user_id = s.text(0);
    s.finish();
    // If the row cannot be deleted the token is not honoured, since it could otherwise be used a
    // second time.
    if (_impl->q("DELETE FROM tokens WHERE hash = ?").bind(token_hash).step() != SQLITE_DONE) {
        _impl->report("use up a mailed link");
        return std::nullopt;
    }
    return user_id;
}

Error SqliteStore::drop_tokens(TokenKind kind, const std::string& user_id) {
    Stmt& s = _impl->q("DELETE FROM tokens WHERE user_id = ? AND kind = ?");
    return _impl->done(s.bind(user_id).bind(static_cast<int64_t>(kind)).step(), "drop mailed links");
}

Error SqliteStore::add_block(const std::string& user_id, const std::string& blocked_id) {
    // Blocking someone again keeps the first row and its time, so the order that blocked_by
    // returns does not change.
    Stmt& s = _impl->q("INSERT OR IGNORE INTO blocks (user_id, blocked_id, created_at) VALUES (?, ?, ?)");
    return _impl->done(s.bind(user_id).bind(blocked_id).bind(unix_now()).step(), "store a block");
}

// A failed read gives false, the same as no block.
bool SqliteStore::is_blocked(const std::string& user_id, const std::string& blocked_id) {
    Stmt& s = _impl->q("SELECT 1 FROM blocks WHERE user_id = ? AND blocked_id = ?");
    bool found = s.bind(user_id).bind(blocked_id).step() == SQLITE_ROW;
    s.finish();
    return found;
}

std::vector<std::string> SqliteStore::blocked_by(const std::string& user_id) {
    std::vector<std::string> out;
    Stmt& s = _impl->q("SELECT blocked_id FROM blocks WHERE user_id = ? ORDER BY created_at");
    s.bind(user_id);
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
}

Error SqliteStore::set_pref(const std::string& user_id, const std::string& key, const std::string& value) {
    Stmt& s = _impl->q("INSERT OR REPLACE INTO prefs (user_id, key, value) VALUES (?, ?, ?)");
    return _impl->done(s.bind(user_id).bind(key).bind(value).step(), "store a preference");
}

std::optional<std::string> SqliteStore::pref(const std::string& user_id, const std::string& key) {
    Stmt& s = _impl->q("SELECT value FROM prefs WHERE user_id = ? AND key = ?");
    s.bind(user_id).bind(key);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    std::string value = s.text(0);
    s.finish();
    return value;
}

// Writes the room as a whole: the old rows are deleted and the present ones inserted in one
// transaction, so a failure at any point leaves the previously stored room as it was. After the
// first failed insert `ok` skips the rest.
Error SqliteStore::save_room(const StoredRoom& r) {
    const char* what = "store a room";
    if (!_impl->run("BEGIN IMMEDIATE")) return _impl->failed(what);
    bool ok = _impl->remove_room_rows(r.room_id);
    ok = ok && _impl->q("INSERT INTO rooms (id, name, listed, join_policy, allow_anonymous, allow_scaling, "
                        "capacity, reconnect_grace_s, host_id, created_ms, video, transport, relay) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                       .bind(r.room_id)
                       .bind(r.name)
                       .bind(static_cast<int64_t>(r.listed))
                       .bind(r.join_policy)
                       .bind(static_cast<int64_t>(r.allow_anonymous))
                       .bind(static_cast<int64_t>(r.allow_scaling))
                       .bind(r.capacity)
                       .bind(r.reconnect_grace_s)
                       .bind(r.host_id)
                       .bind(r.created_ms)
                       .bind(json_text(r.video))
                       .bind(r.transport)
                       .bind(r.relay)
                       .step() == SQLITE_DONE;
    // A plain INSERT, unlike the lists below: a user listed twice among the members breaks the
    // primary key and fails the whole save.
    for (size_t i = 0; ok && i < r.members.size(); ++i) {
        const StoredMember& m = r.members[i];
        ok = _impl
                 ->q("INSERT INTO room_members (room_id, user_id, seat, profile, away_left_s, relay) "
                     "VALUES (?, ?, ?, ?, ?, ?)")
                 .bind(r.room_id)
                 .bind(m.user_id)
                 .bind(m.seat)
                 .bind(json_text(m.profile))
                 .bind(m.away_left_s)
                 .bind(m.relay)
                 .step() == SQLITE_DONE;
    }
    // A user may appear once per kind, so someone can be both approved and kicked. A repeat within
    // one list replaces the earlier row and takes the later position: approved a, b, a is stored
    // as b at 1 and a at 2, and loads as b, a.
    auto person = [&](const std::string& uid, PersonKind kind, size_t seq, const Json& profile) {
        return _impl
                   ->q("INSERT OR REPLACE INTO room_people (room_id, user_id, kind, seq, profile) "
                       "VALUES (?, ?, ?, ?, ?)")
                   .bind(r.room_id)
                   .bind(uid)
                   .bind(static_cast<int64_t>(kind))
                   .bind(static_cast<int64_t>(seq))
                   .bind(json_text(profile))
                   .step() == SQLITE_DONE;
    };
    for (size_t i = 0; ok && i < r.approved.size(); ++i)
        ok = person(r.approved[i], PERSON_APPROVED, i, Json::object());
    for (size_t i = 0; ok && i < r.kicked.size(); ++i)
        ok = person(r.kicked[i], PERSON_KICKED, i, Json::object());
    for (size_t i = 0; ok && i < r.pending.size(); ++i)
        ok = person(r.pending[i].user_id, PERSON_PENDING, i, r.pending[i].profile);
    // The position in the list is stored as seq, because the table would not otherwise promise an
    // order when it is read back.
    for (size_t i = 0; ok && i < r.invites.size(); ++i) {
        const StoredInvite& inv = r.invites[i];
        ok = _impl
                 ->q("INSERT OR REPLACE INTO room_invites (id, room_id, from_id, to_id, from_profile, "
                     "ttl_left_s, seq) VALUES (?, ?, ?, ?, ?, ?, ?)")
                 .bind(inv.invite_id)
                 .bind(r.room_id)
                 .bind(inv.from_id)
                 .bind(inv.to_id)
                 .bind(json_text(inv.from_profile))
                 .bind(inv.ttl_left_s)
                 .bind(static_cast<int64_t>(i))
                 .step() == SQLITE_DONE;
    }
    return _impl->finish_transaction(ok) ? Error::OK : _impl->failed(what);
}

Error SqliteStore::remove_room(const std::string& room_id) {
    return _impl->remove_room_rows(room_id) ? Error::OK : _impl->failed("drop a stored room");
}

// Reads the rooms first and then hands out the members, people and invitations with one query per
// table, instead of several queries for each room. When a query fails, `out` may hold part of the
// rooms, so the result has to be checked before it is used.
Error SqliteStore::load_rooms(std::vector<StoredRoom>& out) {
    out.clear();
    // Holds positions in `out` rather than pointers, because the vector moves its rooms as it
    // grows.
    std::map<std::string, size_t> at;
    Stmt& s = _impl->q(
        "SELECT id, name, listed, join_policy, allow_anonymous, allow_scaling, capacity, "
        "reconnect_grace_s, host_id, created_ms, video, transport, relay FROM rooms ORDER BY created_ms, id");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        StoredRoom r;
        r.room_id = s.text(0);
        r.name = s.text(1);
        r.listed = s.integer(2) != 0;
        r.join_policy = s.text(3);
        r.allow_anonymous = s.integer(4) != 0;
        r.allow_scaling = s.integer(5) != 0;
        r.capacity = s.integer(6);
        r.reconnect_grace_s = s.real(7);
        r.host_id = s.text(8);
        r.created_ms = s.integer(9);
        r.video = json_object_of(s.text(10));
        r.transport = s.text(11);
        r.relay = s.text(12);
        at[r.room_id] = out.size();
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return _impl->failed("read the stored rooms");
    Stmt& m = _impl->q(
        "SELECT room_id, user_id, seat, profile, away_left_s, relay FROM room_members "
        "ORDER BY room_id, seat");
    while ((rc = m.step()) == SQLITE_ROW) {
        auto it = at.find(m.text(0));
        // A row whose room was not in the first query has nowhere to go and is skipped; the same
        // holds for the people and invitations below.
        if (it == at.end()) continue;
        // The values follow the order of StoredMember's fields, not of the columns: the profile
        // (column 3) comes before the seat (column 2).
        out[it->second].members.push_back(
            StoredMember{m.text(1), json_object_of(m.text(3)), m.integer(2), m.real(4), m.text(5)});
    }
    if (rc != SQLITE_DONE) return _impl->failed("read the stored rooms");
    Stmt& p = _impl->q("SELECT room_id, user_id, kind, profile FROM room_people ORDER BY room_id, kind, seq");
    while ((rc = p.step()) == SQLITE_ROW) {
        auto it = at.find(p.text(0));
        if (it == at.end()) continue;
        StoredRoom& r = out[it->second];
        switch (p.integer(2)) {
            case PERSON_APPROVED:
                r.approved.push_back(p.text(1));
                break;
            case PERSON_KICKED:
                r.kicked.push_back(p.text(1));
                break;
            case PERSON_PENDING:
                r.pending.push_back(StoredRequest{p.text(1), json_object_of(p.text(3))});
                break;
            // A kind this code does not know is skipped rather than failing the load.
            default:
                break;
        }
    }
    if (rc != SQLITE_DONE) return _impl->failed("read the stored rooms");
    // Invitations stored before the seq column existed all have 0 there; the rowid then puts them
    // in the order they were inserted.
    Stmt& i = _impl->q(
        "SELECT room_id, id, from_id, to_id, from_profile, ttl_left_s FROM room_invites "
        "ORDER BY room_id, seq, rowid");
    while ((rc = i.step()) == SQLITE_ROW) {
        auto it = at.find(i.text(0));
        if (it == at.end()) continue;
        out[it->second].invites.push_back(
            StoredInvite{i.text(1), i.text(2), i.text(3), json_object_of(i.text(4)), i.real(5)});
    }
    return rc == SQLITE_DONE ? Error::OK : _impl->failed("read the stored rooms");
}

// Tries to take or renew the lease and then reads who holds it, so the caller compares the result
// with its own id to learn whether it won.
std::string SqliteStore::claim_room(const std::string& room_id, const std::string& node_id, int64_t now_ms,
                                    int64_t ttl_ms) {
    // One statement tests and takes the lease, so two nodes cannot both find it free. A lease
    // taken at 1000 with a ttl of 500 runs to 1500: another node is turned away at 1499 and gets
    // it at 1500. When the WHERE clause refuses, the row stays unchanged and the statement still
    // ends with SQLITE_DONE.
    Stmt& c = _impl->q(
        "INSERT INTO room_leases (room_id, node_id, expires_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (room_id) DO UPDATE SET node_id = excluded.node_id, expires_ms = excluded.expires_ms "
        "WHERE room_leases.node_id = excluded.node_id OR room_leases.expires_ms <= ?");
    if (c.bind(room_id).bind(node_id).bind(now_ms + ttl_ms).bind(now_ms).step() != SQLITE_DONE) {
        _impl->report("claim a room");
        return "";
    }
    Stmt& s = _impl->q("SELECT node_id FROM room_leases WHERE room_id = ?");
    if (s.bind(room_id).step() != SQLITE_ROW) {
        _impl->report("claim a room");
        return "";
    }
    std::string holder = s.text(0);
    s.finish();
    return holder;
}

Error SqliteStore::release_rooms(const std::string& node_id) {
    return _impl->done(_impl->q("DELETE FROM room_leases WHERE node_id = ?").bind(node_id).step(),
                       "give up the rooms");
}

namespace {

// read_avatar_file reads these eleven columns by position, so the two must change together. The
// query has to name avatar_files as f.
const char* const AVATAR_FILE_COLUMNS =
    "f.sha256, f.size, f.status, f.reject_reason, f.facts, f.has_thumb, f.hidden, f.ticket_id, "
    "f.thumb_ticket, f.ticket_exp, f.created_at";
// Six columns, read by position in read_avatar_entry. A column added here also moves the offset at
// which read_listings looks for the file.
const char* const AVATAR_ENTRY_COLUMNS = "e.user_id, e.sha256, e.name, e.shared, e.use_when_ready, e.seq";

// `at` is the index of the first file column: 0 when the file is selected alone, 6 when it follows
// an entry.
AvatarFile read_avatar_file(Stmt& s, int at) {
    AvatarFile f;
    f.sha256 = s.text(at);
    f.size = s.integer(at + 1);
    f.status = s.text(at + 2);
    f.reject_reason = s.text(at + 3);
    f.facts = json_object_of(s.text(at + 4));
    f.has_thumb = s.integer(at + 5) != 0;
    f.hidden = s.integer(at + 6) != 0;
    f.ticket_id = s.text(at + 7);
    f.thumb_ticket = s.text(at + 8);
    f.ticket_exp = s.integer(at + 9);
    f.created_at = s.integer(at + 10);
    return f;
}

AvatarEntry read_avatar_entry(Stmt& s, int at) {
    AvatarEntry e;
    e.user_id = s.text(at);
    e.sha256 = s.text(at + 1);
    e.name = s.text(at + 2);
    e.shared = s.integer(at + 3) != 0;
    e.use_when_ready = s.integer(at + 4) != 0;
    e.seq = s.integer(at + 5);
    return e;
}

std::vector<AvatarListing> read_listings(Stmt& s) {
    std::vector<AvatarListing> out;
    while (s.step() == SQLITE_ROW)
        out.push_back(AvatarListing{read_avatar_entry(s, 0), read_avatar_file(s, 6)});
    return out;
}

// Turns a page position into an upper limit for seq; zero or less asks for the first page. With
// entries 7, 5 and 3 and a limit of 2, the first page holds 7 and 5, and passing 5 as `before`
// gives 3.
int64_t seq_bound(int64_t before) {
    return before > 0 ? before : INT64_MAX;
}

}  // namespace

std::optional<AvatarFile> SqliteStore::avatar_file(const std::string& sha256) {
    Stmt& s =
        _impl->q(std::string("SELECT ") + AVATAR_FILE_COLUMNS + " FROM avatar_files f WHERE f.sha256 = ?");
    s.bind(sha256);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    AvatarFile f = read_avatar_file(s, 0);
    s.finish();
    return f;
}

Error SqliteStore::put_avatar_file(const AvatarFile& f) {
    // A file already stored is updated in place. Replacing it would delete the row that
    // avatar_entries refers to, which the foreign key forbids. created_at is left out of the
    // update, so it stays that of the first insert and keeps the file's place in
    // avatar_files_with_status.
    Stmt& s = _impl->q(
        "INSERT INTO avatar_files (sha256, size, status, reject_reason, facts, has_thumb, hidden, ticket_id, "
        "thumb_ticket, ticket_exp, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(sha256) DO UPDATE SET "
        "size = excluded.size, status = excluded.status, reject_reason = excluded.reject_reason, "
        "facts = excluded.facts, has_thumb = excluded.has_thumb, hidden = excluded.hidden, "
        "ticket_id = excluded.ticket_id, thumb_ticket = excluded.thumb_ticket, ticket_exp = "
        "excluded.ticket_exp");
    s.bind(f.sha256)
        .bind(f.size)
        .bind(f.status)
        .bind(f.reject_reason)
        .bind(json_text(f.facts))
        .bind(static_cast<int64_t>(f.has_thumb))
        .bind(static_cast<int64_t>(f.hidden))
        .bind(f.ticket_id)
        .bind(f.thumb_ticket)
        .bind(f.ticket_exp)
        .bind(f.created_at);
    return _impl->done(s.step(), "store an avatar file");
}

std::vector<AvatarFile> SqliteStore::avatar_files_with_status(const std::string& status) {
    Stmt& s = _impl->q(std::string("SELECT ") + AVATAR_FILE_COLUMNS +
                       " FROM avatar_files f WHERE f.status = ? ORDER BY f.created_at, f.sha256");
    s.bind(status);
    std::vector<AvatarFile> out;
    while (s.step() == SQLITE_ROW) out.push_back(read_avatar_file(s, 0));
    return out;
}

std::optional<AvatarEntry> SqliteStore::avatar_entry(const std::string& user_id, const std::string& sha256) {
    Stmt& s = _impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS +
                       " FROM avatar_entries e WHERE e.user_id = ? AND e.sha256 = ?");
    s.bind(user_id).bind(sha256);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    AvatarEntry e = read_avatar_entry(s, 0);
    s.finish();
    return e;
}

Error SqliteStore::put_avatar_entry(const AvatarEntry& e) {
    // The avatar file must be stored first, or the foreign key refuses the entry. An update keeps
    // the entry's seq, so renaming or sharing an avatar does not move it in the listings.
    Stmt& s = _impl->q(
        "INSERT INTO avatar_entries (user_id, sha256, name, shared, use_when_ready) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(user_id, sha256) DO UPDATE SET name = excluded.name, shared = excluded.shared, "
        "use_when_ready = excluded.use_when_ready");
    s.bind(e.user_id)
        .bind(e.sha256)
        .bind(e.name)
        .bind(static_cast<int64_t>(e.shared))
        .bind(static_cast<int64_t>(e.use_when_ready));
    return _impl->done(s.step(), "store an avatar entry");
}

std::vector<std::string> SqliteStore::avatar_owners(const std::string& sha256) {
    Stmt& s = _impl->q("SELECT user_id FROM avatar_entries WHERE sha256 = ? ORDER BY seq");
    s.bind(sha256);
    std::vector<std::string> out;
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
}

std::vector<AvatarListing> SqliteStore::avatars_of(const std::string& user_id, int64_t before, size_t limit) {
    Stmt& s = _impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS + ", " + AVATAR_FILE_COLUMNS +
                       " FROM avatar_entries e JOIN avatar_files f ON f.sha256 = e.sha256 "
                       "WHERE e.user_id = ? AND e.seq < ? ORDER BY e.seq DESC LIMIT ?");
    s.bind(user_id).bind(seq_bound(before)).bind(static_cast<int64_t>(limit));
    return read_listings(s);
}

std::vector<AvatarListing> SqliteStore::community_avatars(int64_t before, size_t limit) {
    // Lists each approved, visible file once, under its earliest entry that is shared. With an
    // unshared entry 4 and shared entries 6 and 9 for one file, only 6 appears; if 6 stops being
    // shared, 9 takes its place.
    Stmt& s = _impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS + ", " + AVATAR_FILE_COLUMNS +
                       " FROM avatar_entries e JOIN avatar_files f ON f.sha256 = e.sha256 "
                       "WHERE f.status = 'approved' AND f.hidden = 0 AND e.shared = 1 AND e.seq < ? "
                       "AND e.seq = (SELECT MIN(o.seq) FROM avatar_entries o WHERE o.sha256 = e.sha256 "
                       "AND o.shared = 1) ORDER BY e.seq DESC LIMIT ?");
    s.bind(seq_bound(before)).bind(static_cast<int64_t>(limit));
    return read_listings(s);
}

// Counts at most one report per user and file. A repeated report is not an error: `added` stays
// false and the count is still returned.
Error SqliteStore::add_avatar_report(const std::string& sha256, const std::string& user_id, bool& added,
                                     int64_t& count) {
    added = false;
    count = 0;
    Stmt& s = _impl->q("INSERT OR IGNORE INTO avatar_reports (sha256, user_id, created_at) VALUES (?, ?, ?)");
    if (s.bind(sha256).bind(user_id).bind(unix_now()).step() != SQLITE_DONE)
        return _impl->failed("store a report");
    // Has to follow the insert before any other write, since it tells what the latest one changed:
    // 0 when the user had already reported this file.
    added = sqlite3_changes(_impl->db) > 0;
    Stmt& c = _impl->q("SELECT COUNT(*) FROM avatar_reports WHERE sha256 = ?");
    // COUNT(*) gives a row even when nothing matches, so anything but a row is a failure.
    if (c.bind(sha256).step() != SQLITE_ROW) return _impl->failed("count reports");
    count = c.integer(0);
    c.finish();
    return Error::OK;
}

}  // namespace vq::server
