// A throwaway PostgreSQL server for tests: a new cluster in a temporary folder, reachable only
// through a Unix socket in that folder. As root the server runs as an unprivileged user (it refuses
// root). A watcher process stops it and removes the folder when this object goes or the test
// process dies in any other way, so a failing test never leaks a server.
#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace vq::test {

class PostgresServer {
public:
    // nullptr with `why_not` when no server can be started here (no binaries, no user to run it).
    static std::unique_ptr<PostgresServer> start(std::string& why_not);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Creates an empty database and returns its URL; "" with `error` when it cannot.
    std::string new_database(std::string& error);
    // The URL of database `name` on this server.
    std::string url(const std::string& name) const;
    // Runs SQL on a database of this server through psql, as its superuser; false when it fails.
    bool sql(const std::string& url, const std::string& statements) const;
    // The rows a query gives, one line each with the columns joined by "|"; nullopt when it fails.
    std::optional<std::vector<std::string>> query(const std::string& url, const std::string& select) const;

private:
    PostgresServer() = default;
    std::string _dir;
    std::string _bin;
    int _port = 0;
    int _watcher_pipe = -1;
    int _watcher_pid = -1;
    int _databases = 0;
    mutable int _statements = 0;
};

}  // namespace vq::test
