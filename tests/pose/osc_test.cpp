/*
 * Checks the OSC reader and writer against packets put together byte by byte. Small builders make
 * padded strings, big-endian numbers, messages and bundles; parse runs osc_parse over a packet and
 * collects its messages along with counters for invalid, cut and too deeply nested parts. Messages
 * hold views, so a packet has to stay alive while their text is read. For damaged packets the
 * tests state how much must survive.
 */
#include "pose/osc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace vq {
namespace {

// Builders for hand-made packets.
std::string pad(std::string s) {
    // One NUL goes in before the padding, because an OSC string must end in a NUL even when its
    // length is already a multiple of four: ",fff" becomes 8 bytes.
    s.push_back('\0');
    while (s.size() % 4) s.push_back('\0');
    return s;
}
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Copies the bit pattern instead of converting the value, so NaN and infinity go into the packet
// as they are.
std::string f32(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return be32(b);
}
std::string f64(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return be32(uint32_t(b >> 32)) + be32(uint32_t(b));
}
std::string msg3(const std::string& address, float x, float y, float z) {
    return pad(address) + pad(",fff") + f32(x) + f32(y) + f32(z);
}
// After the name come 8 bytes of time tag, zero here, then each element behind its size. There is
// no total, so bytes appended to a bundle are read as further elements; some damaged packets below
// rely on that.
std::string bundle(const std::vector<std::string>& elements) {
    std::string b = pad("#bundle") + std::string(8, '\0');
    for (auto& e : elements) b += be32(uint32_t(e.size())) + e;
    return b;
}

struct Collected {
    std::vector<OscMessage> messages;
    OscParseStats stats;
};
// The messages view into `packet`, which must outlive them.
Collected parse(std::string&&) = delete;
Collected parse(const std::string& packet) {
    Collected c;
    auto each = [&](const OscMessage& m) { c.messages.push_back(m); };
    c.stats = osc_parse(packet, each);
    return c;
}

TEST(Osc, EncodedMessageRoundTripsExactly) {
    char buf[64];
    const float v[3] = {1.5f, -2.25f, 3.75f};
    size_t n = osc_encode_floats(buf, "/tracking/trackers/1/position", v);
    EXPECT_EQ(n % 4, 0u);
    EXPECT_EQ(std::string(buf, n), msg3("/tracking/trackers/1/position", 1.5f, -2.25f, 3.75f));
    const std::string packet(buf, n);
    Collected c = parse(packet);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].address, "/tracking/trackers/1/position");
    EXPECT_EQ(c.messages[0].tags, "fff");
    ASSERT_EQ(c.messages[0].arg_count, 3);
    EXPECT_EQ(c.messages[0].args[0].number, 1.5);
    EXPECT_EQ(c.messages[0].args[1].number, -2.25);
    EXPECT_EQ(c.messages[0].args[2].number, 3.75);
    // The address takes 32 bytes and the tags 8, so 40 leaves no room for the 12 bytes of floats;
    // the encoder then returns 0 instead of a partial length.
    EXPECT_EQ(osc_encode_floats(std::span<char>(buf, 40), "/tracking/trackers/1/position", v), 0u);
}

TEST(Osc, EveryTagKindIsRead) {
    // The blob: length 5, then its 5 bytes padded to 8.
    std::string m = pad("/a") + pad(",ifdsbTFNI") + be32(uint32_t(-7)) + f32(0.5f) + f64(2.5) + pad("hi") +
                    be32(5) + std::string("abcde\0\0\0", 8);
    OscMessage out;
    ASSERT_TRUE(osc_parse_message(m, out));
    ASSERT_EQ(out.arg_count, 9);
    EXPECT_EQ(out.args[0].number, -7);
    EXPECT_EQ(out.args[1].number, 0.5);
    EXPECT_EQ(out.args[2].number, 2.5);
    EXPECT_EQ(out.args[3].text, "hi");
    EXPECT_EQ(out.args[4].tag, 'b');
    EXPECT_EQ(out.args[5].number, 1.0);
    EXPECT_EQ(out.args[6].number, 0.0);
    EXPECT_EQ(out.args[8].tag, 'I');
}

TEST(Osc, BundlesYieldTheirMessagesInOrderAndNestedOnesToo) {
    std::string head_pos = msg3("/tracking/trackers/head/position", 1, 2, 3);
    std::string head_rot = msg3("/tracking/trackers/head/rotation", 4, 5, 6);
    const std::string two = bundle({head_pos, head_rot});
    Collected c = parse(two);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0].address, "/tracking/trackers/head/position");
    EXPECT_EQ(c.messages[1].address, "/tracking/trackers/head/rotation");
    EXPECT_EQ(c.messages[1].args[2].number, 6.0);

    const std::string three = bundle({head_pos, bundle({head_rot, bundle({head_pos})})});
    Collected nested = parse(three);
    EXPECT_EQ(nested.messages.size(), 3u);
    EXPECT_EQ(nested.stats.too_deep, 0);

    // Nesting past the limit is skipped without recursing further; what sits beside it is kept.
    std::string deep = head_pos;
    for (int i = 0; i < OSC_MAX_BUNDLE_DEPTH + 4; ++i) deep = bundle({deep});
    const std::string beside = bundle({head_rot, deep});
    Collected d = parse(beside);
    EXPECT_EQ(d.messages.size(), 1u);
    // Counts once: the parser stops at the first bundle past the limit and does not see those
    // inside it.
    EXPECT_EQ(d.stats.too_deep, 1);
}

