/*
 * Hashes and checks passwords with argon2id. Each hash gets a fresh salt, and a check reads costs
 * and salt from the encoded string, so older hashes still verify after the constants here change.
 */
#include "server/control/password_hash.h"

#include <argon2.h>

#include <vector>

#include "platform/core/crypto.h"

namespace vq::server {

namespace {
// The interactive-login parameters recommended for argon2id: 19 MiB, two passes, one lane.
constexpr uint32_t T_COST = 2;
// argon2 counts memory in KiB: 19 * 1024 = 19456.
constexpr uint32_t M_COST_KIB = 19 * 1024;
constexpr uint32_t PARALLELISM = 1;
constexpr size_t SALT_BYTES = 16;
constexpr size_t HASH_BYTES = 32;
}  // namespace

std::string hash_password(std::string_view password) {
    std::string salt = random_bytes(SALT_BYTES);
    size_t len = argon2_encodedlen(T_COST, M_COST_KIB, PARALLELISM, SALT_BYTES, HASH_BYTES, Argon2_id);
    std::vector<char> encoded(len + 1);
    int rc = argon2id_hash_encoded(T_COST, M_COST_KIB, PARALLELISM, password.data(), password.size(),
                                   salt.data(), salt.size(), HASH_BYTES, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return "";
    return std::string(encoded.data());
}

bool verify_password(const std::string& encoded, std::string_view password) {
    // "" is also what a failed hash_password() returns, so it matches no password.
    if (encoded.empty()) return false;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace vq::server
