#include "platform/core/json.h"

#include <cstdint>

namespace vq {

std::optional<Json> parse_json(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

static const Json* field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
    const Json* v = field(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

double json_number(const Json& obj, std::string_view key, double fallback) {
    const Json* v = field(obj, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

int64_t json_int(const Json& obj, std::string_view key, int64_t fallback) {
    const Json* v = field(obj, key);
    if (!v || !v->is_number()) return fallback;
    if (v->is_number_float()) {
        // Only a double inside int64's range converts defined; NaN fails both comparisons.
        double d = v->get<double>();
        return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d) : fallback;
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fallback;
    return v->get<int64_t>();
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
    const Json* v = field(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace vq
