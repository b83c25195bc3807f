// The browser form of crypto.h: no OpenSSL there, so the two digests and the MAC are computed
// here (FIPS 180-4 SHA-256, RFC 1321 MD5, RFC 2104 HMAC) and random bytes come from the page's
// crypto.getRandomValues through getentropy.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/core/crypto.h"

namespace vq {

namespace {

// The count n must stay between 1 and 31: with 0 the second shift would be by 32 bits, which is
// undefined for a 32-bit value. The callers pass constants from 2 to 25.
uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
// Same range rule as rotr; md5 passes amounts from its S table, 4 to 23.
uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Message padding shared by both digests: 0x80, zeros, then the bit length in 8 bytes.
std::string padded(std::string_view data, bool big_endian) {
    std::string m(data);
    // Taken from the input before the marker byte is added, since the stored length counts message
    // bits alone.
    uint64_t bits = uint64_t(data.size()) * 8;
    // The marker goes in whatever the length, so the result is a multiple of 64 and is never
    // empty. 55 bytes still fit one block (55 + 1 + 8 = 64), while 56 bytes grow to 128.
    m.push_back(char(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    // For a 3-byte message bits is 24, so the byte 0x18 comes last in big-endian order (SHA-256)
    // and first in little-endian order (MD5).
    for (int i = 0; i < 8; ++i) m.push_back(char(big_endian ? bits >> (56 - 8 * i) : bits >> (8 * i)));
    return m;
}

}  // namespace

// Fills the buffer in slices: 600 bytes take calls of 256, 256 and 88. With n = 0 the loop is
// skipped and the result is empty.
std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    for (size_t at = 0; at < n;) {
        size_t chunk = std::min<size_t>(256, n - at);  // getentropy's limit per call
        // Ends the process because the buffer starts as zeros, and returning it unfilled would
        // pass predictable bytes off as random.
        if (getentropy(out.data() + at, chunk) != 0) std::abort();
        at += chunk;
    }
    return out;
}

uint32_t random_below(uint32_t bound) {
    // Also keeps a bound of 0 away from the modulo below.
    if (bound <= 1) return 0;
    // The limit is a multiple of bound, so each remainder is equally likely once draws at or above
    // it are thrown away. For bound 10 it is 4294967290, and the draws 4294967290 to 4294967295
    // are repeated.
    uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::string b = random_bytes(4);
        uint32_t v;
        std::memcpy(&v, b.data(), 4);
        if (v < limit) return v % bound;
    }
}

// Returns the digest as 32 raw bytes, not hex. Each 64-byte block is expanded to 64 words, mixed
// in 64 rounds and added into h, which carries the state to the next block.
std::string sha256(std::string_view data) {
    static const uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const std::string m = padded(data, true);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Read as unsigned char, because a negative plain char would spread its sign into the
            // upper bits when widened.
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Sums here and in the rounds wrap modulo 2^32, as the algorithm requires; the
            // unsigned type makes that well defined.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable takes its neighbour's old value before that
            // neighbour is overwritten, and e needs d before d becomes c.
            k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
    }
    std::string out(32, '\0');
    // Writes each word high byte first: i = 5 takes h[1] >> 16, its second-highest byte.
    for (int i = 0; i < 32; ++i) out[size_t(i)] = char(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Same block loop as sha256, but with four state words and little-endian byte order for input,
// length and output. Returns 16 raw bytes.
std::string md5(std::string_view data) {
    static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    static uint32_t K[64];
    static bool made = false;
    if (!made) {
        // Entry i is the whole part of |sin(i + 1)| * 2^32, with the angle in radians. The
        // absolute value is needed because converting a negative double to an unsigned integer is
        // undefined.
        for (int i = 0; i < 64; ++i) K[i] = uint32_t(std::fabs(std::sin(double(i + 1))) * 4294967296.0);
        made = true;
    }
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const std::string m = padded(data, false);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
            w[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            // Index of the message word for this round; each group of 16 rounds visits all 16
            // words in another order. Round 17 uses (5 * 17 + 1) % 16 = 6.
            int g;
            if (i < 16)
                f = (b & c) | (~b & d), g = i;
            else if (i < 32)
                f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48)
                f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else
                f = c ^ (b | ~d), g = (7 * i) % 16;
            uint32_t t = d;
            // The old d is saved in t because a receives it last, after the old a has gone into
            // the new b.
            d = c, c = b, b = b + rotl(a + f + K[i] + w[g], S[i]), a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::string out(16, '\0');
    for (int i = 0; i < 16; ++i) out[size_t(i)] = char(h[i / 4] >> (8 * (i % 4)));
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // Only keys longer than a 64-byte block are hashed down; one of exactly 64 bytes is used as it
    // is, and shorter ones are zero-filled by the resize.
    std::string k = key.size() > 64 ? sha256(key) : std::string(key);
    k.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (size_t i = 0; i < 64; ++i) inner[i] = char(k[i] ^ 0x36), outer[i] = char(k[i] ^ 0x5c);
    return sha256(outer + sha256(inner + std::string(data)));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // The loop indexes both views by the size of a, so the sizes must match first.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects differences without leaving early, so the running time does not show where the
    // first differing byte lies.
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The pieces are gathered and hashed whole at finish(): files handed over in pieces are at most
// a few tens of megabytes, already held by the page.
Sha256::Sha256() : _ctx(new std::string()) {}

Sha256::~Sha256() {
    // The context is an untyped pointer that owns the string, so it must be cast back to the type
    // it was created with before deletion.
    delete static_cast<std::string*>(_ctx);
}

void Sha256::update(std::string_view data) {
    static_cast<std::string*>(_ctx)->append(data);
}

// Leaves the object empty, so it can gather a new message afterwards. Without any update the
// result is the digest of empty input.
std::string Sha256::finish() {
    auto* gathered = static_cast<std::string*>(_ctx);
    std::string digest = sha256(*gathered);
    gathered->clear();
    gathered->shrink_to_fit();
    return digest;
}

}  // namespace vq
