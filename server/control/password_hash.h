// Password hashing for e-mail accounts: argon2id with a random salt, stored in the standard
// encoded form (parameters and salt travel with the hash). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vq::server {

// "" when hashing failed (out of memory).
std::string hash_password(std::string_view password);
bool verify_password(const std::string& encoded, std::string_view password);

}  // namespace vq::server
