/*
 * Keeps accounts, mailed tokens, blocks, preferences, rooms, room leases and uploaded avatars in a
 * PostgreSQL database through libpq. A store comes from open, which checks the database's shape
 * and brings it up to the newest migration inside one locked transaction. After that each method
 * hands SQL with "?" placeholders to Impl::q, which prepares it, binds text parameters and yields
 * a Result that the read_ helpers turn into records by column position. Writes that span several
 * statements sit between begin and finish_transaction. Errors travel sideways: q and run leave the
 * text and SQLSTATE in Impl, and report logs them from there, so a failure must be reported before
 * another statement overwrites it.
 */
#include "server/store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "platform/core/crypto.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "server/store/schema.h"

namespace vq::server {

namespace {

// Passed to migration_sql, so the migrations come out in this database's SQL rather than SQLite's.
constexpr SqlDialect DIALECT = SqlDialect::POSTGRESQL;
// Nodes that open the same database at once take turns at checking and migrating it.
constexpr int64_t MIGRATION_LOCK = 0x7661727175656c;

// A bound parameter in text form; nullopt is NULL.
struct Arg {
    // An owned copy, because q passes libpq raw pointers into it. The converting constructors are
    // implicit so that a braced argument list can mix strings, numbers and nullopt.
    std::optional<std::string> text;
    Arg(const std::string& v) : text(v) {}
    // The pointer must not be null, since std::string cannot be built from one; pass std::nullopt
    // for NULL.
    Arg(const char* v) : text(std::string(v)) {}
    Arg(int v) : text(std::to_string(v)) {}
    Arg(int64_t v) : text(std::to_string(v)) {}
    // 17 significant digits are enough for a double to read back as exactly the same value.
    Arg(double v) : text(strf("%.17g", v)) {}
    Arg(std::nullopt_t) {}
};

// Owns one libpq result; copies share it and the last one clears it. A null result, which libpq
// gives when it is out of memory or cannot send, counts as a failed statement with no rows. The
// cell readers do not check their indexes, so callers test ok() and rows() first.
class Result {
public:
    explicit Result(PGresult* r = nullptr) : _r(r, PQclear) {}
    bool ok() const {
        ExecStatusType s = _r ? PQresultStatus(_r.get()) : PGRES_FATAL_ERROR;
        // Statements that return rows end in TUPLES_OK, even with no row, and the others in
        // COMMAND_OK; both are success.
        return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
    }
    int rows() const { return _r ? PQntuples(_r.get()) : 0; }
    bool null(int row, int col) const { return PQgetisnull(_r.get(), row, col) != 0; }
    // A NULL cell reads as "", which is how an account without a password hash gets an empty one.
    // Use null() where the difference matters.
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(_r.get(), row, col), PQgetlength(_r.get(), row, col));
    }
    // Reads numbers and booleans alike: a boolean expression such as "p.user_id IS NOT NULL"
    // arrives as "t" or "f", while stored flags are the numbers 0 and 1. NULL arrives as an empty
    // text and gives 0.
    int64_t integer(int row, int col) const {
        const char* v = PQgetvalue(_r.get(), row, col);
        if (v[0] == 't') return 1;
        if (v[0] == 'f') return 0;
        return std::strtoll(v, nullptr, 10);
    }
    double real(int row, int col) const { return std::strtod(PQgetvalue(_r.get(), row, col), nullptr); }
    // Rows changed by an INSERT, UPDATE or DELETE. An insert that ON CONFLICT DO NOTHING skipped
    // gives 0, which is how callers tell a new row from an existing one.
    int64_t affected() const { return _r ? std::strtoll(PQcmdTuples(_r.get()), nullptr, 10) : 0; }
    std::string sqlstate() const {
        const char* s = _r ? PQresultErrorField(_r.get(), PG_DIAG_SQLSTATE) : nullptr;
        return s ? s : "";
    }
    // 23505 is PostgreSQL's SQLSTATE for a broken unique constraint.
    bool unique_violation() const { return sqlstate() == "23505"; }

private:
    std::shared_ptr<PGresult> _r;
};

// libpq ends its messages with a newline, which would break the one-line log and error texts built
// from them.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The statements are written with SQLite's "?" placeholders; PostgreSQL numbers them.
std::string numbered_params(const std::string& sql) {
    std::string out;
    int n = 0;
    // Question marks inside a quoted literal are text, not parameters: "a = ? AND b = '?'" becomes
    // "a = $1 AND b = '?'". An empty or doubled quote flips the flag twice and so leaves it as it
    // was. Each "?" gets its own number, so a value used twice in a statement must be passed
    // twice.
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted)
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

// These numbers are stored in room_people.kind, so changing one would make saved rooms load with
// people in the wrong list.
enum PersonKind : int64_t { PERSON_APPROVED = 1, PERSON_KICKED = 2, PERSON_PENDING = 3 };

// The start of each account query; callers append a JOIN or WHERE, hence the trailing space. The
// column order is the one read_account reads by index, 0 to 8. The LEFT JOIN keeps accounts that
// have no profile row, and "p.user_id IS NOT NULL" becomes has_profile.
const char* const ACCOUNT_COLUMNS =
    "SELECT u.id, u.username, COALESCE(u.email, ''), u.password_hash, u.verified, "
    "COALESCE(p.display_name, ''), COALESCE(p.avatar_url, ''), p.user_id IS NOT NULL, u.created_at "
    "FROM users u LEFT JOIN profiles p ON p.user_id = u.id ";

// Eleven columns in the order read_avatar_file expects; queries must name the table "f". A column
// added here needs its reader changed in the same step.
const char* const AVATAR_FILE_COLUMNS =
    "f.sha256, f.size, f.status, f.reject_reason, f.facts, f.has_thumb, f.hidden, f.ticket_id, "
    "f.thumb_ticket, f.ticket_exp, f.created_at";
// Six columns for read_avatar_entry, with the table named "e". Listings put these first, so the
// file's columns then start at index 6.
const char* const AVATAR_ENTRY_COLUMNS = "e.user_id, e.sha256, e.name, e.shared, e.use_when_ready, e.seq";

