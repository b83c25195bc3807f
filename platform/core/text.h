// Small text helpers shared by every component: printf-style formatting, trimming, splitting,
// hex. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// printf-style formatting into a std::string; the log and status formats are written this way.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string to_lower(std::string_view s);
bool contains_nocase(std::string_view haystack, std::string_view needle);

std::string hex_encode(const uint8_t* data, size_t len);
inline std::string hex_encode(std::string_view bytes) {
    return hex_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Parses a whole string as a number; false when anything is left over or it does not fit.
bool parse_int(std::string_view s, int64_t& out);
bool parse_double(std::string_view s, double& out);

// The first n UTF-8 code points of a text (never splits a multi-byte character).
std::string utf8_prefix(std::string_view s, size_t n);
// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool utf8_valid(std::string_view s);

}  // namespace vq
