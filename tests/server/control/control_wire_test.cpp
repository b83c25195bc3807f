// The shared control-plane wire definition on its own: what one side builds, the other reads.
#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "platform/net/control_wire.h"

using namespace vq;
using namespace vq::control_wire;

// An id may arrive as a string or as a whole number and is kept as text. The two long values are
// the ends of the unsigned and signed 64-bit ranges: passing them through a double would round
// them, so exact digits matter. A fraction, null, a missing key or an envelope that is no object
// gives an empty id.
TEST(ControlWire, CidIsTextWhateverItCameAs) {
    struct Case {
        const char* envelope;
        const char* cid;
    } cases[] = {
        {R"({"cid":"12"})", "12"},
        {R"({"cid":12})", "12"},
        {R"({"cid":-12})", "-12"},
        {R"({"cid":18446744073709551615})", "18446744073709551615"},
        {R"({"cid":-9223372036854775808})", "-9223372036854775808"},
        {R"({"cid":1.5})", ""},
        {R"({"cid":null})", ""},
        {R"({"ping":{}})", ""},
        {R"([1])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(parse_cid(Json::parse(c.envelope)), c.cid);
    }
    // An empty id adds no "cid" key, so an envelope without an id stays as it was.
    EXPECT_EQ(with_cid("", Json::object()), Json::object());
    EXPECT_EQ(error_envelope("-3", RT_BAD_INPUT, "no"),
              Json::parse(R"({"cid":"-3","error":{"code":3,"message":"no"}})"));
}

// One event goes out in both envelope forms, as match data and as a notification, and must come
// back the same through the one reader, envelope_events.
TEST(ControlWire, ServerEnvelopesReadBackAsTheirEvents) {
    Event e{event::ROSTER_ADD, build_member_entry("u1", build_profile({"Ann", "https://a/x.vrm", 1.6}))};
    Json data = match_data_envelope("room-1", e);
    EXPECT_EQ(json_string(data[op::MATCH_DATA], "op_code"), "1");  // text, as the client libraries expect
    Json note = notification_envelope(e, "n1", "2024-01-01T00:00:00Z");
    // The key appears twice on purpose: the outer one names the envelope, the inner one holds the
    // list.
    const Json& entry = note[op::NOTIFICATIONS][op::NOTIFICATIONS][0];
    // The content is JSON packed into a string, so the reader has to parse it a second time.
    EXPECT_TRUE(entry["content"].is_string());
    EXPECT_EQ(entry["subject"], e.op);
    for (const Json& envelope : {data, note}) {
        auto events = envelope_events(envelope);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].op, e.op);
        MemberEntry m = parse_member_entry(events[0].body);
        EXPECT_EQ(m.user_id, "u1");
        EXPECT_EQ(parse_profile(m.profile).avatar_url, "https://a/x.vrm");
    }
    // Unreadable parts are skipped, readable ones kept; a missing body reads as {}.
    Json mixed = {{op::NOTIFICATIONS,
                   {{op::NOTIFICATIONS, Json::array({{{"content", "not json"}},
                                                     {{"content", R"({"body":{}})"}},
                                                     {{"content", {{"op", "ejected"}}}},
                                                     7})}}}};
    // Of the four entries only the third survives. The first is not JSON, the second has no "op",
    // and the fourth is a bare number; the third has its content as an object instead of a string,
    // which is accepted too.
    auto events = envelope_events(mixed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, "ejected");
    EXPECT_EQ(events[0].body, Json::object());
    EXPECT_TRUE(envelope_events(Json{{op::MATCH_DATA, {{"data", "%%%"}}}}).empty());
    // This decodes and parses, but to an array, which cannot be an event. The line before fails
    // earlier, at the base64.
    EXPECT_TRUE(envelope_events(Json{{op::MATCH_DATA, {{"data", base64_encode("[1]")}}}}).empty());
}

