// Writes the seed corpus of every fuzz target from the real encoders (and a few hand-made
// inputs where no encoder exists): fuzz_make_corpus <corpus folder>. Run it again after a wire
// or file format changes and commit the result.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "messages/app_messages.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/base64.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/typed_config.h"
#include "platform/net/media_wire.h"
#include "platform/net/ws_frame.h"
#include "platform/xr/xr_sim_script.h"
#include "pose/osc.h"
#include "pose/pose_codec.h"

namespace {

using namespace vq;
namespace mw = media_wire;

// Set once by main before any seed is written; put() builds each path from it, so a call made
// earlier would aim at the file system's root.
std::string g_root;

// Writes one seed to <root>/<target>/<name>, replacing a file of that name, so a repeated run
// refreshes the corpus in place. Seeds dropped from the code stay on disk until someone removes
// them. The bytes are written by their counted size, so zero bytes inside a seed survive.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    std::string dir = g_root + "/" + target;
    // The result is ignored because the folder already exists from the second seed of a target on.
    // A folder that really could not be made shows up as the failed fopen below, which ends the
    // program with status 1.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// An unreadable file gives an empty string, the same as an empty file, so callers cannot tell the
// two apart.
std::string slurp(const std::string& path) {
    auto text = read_file(path);
    return text ? *text : std::string();
}

// Builds two plain messages, then wraps the same bytes in a bundle and that bundle in another one,
// so the parser's recursion has a seed too.
void osc_packets() {
    // Must hold the longest message: the 32-character rotation address padded with zeros to 36,
    // the type tags in 8 and three floats in 12 make 56 bytes. A longer address needs a larger
    // buffer.
    char buf[64];
    const float v[3] = {1.5f, -2.25f, 3.75f};
    // The encoder runs while the constructor's arguments are evaluated, so the buffer is filled
    // before the string copies it. That copy is also what lets the next line reuse the buffer.
    const std::string pos(buf, osc_encode_floats(buf, "/tracking/trackers/1/position", v));
    const std::string rot(buf, osc_encode_floats(buf, "/tracking/trackers/head/rotation", v));
    put("osc_packet", "message", pos);
    // A bundle element is its size as four big-endian bytes, then its content: the 52-byte
    // position message gets the prefix 0, 0, 0, 52.
    auto element = [](const std::string& e) {
        const uint32_t n = uint32_t(e.size());
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + e;
    };
    // The 16-byte bundle head: the marker with its terminating zero, then an eight-byte time tag
    // of value 1, which OSC defines as "immediately". The explicit length 8 keeps the zero, which
    // a plain literal would lose.
    const std::string head = std::string("#bundle\0", 8) + std::string(7, '\0') + "\1";
    const std::string bundle = head + element(pos) + element(rot);
    put("osc_packet", "bundle", bundle);
    put("osc_packet", "nested", head + element(bundle) + element(pos));
}

// Goes from the smallest pose to one that fills the optional parts, then derives packets of the
// older versions from the full one, since the encoder is only asked for the current format.
void pose_packets() {
    PoseRecord head_only;
    head_only.timestamp_ms = 123456;
    head_only.head = Transform(Basis::from_euler(Vec3(0.1f, 0.7f, 0.0f)), Vec3(0, 1.6f, 0));
    put("pose_packet", "head_only", PoseCodec::encode(head_only));

    PoseRecord full = head_only;
    full.hand_l = Transform(Basis::from_euler(Vec3(0.3f, 0, 0.2f)), Vec3(-0.2f, 1.2f, -0.3f));
    full.hand_r = Transform(Basis(), Vec3(0.2f, 1.2f, -0.3f));
    // Gives both hands the full number of joints, with x and z mirrored between them and values
    // that differ per joint, so a mixed-up order would be visible in the decoded pose.
    for (int i = 0; i < PoseCodec::FINGER_JOINT_COUNT; ++i) {
        full.fingers_l.push_back(Vec3(0.01f * i, 0.02f, -0.01f * i));
        full.fingers_r.push_back(Vec3(-0.01f * i, 0.02f, 0.01f * i));
    }
    full.face = {0.0f, 0.25f, 0.5f, 1.0f};
    full.seated = true;
    full.crouch = 0.4f;
    full.body.set_xform("hips", Transform(Basis(), Vec3(0, 0.9f, 0)));
    full.body.set_xform("foot_r", Transform(Basis(), Vec3(0.1f, 0.05f, 0)));
    full.body.set_hint("elbow_l", Vec3(-0.3f, 1.1f, 0));
    full.body.set_hint("knee_r", Vec3(0.1f, 0.5f, 0.1f));
    std::string v4 = PoseCodec::encode(full);
    put("pose_packet", "full", v4);

    // Older senders: version 1 to 3 packets have no second flags byte.
    std::string old = v4.substr(0, 1) + v4.substr(2);
    for (int version = 1; version <= 3; ++version) {
        // The version sits in the high four bits and the low four are kept from the current
        // packet: version 2 with low bits 0111 gives 32 + 7 = 0x27.
        old[0] = static_cast<char>(version * 16 + (v4[0] & 15));
        put("pose_packet", "version" + std::to_string(version), old);
    }
}

// Lets the real settings classes write their files in a temporary folder and takes the text from
// there, so the seeds follow the format those classes use. A third file, built by hand, covers the
// value types.
void config_files() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char scratch[] = "/tmp/vq-corpus-XXXXXX";
    if (!mkdtemp(scratch)) std::exit(1);
    std::string dir = scratch;

