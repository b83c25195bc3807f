// JSON text messages of the media relay, read as the relay reads a client's and as the client
// reads the relay's. Both readers live inside their connection classes today; this harness goes
// through the same steps (parse_json, then the typed getters on the fields each message type
// uses, and the access token of a join), and is kept thin so that it can call a shared message
// parser once there is one.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/json.h"
#include "platform/core/jwt.h"

namespace {

using vq::Json;

void read_track(const Json& t) {
    (void)vq::json_int(t, "track", -1);
    (void)vq::json_string(t, "sid");
    (void)vq::json_string(t, "name", "microphone");
    (void)vq::json_string(t, "kind", "audio");
    (void)vq::json_string(t, "source", "microphone");
    (void)vq::json_bool(t, "muted");
}

void read_participant(const Json& p) {
    (void)vq::json_string(p, "identity");
    (void)vq::json_string(p, "sid");
    if (p.contains("tracks") && p["tracks"].is_array())
        for (const auto& t : p["tracks"]) read_track(t);
}

// The relay's side: join, publish, unpublish, mute, ping, leave.
void relay_reads(const Json& msg) {
    std::string type = vq::json_string(msg, "type");
    if (type == "join") {
        vq::JwtResult r = vq::jwt_verify_hs256(vq::json_string(msg, "token"), "secret", 1700000000);
        (void)vq::json_string(msg, "room");
        (void)vq::json_bool(msg, "auto_subscribe", true);
        Json video =
            r.claims.contains("video") && r.claims["video"].is_object() ? r.claims["video"] : Json::object();
        (void)vq::json_bool(video, "roomJoin");
        (void)vq::json_string(video, "room");
    } else {
        read_track(msg);
    }
}

// The client's side: joined, refused, participant_joined/left, track_*, published, error.
void client_reads(const Json& msg) {
    (void)vq::json_string(msg, "type");
    (void)vq::json_string(msg, "room");
    (void)vq::json_string(msg, "identity");
    (void)vq::json_string(msg, "reason");
    if (msg.contains("participants") && msg["participants"].is_array())
        for (const auto& p : msg["participants"]) read_participant(p);
    if (msg.contains("participant")) read_participant(msg["participant"]);
    if (msg.contains("track")) read_track(msg["track"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = vq::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;
    relay_reads(*parsed);
    client_reads(*parsed);
    return 0;
}
