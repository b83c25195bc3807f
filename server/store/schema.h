// The stores' schema: one list of numbered migrations, each moving the schema one version up,
// shared by every SQL store and spelled for a store's dialect only where the dialects differ.
#pragma once

#include <string>

#include "platform/core/json.h"

namespace vq::server {

enum class SqlDialect { SQLITE, POSTGRESQL };

int migration_count();
// The statements of migration `index` (0-based: it makes version index + 1), in `dialect`.
std::string migration_sql(int index, SqlDialect dialect);

// JSON in the stores' text columns: written compact (invalid UTF-8 replaced), read back as an
// object, or {} for anything else.
std::string json_text(const Json& j);
Json json_object_of(const std::string& text);
// A new account's username until the user picks one: ten random lowercase letters.
std::string random_username();

}  // namespace vq::server