    AppSettings s = AppSettings::load_or_create_at(dir + "/varquel.cfg");
    // The quotes in the name make the writer escape them, so the seed carries escape sequences for
    // the parser.
    s.display_name = "Quiet \"Otter\"";
    s.server_url = "http://127.0.0.1:7350";
    s.auth_email = "otter@example.org";
    s.slimevr_port = 9100;
    s.chat_bubble_s = 7.5;
    s.remember_avatar("https://example.org/a.vrm");
    s.remember_avatar("user://avatars/b.vrm");
    s.remember_avatar_name("user://avatars/b.vrm", "Bee");
    s.home_offset = Transform(Basis::from_euler(Vec3(0, 1.2f, 0)), Vec3(1, 0, -2));
    s.save();
    std::string settings = slurp(s.path());

    PeerPrefs p = PeerPrefs::load_or_create_at(dir + "/varquel_peers.cfg");
    // Set before the calls that follow, so that a time they take from this clock is the same on
    // each run and does not change the committed seed.
    p.set_clock([] { return int64_t{1700000000}; });
    p.set_friend("user-a", true);
    p.note_seen("user-a", "Alice");
    p.set_muted("user-b", true);
    p.set_local("user-c", LOCAL_ON);
    p.set_blocked("user-d", true);
    // There is no save call for the peers: reading the file here depends on the setters above
    // having written it already.
    std::string peers = slurp(p.path());
    std::remove(s.path().c_str());
    std::remove(p.path().c_str());
    // rmdir removes only an empty folder, so both files have to go first.
    rmdir(dir.c_str());

    ConfigFile every;
    // Newline, quotes and backslash together in one string are the characters that writer and
    // reader must treat alike. Likewise 5.0 below is a real number with a whole value, next to the
    // integer -7.
    every.set("values", "text", ConfigValue("line\nwith \"quotes\" and \\"));
    every.set("values", "yes", ConfigValue(true));
    every.set("values", "negative", ConfigValue(int64_t{-7}));
    every.set("values", "real", ConfigValue(5.0));
    every.set("values", "list", ConfigValue(ConfigValue::List{1, "a", 2.5, ConfigValue::List{}}));
    every.set("values", "map",
              ConfigValue(ConfigValue::Map{{"k", 1}, {"nested", ConfigValue::Map{{"x", "y"}}}}));
    ConfigTransform t;
    t.m = {0, 0, 1, 0, 1, 0, -1, 0, 0, 1.5, -2, 3};
    every.set("values", "pose", ConfigValue(t));
    every.set("empty", "e", ConfigValue(""));