TEST(Osc, BadPacketsYieldNothingOrWhatCameBeforeTheFault) {
    const std::string good = msg3("/tracking/trackers/2/position", 1, 2, 3);
    struct Case {
        const char* name;
        std::string packet;
        size_t messages;
        int invalid, cut;
    };
    std::string zero_size = bundle({good}) + be32(0) + good;
    std::string past_end = bundle({good}) + be32(400) + good;
    std::string cut_size = bundle({good}) + std::string(2, '\0');
    // A bad message inside a bundle costs only itself, since its size still leads to the next
    // element. A bad size leaves no way to find the next one, so the bundle ends there and counts
    // as cut.
    const Case cases[] = {
        {"plain text", "not osc at all", 0, 1, 0},
        {"empty", "", 0, 1, 0},
        {"address without slash", pad("tracking") + pad(",fff") + f32(1) + f32(2) + f32(3), 0, 1, 0},
        {"tags without comma", pad("/a") + pad("fff") + f32(1) + f32(2) + f32(3), 0, 1, 0},
        {"no tag string at all", pad("/a"), 0, 1, 0},
        {"unknown tag", pad("/a") + pad(",fxf") + f32(1) + f32(2) + f32(3), 0, 1, 0},
        {"short '#bundle'", pad("#bundle"), 0, 1, 0},
        {"bundle element of size 0 ends it", zero_size, 1, 0, 1},
        {"bundle element past the end ends it", past_end, 1, 0, 1},
        {"bundle size field cut", cut_size, 1, 0, 1},
        {"bad message inside a bundle", bundle({"garbage!", good}), 1, 1, 0},
        {"address unterminated at the end", std::string("/tracking/trackers/1/pos"), 0, 1, 0},
    };
    for (const Case& k : cases) {
        Collected c = parse(k.packet);
        EXPECT_EQ(c.messages.size(), k.messages) << k.name;
        EXPECT_EQ(c.stats.invalid, k.invalid) << k.name;
        EXPECT_EQ(c.stats.cut, k.cut) << k.name;
    }
}

TEST(Osc, MissingBytesAtTheEndReadAsZero) {
    std::string full = msg3("/tracking/trackers/1/position", 1.5f, -2.25f, 3.75f);
    // The tags fix the count at three, whatever the bytes. Cutting 4 removes the third float, 6
    // also half of the second, 12 all three; the second is left unchecked because of that half.
    for (size_t cut : {size_t(4), size_t(6), size_t(12)}) {
        OscMessage m;
        const std::string packet = full.substr(0, full.size() - cut);
        ASSERT_TRUE(osc_parse_message(packet, m)) << cut;
        ASSERT_EQ(m.arg_count, 3);
        EXPECT_EQ(m.args[0].number, cut < 12 ? 1.5 : 0.0) << cut;
        EXPECT_EQ(m.args[2].number, 0.0) << cut;
    }
    // A blob whose length runs past the end swallows the rest and reads no further.
    OscMessage m;
    // The packet is a temporary, so the views in m are dead after this statement and just the
    // count and a number are read. The length is near the top of 32 bits, where adding it to an
    // offset could wrap.
    ASSERT_TRUE(osc_parse_message(pad("/b") + pad(",bf") + be32(0xFFFFFFF0u) + "xy", m));
    EXPECT_EQ(m.arg_count, 2);
    EXPECT_EQ(m.args[1].number, 0.0);
}

TEST(Osc, NonFiniteNumbersArriveAsTheyAreForTheReceiverToJudge) {
    OscMessage m;
    ASSERT_TRUE(osc_parse_message(msg3("/x", std::nanf(""), INFINITY, 1), m));
    EXPECT_TRUE(std::isnan(m.args[0].number));
    EXPECT_TRUE(std::isinf(m.args[1].number));
}

TEST(Osc, ManyArgumentsAreCheckedButOnlyTheFirstAreKept) {
    std::string tags = "," + std::string(40, 'f');
    std::string m = pad("/many") + pad(tags);
    for (int i = 0; i < 40; ++i) m += f32(float(i));
    OscMessage out;
    ASSERT_TRUE(osc_parse_message(m, out));
    EXPECT_EQ(out.arg_count, OscMessage::MAX_ARGS);
    // Each argument equals its index, so the last one kept must be MAX_ARGS - 1.
    EXPECT_EQ(out.args[OscMessage::MAX_ARGS - 1].number, OscMessage::MAX_ARGS - 1);
    // The 41st tag lies beyond what is kept, yet it spoils the message: tags are checked to the
    // end.
    EXPECT_FALSE(osc_parse_message(pad("/many") + pad(tags + "z"), out));
}

TEST(Osc, AFloodOfMessagesInOneDatagramIsParsedWhole) {
    std::vector<std::string> many(2000, msg3("/tracking/trackers/3/position", 1, 2, 3));
    // 2000 elements of 4 + 52 bytes and a 16-byte head make 112016 bytes, more than one UDP
    // datagram can carry.
    const std::string flood = bundle(many);
    Collected c = parse(flood);
    EXPECT_EQ(c.messages.size(), 2000u);
}

}  // namespace
}  // namespace vq
