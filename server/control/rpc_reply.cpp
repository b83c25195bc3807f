/*
 * Reads typed fields from a JSON payload: a field that is absent, of the wrong type or out of
 * bounds yields the caller's fallback. Problems go to fail(), so results count only while ok()
 * holds. required_text() and integer() build on text() and number(), and ask ok() before adding a
 * check of their own.
 */
#include "server/control/rpc_reply.h"

#include <cmath>

#include "platform/core/text.h"

namespace vq::server {

namespace {
// Counts code points, not bytes: continuation bytes look like 10xxxxxx and are skipped, so "é" (C3
// A9) counts as 1 towards max_chars.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace

std::string PayloadReader::text(const char* key, const std::string& fallback, size_t max_chars) {
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_string()) {
        fail(strf("field '%s' must be a string", key));
        return fallback;
    }
    std::string s = v.get<std::string>();
    if (utf8_length(s) > max_chars) {
        fail(strf("field '%s' is longer than %zu characters", key, max_chars));
        return fallback;
    }
    return s;
}

std::string PayloadReader::required_text(const char* key, size_t max_chars) {
    if (!has(key)) {
        fail(strf("field '%s' is required", key));
        return "";
    }
    std::string s = text(key, "", max_chars);
    // A failed text() also returns "", so ok() is asked first to keep a type or length error from
    // being followed by a misleading "must not be empty".
    if (ok() && s.empty()) fail(strf("field '%s' must not be empty", key));
    return s;
}

bool PayloadReader::boolean(const char* key, bool fallback) {
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_boolean()) {
        fail(strf("field '%s' must be true or false", key));
        return fallback;
    }
    return v.get<bool>();
}

double PayloadReader::number(const char* key, double fallback) {
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        fail(strf("field '%s' must be a number", key));
        return fallback;
    }
    return v.get<double>();
}

int64_t PayloadReader::integer(const char* key, int64_t fallback, int64_t lo, int64_t hi) {
    if (!has(key)) return fallback;
    double d = number(key, static_cast<double>(fallback));
    if (!ok()) return fallback;
    // Both bounds are inclusive: with lo 1 and hi 10, 10 passes while 11 and 2.5 are refused.
    if (d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
        fail(strf("field '%s' must be a whole number from %lld to %lld", key, static_cast<long long>(lo),
                  static_cast<long long>(hi)));
        return fallback;
    }
    return static_cast<int64_t>(d);
}

}  // namespace vq::server
