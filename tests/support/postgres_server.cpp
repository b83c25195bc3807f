/*
 * Runs a private PostgreSQL cluster through its command-line programs and gives tests databases on
 * it. start() picks a user and a folder, forks the watcher, then runs initdb and pg_ctl; the
 * watcher comes first so that a failure in either of them is cleaned up too. new_database()
 * returns a URL to pass to sql() and query(), which hand their SQL to psql in numbered files.
 * Data, socket, logs and those files share one folder, which the watcher removes in one go.
 */
#include "tests/support/postgres_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/core/text.h"

namespace vq::test {

namespace {

const char* const BIN_DIR = "/usr/lib/postgresql/15/bin";

// Binding to port 0 makes the kernel choose a free port, which getsockname() then reads back; 0
// means that a step failed. The server does not listen on TCP, so the number mainly serves to name
// its socket file, and clients must pass the same one.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// The user the server runs as: ourselves unless root, else an existing unprivileged account.
bool server_user(std::string& prefix, uid_t& uid, gid_t& gid, std::string& why_not) {
    if (::geteuid() != 0) {
        prefix.clear();
        uid = ::geteuid();
        gid = ::getegid();
        return true;
    }
    // An existing "postgres" account wins over the test account. The prefix goes in front of
    // server commands only; psql and createdb run as the calling user.
    for (const char* name : {"postgres", "vq-pgtest"}) {
        if (passwd* pw = ::getpwnam(name)) {
            prefix = strf("runuser -u %s -- ", name);
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            return true;
        }
    }
    // useradd exits with 0 only when the account was made, so the second pass finds it in the loop
    // above and the recursion ends there.
    if (std::system("useradd -M -r -s /usr/sbin/nologin vq-pgtest >/dev/null 2>&1") == 0)
        return server_user(prefix, uid, gid, why_not);
    why_not = "running as root and no unprivileged user to run PostgreSQL as (useradd failed)";
    return false;
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::start(std::string& why_not) {
    if (::access(strf("%s/pg_ctl", BIN_DIR).c_str(), X_OK) != 0) {
        why_not =
            strf("no PostgreSQL 15 server binaries in %s (scripts/setup.sh installs postgresql-15)", BIN_DIR);
        return nullptr;
    }
    std::string as;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!server_user(as, uid, gid, why_not)) return nullptr;
    // mkdtemp() replaces the six X's in place, so it needs this writable string, which afterwards
    // holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-pg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        why_not = "cannot make a temporary folder";
        return nullptr;
    }
    std::unique_ptr<PostgresServer> s(new PostgresServer());
    s->_dir = tmpl;
    s->_bin = BIN_DIR;
    s->_port = free_port();
    // mkdtemp() makes the folder accessible to its owner alone. Without the change of owner, a
    // server running as another user could not create its data or socket there.
    if (::chown(s->_dir.c_str(), uid, gid) != 0) {
        why_not = "cannot hand the temporary folder to the server's user";
        std::filesystem::remove_all(s->_dir);
        return nullptr;
    }
    // The watcher holds the read end of a pipe: end of file (this object gone, or the process
    // dead) stops the server and removes its folder.
    const std::string stop = strf("%s%s/pg_ctl -D %s/data -m immediate -w -t 20 stop; rm -rf %s", as.c_str(),
                                  BIN_DIR, s->_dir.c_str(), s->_dir.c_str());
    int fds[2];
    // O_CLOEXEC keeps the write end out of initdb, pg_ctl and the server they start. A copy held
    // by the server would keep the pipe open after this process died, and the watcher would never
    // see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why_not = "cannot make a pipe";
        std::filesystem::remove_all(s->_dir);
        return nullptr;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // This also closes the watcher's own copy of the write end; with that open, its read loop
        // would wait on itself forever. Descriptors 0 to 2 are already redirected.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execl("/bin/sh", "sh", "-c", (std::string("while read _; do :; done; ") + stop).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // With the watcher running, the failure returns below need no cleanup of their own: destroying
    // `s` closes this end, and the watcher stops the server and deletes the folder.
    s->_watcher_pipe = fds[1];
    s->_watcher_pid = pid;
    // Trust authentication lets psql and createdb connect as postgres without a password,
    // whichever system user runs them.
    std::string init =
        strf("%s%s/initdb -D %s/data -A trust -U postgres --no-sync -E UTF8 >%s/initdb.log 2>&1", as.c_str(),
             BIN_DIR, s->_dir.c_str(), s->_dir.c_str());
    if (std::system(init.c_str()) != 0) {
        why_not = strf("initdb failed (see %s/initdb.log)", s->_dir.c_str());
        return nullptr;
    }
    // -k puts the socket in our folder and the empty listen_addresses turns TCP off. The data need
    // not survive a crash, so the settings that protect it on disk are off for speed. -w makes
    // pg_ctl return once the server accepts connections, or fail after 30 seconds.
    std::string run = strf(
        "%s%s/pg_ctl -D %s/data -l %s/server.log -w -t 30 -o \"-k %s -p %d -c listen_addresses='' -c "
        "fsync=off "
        "-c synchronous_commit=off -c full_page_writes=off\" start >/dev/null 2>&1",
        as.c_str(), BIN_DIR, s->_dir.c_str(), s->_dir.c_str(), s->_dir.c_str(), s->_port);
    if (std::system(run.c_str()) != 0) {
        why_not = "the PostgreSQL server did not start";
        return nullptr;
    }
    return s;
}

PostgresServer::~PostgresServer() {
    // The pipe must be closed before the wait, since end of file is what makes the watcher act.
    // Waiting for it means that the server's shutdown and the folder's removal have been attempted
    // when the destructor returns.
    if (_watcher_pipe >= 0) ::close(_watcher_pipe);
    if (_watcher_pid > 0) ::waitpid(_watcher_pid, nullptr, 0);
}

std::string PostgresServer::url(const std::string& name) const {
    std::string host;
    // A host that starts with an encoded slash is read by libpq as a socket folder: /tmp/vq-pg-abc
    // becomes %2Ftmp%2Fvq-pg-abc. Plain slashes would end the host part of the URL.
    for (char c : _dir) host += c == '/' ? std::string("%2F") : std::string(1, c);
    return strf("postgresql://postgres@%s:%d/%s", host.c_str(), _port, name.c_str());
}

std::string PostgresServer::new_database(std::string& error) {
    std::string name = strf("store_%d", ++_databases);
    std::string cmd = strf("%s/createdb -h %s -p %d -U postgres %s >>%s/createdb.log 2>&1", _bin.c_str(),
                           _dir.c_str(), _port, name.c_str(), _dir.c_str());
    if (std::system(cmd.c_str()) != 0) {
        error = strf("createdb failed (see %s/createdb.log)", _dir.c_str());
        return "";
    }
    return url(name);
}

bool PostgresServer::sql(const std::string& url, const std::string& statements) const {
    // Going through a file keeps quotes and dollar signs in the SQL away from the shell. The
    // counter is shared with query(), and is mutable because both methods are const.
    std::string file = strf("%s/statements-%d.sql", _dir.c_str(), ++_statements);
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    std::fputs(statements.c_str(), f);
    std::fclose(f);
    // Without ON_ERROR_STOP psql would carry on after a failed statement and still exit with 0.
    return std::system(strf("%s/psql -q -v ON_ERROR_STOP=1 '%s' -f %s >>%s/psql.log 2>&1", _bin.c_str(),
                            url.c_str(), file.c_str(), _dir.c_str())
                           .c_str()) == 0;
}

std::optional<std::vector<std::string>> PostgresServer::query(const std::string& url,
                                                              const std::string& select) const {
    std::string file = strf("%s/query-%d.sql", _dir.c_str(), ++_statements);
    std::string out = file + ".out";
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return std::nullopt;
    std::fputs(select.c_str(), f);
    std::fclose(f);
    // -A and -t leave bare rows without padding, header or row count. Errors and notices go to the
    // log, so they cannot mix with the rows.
    if (std::system(strf("%s/psql -q -At -v ON_ERROR_STOP=1 '%s' -f %s >%s 2>>%s/psql.log", _bin.c_str(),
                         url.c_str(), file.c_str(), out.c_str(), _dir.c_str())
                        .c_str()) != 0)
        return std::nullopt;
    std::vector<std::string> rows;
    if (FILE* in = std::fopen(out.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof(line), in)) {
            // Only line endings are stripped, so a row with one empty column stays in the result
            // as "".
            std::string row = line;
            while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
            rows.push_back(row);
        }
        std::fclose(in);
    }
    return rows;
}

}  // namespace vq::test
