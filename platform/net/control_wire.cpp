/*
 * Translates between the structs of the control channel and their JSON form, in both directions.
 * The build functions write JSON, the parse functions read it leniently, using defaults or
 * skipping what does not fit, and the read functions that take an error argument refuse bad input
 * with a message. Those refusing readers use PayloadReader, which hands back a fallback after a
 * failure, so ok() has to be checked before the values are used. Events are wrapped either as
 * base64 match data or as notification text, and envelope_events unwraps both forms.
 */
#include "platform/net/control_wire.h"

#include <cctype>
#include <cmath>

#include "platform/core/base64.h"
#include "platform/core/text.h"

namespace vq::control_wire {

namespace {

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. The two bytes C3
// A9 of an accented e count as one. The text is not checked for validity.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Outside text may hold invalid UTF-8; dumping must not throw.
std::string to_text(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result is an object in every case: a missing key, a value of another type or a body that is
// no object gives an empty one, so callers can look up fields without a further type check.
Json object_field(const Json& body, const char* key) {
    if (!body.is_object()) return Json::object();
    auto it = body.find(key);
    return it != body.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

// Wraps a value under a single key, which is the shape of an envelope here: the key tells the kind
// of message and the value holds its fields.
Json one(const char* key, Json value) {
    Json j = Json::object();
    j[key] = std::move(value);
    return j;
}

// ---- PayloadReader ----

std::string PayloadReader::text(const char* key, const std::string& fallback, size_t max_chars) {
    // An absent field is no error and yields the fallback. A field that is present but wrong
    // yields the fallback as well, so only ok() tells the two apart.
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_string()) {
        fail(strf("field '%s' must be a string", key));
        return fallback;
    }
    std::string s = v.get<std::string>();
    // The limit counts characters, not bytes, so a name in a non-Latin script gets the same room
    // as an ASCII one. Text over the limit is refused, not cut.
    if (utf8_length(s) > max_chars) {
        fail(strf("field '%s' is longer than %zu characters", key, max_chars));
        return fallback;
    }
    return s;
}

std::string PayloadReader::required_text(const char* key, size_t max_chars) {
    if (!has(key)) {
        fail(strf("field '%s' is required", key));
        return "";
    }
    std::string s = text(key, "", max_chars);
    // text() returns an empty string after a failure. Without the ok() test, a field of the wrong
    // type or length would also be reported as empty.
    if (ok() && s.empty()) fail(strf("field '%s' must not be empty", key));
    return s;
}

bool PayloadReader::boolean(const char* key, bool fallback) {
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_boolean()) {
        fail(strf("field '%s' must be true or false", key));
        return fallback;
    }
    return v.get<bool>();
}

// Accepts integers and floats alike and refuses infinities and NaN, so range checks made on the
// result later compare real numbers.
double PayloadReader::number(const char* key, double fallback) {
    if (!has(key)) return fallback;
    const Json& v = _p.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        fail(strf("field '%s' must be a number", key));
        return fallback;
    }
    return v.get<double>();
}

int64_t PayloadReader::integer(const char* key, int64_t fallback, int64_t lo, int64_t hi) {
    if (!has(key)) return fallback;
    double d = number(key, static_cast<double>(fallback));
    // ok() covers the whole reader, so a failure in an earlier field also ends here with the
    // fallback.
    if (!ok()) return fallback;
    // Since the value is read as a double, 8.0 is accepted as 8 while 8.5 is refused. Both bounds
    // are inclusive, and the range is tested before the cast to an integer.
    if (d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
        fail(strf("field '%s' must be a whole number from %lld to %lld", key, static_cast<long long>(lo),
                  static_cast<long long>(hi)));
        return fallback;
    }
    return static_cast<int64_t>(d);
}

// ---- envelopes ----

std::string parse_cid(const Json& envelope) {
    // An empty result means that there is no usable id. with_cid() then adds none, so the result
    // can be passed straight on to an answer.
    if (!envelope.is_object()) return "";
    auto it = envelope.find(op::CID);
    if (it == envelope.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Integers keep their own decimal form: an unsigned cid above the signed range must not come
    // back negative, nor a negative one as a huge unsigned.
    if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
    // is_number_integer() is true for unsigned values too, so this test must stay after the
    // unsigned one. Floats, booleans, null and containers fall through to the empty string.
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return "";
}

Json with_cid(const std::string& cid, Json fields) {
    if (!cid.empty()) fields[op::CID] = cid;
    return fields;
}

// The cid sits beside the error object, not inside it, so a receiver finds it with parse_cid()
// just as on other envelopes.
Json error_envelope(const std::string& cid, int code, const std::string& message) {
    return with_cid(cid, one(op::ERROR, Json{{"code", code}, {"message", message}}));
}

Json build_event(const std::string& name, const Json& body) {
    return Json{{"op", name}, {"body", body}};
}

// The op must be a string, or there is no event. A missing body becomes an empty object, but a
// body of another type is passed on as it is, so readers of the body still have to check its type.
std::optional<Event> parse_event(const Json& inner) {
    if (!inner.is_object()) return std::nullopt;
    auto o = inner.find("op");
    if (o == inner.end() || !o->is_string()) return std::nullopt;
    auto b = inner.find("body");
    return Event{o->get<std::string>(), b != inner.end() ? *b : Json::object()};
}

// The event is first written as JSON text and that text is then base64 encoded. envelope_events()
// undoes the two steps in reverse order, so both functions have to change together.
Json match_data_envelope(const std::string& match_id, const Event& e) {
    return one(op::MATCH_DATA, Json{{field::MATCH_ID, match_id},
                                    {"op_code", MATCH_DATA_OP_CODE},
                                    {"data", base64_encode(to_text(build_event(e.op, e.body)))},
                                    {"reliable", true}});
}

// The content is JSON text inside a JSON string, without the base64 used for match data. The
// subject repeats the op, yet envelope_events() takes the op from the content alone.
Json notification_envelope(const Event& e, const std::string& id, const std::string& create_time) {
    Json n = {{"id", id},
              {"subject", e.op},
              {"content", to_text(build_event(e.op, e.body))},
              {"code", NOTIFICATION_CODE},
              {"sender_id", ""},
              {"create_time", create_time},
              {"persistent", false}};
    // The key appears twice on purpose of the shape: the outer one marks the envelope and the
    // inner one holds the list, here with a single entry. envelope_events() walks the same two
    // levels.
    return one(op::NOTIFICATIONS, one(op::NOTIFICATIONS, Json::array({std::move(n)})));
}

// Collects the events an envelope carries, in the order they are listed. Unreadable entries are
// skipped, so an empty result can mean another kind of envelope as well as a malformed one.
std::vector<Event> envelope_events(const Json& envelope) {
    std::vector<Event> out;
    if (!envelope.is_object()) return out;
    auto md = envelope.find(op::MATCH_DATA);
    if (md != envelope.end()) {
        std::optional<std::string> bytes = base64_decode(json_string(*md, "data"));
        std::optional<Json> inner = bytes ? parse_json(*bytes) : std::nullopt;
        if (inner)
            if (auto e = parse_event(*inner)) out.push_back(std::move(*e));
        // Match data holds one event at most and wins over notifications: once that key is there,
        // the notifications are not looked at, even if its data could not be decoded.
        return out;
    }
    auto ns = envelope.find(op::NOTIFICATIONS);
    if (ns == envelope.end() || !ns->is_object()) return out;
    auto list = ns->find(op::NOTIFICATIONS);
    if (list == ns->end() || !list->is_array()) return out;
    for (const Json& entry : *list) {
        if (!entry.is_object() || !entry.contains("content")) continue;
        const Json& content = entry["content"];
        // Content may be JSON text, as notification_envelope() writes it, or an object already in
        // place. One bad entry does not stop the ones after it.
        if (content.is_string()) {
            std::optional<Json> parsed = parse_json(content.get<std::string>());
            if (!parsed) continue;
            if (auto e = parse_event(*parsed)) out.push_back(std::move(*e));
        } else if (auto e = parse_event(content)) {
            out.push_back(std::move(*e));
        }
    }
    return out;
}

Json build_match_join(const std::string& cid, const MatchJoin& j) {
    // The height is written as text, so a height stored as 1.75 goes out as the string "1.75" and
    // all the metadata values built from numbers are strings. parse_join_metadata() accepts both
    // text and numbers.
    Json metadata = {{field::DISPLAY_NAME, j.profile.display_name},
                     {field::AVATAR_URL, j.profile.avatar_url},
                     {field::HEIGHT_M, Json(j.profile.height_m).dump()}};
    return with_cid(cid, one(op::MATCH_JOIN, Json{{field::MATCH_ID, j.match_id}, {"metadata", metadata}}));
}

Json build_match_leave(const std::string& cid, const std::string& match_id) {
    return with_cid(cid, one(op::MATCH_LEAVE, one(field::MATCH_ID, match_id)));
}

// Missing or malformed metadata is read as an empty object, so the join still yields a profile and
// the match id is left for the caller to check.
MatchJoin parse_match_join(const Json& record) {
    return MatchJoin{json_string(record, field::MATCH_ID),
                     parse_join_metadata(object_field(record, "metadata"))};
}

MemberProfile parse_join_metadata(const Json& meta) {
    MemberProfile p;
    // A name over the limit is shortened instead of refused, since this parser has no way to
    // report an error.
    p.display_name = utf8_prefix(json_string(meta, field::DISPLAY_NAME), MAX_NAME_CHARS);
    std::string avatar = json_string(meta, field::AVATAR_URL);
    // An over-long URL is dropped whole, because a shortened one would point somewhere else. The
    // limit is in bytes here, unlike the one for the name.
    p.avatar_url = avatar.size() <= MAX_URL_CHARS ? avatar : "";
    double height = 0;
    if (meta.is_object())
        if (auto h = meta.find(field::HEIGHT_M); h != meta.end()) {
            if (h->is_number()) height = h->get<double>();
            if (h->is_string()) parse_double(h->get<std::string>(), height);
        }
    // Only heights from 0 up to but not including MAX_HEIGHT_M are kept. The rest become 0, NaN
    // among them, because its comparisons are false.
    p.height_m = height >= 0 && height < MAX_HEIGHT_M ? height : 0;
    return p;
}

// ---- records ----

Json build_listing(const Listing& l) {
    return Json{{"listed", l.listed},
                {"name", l.name},
                {"join_policy", l.join_policy},
                {"allow_anonymous", l.allow_anonymous},
                {"allow_scaling", l.allow_scaling}};
}

// Reads a stored or received listing without refusing anything: missing flags become false and a
// missing policy becomes open. The policy text is not checked here; read_listing() does that.
Listing parse_listing(const Json& r) {
    Listing l;
    l.listed = json_bool(r, "listed", false);
    l.name = json_string(r, "name", "");
    l.join_policy = json_string(r, "join_policy", POLICY_OPEN);
    l.allow_anonymous = json_bool(r, "allow_anonymous", false);
    l.allow_scaling = json_bool(r, "allow_scaling", false);
    return l;
}

namespace {
// Writes to error only when it refuses, so a message already there survives a successful check.
bool policy_ok(const std::string& policy, std::string& error) {
    if (policy == POLICY_OPEN || policy == POLICY_CONFIRM) return true;
    error = "join_policy must be \"open\" or \"confirm\"";
    return false;
}
}  // namespace

// Works as a partial update: fields absent from the payload keep their value from current. The
// result is gathered in a local and moved to out at the very end, so a refusal leaves out
// untouched.
bool read_listing(const Json& payload, const Listing& current, Listing& out, std::string& error) {
    PayloadReader f(payload);
    Listing l;
    l.listed = f.boolean("listed", current.listed);
    l.name = f.text("name", current.name, MAX_NAME_CHARS);
    l.join_policy = f.text("join_policy", current.join_policy, MAX_POLICY_CHARS);
    l.allow_anonymous = f.boolean("allow_anonymous", current.allow_anonymous);
    l.allow_scaling = f.boolean("allow_scaling", current.allow_scaling);
    if (!f.ok()) return error = f.error(), false;
    // Runs on the merged value, so a policy carried over from current has to pass as well as one
    // sent in the payload.
    if (!policy_ok(l.join_policy, error)) return false;
    out = std::move(l);
    return true;
}

Json build_create_room(const CreateRoom& c) {
    Json j = build_listing(c.listing);
    j["capacity"] = c.capacity;
    j["reconnect_grace_s"] = c.reconnect_grace_s;
    // The key is left out when no transport was chosen, and read_create_room() turns the missing
    // key back into an empty string.
    if (!c.transport.empty()) j["transport"] = c.transport;
    return j;
}

// Unlike read_listing() there is no earlier state to fall back on, so absent fields take fixed
// defaults. As there, out is written only after every check has passed.
bool read_create_room(const Json& payload, CreateRoom& out, std::string& error) {
    PayloadReader f(payload);
    CreateRoom c;
    c.listing.listed = f.boolean("listed", false);
    c.listing.name = f.text("name", "", MAX_NAME_CHARS);
    c.listing.join_policy = f.text("join_policy", POLICY_OPEN, MAX_POLICY_CHARS);
    c.listing.allow_anonymous = f.boolean("allow_anonymous", false);
    c.listing.allow_scaling = f.boolean("allow_scaling", false);
    // At least one place is required, whereas the grace period below may be 0. Values outside the
    // range are refused, not clamped.
    c.capacity = f.integer("capacity", DEFAULT_CAPACITY, 1, MAX_CAPACITY);
    c.reconnect_grace_s = f.integer("reconnect_grace_s", DEFAULT_GRACE_S, 0, MAX_GRACE_S);
    c.transport = f.text("transport", "", MAX_POLICY_CHARS);
    if (!f.ok()) return error = f.error(), false;
    if (!policy_ok(c.listing.join_policy, error)) return false;
    // An empty transport passes and stays empty, so whoever uses the result can still see that no
    // choice was made.
    if (!c.transport.empty() && c.transport != TRANSPORT_LIVEKIT && c.transport != TRANSPORT_MESH)
        return error = "field 'transport' must be \"livekit\" or \"mesh\"", false;
    out = std::move(c);
    return true;
}

// The height stays a JSON number here, unlike in the join metadata, where it travels as text.
Json build_profile(const MemberProfile& p) {
    return Json{{field::DISPLAY_NAME, p.display_name},
                {field::AVATAR_URL, p.avatar_url},
                {field::HEIGHT_M, p.height_m}};
}

// Applies none of the length and height limits that parse_join_metadata() does, so it hands on the
// values as they were sent.
MemberProfile parse_profile(const Json& r) {
    return MemberProfile{json_string(r, field::DISPLAY_NAME), json_string(r, field::AVATAR_URL),
                         json_number(r, field::HEIGHT_M)};
}

Json build_member_entry(const std::string& user_id, const Json& profile) {
    return Json{{field::USER_ID, user_id}, {field::PROFILE, profile}};
}

MemberEntry parse_member_entry(const Json& body) {
    // The profile stays raw JSON and is at least an empty object, so it can be given to
    // parse_profile() without a check.
    return MemberEntry{json_string(body, field::USER_ID), object_field(body, field::PROFILE)};
}

Json build_invite(const Invite& i) {
    return Json{{field::INVITE_ID, i.invite_id},
                {"from_profile", i.from_profile},
                {"merge_capable", i.merge_capable}};
}

Invite parse_invite(const Json& body) {
    return Invite{json_string(body, field::INVITE_ID), object_field(body, "from_profile"),
                  json_bool(body, "merge_capable", false)};
}

Json build_merge_preview(const MergePreview& m) {
    return Json{{field::MERGE_ID, m.merge_id},
                {"dropped_names", m.dropped_names},
                {"eligible_count", m.eligible_count}};
}

// Names that are not strings are left out, so the list can be shorter than the one sent. The count
// is a field of its own and is not derived from that list.
MergePreview parse_merge_preview(const Json& body) {
    MergePreview m;
    m.merge_id = json_string(body, field::MERGE_ID);
    m.eligible_count = json_int(body, "eligible_count", 0);
    if (body.is_object() && body.contains("dropped_names") && body["dropped_names"].is_array())
        for (const Json& n : body["dropped_names"])
            if (n.is_string()) m.dropped_names.push_back(n.get<std::string>());
    return m;
}

Json build_room_list(const std::vector<RoomSummary>& rooms) {
    Json list = Json::array();
    for (const RoomSummary& r : rooms)
        list.push_back(Json{{field::ROOM_ID, r.room_id},
                            {"name", r.name},
                            {"join_policy", r.join_policy},
                            {"allow_anonymous", r.allow_anonymous},
                            {"size", r.size},
                            {"capacity", r.capacity}});
    // The list is wrapped in an object instead of being sent bare, and parse_room_list() refuses a
    // bare array by returning no rooms.
    return one("rooms", std::move(list));
}

// An answer without a proper list gives an empty result, the same as a list with no rooms. Entries
// that are not objects are skipped, and an entry lacking a policy or capacity gets the defaults
// that read_create_room() uses.
std::vector<RoomSummary> parse_room_list(const Json& answer) {
    std::vector<RoomSummary> out;
    if (!answer.is_object() || !answer.contains("rooms") || !answer["rooms"].is_array()) return out;
    for (const Json& r : answer["rooms"]) {
        if (!r.is_object()) continue;
        out.push_back(RoomSummary{json_string(r, field::ROOM_ID), json_string(r, "name"),
                                  json_string(r, "join_policy", POLICY_OPEN), json_bool(r, "allow_anonymous"),
                                  json_int(r, "size"), json_int(r, "capacity", DEFAULT_CAPACITY)});
    }
    return out;
}

Json build_online_list(const std::vector<OnlineUser>& users) {
    Json list = Json::array();
    for (const OnlineUser& u : users)
        list.push_back(Json{{field::USER_ID, u.user_id}, {field::DISPLAY_NAME, u.display_name}});
    return one("users", std::move(list));
}

// As with rooms, a malformed answer and an empty one look alike to the caller. An entry without a
// user id is still kept.
std::vector<OnlineUser> parse_online_list(const Json& answer) {
    std::vector<OnlineUser> out;
    if (!answer.is_object() || !answer.contains("users") || !answer["users"].is_array()) return out;
    for (const Json& u : answer["users"])
        if (u.is_object())
            out.push_back(OnlineUser{json_string(u, field::USER_ID), json_string(u, field::DISPLAY_NAME)});
    return out;
}

Json build_presence_ping(const PresencePing& p) {
    return Json{{field::DISPLAY_NAME, p.display_name}, {"visible", p.visible}};
}

Json build_join_response(const JoinResponse& r) {
    return Json{{field::ROOM_ID, r.room_id}, {field::USER_ID, r.user_id}, {"approve", r.approve}};
}

Json build_invite_request(const InviteRequest& r) {
    return Json{
        {field::USER_ID, r.user_id}, {field::ROOM_ID, r.room_id}, {"from_display_name", r.from_display_name}};
}

Json build_invite_response(const std::string& invite_id, const std::string& response) {
    return Json{{field::INVITE_ID, invite_id}, {"response", response}};
}

Json build_device_auth(const std::string& device_id) {
    return one("id", device_id);
}

Json build_email_auth(const std::string& email, const std::string& password) {
    return Json{{"email", email}, {"password", password}};
}

Json build_refresh(const std::string& refresh_token) {
    return one("token", refresh_token);
}

Json build_auth_answer(const AuthAnswer& a) {
    return Json{{"token", a.token}, {"refresh_token", a.refresh_token}, {"created", a.created}};
}

AuthAnswer parse_auth_answer(const Json& answer) {
    return AuthAnswer{json_string(answer, "token"), json_string(answer, "refresh_token"),
                      json_bool(answer, "created")};
}

Json build_auth_status(const AuthStatus& s) {
    return Json{{"email", s.email},
                {"verified", s.verified},
                {"has_profile", s.has_profile},
                {field::DISPLAY_NAME, s.display_name},
                {field::AVATAR_URL, s.avatar_url}};
}

AuthStatus parse_auth_status(const Json& a) {
    return AuthStatus{json_string(a, "email"), json_bool(a, "verified"), json_bool(a, "has_profile"),
                      json_string(a, field::DISPLAY_NAME), json_string(a, field::AVATAR_URL)};
}

Json build_ok_message(const std::string& message) {
    return Json{{"ok", true}, {"message", message}};
}

// An empty or blank body and a JSON null both count as an empty object, so calls without arguments
// need no body. Arrays, numbers and strings are refused. The error text is set exactly when
// nothing is returned.
std::optional<Json> body_object(std::string_view body, std::string& error) {
    if (trim_view(body).empty()) return Json::object();
    auto j = parse_json(body);
    if (!j) {
        error = "the body is not valid JSON";
        return std::nullopt;
    }
    if (j->is_null()) return Json::object();
    if (!j->is_object()) {
        error = "the body must be a JSON object";
        return std::nullopt;
    }
    return j;
}

// With unwrap set, the body is the payload object itself. Otherwise the object arrives as text
// inside a JSON string: "{\"a\":1}" is parsed once to the text {"a":1} and a second time, in
// body_object(), to the object. A blank body is accepted in both forms.
std::optional<Json> rpc_payload(std::string_view body, bool unwrap, std::string& error) {
    if (unwrap || trim_view(body).empty()) return body_object(body, error);
    auto outer = parse_json(body);
    if (!outer || !outer->is_string()) {
        error = "the body must be a JSON string holding the payload";
        return std::nullopt;
    }
    return body_object(outer->get<std::string>(), error);
}

Json build_avatar_page(const AvatarPage& page) {
    Json list = Json::array();
    for (const AvatarUpload& a : page.avatars)
        list.push_back(Json{{"sha256", a.sha256},
                            {"name", a.name},
                            {"status", a.status},
                            {"cdn_url", a.cdn_url},
                            {"use_when_ready", a.use_when_ready},
                            {"shared", a.shared},
                            {"reject_reason", a.reject_reason}});
    return Json{{"avatars", std::move(list)}, {"cursor", page.cursor}};
}

AvatarPage parse_avatar_page(const Json& answer) {
    AvatarPage page;
    if (!answer.is_object()) return page;
    // The cursor is read before the list is checked, so a page whose list is missing still keeps
    // its cursor.
    page.cursor = json_string(answer, "cursor");
    if (!answer.contains("avatars") || !answer["avatars"].is_array()) return page;
    for (const Json& a : answer["avatars"]) {
        if (!a.is_object()) continue;
        // use_when_ready is taken as true when absent, matching the default in
        // parse_avatar_upload_begin().
        page.avatars.push_back(AvatarUpload{json_string(a, "sha256"), json_string(a, "name"),
                                            json_string(a, "status"), json_string(a, "cdn_url"),
                                            json_bool(a, "use_when_ready", true), json_bool(a, "shared"),
                                            json_string(a, "reject_reason")});
    }
    return page;
}

Json build_avatar_tags(const AvatarTags& tags) {
    Json map = Json::object();
    for (const auto& [key, texts] : tags) map[key] = texts;
    return one("tags", std::move(map));
}

// No value means that the answer held no tags object at all, which differs from a valid but empty
// set of tags.
std::optional<AvatarTags> parse_avatar_tags(const Json& answer) {
    if (!answer.is_object() || !answer.contains("tags") || !answer["tags"].is_object()) return std::nullopt;
    AvatarTags tags;
    for (const auto& [key, texts] : answer["tags"].items()) {
        // The entry is created before its value is examined, so a key whose value is not a list is
        // kept with no texts.
        std::vector<std::string>& out = tags[key];
        if (texts.is_array())
            for (const Json& t : texts)
                if (t.is_string()) out.push_back(t.get<std::string>());
    }
    return tags;
}

Json build_avatar_upload_begin(const AvatarUploadBegin& b) {
    return Json{{"sha256", b.sha256},
                {"size", b.size},
                {"name", b.name},
                {"shared", b.shared},
                {"use_when_ready", b.use_when_ready}};
}

AvatarUploadBegin parse_avatar_upload_begin(const Json& payload) {
    if (!payload.is_object()) return {};
    return AvatarUploadBegin{json_string(payload, "sha256"), json_int(payload, "size"),
                             json_string(payload, "name"), json_bool(payload, "shared"),
                             json_bool(payload, "use_when_ready", true)};
}

// Only the status is sent in every case. The other fields are left out when empty, and the parser
// below reads them one by one, so a short answer is normal.
Json build_avatar_upload_ticket(const AvatarUploadTicket& t) {
    Json j{{"status", t.status}};
    if (!t.cdn_url.empty()) j["cdn_url"] = t.cdn_url;
    if (!t.thumb_url.empty()) j["thumb_url"] = t.thumb_url;
    if (!t.ticket.empty()) j["ticket"] = t.ticket;
    if (!t.upload_url.empty()) j["upload_url"] = t.upload_url;
    return j;
}

AvatarUploadTicket parse_avatar_upload_ticket(const Json& answer) {
    if (!answer.is_object()) return {};
    return AvatarUploadTicket{json_string(answer, "status"), json_string(answer, "cdn_url"),
                              json_string(answer, "thumb_url"), json_string(answer, "ticket"),
                              json_string(answer, "upload_url")};
}

// ---- the room's video facts ----

namespace {

bool finite_number(const Json& v) {
    return v.is_number() && std::isfinite(v.get<double>());
}

// Takes all three coordinates or none: [1, 2] and [1, 2, "3"] both give no value, so a caller
// never sees a half-filled position.
std::optional<std::array<double, 3>> read_pos(const Json& v) {
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    std::array<double, 3> p{};
    for (size_t k = 0; k < 3; ++k) {
        if (!finite_number(v[k])) return std::nullopt;
        p[k] = v[k].get<double>();
    }
    return p;
}

}  // namespace

Json build_video_facts(const VideoFacts& v) {
    Json j{{"enabled", v.enabled},
           {"url", v.url},
           {"playing", v.playing},
           {"position_ms", v.position_ms},
           {"updated_ms", v.updated_ms},
           {"pos", Json::array({v.pos[0], v.pos[1], v.pos[2]})},
           {"yaw", v.yaw},
           {"w", v.w},
           {"mode", v.mode},
           {"controllers", v.controllers}};
    // Zero stands for an unset server time and is not sent; parse_video_facts() reads the missing
    // key back as 0.
    if (v.server_time_ms > 0) j["server_time_ms"] = v.server_time_ms;
    return j;
}

// Each field falls back on its own, so one bad value does not spoil the others. Use
// read_video_change() for requests that must be refused when wrong.
VideoFacts parse_video_facts(const Json& r) {
    VideoFacts v;
    if (!r.is_object()) return v;
    auto number = [&](const char* key, double fallback) {
        auto it = r.find(key);
        return it != r.end() && finite_number(*it) ? it->get<double>() : fallback;
    };
    v.enabled = json_bool(r, "enabled");
    v.url = json_string(r, "url");
    v.playing = json_bool(r, "playing");
    v.position_ms = number("position_ms", 0);
    v.updated_ms = number("updated_ms", 0);
    v.server_time_ms = number("server_time_ms", 0);
    // A missing or malformed position leaves the struct's initial one in place.
    if (auto it = r.find("pos"); it != r.end())
        if (auto p = read_pos(*it)) v.pos = *p;
    v.yaw = number("yaw", 0);
    v.w = number("w", 1.6);
    // Whatever is not exactly VIDEO_MODE_PLACE, a fraction or an unknown number included, becomes
    // VIDEO_MODE_HOST, so later code has two modes to handle.
    v.mode = number("mode", VIDEO_MODE_HOST) == VIDEO_MODE_PLACE ? VIDEO_MODE_PLACE : VIDEO_MODE_HOST;
    if (auto it = r.find("controllers"); it != r.end() && it->is_array())
        for (const Json& c : *it)
            if (c.is_string()) v.controllers.push_back(c.get<std::string>());
    return v;
}

// The stored position is the one at updated_ms, and playing time is added on top. With position_ms
// 5000, updated_ms 100000 and now_ms 103000 the result is 8000 while playing and 5000 while
// paused. now_ms must come from the same clock as updated_ms. The length of the video is not known
// here, so the result can run past its end.
double video_position_at(const Json& facts, double now_ms) {
    if (!facts.is_object() || facts.empty()) return 0.0;
    double position = json_number(facts, "position_ms");
    if (json_bool(facts, "playing")) position += now_ms - json_number(facts, "updated_ms");
    return position;
}

// Ids are compared exactly, and malformed facts give false, so a broken record grants control to
// nobody.
bool video_controllers_include(const Json& facts, const std::string& user_id) {
    if (!facts.is_object() || !facts.contains("controllers") || !facts["controllers"].is_array())
        return false;
    for (const Json& c : facts["controllers"])
        if (c.is_string() && c.get<std::string>() == user_id) return true;
    return false;
}

bool video_url_shareable(const std::string& url) {
    if (url.size() > MAX_URL_CHARS) return false;
    for (std::string_view scheme : {"http://", "https://"}) {
        // At least one character has to follow the scheme, which also makes the read of the first
        // character after it valid.
        if (url.size() <= scheme.size()) continue;
        bool match = true;
        for (size_t k = 0; k < scheme.size() && match; ++k)
            match = std::tolower(static_cast<unsigned char>(url[k])) == scheme[k];
        if (!match) continue;
        char first = url[scheme.size()];
        if (first == '/' || first == '?' || first == '#') return false;
        // Spaces and control characters are refused anywhere in the link. The unsigned cast
        // matters: where char is signed, bytes from 0x80 up would be negative and be refused as
        // well.
        for (char c : url)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
        return true;
    }
    return false;
}

// Reads a partial change: a field that is absent stays unset in the result, which differs from one
// sent as false, 0 or empty. All checks run on a local copy, so out changes only on success.
bool read_video_change(const Json& payload, VideoChange& out, std::string& error) {
    PayloadReader f(payload);
    VideoChange c;
    auto present = [&](const char* key) { return f.has(key); };
    if (present("enabled")) c.enabled = f.boolean("enabled");
    if (present("playing")) c.playing = f.boolean("playing");
    if (present("url")) c.url = f.text("url", "", MAX_URL_CHARS);
    if (present("position_ms")) c.position_ms = f.number("position_ms");
    if (present("yaw")) c.yaw = f.number("yaw");
    if (present("w")) c.w = f.number("w");
    if (present("mode")) c.mode = static_cast<int>(f.integer("mode", 0, VIDEO_MODE_HOST, VIDEO_MODE_PLACE));
    if (present("grant_user")) {
        c.grant_user = f.required_text("grant_user", MAX_ID_CHARS);
        // A user without a grant value would leave open whether control is given or taken away, so
        // both are needed. A grant sent without grant_user is ignored.
        if (!present("grant")) return error = "field 'grant' is required with 'grant_user'", false;
        c.grant = f.boolean("grant");
    }
    // The type checks have to pass before the range checks below, since those would otherwise run
    // on fallback values.
    if (!f.ok()) return error = f.error(), false;
    if (present("pos")) {
        c.pos = read_pos(payload["pos"]);
        if (!c.pos) return error = "field 'pos' must be a list of 3 numbers", false;
        for (double x : *c.pos)
            if (std::fabs(x) > VIDEO_MAX_POS_M) return error = "field 'pos' is out of range", false;
    }
    // An empty url passes without the link check, so it can be told apart from an absent one and
    // still be accepted.
    if (c.url && !c.url->empty() && !video_url_shareable(*c.url))
        return error = "field 'url' must be an http:// or https:// link", false;
    if (c.position_ms && std::fabs(*c.position_ms) > VIDEO_MAX_POSITION_MS)
        return error = "field 'position_ms' is out of range", false;
    // The width must be above 0 and may be exactly 1000. Writing the test as a negated range would
    // also refuse NaN.
    if (c.w && !(*c.w > 0 && *c.w <= 1000)) return error = "field 'w' is out of range", false;
    if (c.yaw && std::fabs(*c.yaw) > 1000) return error = "field 'yaw' is out of range", false;
    out = std::move(c);
    return true;
}

// ---- signalling ----

Json build_signal_send(const SignalSend& s) {
    // The recipient and payload go inside the encoded data, while the match id and op code stay
    // readable outside. read_signal_send() takes the same two layers apart.
    Json data = {{"to", s.to}, {"payload", s.payload}};
    return one(op::MATCH_DATA_SEND, Json{{field::MATCH_ID, s.match_id},
                                         {"op_code", SIGNAL_OP_CODE},
                                         {"data", base64_encode(to_text(data))},
                                         {"reliable", true}});
}

// Checks from the outside in and stops at the first problem. Unlike the other readers it fills out
// as it goes, so after a false result out may be partly written and must not be used.
bool read_signal_send(const Json& record, SignalSend& out, std::string& error) {
    if (!record.is_object()) {
        error = "match_data_send must be an object";
        return false;
    }
    const Json* code = record.contains("op_code") ? &record["op_code"] : nullptr;
    // The code may arrive as a string or as an integer, and both are compared as text, so 5 and
    // "5" are equal. Other types become an empty string.
    std::string op_code = code && code->is_string()           ? code->get<std::string>()
                          : code && code->is_number_integer() ? std::to_string(code->get<int64_t>())
                                                              : "";
    if (op_code != SIGNAL_OP_CODE) {
        error = "unknown op_code";
        return false;
    }
    out.match_id = json_string(record, field::MATCH_ID);
    if (out.match_id.empty() || out.match_id.size() > MAX_ID_CHARS) {
        error = "match_id is required";
        return false;
    }
    std::string data = json_string(record, "data");
    // Base64 takes 4 characters for each 3 bytes, and the extra 4 leave room for rounding and
    // padding. With a limit of 100 bytes, 137 characters would be allowed and 136 needed. Testing
    // the length first avoids decoding oversized data.
    if (data.size() > MAX_SIGNAL_BYTES * 4 / 3 + 4) {
        error = "the signal is too large";
        return false;
    }
    std::optional<std::string> bytes = base64_decode(data);
    std::optional<Json> inner = bytes ? parse_json(*bytes) : std::nullopt;
    if (!inner || !inner->is_object()) {
        error = "data must be the base64 of a JSON object";
        return false;
    }
    out.to = json_string(*inner, "to");
    if (out.to.empty() || out.to.size() > MAX_ID_CHARS) {
        error = "the signal names no peer";
        return false;
    }
    auto p = inner->find("payload");
    // The payload only has to be an object. Its contents are passed on unread, so checking them is
    // up to the receiver.
    if (p == inner->end() || !p->is_object()) {
        error = "the signal carries no payload object";
        return false;
    }
    out.payload = *p;
    return true;
}

// This is the delivered form of a signal: it names the sender and the room, where
// build_signal_send() names the recipient and the match.
Json build_signal(const SignalMessage& s) {
    return Json{{"from", s.from}, {field::ROOM_ID, s.room_id}, {"payload", s.payload}};
}

SignalMessage parse_signal(const Json& body) {
    SignalMessage s;
    s.from = json_string(body, "from");
    s.room_id = json_string(body, field::ROOM_ID);
    // A payload that is missing or not an object leaves the struct's initial value. Sender and
    // room are not checked here either.
    if (body.is_object() && body.contains("payload") && body["payload"].is_object())
        s.payload = body["payload"];
    return s;
}

}  // namespace vq::control_wire