// `at` is the index of the file's first column: 0 when the query selects a file alone, 6 when an
// entry's columns come before it.
AvatarFile read_avatar_file(const Result& r, int row, int at) {
    AvatarFile f;
    f.sha256 = r.text(row, at);
    f.size = r.integer(row, at + 1);
    f.status = r.text(row, at + 2);
    f.reject_reason = r.text(row, at + 3);
    f.facts = json_object_of(r.text(row, at + 4));
    f.has_thumb = r.integer(row, at + 5) != 0;
    f.hidden = r.integer(row, at + 6) != 0;
    f.ticket_id = r.text(row, at + 7);
    f.thumb_ticket = r.text(row, at + 8);
    f.ticket_exp = r.integer(row, at + 9);
    f.created_at = r.integer(row, at + 10);
    return f;
}

AvatarEntry read_avatar_entry(const Result& r, int row, int at) {
    AvatarEntry e;
    e.user_id = r.text(row, at);
    e.sha256 = r.text(row, at + 1);
    e.name = r.text(row, at + 2);
    e.shared = r.integer(row, at + 3) != 0;
    e.use_when_ready = r.integer(row, at + 4) != 0;
    e.seq = r.integer(row, at + 5);
    return e;
}

// Expects AVATAR_ENTRY_COLUMNS followed by AVATAR_FILE_COLUMNS. A failed result has no rows, so a
// failed query gives an empty list.
std::vector<AvatarListing> read_listings(const Result& r) {
    std::vector<AvatarListing> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(AvatarListing{read_avatar_entry(r, i, 0), read_avatar_file(r, i, 6)});
    return out;
}

// Lets one "e.seq < ?" serve both the first page and later ones: 0 or less becomes the largest
// int64, which leaves nothing out, while 40 lets through 39 and below.
int64_t seq_bound(int64_t before) {
    return before > 0 ? before : INT64_MAX;
}

// Without a processor of its own libpq prints notices to stderr, for instance the warning for a
// ROLLBACK when no transaction is open, which finish_transaction can cause after a failed begin.
void quiet_notices(void*, const char*) {}

}  // namespace

// The connection and what belongs to it. Nothing here is locked, and the last error is shared by
// all operations, so calls must come from one thread at a time.
struct PostgresStore::Impl {
    PGconn* conn = nullptr;
    std::string url;
    int version = 0;
    // While this is set q does not reconnect: the earlier statements of the transaction died with
    // the old connection, and running just the rest on a new one would store half of the work.
    bool in_transaction = false;
    std::map<std::string, std::string> prepared;  // statement text -> its name on this connection
    std::string last_error;
    // The five-character SQLSTATE of the last failure. create_email_account empties it beforehand
    // to find out whether a failure happened at all.
    std::string last_state;
    std::set<std::pair<std::string, std::string>> told;  // (operation, SQLSTATE class) already logged

    ~Impl() {
        if (conn) PQfinish(conn);
    }

    bool connect(std::string& error) {
        // Also used to reconnect, so the old connection is closed first. Its prepared statements
        // end with it; keeping their names in the map would make q execute statements the new
        // session does not know.
        if (conn) PQfinish(conn);
        prepared.clear();
        conn = PQconnectdb(url.c_str());
        if (!conn || PQstatus(conn) != CONNECTION_OK) {
            // PQconnectdb returns null just when it cannot allocate the connection object; other
            // failures leave an object that carries the message.
            error = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
            return false;
        }
        PQsetNoticeProcessor(conn, quiet_notices, nullptr);
        return true;
    }

    // Names the database and host from the open connection instead of showing the URL, which may
    // hold a password.
    std::string where() const {
        return conn ? strf("PostgreSQL database %s on %s", PQdb(conn), PQhost(conn)) : "PostgreSQL database";
    }

    // Must run while the result is still alive. With no result, or one without an SQLSTATE, the
    // message or the failure came from the client side, and it is filed under 08000, the class of
    // connection errors.
    void note_failure(PGresult* r) {
        last_error = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
        const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        last_state = s ? s : "08000";
    }

    // Runs one statement with bound parameters, preparing it on first use. A connection lost
    // outside a transaction is reopened and the statement tried once more.
    Result q(const std::string& sql, std::initializer_list<Arg> args = {}) {
        std::vector<const char*> values;
        // These pointers refer to the strings inside `args`, which live until the caller's full
        // expression ends and therefore outlast both attempts. nullptr is sent as NULL.
        for (const Arg& a : args) values.push_back(a.text ? a.text->c_str() : nullptr);
        for (int attempt = 0;; ++attempt) {
            auto it = prepared.find(sql);
            // The text itself is the key and an entry stays as long as the connection, so
            // statement texts should be fixed and values bound; a value spliced into the text
            // would leave another prepared statement behind for each new value.
            if (it == prepared.end()) {
                // The map's size makes a fresh name (s0, s1, s2) because entries are added one at
                // a time and removed just by clearing the whole map. Erasing a single entry would
                // let a later name collide with one in use.
                std::string name = strf("s%zu", prepared.size());
                PGresult* made = PQprepare(conn, name.c_str(), numbered_params(sql).c_str(), 0, nullptr);
                Result p(made);
                if (!p.ok()) {
                    // On a reopened connection the loop starts again from the lookup, which now
                    // misses, so the statement is prepared anew before it runs.
                    if (PQstatus(conn) != CONNECTION_OK && reopen_after_loss(attempt)) continue;
                    note_failure(made);
                    return p;
                }
                it = prepared.emplace(sql, name).first;
            }
            PGresult* raw = PQexecPrepared(conn, it->second.c_str(), static_cast<int>(values.size()),
                                           values.data(), nullptr, nullptr, 0);
            Result r(raw);
            if (r.ok()) return r;
            if (PQstatus(conn) != CONNECTION_OK && reopen_after_loss(attempt)) continue;
            note_failure(raw);
            return r;
        }
    }

    // Allows one reconnect for a statement: attempt 0 may reopen, attempt 1 may not, so a server
    // that keeps dropping the connection cannot hold the loop. When it returns false the caller
    // notes the failure.
    bool reopen_after_loss(int attempt) {
        std::string error;
        if (attempt > 0 || in_transaction || !connect(error)) return false;
        log_warning("PostgresStore", "the connection to the database was lost and is open again");
        return true;
    }

