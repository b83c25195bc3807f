// The control-plane protocol (docs/control-plane.md), shared by the client (ControlPlaneClient,
// SessionController) and the server (server/control): HTTP paths, procedure ids, socket envelope
// keys, event names, realtime error codes, named limits, and the typed records that travel in
// payloads and events with their build and parse functions. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/json.h"

namespace vq::control_wire {

constexpr uint16_t DEFAULT_CONTROL_PORT = 7350;

// ---- HTTP ----
constexpr const char* PATH_AUTH_DEVICE = "/v2/account/authenticate/device";
constexpr const char* PATH_AUTH_EMAIL = "/v2/account/authenticate/email";
constexpr const char* PATH_SESSION_REFRESH = "/v2/account/session/refresh";
constexpr const char* PATH_RPC = "/v2/rpc/";  // + procedure id
constexpr const char* PATH_SOCKET = "/ws";
constexpr const char* PATH_VERIFY = "/account/verify";
constexpr const char* PATH_RESET = "/account/reset";
constexpr const char* PATH_HEALTHCHECK = "/healthcheck";
// The public avatar catalogue: + "vrms.json", + each path it lists and its thumbnail.
constexpr const char* PATH_AVATARS = "/avatars/";
// The browser build's page (varquel-server --web-dir).
constexpr const char* PATH_WEB = "/web/";

// ---- procedure ids ----
namespace rpc {
// rooms and members
constexpr const char* CREATE_ROOM = "create_room";
constexpr const char* JOIN_REQUEST = "join_request";
constexpr const char* LEAVE = "leave";
constexpr const char* MIGRATION_COMPLETE = "migration_complete";
constexpr const char* MIGRATION_FAILED = "migration_failed";
constexpr const char* RESPOND_INVITE = "respond_invite";
constexpr const char* MERGE_PREVIEW = "merge_preview";
constexpr const char* CONFIRM_MERGE = "confirm_merge";
constexpr const char* INVITE = "invite";
constexpr const char* KICK = "kick";
constexpr const char* TRANSFER_HOST = "transfer_host";
constexpr const char* RESPOND_JOIN = "respond_join";
constexpr const char* SET_AVATAR = "set_avatar";
constexpr const char* SET_HEIGHT = "set_height";
constexpr const char* SET_LISTING = "set_listing";
constexpr const char* SET_VIDEO = "set_video";
// presence and people
constexpr const char* LIST_PUBLIC_ROOMS = "list_public_rooms";
constexpr const char* LIST_ONLINE = "list_online";
constexpr const char* PRESENCE_PING = "presence_ping";
constexpr const char* SET_PREFS = "set_prefs";
constexpr const char* BLOCK_USER = "block_user";
// accounts
constexpr const char* AUTH_REGISTER = "auth_register";
constexpr const char* AUTH_RESEND = "auth_resend";
constexpr const char* AUTH_FORGOT = "auth_forgot";
constexpr const char* AUTH_STATUS = "auth_status";
constexpr const char* SET_PROFILE = "set_profile";
// avatar uploads
constexpr const char* LIST_MY_AVATARS = "list_my_avatars";
constexpr const char* LIST_PUBLIC_AVATARS = "list_public_avatars";
constexpr const char* GET_AVATAR_TAGS = "get_avatar_tags";
constexpr const char* AVATAR_UPLOAD_BEGIN = "avatar_upload_begin";
constexpr const char* SET_AVATAR_SHARED = "set_avatar_shared";
constexpr const char* REPORT_AVATAR = "report_avatar";
}  // namespace rpc

// Client-side request that is no procedure: joins the room's match again on the open socket.
constexpr const char* REQUEST_REJOIN = "rejoin";

// ---- socket envelope keys ----
namespace op {
constexpr const char* CID = "cid";
constexpr const char* PING = "ping";
constexpr const char* PONG = "pong";
constexpr const char* MATCH_JOIN = "match_join";
constexpr const char* MATCH_LEAVE = "match_leave";
constexpr const char* MATCH = "match";
constexpr const char* MATCH_DATA = "match_data";
constexpr const char* MATCH_DATA_SEND = "match_data_send";
constexpr const char* NOTIFICATIONS = "notifications";
constexpr const char* RPC = "rpc";
constexpr const char* ERROR = "error";
constexpr const char* STATUS_UPDATE = "status_update";
constexpr const char* STATUS_FOLLOW = "status_follow";
constexpr const char* STATUS_UNFOLLOW = "status_unfollow";
}  // namespace op

// Realtime error codes of the socket's {"error":{"code","message"}}.
constexpr int RT_UNRECOGNIZED_PAYLOAD = 1;
constexpr int RT_BAD_INPUT = 3;
constexpr int RT_MATCH_NOT_FOUND = 4;
constexpr int RT_MATCH_JOIN_REJECTED = 5;
constexpr int RT_FUNCTION_NOT_FOUND = 6;
constexpr int NOTIFICATION_CODE = 100;
constexpr const char* MATCH_DATA_OP_CODE = "1";

// The refusal message of a match join that waits for the host.
constexpr const char* JOIN_PENDING_MESSAGE = "pending";

// ---- event names (match-data ops and notification subjects) ----
namespace event {
constexpr const char* JOIN_APPROVED = "join_approved";
constexpr const char* JOIN_PENDING = "join_pending";
constexpr const char* JOIN_DENIED = "join_denied";
constexpr const char* JOIN_GRANTED = "join_granted";  // consumed by the client: starts a match join
constexpr const char* ROSTER_ADD = "roster_add";
constexpr const char* ROSTER_REMOVE = "roster_remove";
constexpr const char* MEMBER_RECONNECTING = "member_reconnecting";
constexpr const char* MEMBER_RECONNECTED = "member_reconnected";
constexpr const char* PROFILE_UPDATED = "profile_updated";
constexpr const char* HOST_CHANGED = "host_changed";
constexpr const char* LISTING_CHANGED = "listing_changed";
constexpr const char* VIDEO_CHANGED = "video_changed";
constexpr const char* INVITE_RECEIVED = "invite_received";
constexpr const char* MERGE_PREVIEW = "merge_preview";
constexpr const char* JOIN_REQUEST_PENDING = "join_request_pending";
constexpr const char* MIGRATE = "migrate";
constexpr const char* EJECTED = "ejected";
constexpr const char* SESSION_CLOSED = "session_closed";
constexpr const char* AVATAR_STATUS = "avatar_status";
constexpr const char* SIGNAL = "signal";  // mesh rooms: {"from","room_id","payload"}
}  // namespace event

// ---- field names shared by several records ----
namespace field {
constexpr const char* ROOM_ID = "room_id";
constexpr const char* USER_ID = "user_id";
constexpr const char* HOST_ID = "host_id";
constexpr const char* INVITE_ID = "invite_id";
constexpr const char* MERGE_ID = "merge_id";
constexpr const char* MATCH_ID = "match_id";
constexpr const char* PROFILE = "profile";
constexpr const char* CONFIG = "config";
constexpr const char* VIDEO = "video";
constexpr const char* REASON = "reason";
constexpr const char* URL = "url";
constexpr const char* HEIGHT_M = "height_m";
constexpr const char* DISPLAY_NAME = "display_name";
constexpr const char* AVATAR_URL = "avatar_url";
constexpr const char* ALLOW_INVITES = "allow_invites";
}  // namespace field

constexpr const char* POLICY_OPEN = "open";
constexpr const char* POLICY_CONFIRM = "confirm";
constexpr const char* TRANSPORT_LIVEKIT = "livekit";
constexpr const char* TRANSPORT_MESH = "mesh";

// ---- limits ----
constexpr size_t MAX_ID_CHARS = 128;  // room, user, invite and merge ids
constexpr size_t MAX_NAME_CHARS = 64;
constexpr size_t MAX_URL_CHARS = 2048;
constexpr size_t MAX_POLICY_CHARS = 16;
constexpr int64_t DEFAULT_CAPACITY = 8;
constexpr int64_t MAX_CAPACITY = 64;
constexpr int64_t DEFAULT_GRACE_S = 120;
constexpr int64_t MAX_GRACE_S = 3600;
constexpr double MAX_HEIGHT_M = 10;  // heights at or above are treated as unknown

// Reads the fields of a payload from outside. A field of the wrong type records an error and
// yields the fallback; the caller answers with error() before acting on anything.
class PayloadReader {
public:
    explicit PayloadReader(const Json& payload) : _p(payload) {}

