/*
 * Wraps OpenSSL's hashes, HMAC and random source, returning results as raw bytes in a std::string,
 * not as hex. The one-shot hashes share digest(), while Sha256 keeps its context between update()
 * calls and can be reused after finish().
 */
#include "platform/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace vq {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    // Aborts on failure, because returning would hand the caller a zero-filled buffer as if it
    // were random.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
    return out;
}

uint32_t random_below(uint32_t bound) {
    // Also keeps a bound of 0 away from the modulo below.
    if (bound <= 1) return 0;
    // Rejection sampling keeps the result uniform.
    uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    // limit is a multiple of bound, so each remainder is equally frequent below it. For bound 10
    // it is 4294967290, and the six values from there up are drawn again.
    for (;;) {
        std::string b = random_bytes(4);
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
        if (v < limit) return v % bound;
    }
}

static std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    // OpenSSL sets the real length, 32 for SHA-256 and 16 for MD5; the buffer has room for the
    // largest digest.
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256(std::string_view data) {
    return digest(EVP_sha256(), data);
}
// The object owns this context and the destructor frees it, so a copied pointer would be freed
// twice.
Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(_ctx), EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx));
}
void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(_ctx), data.data(), data.size());
}
std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(_ctx);
    EVP_DigestFinal_ex(ctx, out, &len);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string md5(std::string_view data) {
    return digest(EVP_md5(), data);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
    // Its running time depends on that size, not on where the contents differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vq
