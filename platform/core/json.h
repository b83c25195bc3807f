// JSON for every component: nlohmann-json under one short name, plus typed getters that never
// throw, for reading records that arrive from outside.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

using Json = nlohmann::json;

// Parses without exceptions; nullopt on malformed input.
std::optional<Json> parse_json(std::string_view text);

// Field getters for records from outside: the fallback when the key is missing or of another type.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = "");
double json_number(const Json& obj, std::string_view key, double fallback = 0.0);
int64_t json_int(const Json& obj, std::string_view key, int64_t fallback = 0);
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);

}  // namespace vq