TEST(ControlWire, JoinMetadataFromOutside) {
    MatchJoin sent{"room-1", {"Ann", "https://a/x.vrm", 1.75}};
    Json envelope = build_match_join("4", sent);
    EXPECT_EQ(envelope[op::MATCH_JOIN]["metadata"][field::HEIGHT_M], "1.75");  // metadata values are text
    // The reader takes the inner object, not the whole envelope with its id.
    MatchJoin read = parse_match_join(envelope[op::MATCH_JOIN]);
    EXPECT_EQ(read.match_id, "room-1");
    EXPECT_EQ(read.profile.display_name, "Ann");
    EXPECT_DOUBLE_EQ(read.profile.height_m, 1.75);

    // A height is taken as a number or as numeric text. One that is out of range, unreadable or
    // null becomes 0 and does not fail the join.
    struct Case {
        Json height;
        double expected;
    } heights[] = {{1.6, 1.6}, {"1.6", 1.6}, {-1, 0}, {10, 0}, {"tall", 0}, {Json(), 0}};
    for (const Case& c : heights) {
        SCOPED_TRACE(c.height.dump());
        EXPECT_DOUBLE_EQ(parse_join_metadata(Json{{field::HEIGHT_M, c.height}}).height_m, c.expected);
    }
    MemberProfile odd = parse_join_metadata(Json{{field::DISPLAY_NAME, std::string(80, 'n')},
                                                 {field::AVATAR_URL, std::string(MAX_URL_CHARS + 1, 'u')}});
    // A name of 80 characters is cut to the limit, but a URL one character too long is dropped
    // whole, since a shortened one would point somewhere else.
    EXPECT_EQ(odd.display_name.size(), MAX_NAME_CHARS);
    EXPECT_EQ(odd.avatar_url, "");
}

TEST(ControlWire, RoomRequestsAreCheckedWhereTheyAreRead) {
    CreateRoom c;
    std::string error;
    ASSERT_TRUE(
        read_create_room(build_create_room({{true, "R", POLICY_CONFIRM, true, false}, 4, 30}), c, error));
    EXPECT_EQ(c.listing.join_policy, POLICY_CONFIRM);
    EXPECT_EQ(c.capacity, 4);
    EXPECT_EQ(c.reconnect_grace_s, 30);
    // Reuses c, which still holds 4 and 30 from the read above, so the defaults must be written
    // over old values and not merely left alone.
    ASSERT_TRUE(read_create_room(Json::object(), c, error));
    EXPECT_EQ(c.capacity, DEFAULT_CAPACITY);
    EXPECT_EQ(c.reconnect_grace_s, DEFAULT_GRACE_S);

    // The numbers 0 and 3601 and the name of 65 characters lie one step outside what is allowed,
    // which pins the limits as well as the messages.
    struct Case {
        Json payload;
        const char* error;
    } bad[] = {
        {{{"join_policy", "closed"}}, "join_policy must be \"open\" or \"confirm\""},
        {{{"capacity", 0}}, "field 'capacity' must be a whole number from 1 to 64"},
        {{{"capacity", 2.5}}, "field 'capacity' must be a whole number from 1 to 64"},
        {{{"reconnect_grace_s", 3601}}, "field 'reconnect_grace_s' must be a whole number from 0 to 3600"},
        {{{"listed", "yes"}}, "field 'listed' must be true or false"},
        {{{"name", std::string(65, 'x')}}, "field 'name' is longer than 64 characters"},
    };
    for (const Case& b : bad) {
        SCOPED_TRACE(b.payload.dump());
        EXPECT_FALSE(read_create_room(b.payload, c, error));
        EXPECT_EQ(error, b.error);
    }

    // A listing change keeps what it does not name, and a refused one changes nothing.
    Listing current{true, "Old", POLICY_OPEN, true, true};
    Listing next = current;
    ASSERT_TRUE(read_listing(Json{{"name", "New"}}, current, next, error));
    EXPECT_EQ(build_listing(next), build_listing({true, "New", POLICY_OPEN, true, true}));
    // The name "X" is fine by itself and only the policy is bad. next keeps "New" from the
    // successful read before, so nothing is written until every field has passed.
    EXPECT_FALSE(read_listing(Json{{"name", "X"}, {"join_policy", "nope"}}, current, next, error));
    EXPECT_EQ(next.name, "New");
}