    // A statement outside the prepared ones (transactions, migrations).
    bool run(const std::string& sql) {
        // PQexec takes several statements in one string, which prepared statements cannot;
        // apply_migrations depends on that. No reconnect is tried here.
        PGresult* raw = PQexec(conn, sql.c_str());
        Result r(raw);
        if (!r.ok()) note_failure(raw);
        return r.ok();
    }
    bool begin() {
        // Nothing of the transaction has run yet, so a connection known to be lost can be replaced
        // here. From BEGIN onwards a loss fails the whole transaction.
        if (PQstatus(conn) != CONNECTION_OK) {
            std::string error;
            if (!connect(error)) {
                last_error = error;
                last_state = "08000";
                return false;
            }
        }
        in_transaction = run("BEGIN");
        return in_transaction;
    }
    // Commits when `ok`, otherwise rolls back; returns true just for a completed commit. Pass
    // false if any statement failed, because PostgreSQL answers COMMIT in a failed transaction by
    // rolling back without an error.
    bool finish_transaction(bool ok) {
        in_transaction = false;
        if (ok && run("COMMIT")) return true;
        // A ROLLBACK on a dead connection fails too and would replace the message that explains
        // the real cause, which callers report after this returns.
        std::string keep_error = last_error, keep_state = last_state;
        run("ROLLBACK");
        last_error = keep_error;
        last_state = keep_state;
        return false;
    }

    // Logged the first time this kind of failure happens, as the SQLite store does.
    void report(const char* operation) {
        // The first two characters are the SQLSTATE class. 40001 and 40P01 both give "40", so
        // after one of them is logged for an operation the other stays quiet, while the same class
        // in another operation is logged once more.
        std::string kind = last_state.substr(0, 2);
        if (!told.insert({operation, kind}).second) return;
        log_warning("PostgresStore", strf("could not %s: %s (further failures of this kind are not logged)",
                                          operation, last_error.c_str()));
    }
    Error failed(const char* operation) {
        report(operation);
        return Error::FAILED;
    }
    // Success means the statement ran, not that it changed a row; an operation that cares about a
    // missing row checks affected() itself, as set_email does.
    Error done(const Result& r, const char* operation) { return r.ok() ? Error::OK : failed(operation); }

    // Turns a query built on ACCOUNT_COLUMNS into an account. A failed query and an unknown
    // account both give nullopt, and nothing is logged here.
    std::optional<Account> read_account(const Result& r) {
        if (!r.ok() || r.rows() == 0) return std::nullopt;
        Account a;
        a.user_id = r.text(0, 0);
        a.username = r.text(0, 1);
        a.email = r.text(0, 2);
        a.password_hash = r.text(0, 3);
        a.verified = r.integer(0, 4) != 0;
        a.display_name = r.text(0, 5);
        a.avatar_url = r.text(0, 6);
        a.has_profile = r.integer(0, 7) != 0;
        a.created_at = r.integer(0, 8);
        return a;
    }

