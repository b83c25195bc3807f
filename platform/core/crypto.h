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

// SHA-256 fed in pieces, for data too large to hash in one go on the main thread.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The 32 raw bytes of everything fed so far; the hash then starts over.
    std::string finish();

private:
    void* _ctx;  // EVP_MD_CTX
};

// Compares two secrets in constant time.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vq