    std::string text(const char* key, const std::string& fallback = "", size_t max_chars = 256);
    // A text that must be present and non-empty.
    std::string required_text(const char* key, size_t max_chars = 256);
    bool boolean(const char* key, bool fallback = false);
    double number(const char* key, double fallback = 0.0);
    // A whole number within [lo, hi]; fractional JSON numbers are accepted when whole.
    int64_t integer(const char* key, int64_t fallback, int64_t lo, int64_t hi);
    bool has(const char* key) const { return _p.is_object() && _p.contains(key) && !_p.at(key).is_null(); }

    bool ok() const { return _error.empty(); }
    const std::string& error() const { return _error; }

private:
    void fail(std::string message) {
        if (_error.empty()) _error = std::move(message);
    }
    const Json& _p;
    std::string _error;
};

// ---- procedure-call bodies ----

// A request body as an object: {} when empty or null; nullopt, with `error` telling why, for text
// that is not JSON or JSON that is not an object.
std::optional<Json> body_object(std::string_view body, std::string& error);
// The payload of a procedure call: with `unwrap` the body itself, else a JSON string holding it
// (an empty body is {} either way).
std::optional<Json> rpc_payload(std::string_view body, bool unwrap, std::string& error);

// ---- envelopes ----

// The cid of an envelope as text: a text cid as it is, an integer cid in its exact decimal form
// (with its sign), "" when there is none or it is of another type.
std::string parse_cid(const Json& envelope);
// `fields` with "cid" set, unless cid is "".
Json with_cid(const std::string& cid, Json fields);
Json error_envelope(const std::string& cid, int code, const std::string& message);

// {"op","body"}: the event inside match data and notifications.
struct Event {
    std::string op;
    Json body = Json::object();
};
Json build_event(const std::string& op, const Json& body);
// nullopt unless an object with a text op; a missing body reads as {}.
std::optional<Event> parse_event(const Json& inner);

Json match_data_envelope(const std::string& match_id, const Event& e);
// One notification; `id` and `create_time` (RFC 3339) come from the caller.
Json notification_envelope(const Event& e, const std::string& id, const std::string& create_time);
// The events an envelope carries: one for match data, one per readable notification (content
// as JSON text or as an object); none for anything else.
std::vector<Event> envelope_events(const Json& envelope);

// ---- records ----

struct MemberProfile {
    std::string display_name;
    std::string avatar_url;
    double height_m = 0;
};
Json build_profile(const MemberProfile& p);
MemberProfile parse_profile(const Json& record);

struct MatchJoin {
    std::string match_id;
    MemberProfile profile;  // travels as the join's metadata
};
// Metadata values travel as text, as the client libraries send them.
Json build_match_join(const std::string& cid, const MatchJoin& join);
Json build_match_leave(const std::string& cid, const std::string& match_id);
// From the "match_join" record.
MatchJoin parse_match_join(const Json& record);
// Join metadata from outside: the name cut to MAX_NAME_CHARS, an overlong avatar URL and an
// out-of-range height (number or text) dropped.
MemberProfile parse_join_metadata(const Json& metadata);

struct Listing {
    bool listed = false;
    std::string name;
    std::string join_policy = POLICY_OPEN;
    bool allow_anonymous = false;
    bool allow_scaling = false;
};
Json build_listing(const Listing& l);
Listing parse_listing(const Json& record);  // lenient: defaults for what is missing
// set_listing: each field missing keeps its value from `current`; false and `error` on bad input.
bool read_listing(const Json& payload, const Listing& current, Listing& out, std::string& error);

struct CreateRoom {
    Listing listing;
    int64_t capacity = DEFAULT_CAPACITY;
    int64_t reconnect_grace_s = DEFAULT_GRACE_S;
    // TRANSPORT_LIVEKIT or TRANSPORT_MESH; "" leaves it to the server (the relay when it has one).
    std::string transport;
};
Json build_create_room(const CreateRoom& c);
bool read_create_room(const Json& payload, CreateRoom& out, std::string& error);

// roster_add, profile_updated and join_request_pending carry {"user_id","profile"}.
struct MemberEntry {
    std::string user_id;
    Json profile = Json::object();
};
Json build_member_entry(const std::string& user_id, const Json& profile);
MemberEntry parse_member_entry(const Json& body);

struct Invite {
    std::string invite_id;
    Json from_profile = Json::object();  // a member profile plus the sender's user_id
    bool merge_capable = false;
};
Json build_invite(const Invite& i);
Invite parse_invite(const Json& body);

struct MergePreview {
    std::string merge_id;
    std::vector<std::string> dropped_names;
    int64_t eligible_count = 0;
};
Json build_merge_preview(const MergePreview& m);
MergePreview parse_merge_preview(const Json& body);

// An entry of list_public_rooms' {"rooms":[...]}.
struct RoomSummary {
    std::string room_id;
    std::string name;
    std::string join_policy = POLICY_OPEN;
    bool allow_anonymous = false;
    int64_t size = 0;
    int64_t capacity = DEFAULT_CAPACITY;
};
Json build_room_list(const std::vector<RoomSummary>& rooms);
std::vector<RoomSummary> parse_room_list(const Json& answer);

// An entry of list_online's {"users":[...]}.
struct OnlineUser {
    std::string user_id;
    std::string display_name;
};
Json build_online_list(const std::vector<OnlineUser>& users);
std::vector<OnlineUser> parse_online_list(const Json& answer);

struct PresencePing {
    std::string display_name;
    bool visible = false;
};
Json build_presence_ping(const PresencePing& p);

struct JoinResponse {
    std::string room_id;
    std::string user_id;
    bool approve = false;
};
Json build_join_response(const JoinResponse& r);

struct InviteRequest {
    std::string user_id;
    std::string room_id;
    std::string from_display_name;
};
Json build_invite_request(const InviteRequest& r);

// ---- peer-to-peer signalling of mesh rooms ----
// A member sends {"match_data_send":{"match_id","op_code":"2","data":base64 of {"to","payload"}}};
// the server hands the payload to `to`, a member of the same room, as the event "signal"
// {"from","room_id","payload"}.
constexpr const char* SIGNAL_OP_CODE = "2";
constexpr size_t MAX_SIGNAL_BYTES = 16384;  // the decoded data
struct SignalSend {
    std::string match_id;
    std::string to;
    Json payload = Json::object();
};
Json build_signal_send(const SignalSend& s);
// From the "match_data_send" record; false and `error` for anything that is no signal.
bool read_signal_send(const Json& record, SignalSend& out, std::string& error);
struct SignalMessage {
    std::string from;
    std::string room_id;
    Json payload = Json::object();
};
Json build_signal(const SignalMessage& s);
SignalMessage parse_signal(const Json& body);

constexpr const char* INVITE_ACCEPT = "accept";
constexpr const char* INVITE_IGNORE = "ignore";
Json build_invite_response(const std::string& invite_id, const std::string& response);

// Authentication: the request bodies and the answer.
Json build_device_auth(const std::string& device_id);
Json build_email_auth(const std::string& email, const std::string& password);
Json build_refresh(const std::string& refresh_token);
struct AuthAnswer {
    std::string token;
    std::string refresh_token;
    bool created = false;
};
Json build_auth_answer(const AuthAnswer& a);
AuthAnswer parse_auth_answer(const Json& answer);  // token "" when the answer has none

// The account status of auth_status.
struct AuthStatus {
    std::string email;
    bool verified = false;
    bool has_profile = false;
    std::string display_name;
    std::string avatar_url;
};
Json build_auth_status(const AuthStatus& s);
AuthStatus parse_auth_status(const Json& answer);

// {"ok":true,"message"} of the mail-sending account procedures.
Json build_ok_message(const std::string& message);

// ---- avatar uploads ----
// Upload statuses; any other text is shown as unknown.
constexpr const char* AVATAR_APPROVED = "approved";
constexpr const char* AVATAR_PENDING = "pending";
constexpr const char* AVATAR_UPLOADING = "uploading";
constexpr const char* AVATAR_REJECTED = "rejected";
constexpr int64_t MAX_VRM_BYTES = 20 * 1024 * 1024;
// The gate's paths: + the digest. The thumbnail's URL is the file's with "/upload/" made "/thumb/".
constexpr const char* PATH_UPLOAD = "/upload/";
constexpr const char* PATH_THUMB = "/thumb/";
// Approved uploads as the catalogue host serves them: + digest + ".vrm" (the cdn_url), + digest +
// ".png" (its thumbnail).
constexpr const char* PATH_AVATAR_FILES = "/avatar-files/";

// An uploaded avatar as list_my_avatars and list_public_avatars give it.
struct AvatarUpload {
    std::string sha256;  // lower-case hexadecimal
    std::string name;
    std::string status;
    std::string cdn_url;  // the wearable URL once approved
    bool use_when_ready = true;
    bool shared = false;
    std::string reject_reason;
    bool operator==(const AvatarUpload&) const = default;
};
// One page: {"avatars":[...], "cursor"}; the cursor is empty on the last page.
struct AvatarPage {
    std::vector<AvatarUpload> avatars;
    std::string cursor;
};
Json build_avatar_page(const AvatarPage& page);
AvatarPage parse_avatar_page(const Json& answer);  // empty when the answer is not a page

// get_avatar_tags' {"tags":{key:[text,...]}}; a key is a digest, an avatar URL, or the 64-character
// file stem of an avatar URL.
using AvatarTags = std::map<std::string, std::vector<std::string>>;
Json build_avatar_tags(const AvatarTags& tags);
std::optional<AvatarTags> parse_avatar_tags(const Json& answer);  // none when "tags" is no map

struct AvatarUploadBegin {
    std::string sha256;
    int64_t size = 0;
    std::string name;
    bool shared = false;
    bool use_when_ready = true;
};
Json build_avatar_upload_begin(const AvatarUploadBegin& b);
AvatarUploadBegin parse_avatar_upload_begin(const Json& payload);
struct AvatarUploadTicket {
    std::string status;  // approved, pending or uploading; empty for a refusal
    std::string cdn_url;
    std::string thumb_url;
    std::string ticket;
    std::string upload_url;
};
Json build_avatar_upload_ticket(const AvatarUploadTicket& t);
AvatarUploadTicket parse_avatar_upload_ticket(const Json& answer);

// ---- the room's video facts ----
// One record per room: set_video changes it, video_changed carries it whole, and the transport
// configuration of join_approved and migrate holds it under "video". Times are the server's clock
// in Unix milliseconds; a client extrapolates the position from them.
constexpr int VIDEO_MODE_HOST = 0;   // one shared placement, set by whoever may drive
constexpr int VIDEO_MODE_PLACE = 1;  // everyone places their own copy
constexpr double VIDEO_MIN_W = 0.6, VIDEO_MAX_W = 8.0;
constexpr double VIDEO_MAX_POS_M = 1000.0;      // |coordinate| of a placement in the home frame
constexpr double VIDEO_MAX_POSITION_MS = 1e11;  // about three years of playback
constexpr size_t MAX_VIDEO_CONTROLLERS = 64;

struct VideoFacts {
    bool enabled = false;
    std::string url;
    bool playing = false;
    double position_ms = 0;     // at updated_ms
    double updated_ms = 0;      // server time at which position_ms held
    double server_time_ms = 0;  // the server's clock when it sent the record (0: not sent)
    std::array<double, 3> pos{0.0, 1.2, 0.0};
    double yaw = 0;
    double w = 1.6;
    int mode = VIDEO_MODE_HOST;
    std::vector<std::string> controllers;
    bool operator==(const VideoFacts&) const = default;
};
Json build_video_facts(const VideoFacts& v);
// Lenient: what is missing or malformed keeps its default.
VideoFacts parse_video_facts(const Json& record);
// The position a facts record implies at `now_ms`: 0 for an empty record; position_ms, plus the
// time since updated_ms while playing.
double video_position_at(const Json& facts, double now_ms);
// Whether the record's controllers name the user.
bool video_controllers_include(const Json& facts, const std::string& user_id);
// A media URL a room can share: http:// or https:// with a host, within MAX_URL_CHARS.
bool video_url_shareable(const std::string& url);

// A set_video request: each field present is a change; grant_user with grant changes who may
// operate the screen.
struct VideoChange {
    std::optional<bool> enabled, playing;
    std::optional<std::string> url;
    std::optional<double> position_ms, yaw, w;
    std::optional<std::array<double, 3>> pos;
    std::optional<int> mode;
    std::string grant_user;
    bool grant = false;
    // Only play, pause and scrub: what a granted controller may send.
    bool transport_only() const {
        return !enabled && !url && !yaw && !w && !pos && !mode && grant_user.empty();
    }
};
// false with `error` for a field of the wrong type or out of range (room_id is not read here).
bool read_video_change(const Json& payload, VideoChange& out, std::string& error);

// A record of one field.
Json one(const char* key, Json value);

}  // namespace vq::control_wire
