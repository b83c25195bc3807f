// JSON text messages of the media relay, read by the relay's real message handling: two
// connections join the room of a valid token, then the first sends the fuzzed message (and, split
// at "\n--next--\n", more of them) and the second receives whatever it causes. The client's side
// reads the same bytes as `LiveKitRoom` reads the relay's messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/jwt.h"
#include "platform/core/log.h"
#include "platform/net/ws_frame.h"
#include "server/media/media_relay.h"

namespace {

using vq::Json;

const char* const KEY = "fuzzkey";
const char* const SECRET = "fuzz-secret-0123456789abcdef0123456789";

std::string text_frame(std::string_view payload) {
    return vq::ws_client_frame(0x1, payload.substr(0, 0xffff));
}

std::string joined_connection(const std::string& identity) {
    Json claims = {{"iss", KEY},
                   {"sub", identity},
                   {"exp", 4102444800},  // 2100
                   {"video", {{"room", "lobby"}, {"roomJoin", true}, {"canPublish", true}}}};
    Json join = {{"type", "join"}, {"token", vq::jwt_sign_hs256(claims, SECRET)}};
    return "GET /rtc HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
           text_frame(join.dump());
}

void read_track(const Json& t) {
    (void)vq::json_int(t, "track", -1);
    (void)vq::json_string(t, "sid");
    (void)vq::json_string(t, "name", "microphone");
    (void)vq::json_bool(t, "muted");
}

void read_participant(const Json& p) {
    (void)vq::json_string(p, "identity");
    if (p.contains("tracks") && p["tracks"].is_array())
        for (const auto& t : p["tracks"]) read_track(t);
}

// The client's side: joined, refused, participant_joined/left, track_*, published, error.
void client_reads(const Json& msg) {
    (void)vq::json_string(msg, "type");
    (void)vq::json_string(msg, "reason");
    if (msg.contains("participants") && msg["participants"].is_array())
        for (const auto& p : msg["participants"]) read_participant(p);
    if (msg.contains("participant")) read_participant(msg["participant"]);
    if (msg.contains("track")) read_track(msg["track"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vq::set_log_sink([](vq::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = vq::parse_json(text); parsed && parsed->is_object()) client_reads(*parsed);

    static const std::string alice = joined_connection("alice"), bob = joined_connection("bob");
    std::string sender = alice;
    const std::string_view separator = "\n--next--\n";
    for (int i = 0; i < 8; ++i) {
        size_t at = text.find(separator);
        sender += text_frame(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + separator.size());
    }
    vq::server::MediaRelayOptions options;
    options.api_key = KEY;
    options.api_secret = SECRET;
    // The receiver joins first, so that it hears what the sender's messages cause.
    (void)vq::server::relay_feed_connections(options, {bob, sender});
    return 0;
}