    // Inserts a users row with a fresh id and a username nobody has yet; nullopt with no failure
    // noted when the e-mail address is taken.
    std::optional<std::string> insert_user(const std::string& email, const std::string& password_hash) {
        std::string id = new_uuid();
        // The random username may be taken, so a new one is drawn, up to 8 times; the id stays the
        // same throughout.
        for (int attempt = 0; attempt < 8; ++attempt) {
            // ON CONFLICT DO NOTHING matters inside device_account's transaction: a unique
            // violation raised as an error would abort the transaction and make the next attempt
            // fail as well. An empty address is stored as NULL, because NULLs do not collide in a
            // unique index by default while two empty strings would.
            Result r =
                q("INSERT INTO users (id, username, email, password_hash, created_at) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT DO NOTHING",
                  {id, random_username(), email.empty() ? Arg(std::nullopt) : Arg(email), password_hash,
                   unix_now()});
            if (!r.ok()) return std::nullopt;
            if (r.affected() == 1) return id;
            // The skipped insert does not say which value collided. If the address is found it is
            // taken and another username would not help; if not, the username was the cause and
            // the loop goes on.
            if (!email.empty()) {
                Result e = q("SELECT 1 FROM users WHERE email = ?", {email});
                if (!e.ok() || e.rows() > 0) return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Call it inside a transaction, as save_room and remove_room do, so that a failure between two
    // deletes leaves the room whole. The room's lease is not touched.
    bool remove_room_rows(const std::string& room_id) {
        for (const char* sql :
             {"DELETE FROM room_members WHERE room_id = ?", "DELETE FROM room_people WHERE room_id = ?",
              "DELETE FROM room_invites WHERE room_id = ?", "DELETE FROM rooms WHERE id = ?"})
            if (!q(sql, {room_id}).ok()) return false;
        return true;
    }

    // Every row's first column, or nullopt when the query fails.
    std::optional<std::vector<std::string>> column(const std::string& sql, std::initializer_list<Arg> args) {
        Result r = q(sql, args);
        if (!r.ok()) return std::nullopt;
        std::vector<std::string> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
        return out;
    }

    // Tables with their columns and types, and indexes, of one schema: the shape migrations leave.
    std::optional<std::vector<std::string>> schema_objects(const std::string& schema) {
        auto columns = column(
            "SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable "
            "FROM information_schema.columns WHERE table_schema = ? ORDER BY 1",
            {schema});
        auto indexes = column(
            "SELECT 'index ' || tablename || '.' || indexname FROM pg_indexes WHERE schemaname = ? ORDER BY "
            "1",
            {schema});
        if (!columns || !indexes) return std::nullopt;
        columns->insert(columns->end(), indexes->begin(), indexes->end());
        return columns;
    }
};

// Takes over an Impl that open has already connected and checked.
PostgresStore::PostgresStore(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
// Defined here because the unique_ptr can destroy Impl only where the type is complete.
PostgresStore::~PostgresStore() = default;

namespace {

const char* const SCHEMA_VERSION_TABLE = "CREATE TABLE schema_version (version BIGINT NOT NULL)";

// Migration v takes the schema from version v to v + 1 and records v + 1: from 2 to 4 it runs
// migrations 2 and 3 and adds rows 3 and 4. The rows thus run 1, 2, 3 without a gap, which open
// checks. Table names carry no schema, so search_path decides where the tables land. The caller
// holds the transaction that undoes a partial run.
bool apply_migrations(const std::function<bool(const std::string&)>& run, int from, int to) {
    for (int v = from; v < to; ++v)
        if (!run(migration_sql(v, DIALECT) +
                 strf(";INSERT INTO schema_version (version) VALUES (%d);", v + 1)))
            return false;
    return true;
}

}  // namespace

std::unique_ptr<PostgresStore> PostgresStore::open(const std::string& url, std::string& error) {
    auto impl = std::make_unique<Impl>();
    Impl& i = *impl;
    i.url = url;
    std::string why;
    if (!i.connect(why)) {
        error = strf("cannot reach the PostgreSQL store: %s", why.c_str());
        return nullptr;
    }
    const std::string where = i.where();
    const std::string advice = "point --store at an empty database, or restore this one from a backup";
    // The message is built before this runs, so the rollback cannot disturb it. Leaving through
    // here undoes the tables, scratch schema and migrations made so far and releases the advisory
    // lock.
    auto fail = [&](const std::string& message) {
        error = message;
        i.finish_transaction(false);
        return nullptr;
    };
    auto run = [&](const std::string& sql) { return i.run(sql); };
    // The lock belongs to the transaction and ends with its commit or rollback. A second node
    // waits here and then finds the tables the first one has committed.
    if (!i.begin() || !i.q("SELECT pg_advisory_xact_lock(?)", {MIGRATION_LOCK}).ok())
        return fail(strf("cannot use the %s: %s", where.c_str(), i.last_error.c_str()));
    auto schema = i.column("SELECT current_schema()", {});
    // current_schema() is NULL when no schema on the search path exists; it is read as an empty
    // text and caught by the last test.
    if (!schema || schema->empty() || (*schema)[0].empty())
        return fail(
            strf("the %s has no schema to keep its tables in: %s", where.c_str(), i.last_error.c_str()));
    auto tables =
        i.column("SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {(*schema)[0]});
    if (!tables) return fail(strf("cannot read the %s: %s", where.c_str(), i.last_error.c_str()));
    // A schema without any table is taken as new and gets the version table. One that has tables
    // but no schema_version belongs to something else and is refused before anything in it
    // changes.
    bool fresh = tables->empty();
    if (fresh && !i.run(SCHEMA_VERSION_TABLE))
        return fail(strf("cannot set up the %s: %s", where.c_str(), i.last_error.c_str()));
    if (!fresh && std::find(tables->begin(), tables->end(), "schema_version") == tables->end())
        return fail(strf("the %s is not a Varquel account store (no schema version): %s", where.c_str(),
                         advice.c_str()));
    Result v =
        i.q("SELECT COALESCE(MAX(version), 0), COUNT(*), COALESCE(MIN(version), 1) FROM schema_version");
    if (!v.ok() || v.rows() != 1)
        return fail(
            strf("cannot read the schema version of the %s: %s", where.c_str(), i.last_error.c_str()));
    i.version = static_cast<int>(v.integer(0, 0));
    // The rows must be 1 to N. A new store gives maximum 0, count 0 and, through COALESCE, minimum
    // 1, and passes; rows 1, 2, 3 give 3, 3, 1 and pass; rows 1 and 3 give maximum 3 but count 2
    // and are refused.
    if (v.integer(0, 1) != v.integer(0, 0) || v.integer(0, 2) != 1)
        return fail(strf("the %s has inconsistent schema version rows: %s", where.c_str(), advice.c_str()));
    // A newer server has changed the schema in ways this one does not know, and there are no steps
    // downwards.
    if (i.version > migration_count())
        return fail(strf("the %s has schema version %d, newer than this server (%d)", where.c_str(),
                         i.version, migration_count()));
    // A new store is skipped, as it has no earlier shape to compare.
    if (!fresh) {
        // The shape the recorded migrations must have left, made by running them in a scratch
        // schema inside this transaction (rolled back with it).
        auto found = i.schema_objects((*schema)[0]);
        std::string scratch = "vq_expected_" + hex_encode(random_bytes(6));
        // SET LOCAL lasts until the transaction ends and sends the unqualified CREATE statements
        // into the scratch schema. Replaying from 0 to the recorded version, not to the newest,
        // gives the shape this database should have before its update.
        bool made = found && i.run("CREATE SCHEMA " + scratch) &&
                    i.run("SET LOCAL search_path TO " + scratch) && i.run(SCHEMA_VERSION_TABLE) &&
                    apply_migrations(run, 0, i.version);
        auto expected = made ? i.schema_objects(scratch) : std::nullopt;
        // The search path must be back at its default before the real migrations run below, or
        // they would look for their tables in the dropped schema.
        if (!expected || !i.run("DROP SCHEMA " + scratch + " CASCADE") ||
            !i.run("SET LOCAL search_path TO DEFAULT"))
            return fail(strf("cannot check the %s: %s", where.c_str(), i.last_error.c_str()));
        // Compares one way: each expected column and index must be there with the same text, while
        // extra ones are tolerated. A changed column type shows up as a missing line.
        for (const std::string& object : *expected)
            if (std::find(found->begin(), found->end(), object) == found->end())
                return fail(strf("the %s does not match schema version %d (missing or changed: %s): %s",
                                 where.c_str(), i.version, object.c_str(), advice.c_str()));
    }
    // Does nothing when the store is already at the newest version; a new one starts from 0 and
    // runs all migrations.
    if (!apply_migrations(run, i.version, migration_count()))
        return fail(strf("cannot update the %s: %s", where.c_str(), i.last_error.c_str()));
    if (!i.finish_transaction(true))
        return fail(strf("cannot update the %s: %s", where.c_str(), i.last_error.c_str()));
    i.version = migration_count();
    // The scratch schema's statements were prepared against names that are gone.
    i.prepared.clear();
    i.run("DEALLOCATE ALL");
    return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(impl)));
}

int PostgresStore::schema_version() const {
    return _impl->version;
}
int PostgresStore::latest_schema_version() {
    return migration_count();
}

std::optional<Account> PostgresStore::device_account(const std::string& device_id, bool create,
                                                     bool& created) {
    created = false;
    // The usual case, a known device, is answered by this one query without opening a transaction.
    if (auto a =
            _impl->read_account(_impl->q(std::string(ACCOUNT_COLUMNS) + "JOIN devices d ON d.user_id = u.id "
                                                                        "WHERE d.id = ?",
                                         {device_id})))
        return a;
    if (!create) return std::nullopt;
    if (!_impl->begin()) {
        _impl->report("create an account");
        return std::nullopt;
    }
    // Account and device link are stored in one transaction, so a failed link does not leave the
    // new account behind.
    auto id = _impl->insert_user("", "");
    // Another node may link the same device in the same instant: the first one's account wins.
    bool ok =
        id &&
        _impl->q("INSERT INTO devices (id, user_id) VALUES (?, ?) ON CONFLICT DO NOTHING", {device_id, *id})
            .ok();
    if (!_impl->finish_transaction(ok)) {
        _impl->report("create an account");
        return std::nullopt;
    }
    auto a = _impl->read_account(_impl->q(
        std::string(ACCOUNT_COLUMNS) + "JOIN devices d ON d.user_id = u.id WHERE d.id = ?", {device_id}));
    // Reads back whichever link stands. If another node was first, the device's account has a
    // different id from the one made here, and `created` stays false.
    created = a && a->user_id == *id;
    return a;
}

std::optional<Account> PostgresStore::account(const std::string& user_id) {
    return _impl->read_account(_impl->q(std::string(ACCOUNT_COLUMNS) + "WHERE u.id = ?", {user_id}));
}

std::optional<Account> PostgresStore::account_by_email(const std::string& email) {
    return _impl->read_account(_impl->q(std::string(ACCOUNT_COLUMNS) + "WHERE u.email = ?", {email}));
}

std::optional<Account> PostgresStore::create_email_account(const std::string& email,
                                                           const std::string& password_hash) {
    // insert_user returns nullopt both for a taken address and for a database error. Clearing the
    // state first tells them apart: it is still empty when no statement failed, and then nothing
    // is logged.
    _impl->last_state.clear();
    auto id = _impl->insert_user(email, password_hash);
    if (!id) {
        if (!_impl->last_state.empty()) _impl->report("create an account");
        return std::nullopt;
    }
    return account(*id);
}

Error PostgresStore::set_email(const std::string& user_id, const std::string& email,
                               const std::string& password_hash) {
    // Resets verified, because a confirmation of the former address says nothing about the new
    // one.
    Result r = _impl->q("UPDATE users SET email = ?, password_hash = ?, verified = 0 WHERE id = ?",
                        {email, password_hash, user_id});
    // Tested before failed(), so a taken address is an ordinary answer to the caller and is not
    // logged as a database failure.
    if (r.unique_violation()) return Error::ALREADY_EXISTS;
    if (!r.ok()) return _impl->failed("store an e-mail address");
    return r.affected() > 0 ? Error::OK : Error::DOES_NOT_EXIST;
}

Error PostgresStore::set_verified(const std::string& user_id) {
    return _impl->done(_impl->q("UPDATE users SET verified = 1 WHERE id = ?", {user_id}),
                       "store a confirmation");
}

Error PostgresStore::set_password(const std::string& user_id, const std::string& password_hash) {
    return _impl->done(_impl->q("UPDATE users SET password_hash = ? WHERE id = ?", {password_hash, user_id}),
                       "store a password");
}

// Each field is bound twice, once for the insert and once for the update. The update cannot use
// excluded.display_name, because there the absent value has already become '' and would wipe the
// stored one; binding NULL again lets COALESCE fall back to the stored field. A present but empty
// string does overwrite.
Error PostgresStore::set_profile(const std::string& user_id, const std::optional<std::string>& display_name,
                                 const std::optional<std::string>& avatar_url) {
    // One statement: an absent field keeps what is stored (or the default for a new profile).
    Result r = _impl->q(
        "INSERT INTO profiles (user_id, display_name, avatar_url) VALUES (?, COALESCE(?, ''), COALESCE(?, "
        "'')) "
        "ON CONFLICT (user_id) DO UPDATE SET "
        "display_name = COALESCE(?, profiles.display_name), avatar_url = COALESCE(?, profiles.avatar_url)",
        {user_id, display_name ? Arg(*display_name) : Arg(std::nullopt),
         avatar_url ? Arg(*avatar_url) : Arg(std::nullopt),
         display_name ? Arg(*display_name) : Arg(std::nullopt),
         avatar_url ? Arg(*avatar_url) : Arg(std::nullopt)});
    return _impl->done(r, "store a profile");
}

Error PostgresStore::put_token(TokenKind kind, const std::string& token_hash, const std::string& user_id,
                               int64_t expires_at) {
    // The kind is stored as its enum number, 0 for VERIFY_EMAIL and 1 for RESET_PASSWORD, so
    // reordering TokenKind would change what stored tokens are good for.
    return _impl->done(
        _impl->q("INSERT INTO tokens (hash, kind, user_id, expires_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT (hash) DO UPDATE SET kind = excluded.kind, user_id = excluded.user_id, "
                 "expires_at = excluded.expires_at",
                 {token_hash, static_cast<int64_t>(kind), user_id, expires_at}),
        "store a mailed link");
}

std::optional<std::string> PostgresStore::take_token(TokenKind kind, const std::string& token_hash,
                                                     int64_t now) {
    // Clears out the expired tokens of all users, and has to come first because the next statement
    // does not look at the expiry. A token counts as expired from its very second: with now =
    // 1000, one expiring at 1000 goes and one expiring at 1001 stays.
    _impl->q("DELETE FROM tokens WHERE expires_at <= ?", {now});
    // Deleting and reading in one statement: two nodes can never both use the same link.
    Result r = _impl->q("DELETE FROM tokens WHERE hash = ? AND kind = ? RETURNING user_id",
                        {token_hash, static_cast<int64_t>(kind)});
    if (!r.ok()) {
        _impl->report("use up a mailed link");
        return std::nullopt;
    }
    // Unknown, expired, already used, or of the other kind; a token asked for under the wrong kind
    // stays stored.
    if (r.rows() == 0) return std::nullopt;
    return r.text(0, 0);
}

Error PostgresStore::drop_tokens(TokenKind kind, const std::string& user_id) {
    return _impl->done(
        _impl->q("DELETE FROM tokens WHERE user_id = ? AND kind = ?", {user_id, static_cast<int64_t>(kind)}),
        "drop mailed links");
}

Error PostgresStore::add_block(const std::string& user_id, const std::string& blocked_id) {
    // Blocking the same user again keeps the first row and its time, so the order blocked_by
    // returns does not change.
    return _impl->done(_impl->q("INSERT INTO blocks (user_id, blocked_id, created_at) VALUES (?, ?, ?) "
                                "ON CONFLICT DO NOTHING",
                                {user_id, blocked_id, unix_now()}),
                       "store a block");
}

bool PostgresStore::is_blocked(const std::string& user_id, const std::string& blocked_id) {
    Result r = _impl->q("SELECT 1 FROM blocks WHERE user_id = ? AND blocked_id = ?", {user_id, blocked_id});
    return r.ok() && r.rows() > 0;
}

// Returns the users whom user_id has blocked, oldest block first, not those who blocked user_id.
std::vector<std::string> PostgresStore::blocked_by(const std::string& user_id) {
    return _impl
        ->column("SELECT blocked_id FROM blocks WHERE user_id = ? ORDER BY created_at, blocked_id", {user_id})
        .value_or(std::vector<std::string>{});
}

Error PostgresStore::set_pref(const std::string& user_id, const std::string& key, const std::string& value) {
    return _impl->done(_impl->q("INSERT INTO prefs (user_id, key, value) VALUES (?, ?, ?) "
                                "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
                                {user_id, key, value}),
                       "store a preference");
}

std::optional<std::string> PostgresStore::pref(const std::string& user_id, const std::string& key) {
    // An unset preference and a failed read both come back as nullopt.
    Result r = _impl->q("SELECT value FROM prefs WHERE user_id = ? AND key = ?", {user_id, key});
    if (!r.ok() || r.rows() == 0) return std::nullopt;
    return r.text(0, 0);
}

// Replaces the room as a whole: the old rows are deleted and the new ones written in one
// transaction, so other nodes see either the former room or the new one. Once a step fails the
// later ones are skipped through `ok`, and the rollback brings the old rows back.
Error PostgresStore::save_room(const StoredRoom& r) {
    const char* what = "store a room";
    if (!_impl->begin()) return _impl->failed(what);
    bool ok = _impl->remove_room_rows(r.room_id);
    ok = ok &&
         _impl
             ->q("INSERT INTO rooms (id, name, listed, join_policy, allow_anonymous, allow_scaling, "
                 "capacity, reconnect_grace_s, host_id, created_ms, video, transport, relay) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {r.room_id, r.name, static_cast<int>(r.listed), r.join_policy,
                  static_cast<int>(r.allow_anonymous), static_cast<int>(r.allow_scaling), r.capacity,
                  r.reconnect_grace_s, r.host_id, r.created_ms, json_text(r.video), r.transport, r.relay})
             .ok();
    for (size_t i = 0; ok && i < r.members.size(); ++i) {
        const StoredMember& m = r.members[i];
        ok = _impl
                 ->q("INSERT INTO room_members (room_id, user_id, seat, profile, away_left_s, relay) VALUES "
                     "(?, "
                     "?, ?, ?, ?, ?)",
                     {r.room_id, m.user_id, m.seat, json_text(m.profile), m.away_left_s, m.relay})
                 .ok();
    }
    // `seq` keeps the list's order for load_rooms. A user repeated within one list keeps a single
    // row with the last position: approved a, b, a stores b at 1 and a at 2 and loads as b, a. The
    // same user may still appear under another kind.
    auto person = [&](const std::string& uid, PersonKind kind, size_t seq, const Json& profile) {
        return _impl
            ->q("INSERT INTO room_people (room_id, user_id, kind, seq, profile) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (room_id, kind, user_id) DO UPDATE SET seq = excluded.seq, profile = "
                "excluded.profile",
                {r.room_id, uid, static_cast<int64_t>(kind), static_cast<int64_t>(seq), json_text(profile)})
            .ok();
    };
    for (size_t i = 0; ok && i < r.approved.size(); ++i)
        ok = person(r.approved[i], PERSON_APPROVED, i, Json::object());
    for (size_t i = 0; ok && i < r.kicked.size(); ++i)
        ok = person(r.kicked[i], PERSON_KICKED, i, Json::object());
    for (size_t i = 0; ok && i < r.pending.size(); ++i)
        ok = person(r.pending[i].user_id, PERSON_PENDING, i, r.pending[i].profile);
    for (size_t i = 0; ok && i < r.invites.size(); ++i) {
        const StoredInvite& inv = r.invites[i];
        // An invite id that is already stored, even under another room, is moved to this room
        // instead of failing the save.
        ok =
            _impl
                ->q("INSERT INTO room_invites (id, room_id, from_id, to_id, from_profile, ttl_left_s, seq) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET room_id = excluded.room_id, "
                    "from_id = excluded.from_id, to_id = excluded.to_id, from_profile = "
                    "excluded.from_profile, "
                    "ttl_left_s = excluded.ttl_left_s, seq = excluded.seq",
                    {inv.invite_id, r.room_id, inv.from_id, inv.to_id, json_text(inv.from_profile),
                     inv.ttl_left_s, static_cast<int64_t>(i)})
                .ok();
    }
    return _impl->finish_transaction(ok) ? Error::OK : _impl->failed(what);
}

Error PostgresStore::remove_room(const std::string& room_id) {
    const char* what = "drop a stored room";
    if (!_impl->begin()) return _impl->failed(what);
    return _impl->finish_transaction(_impl->remove_room_rows(room_id)) ? Error::OK : _impl->failed(what);
}

Error PostgresStore::load_rooms(std::vector<StoredRoom>& out) {
    out.clear();
    const char* what = "read the stored rooms";
    // Maps a room id to its index in `out`. An index stays valid while the vector grows; a pointer
    // to an element would not.
    std::map<std::string, size_t> at;
    // One snapshot for all four reads, so a room saved by another node meanwhile is read whole.
    if (!_impl->begin() || !_impl->run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY")) {
        _impl->finish_transaction(false);
        return _impl->failed(what);
    }
    Result s = _impl->q(
        "SELECT id, name, listed, join_policy, allow_anonymous, allow_scaling, capacity, "
        "reconnect_grace_s, host_id, created_ms, video, transport, relay FROM rooms ORDER BY created_ms, id");
    // The ok() test in the loop conditions lets a failed read pass through as no rows; all four
    // results are judged together after the last loop.
    for (int i = 0; s.ok() && i < s.rows(); ++i) {
        StoredRoom r;
        r.room_id = s.text(i, 0);
        r.name = s.text(i, 1);
        r.listed = s.integer(i, 2) != 0;
        r.join_policy = s.text(i, 3);
        r.allow_anonymous = s.integer(i, 4) != 0;
        r.allow_scaling = s.integer(i, 5) != 0;
        r.capacity = s.integer(i, 6);
        r.reconnect_grace_s = s.real(i, 7);
        r.host_id = s.text(i, 8);
        r.created_ms = s.integer(i, 9);
        r.video = json_object_of(s.text(i, 10));
        r.transport = s.text(i, 11);
        r.relay = s.text(i, 12);
        at[r.room_id] = out.size();
        out.push_back(std::move(r));
    }
    Result m = _impl->q(
        "SELECT room_id, user_id, seat, profile, away_left_s, relay FROM room_members ORDER BY room_id, "
        "seat");
    for (int i = 0; m.ok() && i < m.rows(); ++i) {
        auto it = at.find(m.text(i, 0));
        // Rows whose room was not among those read are passed over.
        if (it == at.end()) continue;
        // The values follow StoredMember's field order, not the query's: the profile, column 3,
        // comes before the seat, column 2.
        out[it->second].members.push_back(StoredMember{m.text(i, 1), json_object_of(m.text(i, 3)),
                                                       m.integer(i, 2), m.real(i, 4), m.text(i, 5)});
    }
    Result p =
        _impl->q("SELECT room_id, user_id, kind, profile FROM room_people ORDER BY room_id, kind, seq");
    for (int i = 0; p.ok() && i < p.rows(); ++i) {
        auto it = at.find(p.text(i, 0));
        if (it == at.end()) continue;
        StoredRoom& r = out[it->second];
        int64_t kind = p.integer(i, 2);
        if (kind == PERSON_APPROVED)
            r.approved.push_back(p.text(i, 1));
        else if (kind == PERSON_KICKED)
            r.kicked.push_back(p.text(i, 1));
        else if (kind == PERSON_PENDING)
            r.pending.push_back(StoredRequest{p.text(i, 1), json_object_of(p.text(i, 3))});
    }
    Result v = _impl->q(
        "SELECT room_id, id, from_id, to_id, from_profile, ttl_left_s FROM room_invites ORDER BY room_id, "
        "seq, id");
    for (int i = 0; v.ok() && i < v.rows(); ++i) {
        auto it = at.find(v.text(i, 0));
        if (it == at.end()) continue;
        out[it->second].invites.push_back(StoredInvite{v.text(i, 1), v.text(i, 2), v.text(i, 3),
                                                       json_object_of(v.text(i, 4)), v.real(i, 5)});
    }
    bool ok = s.ok() && m.ok() && p.ok() && v.ok();
    // On failure the caller gets an empty list, not rooms that lack members or invites.
    if (!_impl->finish_transaction(ok)) {
        out.clear();
        return _impl->failed(what);
    }
    return Error::OK;
}

std::string PostgresStore::claim_room(const std::string& room_id, const std::string& node_id, int64_t now_ms,
                                      int64_t ttl_ms) {
    // The upsert takes the row lock: of two nodes claiming at once, the second sees the first's lease.
    Result c = _impl->q(
        "INSERT INTO room_leases (room_id, node_id, expires_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (room_id) DO UPDATE SET node_id = excluded.node_id, expires_ms = excluded.expires_ms "
        "WHERE room_leases.node_id = excluded.node_id OR room_leases.expires_ms <= ?"
        " RETURNING node_id",
        {room_id, node_id, now_ms + ttl_ms, now_ms});
    // An empty string means that the claim could not be settled, as opposed to the id of a node
    // that holds the room.
    if (!c.ok()) {
        _impl->report("claim a room");
        return "";
    }
    // A row comes back when the lease was free, already this node's (which extends it) or expired.
    // With now_ms 10000 and ttl_ms 30000 it lasts until 40000: another node is turned away at
    // 39999 and takes over at 40000. Nodes judge each other's expiry with the now_ms they pass, so
    // those times must be comparable.
    if (c.rows() > 0) return c.text(0, 0);
    // Another node's lease still runs, so its holder is looked up for the caller, who compares the
    // returned id with its own.
    Result s = _impl->q("SELECT node_id FROM room_leases WHERE room_id = ?", {room_id});
    if (!s.ok() || s.rows() == 0) {
        _impl->report("claim a room");
        return "";
    }
    return s.text(0, 0);
}

// Drops all leases of the node at once, so others can claim its rooms without waiting for the
// expiry.
Error PostgresStore::release_rooms(const std::string& node_id) {
    return _impl->done(_impl->q("DELETE FROM room_leases WHERE node_id = ?", {node_id}), "give up the rooms");
}

std::optional<AvatarFile> PostgresStore::avatar_file(const std::string& sha256) {
    Result r = _impl->q(
        std::string("SELECT ") + AVATAR_FILE_COLUMNS + " FROM avatar_files f WHERE f.sha256 = ?", {sha256});
    if (!r.ok() || r.rows() == 0) return std::nullopt;
    return read_avatar_file(r, 0, 0);
}

// The update leaves created_at out, so a file keeps the time it was first stored whatever the
// record passed in says; the other fields are replaced.
Error PostgresStore::put_avatar_file(const AvatarFile& f) {
    return _impl->done(
        _impl->q(
            "INSERT INTO avatar_files (sha256, size, status, reject_reason, facts, has_thumb, hidden, "
            "ticket_id, "
            "thumb_ticket, ticket_exp, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (sha256) DO UPDATE SET "
            "size = excluded.size, status = excluded.status, reject_reason = excluded.reject_reason, "
            "facts = excluded.facts, has_thumb = excluded.has_thumb, hidden = excluded.hidden, "
            "ticket_id = excluded.ticket_id, thumb_ticket = excluded.thumb_ticket, ticket_exp = "
            "excluded.ticket_exp",
            {f.sha256, f.size, f.status, f.reject_reason, json_text(f.facts), static_cast<int>(f.has_thumb),
             static_cast<int>(f.hidden), f.ticket_id, f.thumb_ticket, f.ticket_exp, f.created_at}),
        "store an avatar file");
}

// Oldest first, with the digest settling equal times so that the order is stable.
std::vector<AvatarFile> PostgresStore::avatar_files_with_status(const std::string& status) {
    Result r = _impl->q(std::string("SELECT ") + AVATAR_FILE_COLUMNS +
                            " FROM avatar_files f WHERE f.status = ? ORDER BY f.created_at, f.sha256",
                        {status});
    std::vector<AvatarFile> out;
    for (int i = 0; r.ok() && i < r.rows(); ++i) out.push_back(read_avatar_file(r, i, 0));
    return out;
}

std::optional<AvatarEntry> PostgresStore::avatar_entry(const std::string& user_id,
                                                       const std::string& sha256) {
    Result r = _impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS +
                            " FROM avatar_entries e WHERE e.user_id = ? AND e.sha256 = ?",
                        {user_id, sha256});
    if (!r.ok() || r.rows() == 0) return std::nullopt;
    return read_avatar_entry(r, 0, 0);
}

// e.seq is not written: the database numbers a new row by itself, and an update leaves the number
// alone, so renaming or sharing an entry does not move it in the lists.
Error PostgresStore::put_avatar_entry(const AvatarEntry& e) {
    return _impl->done(
        _impl->q(
            "INSERT INTO avatar_entries (user_id, sha256, name, shared, use_when_ready) VALUES (?, ?, ?, ?, "
            "?) "
            "ON CONFLICT (user_id, sha256) DO UPDATE SET name = excluded.name, shared = excluded.shared, "
            "use_when_ready = excluded.use_when_ready",
            {e.user_id, e.sha256, e.name, static_cast<int>(e.shared), static_cast<int>(e.use_when_ready)}),
        "store an avatar entry");
}

// Ordered by seq, so the user whose entry was stored first comes first. A failed query looks like
// a file without owners.
std::vector<std::string> PostgresStore::avatar_owners(const std::string& sha256) {
    return _impl->column("SELECT user_id FROM avatar_entries WHERE sha256 = ? ORDER BY seq", {sha256})
        .value_or(std::vector<std::string>{});
}

// Pages by seq instead of by offset, so new entries do not shift later pages. With entries 3, 5
// and 9 and a limit of 2, `before` 0 gives 9 and 5, and `before` 5 then gives 3. The file's status
// is not filtered, so users also see their own pending or rejected files.
std::vector<AvatarListing> PostgresStore::avatars_of(const std::string& user_id, int64_t before,
                                                     size_t limit) {
    return read_listings(_impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS + ", " + AVATAR_FILE_COLUMNS +
                                      " FROM avatar_entries e JOIN avatar_files f ON f.sha256 = e.sha256 "
                                      "WHERE e.user_id = ? AND e.seq < ? ORDER BY e.seq DESC LIMIT ?",
                                  {user_id, seq_bound(before), static_cast<int64_t>(limit)}));
}

