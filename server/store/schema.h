// The stores' schema: one list of numbered migrations, each moving the schema one version up,
// shared by every SQL store and spelled for a store's dialect only where the dialects differ.
#pragma once

#include <string>

namespace vq::server {

enum class SqlDialect { SQLITE, POSTGRESQL };

int migration_count();
// The statements of migration `index` (0-based: it makes version index + 1), in `dialect`.
std::string migration_sql(int index, SqlDialect dialect);

}  // namespace vq::server
