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
