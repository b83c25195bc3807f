/*
 * Parses JSON and reads single fields from it without throwing on malformed text or mismatched
 * types. The typed getters share one lookup, which yields null for a missing key or a value that
 * is not an object, and each then checks the type before converting.
 */
#include "platform/core/json.h"

#include <cmath>
#include <limits>

namespace vq {

std::optional<Json> parse_json(std::string_view text) {
    // The last argument turns exceptions off, so bad input comes back as a discarded value.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The returned pointer points into obj and is valid only while obj lives unchanged.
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
        // Out-of-range reals (1e300 from a peer) saturate; the plain cast would be undefined.
        double d = v->get<double>();
        if (std::isnan(d)) return fallback;
        // This constant is 2^63, one above the largest int64_t, so equality must saturate too.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return v->get<int64_t>();
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
    const Json* v = field(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace vq