    // Both targets get all three texts: the settings harness writes each input to the settings
    // file and to the peers file, so a peers seed is also useful as damaged settings and the other
    // way round.
    for (const char* target : {"typed_config", "settings_files"}) {
        put(target, "settings", settings);
        put(target, "peers", peers);
        put(target, "every_type", every.to_text());
    }
    put("typed_config", "multiline_map", "[a]\nm={\"one\": 1,\n  \"two\": [2, 2.0]\n}\n");
}

// The times are chosen around the harness's fixed clock of 1700000000, and the secret
// "fuzz-secret" equals the harness's own. Change either there and these seeds no longer reach the
// checks they are meant for.
void tokens() {
    // Valid from 10000 seconds before the harness's clock until 10000 seconds after it.
    Json claims = {{"iss", "key"},
                   {"sub", "alice"},
                   {"nbf", 1699990000},
                   {"exp", 1700010000},
                   {"video", {{"room", "r1"}, {"roomJoin", true}, {"canPublish", false}}}};
    put("jwt", "valid", jwt_sign_hs256(claims, "fuzz-secret"));
    put("jwt", "other_secret", jwt_sign_hs256(claims, "another"));
    put("jwt", "session",
        jwt_sign_hs256({{"uid", "u1"}, {"usn", "otter"}, {"exp", 1600000000}}, "fuzz-secret"));
    // "<leeway byte><header>\n<claims>": signed by the harness itself.
    put("jwt", "signed_form",
        std::string(1, '\x02') + R"({"alg":"HS256","typ":"JWT"})" + "\n" + claims.dump());
    // The leading byte is the leeway in thousands of seconds, here 0, so a token that ended 100
    // million seconds before the harness's clock stays expired. The fractional nbf tries a time
    // that is not an integer.
    put("jwt", "signed_expired",
        std::string(1, '\0') + R"({"alg":"HS256"})" + "\n" + R"({"exp":1600000000,"nbf":1500000000.5})");
}

// Uses one short sawtooth for each file: 200 samples, five periods, running from -1.0 to 0.95. The
// stereo version interleaves it with its negative, which gives 400 values but still 200 frames.
void sounds() {
    std::vector<float> mono, stereo;
    for (int i = 0; i < 200; ++i) {
        float v = static_cast<float>((i % 40) - 20) / 20.0f;
        mono.push_back(v);
        stereo.push_back(v);
        stereo.push_back(-v);
    }
    put("wav", "mono16", encode_wav_pcm16(mono, 1, 22050));
    // Both ends lie inside the 200 frames, so the harness's looping playback really wraps within
    // the sound.
    WavLoop loop{20, 150};
    put("wav", "stereo16_loop", encode_wav_pcm16(stereo, 2, 48000, &loop));
    WavLoop to_end{0, -1};
    put("wav", "mono16_loop_to_end", encode_wav_pcm16(mono, 1, 8000, &to_end));

    // No 8-bit encoder exists: the 16-bit file with its format changed and unsigned samples.
    std::string w = encode_wav_pcm16(mono, 1, 11025);
    // Everything before this chunk is kept as the header of the 8-bit file; the chunk itself is
    // written anew with its own size.
    size_t data_at = w.find("data");
    std::string pcm8;
    // 8-bit WAV samples are unsigned with silence at 128: -1.0 becomes 1 and 0.95 becomes 248, so
    // the conversion stays within a byte.
    for (float v : mono) pcm8.push_back(static_cast<char>(static_cast<uint8_t>(128 + v * 127)));
    std::string out = w.substr(0, data_at);
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // Skips the chunk's name and size, four bytes each, to its first field. The offsets 8, 12 and
    // 14 used below count from here.
    size_t fmt = out.find("fmt ") + 8;
    out.replace(fmt + 8, 4, le32(11025));  // byte rate
    // One channel of one byte makes a frame one byte long. Writing only the low byte is enough
    // here and for the bits per sample, as the old values 2 and 16 have a zero high byte.
    out[fmt + 12] = 1;                     // block align
    out[fmt + 14] = 8;                     // bits per sample
    out += "data" + le32(static_cast<uint32_t>(pcm8.size())) + pcm8;
    // The RIFF size is the file's length without the first eight bytes, so it can only be filled
    // in after the samples are appended. Their 200 bytes are an even number and need no padding.
    out.replace(4, 4, le32(static_cast<uint32_t>(out.size() - 8)));
    put("wav", "mono8", out);
}

