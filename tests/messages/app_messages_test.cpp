/*
 * These tests fix the text format of the messages peers send each other and the rules for
 * accepting them. Chat and screen drags are encoded and decoded, and a payload's kind is worked
 * out from its channel together with its prefix. The dispatch table then uses that kind to pick a
 * handler, and anything it does not recognise is reported by size alone. Most cases sit in tables
 * whose rows pair an input with the exact result.
 */
#include "messages/app_messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/log.h"

namespace vq {
namespace {

// Trimming happens on both sides of the cut. With 199 letters, a space and "b", the cut at 200
// characters would end on the space, so 199 letters are sent. Text with nothing left after
// trimming yields no payload at all.
TEST(AppMessages, ChatMessagesAreTrimmedCutToTwoHundredCharactersAndNeverEmpty) {
    const std::string a200(200, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> payload;
    } cases[] = {
        {"hi", "CHATv1:hi"},
        {"  hi there \n", "CHATv1:hi there"},
        {a200, "CHATv1:" + a200},
        {a200 + "b", "CHATv1:" + a200},
        {std::string(199, 'a') + " b", "CHATv1:" + std::string(199, 'a')},  // the cut leaves no space
        {std::string(250, 'x'), "CHATv1:" + std::string(200, 'x')},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_chat(c.text), c.payload) << c.text;
    // Characters, not bytes: 200 two-byte letters fit.
    std::string e200;
    // The loop makes 201 letters of two bytes each, 402 bytes in all. The cut keeps 200 of them,
    // which is 400 bytes, and the prefix "CHATv1:" adds 7.
    for (int i = 0; i < 201; ++i) e200 += "\xc3\xa9";
    EXPECT_EQ(encode_chat(e200)->size(), 7u + 400u);
}

// A payload can be accepted and still have no text: "CHATv1:" alone is empty but not refused.
// Broken UTF-8, control characters (line breaks and the two-byte C1 range included) and a prefix
// with another version or letter case are refused whole, with no part of the text returned.
// Overlong text is cut rather than refused.
TEST(AppMessages, ReceivedChatPayloadsAreCheckedBeforeAnythingShowsThem) {
    struct Case {
        std::string payload;
        std::string text;
        bool refused;
    } cases[] = {
        {"CHATv1:hello", "hello", false},
        {"CHATv1:  hello  ", "hello", false},
        {"CHATv1:", "", false},
        {"CHATv1:    ", "", false},
        {"CHATv1:" + std::string(201, 'z'), std::string(200, 'z'), false},
        {"CHATv1:" + std::string(199, 'z') + " z", std::string(199, 'z'), false},
        {"CHATv1:caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok", false},
        {"CHATv1:bad \xc3", "", true},
        {"CHATv1:bad \xff\xfe", "", true},
        {"CHATv1:two\nlines", "", true},
        {"CHATv1:bell\x07", "", true},
        {"CHATv1:c1 \xc2\x85", "", true},
        {"CHATv2:hello", "", true},
        {"chatv1:hello", "", true},
    };
    for (const Case& c : cases) {
        ChatReceived r = decode_chat(c.payload);
        EXPECT_EQ(r.text, c.text) << c.payload;
        // The refusal is a text, and an empty one means the payload was accepted.
        EXPECT_EQ(!r.refused.empty(), c.refused) << c.payload;
    }
}

// The same bytes mean different things on different channels: "CHATv1:hi" is chat on BULK and
// nothing on EPHEMERAL. The prefix has to be complete, so "CHATv1" without its colon has no kind.
// The row with a zero byte gives its length of 9 (seven for the prefix, the zero and the "x")
// because a plain literal would end at the zero.
TEST(AppMessages, EachKindIsItsChannelAndPrefix) {
    const int BULK = static_cast<int>(Channel::BULK), EPHEMERAL = static_cast<int>(Channel::EPHEMERAL);
    struct Case {
        int channel;
        std::string payload;
        std::optional<AppMessage> kind;
    } cases[] = {
        {BULK, "CHATv1:hi", AppMessage::CHAT},
        {BULK, "CHATv1:", AppMessage::CHAT},
        {EPHEMERAL, "CHATv1:hi", std::nullopt},
        {BULK, "CHATv1", std::nullopt},
        {EPHEMERAL, "VIDEOv1:{}", AppMessage::VIDEO_DRAG},
        {BULK, "VIDEOv1:{}", std::nullopt},
        {BULK, "bulk-hello from alice", AppMessage::GREETING},
        {BULK, "bulk-hello", std::nullopt},
        {7, "CHATv1:hi", std::nullopt},
        {BULK, "", std::nullopt},
        {BULK, std::string("CHATv1:\0x", 9), AppMessage::CHAT},
    };
    for (const Case& c : cases) EXPECT_EQ(app_message_kind(c.channel, c.payload), c.kind) << c.payload;
}

TEST(AppMessages, ScreenDragsKeepTheirWireFormatAndFallBackFieldByField) {
    VideoDrag d;
    // These numbers are exact in binary, so the text stays short and the values read back can be
    // compared with plain equality.
    d.pos = Vec3(0.5f, 1.25f, -2.0f);
    d.yaw = 0.75f;
    d.width = 2.5f;
    const std::string wire = encode_video_drag(d);
    // The whole string is compared because it is the wire format: the keys come in the order p, w,
    // y, and a whole number keeps its decimal, as in -2.0.
    EXPECT_EQ(wire, "VIDEOv1:{\"p\":[0.5,1.25,-2.0],\"w\":2.5,\"y\":0.75}");
    std::optional<VideoDrag> back = decode_video_drag(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pos, d.pos);
    EXPECT_EQ(back->yaw, d.yaw);
    EXPECT_EQ(back->width, d.width);

    // A bad field costs only itself: with "p" too short and "y" a string, "w":3 still counts. A
    // position is taken whole or not at all, so one wrong element brings back (0, 1.2, 0), and
    // 1e300 does not fit a float, so yaw stays 0. Input that is no object, is cut off, has another
    // prefix or is longer than VIDEO_DRAG_MAX_BYTES gives no drag.
    struct Case {
        std::string payload;
        bool decodes;
        Vec3 pos;
        float yaw, width;
    } cases[] = {
        {"VIDEOv1:{}", true, Vec3(0, 1.2f, 0), 0.0f, 1.6f},
        {"VIDEOv1:{\"p\":[1,2],\"y\":\"x\",\"w\":3}", true, Vec3(0, 1.2f, 0), 0.0f, 3.0f},
        {"VIDEOv1:{\"p\":[1,\"a\",3],\"y\":1e300,\"w\":null}", true, Vec3(0, 1.2f, 0), 0.0f, 1.6f},
        {"VIDEOv1:{\"p\":[1,2,3],\"extra\":{\"k\":[]}}", true, Vec3(1, 2, 3), 0.0f, 1.6f},
        {"VIDEOv1:[1,2,3]", false, {}, 0, 0},
        {"VIDEOv1:", false, {}, 0, 0},
        {"VIDEOv1:{\"p\":", false, {}, 0, 0},
        {"CHATv1:{}", false, {}, 0, 0},
        {"VIDEOv1:{\"pad\":\"" + std::string(VIDEO_DRAG_MAX_BYTES, 'x') + "\"}", false, {}, 0, 0},
    };
    for (const Case& c : cases) {
        std::optional<VideoDrag> r = decode_video_drag(c.payload);
        ASSERT_EQ(r.has_value(), c.decodes) << c.payload;
        if (!r) continue;
        EXPECT_EQ(r->pos, c.pos) << c.payload;
        EXPECT_EQ(r->yaw, c.yaw) << c.payload;
        EXPECT_EQ(r->width, c.width) << c.payload;
    }
}

TEST(AppMessages, TheDispatchTableHandsEachKindToItsHandlerAndLogsOnlyTheSizeOfTheRest) {
    // VIDEO_DRAG gets no handler on purpose, to show that a known kind without one still counts as
    // known and logs nothing.
    AppMessageDispatch dispatch;
    std::vector<std::string> got;
    dispatch.set_handler(AppMessage::CHAT, [&](const std::string& peer, const std::string& payload) {
        got.push_back("chat " + peer + " " + payload);
    });
    dispatch.set_handler(AppMessage::GREETING, [&](const std::string& peer, const std::string& payload) {
        got.push_back("greeting " + peer + " " + payload);
    });
    const int BULK = static_cast<int>(Channel::BULK), EPHEMERAL = static_cast<int>(Channel::EPHEMERAL);
    struct Case {
        int channel;
        const char* payload;
        bool known;
        // The logged line holds channel, peer and byte count, never the payload, which may be
        // private: "CHATv1:secret words" on the wrong channel appears only as 19 bytes.
        const char* logged;  // "" for nothing
    } cases[] = {
        {BULK, "CHATv1:hello", true, ""},
        {BULK, "bulk-hello from bob", true, ""},
        {EPHEMERAL, "VIDEOv1:{\"w\":2}", true, ""},  // no handler: dropped, never ordinary data
        {EPHEMERAL, "CHATv1:secret words", false, "[varquel] data ch=2 from bob: 19 bytes\n"},
        {BULK, "https://media.example/x?api_key=K", false, "[varquel] data ch=3 from bob: 33 bytes\n"},
        {7, "", false, "[varquel] data ch=7 from bob: 0 bytes\n"},
    };
    for (const Case& c : cases) {
        // A fresh capture per row keeps the lines of one payload from being counted for the next.
        LogCapture log;
        EXPECT_EQ(dispatch.dispatch("bob", c.channel, c.payload), c.known) << c.payload;
        EXPECT_EQ(log.text(), c.logged) << c.payload;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"chat bob CHATv1:hello", "greeting bob bulk-hello from bob"}));
    // The encoded greeting is the same text the table above recognises as GREETING, so the sending
    // and receiving sides agree.
    EXPECT_EQ(encode_greeting("bob"), "bulk-hello from bob");
}
}  // namespace
}  // namespace vq
