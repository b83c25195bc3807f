// Hashes, MACs and the secure random source (OpenSSL). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// Cryptographically secure random bytes.
std::string random_bytes(size_t n);
// A uniformly random integer in [0, bound) from the secure source.
uint32_t random_below(uint32_t bound);

std::string sha256(std::string_view data);                             // 32 raw bytes
std::string md5(std::string_view data);                                // 16 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares two secrets in constant time.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vq