void scripts() {
    // Taken from the constant itself, so a change to the built-in script reaches the corpus on the
    // next run.
    put("xr_sim_script", "default_bot", XRSimScript::DEFAULT_BOT_SCRIPT);
    put("xr_sim_script", "every_key",
        "# every key once\n"
        "passthrough=1\nanchors=1\n"
        "t=0 head=0,1.6,0 yaw=10 pitch=-5 roll=2 hand_l=-0.2,1.2,-0.3 hand_r=0.2,1.2,-0.3 rot_l=10,20,30 "
        "rot_r=-10,0,5 trigger_l=0.2 grip_l=1 stick_l=0.5,-0.5 ax_l=1 by_l=0 menu_l=1 ax_touch_l=1 "
        "by_touch_l=1 stick_touch_l=0 track_l=hands curl_l=0.8 pinch_l=0.3 track_r=both "
        "profile_r=/interaction_profiles/khr/simple_controller event=begun\n"
        "t=0.5 event=visible trigger_r=1 curl_r=0.5 track_l=controller stick_click_r=1 key=W,a "
        "key_down=Escape\n"
        "t=1.5 head=1,1.7,-1 yaw=180 event=focussed track_r=none profile_l=\n"
        "t=2 event=recentered key_up=escape key=F12\n");
}

// The app's messages as the transports hand them on: the channel byte, then the payload.
void app_messages() {
    auto framed = [](Channel channel, const std::string& payload) {
        return std::string(1, char(static_cast<int>(channel))) + payload;
    };
    // The accented letter and the dash take several bytes in UTF-8, which gives the fuzzer a start
    // on the harness's checks of valid text and of the character limit. The dereference needs a
    // text that encode_chat accepts.
    put("app_messages", "chat", framed(Channel::BULK, *encode_chat("caf\xc3\xa9 \xe2\x80\x94 hello")));
    VideoDrag drag;
    drag.pos = Vec3(0.4f, 1.3f, -1.5f);
    drag.yaw = 0.5f;
    drag.width = 2.0f;
    put("app_messages", "video_drag", framed(Channel::EPHEMERAL, encode_video_drag(drag)));
    put("app_messages", "greeting", framed(Channel::BULK, encode_greeting("alice")));
    put("app_messages", "unknown", framed(Channel(7), "hello"));
}

