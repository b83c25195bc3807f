#include "server/store/store.h"

#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"

namespace vq::server {

bool is_postgresql_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> open_store(const std::string& location, std::string& error) {
    if (is_postgresql_location(location)) return PostgresStore::open(location, error);
    return SqliteStore::open(location, error);
}

}  // namespace vq::server
