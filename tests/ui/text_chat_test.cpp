/*
 * Checks chat text on its way out and in, then the finger gesture that fires after a hold.
 * encode_chat gives a prefixed payload or nothing, and decode_chat gives text plus a refusal
 * reason that stays empty on success. Both trim and cut to 200 characters, so the receiver applies
 * the limit again. The gesture keeps state between updates, so its steps run in order on one
 * object per case.
 */
#include "ui/text_chat.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(TextChat, MessagesAreTrimmedCutToTwoHundredCharactersAndNeverEmpty) {
    const std::string a200(200, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> payload;
    } cases[] = {
        {"hi", "CHATv1:hi"},
        {"  hi there \n", "CHATv1:hi there"},
        {a200, "CHATv1:" + a200},
        {a200 + "b", "CHATv1:" + a200},
        {std::string(250, 'x'), "CHATv1:" + std::string(200, 'x')},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_chat(c.text), c.payload) << c.text;
    // Characters, not bytes: 200 two-byte letters fit.
    std::string e200;
    // 201 letters make 402 bytes. The cut leaves 200 letters, or 400 bytes, and the prefix adds 7;
    // a cut counted in bytes would give 207.
    for (int i = 0; i < 201; ++i) e200 += "\xc3\xa9";
    EXPECT_EQ(encode_chat(e200)->size(), 7u + 400u);
}

TEST(TextChat, ReceivedPayloadsAreCheckedBeforeAnythingShowsThem) {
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
        // Empty text alone does not mean refusal: a blank message after the right prefix is
        // accepted, while broken UTF-8, control characters and a wrong or lower-case prefix give a
        // reason.
        EXPECT_EQ(!r.refused.empty(), c.refused) << c.payload;
    }
}

TEST(TextChat, TheGestureFiresOnceAfterAHoldWithHysteresis) {
    struct Step {
        std::optional<float> ring, little;
        float dt;
        bool fires;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::optional<float> none;
    const Case cases[] = {
        {"held 0.45 s: nothing", {{0.01f, none, 0.45f, false}, {0.1f, none, 0.1f, false}}},
        {"held 0.95 s: once",
         {{0.01f, none, 0.5f, false}, {0.01f, none, 0.45f, true}, {0.01f, none, 1.0f, false}}},
        {"little finger alike", {{none, 0.01f, 0.8f, true}}},
        {"both alike", {{0.02f, 0.01f, 0.8f, true}}},
        {"no valid tips never", {{none, none, 2.0f, false}}},
        {"0.03 m stays engaged", {{0.01f, none, 0.5f, false}, {0.03f, none, 0.3f, true}}},
        {"0.03 m does not engage", {{0.03f, none, 2.0f, false}}},
        {"beyond 0.045 m lets go",
         {{0.01f, none, 0.5f, false}, {0.05f, none, 0.1f, false}, {0.01f, none, 0.5f, false}}},
        {"again after letting go",
         {{0.01f, none, 0.8f, true}, {0.06f, none, 0.1f, false}, {0.01f, none, 0.8f, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChatGesture g;
        // Letting go restarts the hold time: 0.5 s, a step at 0.05 m, then 0.5 s fires nothing.
        for (const Step& s : c.steps) EXPECT_EQ(g.update(s.ring, s.little, s.dt), s.fires);
    }
    ChatGesture g;
    // The little finger is nearer, 0.01 against 0.02, and is the tip reported.
    g.update(0.02f, 0.01f, 1.0f);
    EXPECT_STREQ(g.last_tip(), "pinky");
}

}  // namespace
}  // namespace vq