// Fills three targets: binary frames for media_frames, the relay's JSON in both directions for
// media_messages, and socket envelopes for control_envelopes.
void media() {
    mw::DataOut d;
    d.reliable = true;
    d.topic = "pose";
    d.destinations = {"alice", "bob"};
    d.payload = "payload bytes";
    std::string data_out = mw::encode_data_out(d);
    put("media_frames", "data_out", data_out);
    mw::DataOut everyone;
    everyone.topic = "chat";
    everyone.payload = "{\"text\":\"hi\"}";
    put("media_frames", "data_out_everyone", mw::encode_data_out(everyone));
    // 65535 is the largest 16-bit number, a useful start for sequence handling at its upper edge.
    std::string audio_out = mw::encode_audio_out({3, 65535, std::string(60, '\x7f')});
    put("media_frames", "audio_out", audio_out);
    std::string data_in = mw::encode_data_in(false, "alice", "pose", "xyz");
    std::string audio_in = mw::encode_audio_in("bob", 0, 17, std::string(40, '\x11'));
    put("media_frames", "data_in", data_in);
    put("media_frames", "audio_in", audio_in);
    std::string batch;
    mw::batch_begin(batch);
    mw::batch_append(batch, data_in);
    mw::batch_append(batch, audio_in);
    // An empty frame inside the batch, so that the decoders behind split_batch also meet a frame
    // of no bytes.
    mw::batch_append(batch, "");
    put("media_frames", "batch", batch);

    std::string token = jwt_sign_hs256(
        {{"iss", "key"}, {"sub", "alice"}, {"video", {{"room", "r1"}, {"roomJoin", true}}}}, "secret");
    // Holds what a client sends and what the relay answers, because the harness reads each input
    // from both sides. The mute message has a track of 1.5 to try a number that is not an integer.
    const std::vector<std::pair<std::string, Json>> messages = {
        {"join", {{"type", "join"}, {"token", token}, {"room", "r1"}, {"auto_subscribe", false}}},
        {"publish",
         {{"type", "publish"},
          {"track", 1},
          {"name", "microphone"},
          {"kind", "audio"},
          {"source", "microphone"},
          {"muted", false},
          {"dtx", true}}},
        {"mute", {{"type", "mute"}, {"track", 1.5}, {"muted", true}}},
        {"joined",
         {{"type", "joined"},
          {"room", "r1"},
          {"identity", "alice"},
          {"sid", "PA_1"},
          {"permissions", {{"canPublish", true}, {"canSubscribe", true}, {"canPublishData", true}}},
          {"participants",
           {{{"identity", "bob"},
             {"sid", "PA_2"},
             {"tracks",
              {{{"sid", "TR_2_0"},
                {"track", 0},
                {"name", "microphone"},
                {"kind", "audio"},
                {"source", "microphone"},
                {"muted", false}}}}}}}}},
        {"participant_joined", {{"type", "participant_joined"}, {"participant", {{"identity", "carol"}}}}},
        {"track_muted", {{"type", "track_muted"}, {"identity", "bob"}, {"sid", "TR_2_0"}, {"muted", true}}},
        {"refused", {{"type", "refused"}, {"reason", "invalid token: expired"}}},
    };
    for (const auto& [name, j] : messages) put("media_messages", name, j.dump());

    // The cid appears both as a string and as a number, and is absent from the data message, so
    // the parser's different cases each have a seed.
    const std::vector<std::pair<std::string, Json>> envelopes = {
        {"ping", {{"cid", "1"}, {"ping", Json::object()}}},
        {"match_join", {{"cid", 2}, {"match_join", {{"match_id", "m1"}, {"metadata", {{"guest", "true"}}}}}}},
        {"match_leave", {{"cid", "3"}, {"match_leave", {{"match_id", "m1"}}}}},
        {"rpc", {{"cid", "4"}, {"rpc", {{"id", "list_rooms"}, {"payload", R"({"limit": 10})"}}}}},
        {"match_data_send", {{"match_data_send", {{"match_id", "m1"}, {"op_code", "1"}, {"data", "AAE="}}}}},
    };
    for (const auto& [name, j] : envelopes) put("control_envelopes", name, j.dump());
    // Dumping a string value gives a JSON string with the object's text escaped inside, the form
    // read without unwrap; the next seed is the plain object read with it.
    put("control_envelopes", "rpc_wrapped", Json(R"({"room": "r1"})").dump());
    put("control_envelopes", "rpc_unwrapped", R"({"room": "r1", "n": 3})");
}

// A client's WebSocket frame with a zero mask key, which leaves the payload readable to the fuzzer.
std::string client_frame(uint8_t opcode, const std::string& payload, bool fin = true) {
    return ws_client_frame(opcode, payload, fin);
}

