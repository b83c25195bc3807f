// The binary frames of the media relay protocol (docs/media-relay.md), shared by the relay and
// its client: data packets and Opus audio frames, each in one WebSocket binary message. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::media_wire {

constexpr uint16_t DEFAULT_MEDIA_PORT = 7880;

constexpr uint8_t FRAME_DATA = 0x01;
constexpr uint8_t FRAME_AUDIO = 0x02;
constexpr uint8_t FRAME_BATCH = 0x03;  // relay to client: several frames in one message
constexpr uint8_t FLAG_RELIABLE = 0x01;
constexpr size_t MAX_NAME_BYTES = 255;  // identities and topics
constexpr size_t MAX_DESTINATIONS = 255;
constexpr size_t MAX_MESSAGE_BYTES = 64 * 1024;  // the relay closes sockets that send larger messages
constexpr size_t MAX_PAYLOAD_BYTES = 60 * 1024;  // what a data packet may carry

// Client to relay.
struct DataOut {
    bool reliable = false;
    std::string_view topic;
    std::vector<std::string_view> destinations;  // empty: everyone
    std::string_view payload;
};
struct AudioOut {
    uint8_t track = 0;
    uint16_t seq = 0;
    std::string_view opus;
};

// Relay to client.
struct DataIn {
    bool reliable = false;
    std::string_view sender;
    std::string_view topic;
    std::string_view payload;
};
struct AudioIn {
    std::string_view sender;
    uint8_t track = 0;
    uint16_t seq = 0;
    std::string_view opus;
};

// Encoders return "" when a name or a list is too long.
std::string encode_data_out(const DataOut& d);
std::string encode_audio_out(const AudioOut& a);
// The relay's forwarded frames.
std::string encode_data_in(bool reliable, std::string_view sender, std::string_view topic,
                           std::string_view payload);
std::string encode_audio_in(std::string_view sender, uint8_t track, uint16_t seq, std::string_view opus);
// The same into a buffer the caller keeps (it is cleared first); false, and `out` empty, when a
// name is too long.
bool encode_data_in_to(std::string& out, bool reliable, std::string_view sender, std::string_view topic,
                       std::string_view payload);
bool encode_audio_in_to(std::string& out, std::string_view sender, uint8_t track, uint16_t seq,
                        std::string_view opus);

// A batch is FRAME_BATCH followed by frames, each prefixed with its length (two bytes, big-endian).
// Frames of 65536 bytes or more cannot be batched.
void batch_begin(std::string& batch);
bool batch_append(std::string& batch, std::string_view frame);
bool split_batch(std::string_view batch, std::vector<std::string_view>& frames);

// Decoders return false for a malformed frame; the views point into `frame`.
bool decode_data_out(std::string_view frame, DataOut& out);
bool decode_audio_out(std::string_view frame, AudioOut& out);
bool decode_data_in(std::string_view frame, DataIn& out);
bool decode_audio_in(std::string_view frame, AudioIn& out);

}  // namespace vq::media_wire

// ---- The UDP path ----
// Lossy frames may also travel as datagrams between a client and the relay, each sealed with
// ChaCha20-Poly1305 under a key agreed (X25519, HKDF-SHA256) in the join exchange. A datagram is
// type(1) session(4) seq(8), then the sealed frame and its 16-byte tag; the header is the
// additional data, the nonce is four zero bytes and the sequence number. Each direction has its
// own key and counts its own sequence numbers from 1.

namespace vq::media_wire {

constexpr uint8_t FRAME_KEEPALIVE = 0x04;      // in datagrams only: flags(1)
constexpr uint8_t KEEPALIVE_RECEIVING = 0x01;  // the client hears the relay's datagrams
constexpr uint8_t DATAGRAM_TO_RELAY = 0x10;
constexpr uint8_t DATAGRAM_TO_CLIENT = 0x11;
constexpr size_t DATAGRAM_HEADER_BYTES = 13;
constexpr size_t DATAGRAM_TAG_BYTES = 16;
constexpr size_t DATAGRAM_OVERHEAD = DATAGRAM_HEADER_BYTES + DATAGRAM_TAG_BYTES;
// Frames larger than this go over the WebSocket, so datagrams stay under common path MTUs.
constexpr size_t MAX_DATAGRAM_FRAME_BYTES = 1200;
constexpr size_t KEY_BYTES = 32;

struct KeyPair {
    std::string public_key;   // raw X25519, 32 bytes
    std::string private_key;  // raw, 32 bytes
};
KeyPair generate_key_pair();

struct SessionKeys {
    std::string to_relay, to_client;  // 32 bytes each
};
// Both directions' keys from our key pair and the peer's public key; false for a public key that
// is not 32 bytes or gives no shared secret.
bool derive_session_keys(const KeyPair& mine, std::string_view peer_public, bool mine_is_client,
                         SessionKeys& out);

struct DatagramHeader {
    uint8_t type = 0;
    uint32_t session = 0;
    uint64_t seq = 0;
};
bool read_datagram_header(std::string_view datagram, DatagramHeader& out);

// One direction's sealing and opening. Allocates nothing after set_key.
class DatagramCipher {
public:
    DatagramCipher();
    ~DatagramCipher();
    DatagramCipher(const DatagramCipher&) = delete;
    DatagramCipher& operator=(const DatagramCipher&) = delete;

    bool set_key(std::string_view key);
    bool has_key() const { return _keyed; }
    // Writes the whole datagram to `out` (room for plain.size() + DATAGRAM_OVERHEAD); its length.
    size_t seal(const DatagramHeader& h, std::string_view plain, char* out);
    // Checks the tag and writes the frame to `plain` (room for datagram.size()); its length, or -1
    // for a datagram that is short or fails the check.
    long open(std::string_view datagram, char* plain);

private:
    void* _enc = nullptr;
    void* _dec = nullptr;
    bool _keyed = false;
};

// The sequence numbers seen of one direction: a number less than 960 behind the newest is taken
// once; older ones, and repeats, are refused.
class ReplayWindow {
public:
    static constexpr uint64_t SPAN = 1024;
    // True (and remembered) the first time a number inside the window comes.
    bool accept(uint64_t seq);
    uint64_t newest() const { return _newest; }

private:
    uint64_t _newest = 0;
    uint64_t _bits[SPAN / 64] = {};
};

}  // namespace vq::media_wire
