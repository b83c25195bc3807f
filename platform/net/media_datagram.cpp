// The sealed datagrams of the relay's UDP path: key agreement (X25519, HKDF-SHA256) and the
// ChaCha20-Poly1305 cipher, on OpenSSL; native builds only.
#include <openssl/evp.h>

#include <cstring>

#include "platform/core/crypto.h"
#include "platform/net/media_wire.h"

namespace vq::media_wire {

KeyPair generate_key_pair() {
    KeyPair kp;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) return kp;
    kp.public_key.resize(KEY_BYTES);
    kp.private_key.resize(KEY_BYTES);
    size_t pub_len = KEY_BYTES, priv_len = KEY_BYTES;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(kp.public_key.data()), &pub_len) !=
            1 ||
        EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(kp.private_key.data()),
                                     &priv_len) != 1)
        kp = {};
    EVP_PKEY_free(key);
    return kp;
}

bool derive_session_keys(const KeyPair& mine, std::string_view peer_public, bool mine_is_client,
                         SessionKeys& out) {
    if (peer_public.size() != KEY_BYTES || mine.private_key.size() != KEY_BYTES) return false;
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(mine.private_key.data()), KEY_BYTES);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(peer_public.data()), KEY_BYTES);
    EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
    std::string shared(KEY_BYTES, '\0');
    size_t len = KEY_BYTES;
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(shared.data()), &len) == 1 &&
              len == KEY_BYTES;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
    // An all-zero secret means a low-order peer key: refuse it.
    if (!ok || shared == std::string(KEY_BYTES, '\0')) return false;
    // HKDF-SHA256 (RFC 5869), salted with both public keys, client's first.
    std::string salt = mine_is_client ? mine.public_key + std::string(peer_public)
                                      : std::string(peer_public) + mine.public_key;
    std::string prk = hmac_sha256(salt, shared);
    out.to_relay = hmac_sha256(prk, std::string("varquel relay datagrams to relay") + '\x01');
    out.to_client = hmac_sha256(prk, std::string("varquel relay datagrams to client") + '\x01');
    return true;
}

namespace {
void put_header(const DatagramHeader& h, char* out) {
    out[0] = static_cast<char>(h.type);
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(h.session >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>(h.seq >> (56 - 8 * i));
}
void make_nonce(uint64_t seq, unsigned char* nonce) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
}
}  // namespace

bool read_datagram_header(std::string_view d, DatagramHeader& out) {
    if (d.size() < DATAGRAM_HEADER_BYTES) return false;
    auto b = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
    out.type = b(0);
    out.session = 0;
    for (size_t i = 0; i < 4; ++i) out.session = (out.session << 8) | b(1 + i);
    out.seq = 0;
    for (size_t i = 0; i < 8; ++i) out.seq = (out.seq << 8) | b(5 + i);
    return true;
}

DatagramCipher::DatagramCipher() : _enc(EVP_CIPHER_CTX_new()), _dec(EVP_CIPHER_CTX_new()) {}

DatagramCipher::~DatagramCipher() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(_enc));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(_dec));
}

bool DatagramCipher::set_key(std::string_view key) {
    _keyed = false;
    if (key.size() != KEY_BYTES || !_enc || !_dec) return false;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    unsigned char nonce[12] = {};
    _keyed = EVP_EncryptInit_ex(static_cast<EVP_CIPHER_CTX*>(_enc), EVP_chacha20_poly1305(), nullptr, k,
                                nonce) == 1 &&
             EVP_DecryptInit_ex(static_cast<EVP_CIPHER_CTX*>(_dec), EVP_chacha20_poly1305(), nullptr, k,
                                nonce) == 1;
    return _keyed;
}

size_t DatagramCipher::seal(const DatagramHeader& h, std::string_view plain, char* out) {
    if (!_keyed) return 0;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(_enc);
    put_header(h, out);
    unsigned char nonce[12];
    make_nonce(h.seq, nonce);
    int len = 0, tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, o, static_cast<int>(DATAGRAM_HEADER_BYTES)) != 1 ||
        EVP_EncryptUpdate(ctx, o + DATAGRAM_HEADER_BYTES, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, o + DATAGRAM_HEADER_BYTES + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(DATAGRAM_TAG_BYTES),
                            o + DATAGRAM_HEADER_BYTES + plain.size()) != 1)
        return 0;
    return plain.size() + DATAGRAM_OVERHEAD;
}

long DatagramCipher::open(std::string_view d, char* plain) {
    if (!_keyed || d.size() < DATAGRAM_OVERHEAD) return -1;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(_dec);
    DatagramHeader h;
    read_datagram_header(d, h);
    unsigned char nonce[12];
    make_nonce(h.seq, nonce);
    size_t body = d.size() - DATAGRAM_OVERHEAD;
    auto* in = reinterpret_cast<const unsigned char*>(d.data());
    unsigned char tag[DATAGRAM_TAG_BYTES];
    std::memcpy(tag, in + DATAGRAM_HEADER_BYTES + body, DATAGRAM_TAG_BYTES);
    int len = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &len, in, static_cast<int>(DATAGRAM_HEADER_BYTES)) != 1 ||
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain), &len, in + DATAGRAM_HEADER_BYTES,
                          static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(DATAGRAM_TAG_BYTES), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain) + len, &tail) != 1)
        return -1;
    return static_cast<long>(body);
}

}  // namespace vq::media_wire