// The inner MIN picks the earliest entry that is shared now. If entries 4, 7 and 9 hold the same
// file and 4 is not shared, the file is listed once, under 7; should 7 stop sharing, it moves to
// 9. The literal 'approved' must stay equal to the status text stored for approved files.
std::vector<AvatarListing> PostgresStore::community_avatars(int64_t before, size_t limit) {
    return read_listings(
        _impl->q(std::string("SELECT ") + AVATAR_ENTRY_COLUMNS + ", " + AVATAR_FILE_COLUMNS +
                     " FROM avatar_entries e JOIN avatar_files f ON f.sha256 = e.sha256 "
                     "WHERE f.status = 'approved' AND f.hidden = 0 AND e.shared = 1 AND e.seq < ? "
                     "AND e.seq = (SELECT MIN(o.seq) FROM avatar_entries o WHERE o.sha256 = e.sha256 "
                     "AND o.shared = 1) ORDER BY e.seq DESC LIMIT ?",
                 {seq_bound(before), static_cast<int64_t>(limit)}));
}

Error PostgresStore::add_avatar_report(const std::string& sha256, const std::string& user_id, bool& added,
                                       int64_t& count) {
    // Both outputs are set before the first query, so they hold defined values on a failed insert
    // too.
    added = false;
    count = 0;
    Result r = _impl->q(
        "INSERT INTO avatar_reports (sha256, user_id, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
        {sha256, user_id, unix_now()});
    if (!r.ok()) return _impl->failed("store a report");
    // A repeated report conflicts with the stored one and changes no row. A third user's report
    // gives true and a count of 3; the same user reporting again gives false and still 3.
    added = r.affected() > 0;
    Result c = _impl->q("SELECT COUNT(*) FROM avatar_reports WHERE sha256 = ?", {sha256});
    // The report itself is already stored at this point, so `added` can be true although the call
    // returns FAILED.
    if (!c.ok() || c.rows() == 0) return _impl->failed("count reports");
    count = c.integer(0, 0);
    return Error::OK;
}

}  // namespace vq::server