// Seeds of fuzz_relay_socket: a first byte (odd: the harness sends a valid upgrade first), then up
// to three connections' bytes split at "\n--next--\n". The token fits the harness's key pair.
void relay_sockets() {
    // Key, secret and room must match the options and upgrade path in the harness. If they drift
    // apart the relay refuses the joins and the seeds no longer reach the code for rooms.
    Json claims = {{"iss", "fuzzkey"},
                   {"sub", "alice"},
                   {"exp", 4102444800},
                   {"video", {{"room", "lobby"}, {"roomJoin", true}, {"canPublish", true}}}};
    const std::string secret = "fuzz-secret-0123456789abcdef0123456789";
    // Copies the claims and changes only the identity, so each connection joins the same room as a
    // different participant.
    auto join = [&](const std::string& identity) {
        Json c = claims;
        c["sub"] = identity;
        return client_frame(0x1, Json{{"type", "join"}, {"token", jwt_sign_hs256(c, secret)}}.dump());
    };
    const std::string next = "\n--next--\n";
    // A close payload is a big-endian status, 0x03e8 = 1000, then a reason: 5 bytes in all. The
    // literal is split because the b of "bye" would otherwise be read as another digit of the hex
    // escape.
    const std::string close_1000 = client_frame(0x8, std::string("\x03\xe8"
                                                                 "bye",
                                                                 5));
    put("relay_socket", "plain_get", std::string("\0GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    put("relay_socket", "upgrade",
        std::string(
            "\0GET /rtc?room=lobby HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") +
            client_frame(0x9, "ping"));
    // Bob's connection comes first, so that he is in the room to receive what Alice publishes and
    // sends.
    put("relay_socket", "two_in_a_room",
        "\x01" + join("bob") + next + join("alice") + client_frame(0x1, R"({"type":"publish","track":1})") +
            client_frame(0x2, mw::encode_data_out({true, "chat", {}, "hello"})) +
            client_frame(0x2, mw::encode_audio_out({1, 7, std::string(40, 'o')})) + close_1000);
    // A text message in two parts with a ping between them, which WebSocket allows: control frames
    // may come between fragments. The second part has opcode 0, and joined they read
    // {"type":"ping"}.
    put("relay_socket", "fragments",
        "\x01" + join("alice") + client_frame(0x1, R"({"type":)", false) + client_frame(0x9, "mid") +
            client_frame(0x0, R"("ping"})") + close_1000);
    // The frame head is written by hand to have a mask key that is not zero: 0x84 is the mask bit
    // plus length 4, and the first byte unmasks as 0x7a xor 0x01 = 0x7b, an opening brace.
    put("relay_socket", "masked",
        std::string("\x01\x81\x84\x01\x02\x03\x04", 7) + std::string("z!x\x7f", 4) + close_1000);
    // A close payload must be empty or hold at least the two status bytes; this one has a single
    // byte.
    put("relay_socket", "bad_close", "\x01" + client_frame(0x8, std::string(1, '\x03')));
    // Also by hand: 0xfe is the mask bit plus 126, which announces a 16-bit length, and 0x0100
    // gives the 256 bytes that follow the zero mask key.
    put("relay_socket", "long_length",
        "\x01" + std::string("\x82\xfe\x01\x00", 4) + std::string(4, '\0') + std::string(256, 'x'));
}

}  // namespace

// Returns 2 for a wrong call; a seed that cannot be written exits with 1 from within put(). The
// groups are independent of each other, so their order does not matter.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    // Makes only the last folder of the path, so its parent must exist. It has to come before the
    // first put(), which adds just one level below it.
    mkdir(g_root.c_str(), 0755);
    pose_packets();
    osc_packets();
    config_files();
    tokens();
    sounds();
    scripts();
    media();
    relay_sockets();
    app_messages();
    return 0;
}
