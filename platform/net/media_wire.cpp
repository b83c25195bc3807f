#include "platform/net/media_wire.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/core/crypto.h"

namespace vq::media_wire {

namespace {

struct Reader {
    std::string_view s;
    size_t pos = 0;
    bool ok = true;
    uint8_t u8() {
        if (pos + 1 > s.size()) return ok = false, 0;
        return static_cast<uint8_t>(s[pos++]);
    }
    uint16_t u16() {
        uint16_t hi = u8(), lo = u8();
        return static_cast<uint16_t>(hi << 8 | lo);
    }
    std::string_view bytes(size_t n) {
        if (!ok || pos + n > s.size()) return ok = false, std::string_view();
        std::string_view v = s.substr(pos, n);
        pos += n;
        return v;
    }
    std::string_view name() { return bytes(u8()); }
    std::string_view rest() { return ok ? s.substr(pos) : std::string_view(); }
};

void put_u16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

bool put_name(std::string& out, std::string_view name) {
    if (name.size() > MAX_NAME_BYTES) return false;
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    return true;
}

}  // namespace

std::string encode_data_out(const DataOut& d) {
    if (d.destinations.size() > MAX_DESTINATIONS) return "";
    std::string out;
    out.reserve(4 + d.topic.size() + d.payload.size() + d.destinations.size() * 16);
    out.push_back(static_cast<char>(FRAME_DATA));
    out.push_back(static_cast<char>(d.reliable ? FLAG_RELIABLE : 0));
    if (!put_name(out, d.topic)) return "";
    out.push_back(static_cast<char>(d.destinations.size()));
    for (auto dest : d.destinations)
        if (!put_name(out, dest)) return "";
    out.append(d.payload);
    return out;
}

std::string encode_audio_out(const AudioOut& a) {
    std::string out;
    out.reserve(4 + a.opus.size());
    out.push_back(static_cast<char>(FRAME_AUDIO));
    out.push_back(static_cast<char>(a.track));
    put_u16(out, a.seq);
    out.append(a.opus);
    return out;
}

std::string encode_data_in(bool reliable, std::string_view sender, std::string_view topic,
                           std::string_view payload) {
    std::string out;
    encode_data_in_to(out, reliable, sender, topic, payload);
    return out;
}

std::string encode_audio_in(std::string_view sender, uint8_t track, uint16_t seq, std::string_view opus) {
    std::string out;
    encode_audio_in_to(out, sender, track, seq, opus);
    return out;
}

bool encode_data_in_to(std::string& out, bool reliable, std::string_view sender, std::string_view topic,
                       std::string_view payload) {
    out.clear();
    out.reserve(4 + sender.size() + topic.size() + payload.size());
    out.push_back(static_cast<char>(FRAME_DATA));
    out.push_back(static_cast<char>(reliable ? FLAG_RELIABLE : 0));
    if (!put_name(out, sender) || !put_name(out, topic)) return out.clear(), false;
    out.append(payload);
    return true;
}

bool encode_audio_in_to(std::string& out, std::string_view sender, uint8_t track, uint16_t seq,
                        std::string_view opus) {
    out.clear();
    out.reserve(5 + sender.size() + opus.size());
    out.push_back(static_cast<char>(FRAME_AUDIO));
    if (!put_name(out, sender)) return out.clear(), false;
    out.push_back(static_cast<char>(track));
    put_u16(out, seq);
    out.append(opus);
    return true;
}

void batch_begin(std::string& batch) {
    batch.clear();
    batch.push_back(static_cast<char>(FRAME_BATCH));
}

bool batch_append(std::string& batch, std::string_view frame) {
    if (frame.size() > 0xffff) return false;
    put_u16(batch, static_cast<uint16_t>(frame.size()));
    batch.append(frame);
    return true;
}

bool split_batch(std::string_view batch, std::vector<std::string_view>& frames) {
    frames.clear();
    Reader r{batch};
    if (r.u8() != FRAME_BATCH) return false;
    while (r.ok && r.pos < batch.size()) {
        uint16_t n = r.u16();
        std::string_view f = r.bytes(n);
        if (r.ok) frames.push_back(f);
    }
    return r.ok;
}

bool decode_data_out(std::string_view frame, DataOut& out) {
    Reader r{frame};
    if (r.u8() != FRAME_DATA) return false;
    uint8_t flags = r.u8();
    out.reliable = (flags & FLAG_RELIABLE) != 0;
    out.topic = r.name();
    uint8_t n = r.u8();
    out.destinations.clear();
    for (int i = 0; i < n && r.ok; ++i) out.destinations.push_back(r.name());
    out.payload = r.rest();
    return r.ok && (flags & ~FLAG_RELIABLE) == 0;
}

bool decode_audio_out(std::string_view frame, AudioOut& out) {
    Reader r{frame};
    if (r.u8() != FRAME_AUDIO) return false;
    out.track = r.u8();
    out.seq = r.u16();
    out.opus = r.rest();
    return r.ok;
}

bool decode_data_in(std::string_view frame, DataIn& out) {
    Reader r{frame};
    if (r.u8() != FRAME_DATA) return false;
    out.reliable = (r.u8() & FLAG_RELIABLE) != 0;
    out.sender = r.name();
    out.topic = r.name();
    out.payload = r.rest();
    return r.ok;
}

bool decode_audio_in(std::string_view frame, AudioIn& out) {
    Reader r{frame};
    if (r.u8() != FRAME_AUDIO) return false;
    out.sender = r.name();
    out.track = r.u8();
    out.seq = r.u16();
    out.opus = r.rest();
    return r.ok;
}

}  // namespace vq::media_wire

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

bool ReplayWindow::accept(uint64_t seq) {
    if (seq == 0) return false;
    auto bit = [&](uint64_t s) -> uint64_t& { return _bits[(s / 64) % (SPAN / 64)]; };
    if (seq > _newest) {
        // Clear the words the window slides past.
        uint64_t from = _newest / 64 + 1, to = seq / 64;
        if (to - from + 1 >= SPAN / 64 || _newest == 0)
            std::memset(_bits, 0, sizeof _bits);
        else
            for (uint64_t w = from; w <= to; ++w) _bits[w % (SPAN / 64)] = 0;
        _newest = seq;
    } else if (_newest - seq >= SPAN - 64) {
        return false;
    }
    uint64_t mask = uint64_t{1} << (seq % 64);
    if (bit(seq) & mask) return false;
    bit(seq) |= mask;
    return true;
}

}  // namespace vq::media_wire
