/*
 * Pins down the pose packet format byte by byte and checks what the decoder makes of good, older
 * and damaged packets. Tests start from a small record, add the parts they are about, encode it,
 * and compare sizes, single bytes or the decoded record. Two header bytes, a 4-byte timestamp and
 * 14 bytes for the head come first; optional blocks follow without gaps, so offsets such as 20, 48
 * and 125 depend on which blocks are present. Two tests run once with hardware conversion of half
 * floats and once with portable code, through a switch shared by the whole codec.
 */
#include "pose/pose_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/core/text.h"

namespace vq {
namespace {

std::string hex(const std::string& s) {
    return hex_encode(s);
}

std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

PoseRecord head_only(int64_t ts = 1000) {
    PoseRecord p;
    p.timestamp_ms = ts;
    p.head = Transform::from_translation(Vec3(0, 1.6f, 0));
    return p;
}

// With the offsets used here the points stay between -0.2 and 0.21, inside the -0.25 to 0.25 that
// a finger byte can express, so nothing is clamped. Another n than 25 makes a list that cannot be
// sent.
std::vector<Vec3> finger_list(float offset, size_t n = 25) {
    std::vector<Vec3> f;
    for (size_t i = 0; i < n; ++i) {
        float t = static_cast<float>(i) / 24.0f;
        f.emplace_back(-0.2f + 0.4f * t + offset, 0.1f * t - 0.05f, 0.2f - 0.3f * t);
    }
    return f;
}

PoseRecord full_pose() {
    PoseRecord p = head_only(123456);
    p.head = Transform(Basis::from_euler(Vec3(0.1f, 0.7f, -0.05f)), Vec3(0.3f, 1.65f, -0.4f));
    p.hand_l = Transform(Basis::from_euler(Vec3(0.4f, -0.3f, 1.2f)), Vec3(-0.3f, 1.2f, -0.5f));
    p.hand_r = Transform(Basis::from_euler(Vec3(-0.4f, 0.3f, -1.2f)), Vec3(0.35f, 1.1f, -0.45f));
    p.fingers_l = finger_list(0.0f);
    p.fingers_r = finger_list(0.01f);
    p.face = {0.0f, 0.25f, 0.5f, 1.0f};
    p.seated = true;
    p.crouch = 0.4f;
    p.body.set_xform("hips", Transform(Basis::from_euler(Vec3(0, 0.5f, 0)), Vec3(0.1f, 0.95f, -0.2f)));
    p.body.set_xform("chest", Transform(Basis::from_euler(Vec3(0.2f, 0.5f, 0)), Vec3(0.1f, 1.3f, -0.2f)));
    p.body.set_xform("foot_l", Transform::from_translation(Vec3(-0.1f, 0.05f, 0)));
    p.body.set_xform("foot_r", Transform::from_translation(Vec3(0.1f, 0.05f, 0.1f)));
    p.body.set_hint("elbow_l", Vec3(-0.4f, 1.2f, 0));
    p.body.set_hint("elbow_r", Vec3(0.4f, 1.2f, 0));
    p.body.set_hint("knee_l", Vec3(-0.1f, 0.5f, 0.1f));
    p.body.set_hint("knee_r", Vec3(0.1f, 0.5f, 0.1f));
    return p;
}

void expect_transform_near(const Transform& a, const Transform& b, float pos_eps, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_NEAR(a.origin.x, b.origin.x, pos_eps);
    EXPECT_NEAR(a.origin.y, b.origin.y, pos_eps);
    EXPECT_NEAR(a.origin.z, b.origin.z, pos_eps);
    EXPECT_TRUE(a.basis.is_equal_approx(b.basis, 2e-3f));
}

TEST(PoseCodec, HeadOnlyExampleIsTheTwentyBytes) {
    std::string packet = PoseCodec::encode(head_only());
    // Read in order: 40 is version 4 with no flags, 00 the second flag byte, e8030000 the
    // timestamp 1000 with its low byte first, then the position with 663e for 1.6, and the
    // quaternion 0, 0, 0, 1, whose 1 is 003c.
    EXPECT_EQ(hex(packet), "4000e80300000000663e0000000000000000003c");
}

TEST(PoseCodec, TimestampKeepsTheLow32Bits) {
    std::string packet = PoseCodec::encode(head_only((int64_t{1} << 32) + 1000));
    EXPECT_EQ(hex(packet.substr(2, 4)), "e8030000");
    // The upper half is not in the packet, so the decoder gives back 1000 and not the number that
    // was encoded.
    EXPECT_EQ(PoseCodec::decode(packet)->timestamp_ms, 1000);
}

TEST(PoseCodec, SizesOfTheBlocks) {
    PoseRecord p = head_only();
    EXPECT_EQ(PoseCodec::encode(p).size(), 20u);
    p.hand_l = Transform();
    p.hand_r = Transform();
    // Each hand is a transform of 14 bytes: three halves for the position and four for the
    // rotation. An identity transform counts as present.
    EXPECT_EQ(PoseCodec::encode(p).size(), 48u);
    p.fingers_l = finger_list(0);
    p.fingers_r = finger_list(0);
    // Each finger block is a count byte and 25 x 3 coordinate bytes, so two add 152.
    EXPECT_EQ(PoseCodec::encode(p).size(), 200u);
    PoseRecord full = full_pose();
    full.face.clear();
    // 200 as above, 1 for posture, 1 for the body mask, four transforms of 14 and four hints of 6
    // make 282. The face is left out, as its length varies.
    EXPECT_EQ(PoseCodec::encode(full).size(), 282u);
}

TEST(PoseCodec, FullPoseRoundTrips) {
    PoseRecord in = full_pose();
    std::string packet = PoseCodec::encode(in);
    EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x4F);
    EXPECT_EQ(static_cast<uint8_t>(packet[1]), 0x01);
    auto out = PoseCodec::decode(packet);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->timestamp_ms, 123456);
    expect_transform_near(out->head, in.head, 2e-3f, "head");
    ASSERT_TRUE(out->hand_l && out->hand_r);
    expect_transform_near(*out->hand_l, *in.hand_l, 2e-3f, "hand_l");
    expect_transform_near(*out->hand_r, *in.hand_r, 2e-3f, "hand_r");
    ASSERT_EQ(out->fingers_l.size(), 25u);
    ASSERT_EQ(out->fingers_r.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        // A finger byte steps by 0.5 / 255, about 0.002, and is truncated; three axes off by a
        // whole step give a distance of about 0.0034.
        EXPECT_NEAR(glm::length(out->fingers_l[i] - in.fingers_l[i]), 0.0f, 0.004f);
        EXPECT_NEAR(glm::length(out->fingers_r[i] - in.fingers_r[i]), 0.0f, 0.004f);
    }
    ASSERT_EQ(out->face.size(), 4u);
    EXPECT_FLOAT_EQ(out->face[0], 0.0f);
    EXPECT_NEAR(out->face[1], 0.25f, 1.0f / 255);
    EXPECT_FLOAT_EQ(out->face[3], 1.0f);
    EXPECT_TRUE(out->seated);
    EXPECT_NEAR(out->crouch, 0.4f, 1e-5f);
    for (const char* key : PoseBody::XFORM_KEYS) {
        ASSERT_NE(out->body.xform(key), nullptr) << key;
        expect_transform_near(*out->body.xform(key), *in.body.xform(key), 2e-3f, key);
    }
    for (const char* key : PoseBody::HINT_KEYS) {
        ASSERT_NE(out->body.hint(key), nullptr) << key;
        EXPECT_NEAR(glm::length(*out->body.hint(key) - *in.body.hint(key)), 0.0f, 2e-3f) << key;
    }
}

TEST(PoseCodec, RotationsSurviveWithTheirScaleRemoved) {
    // Includes half turns about each axis, where the trace of the basis is negative.
    const Basis rotations[] = {
        Basis::from_euler(Vec3(0.3f, -1.0f, 0.2f)), Basis::from_axis_angle(Vec3(1, 0, 0), PI),
        Basis::from_axis_angle(Vec3(0, 1, 0), PI), Basis::from_axis_angle(Vec3(0, 0, 1), PI),
        Basis::from_axis_angle(glm::normalize(Vec3(1, 1, 0)), 3.0f)};
    for (const Basis& rot : rotations) {
        PoseRecord p = head_only();
        // The packet carries a quaternion, which has no room for scale. The scale has to come out
        // of the basis before the conversion, or the decoded rotation would be wrong; the result
        // is therefore compared with rot alone.
        p.head.basis = rot * Basis::from_scale(Vec3(1.7f, 0.5f, 2.0f));  // a scaled node
        auto out = PoseCodec::decode(PoseCodec::encode(p));
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->head.basis.is_equal_approx(rot, 2e-3f));
    }
}

TEST(PoseCodec, OneTrackedHandSendsNoHandsAndNoFingers) {
    PoseRecord p = head_only();
    p.hand_l = Transform();
    p.fingers_l = finger_list(0);
    p.fingers_r = finger_list(0);
    std::string packet = PoseCodec::encode(p);
    // The hands travel as a pair or not at all, and fingers need the hands, so the packet is as
    // small as one with a head alone.
    EXPECT_EQ(packet.size(), 20u);
    auto out = PoseCodec::decode(packet);
    EXPECT_FALSE(out->hand_l || out->hand_r);
    EXPECT_TRUE(out->fingers_l.empty());
}

TEST(PoseCodec, FingerListOfWrongLengthTravelsAsCountZero) {
    PoseRecord p = head_only();
    p.hand_l = Transform();
    p.hand_r = Transform();
    p.fingers_l = finger_list(0, 24);
    p.fingers_r = finger_list(0);
    std::string packet = PoseCodec::encode(p);
    // The left list has 24 points and shrinks to its count byte; the right one keeps its 76 bytes,
    // and the zero count lets the decoder find where it starts.
    EXPECT_EQ(packet.size(), 48u + 1 + 76);
    EXPECT_EQ(static_cast<uint8_t>(packet[48]), 0);
    auto out = PoseCodec::decode(packet);
    EXPECT_TRUE(out->fingers_l.empty());
    EXPECT_EQ(out->fingers_r.size(), 25u);
}

TEST(PoseCodec, FingerCoordinateQuantisation) {
    // The byte is (v + 0.25) / 0.5 x 255, clamped and truncated: 0 gives 127.5 and so 127, 0.1
    // gives 178.5 and so 178.
    const std::pair<float, int> cases[] = {{-0.3f, 0},  {-0.25f, 0},  {0.0f, 127},
                                           {0.1f, 178}, {0.25f, 255}, {0.3f, 255}};
    for (auto [v, q] : cases) EXPECT_EQ(PoseCodec::quantize_finger(v), q) << v;
    EXPECT_FLOAT_EQ(PoseCodec::dequantize_finger(0), -0.25f);
    EXPECT_FLOAT_EQ(PoseCodec::dequantize_finger(255), 0.25f);
}

// The equivalence tests run with the processor's half conversions and with the portable code.
class PoseCodecHalves : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The call returns the mode in effect, which differs from the one asked for where the
        // processor lacks the conversion; the hardware run is then skipped instead of testing the
        // portable code twice.
        if (PoseCodec::use_hardware_halves(GetParam()) != GetParam())
            GTEST_SKIP() << "no hardware half conversion";
    }
    // The switch outlives the test, so without this the tests after a portable run would stay on
    // the portable code.
    void TearDown() override { PoseCodec::use_hardware_halves(true); }
};
INSTANTIATE_TEST_SUITE_P(Paths, PoseCodecHalves, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "hardware" : "portable"; });

TEST_P(PoseCodecHalves, PacketBytesMatchThePrimitiveEncodings) {
    // The encoder converts whole transforms and finger blocks at once; every byte must equal what
    // the one-value conversions give, special values included.
    const float values[] = {0.0f,
                            -0.0f,
                            1.6f,
                            -1.6f,
                            1.0f + 1.0f / 2048,
                            1.0f + 3.0f / 2048,
                            65504.0f,
                            65520.0f,
                            1e6f,
                            -1e6f,
                            5.96e-8f,
                            3e-6f,
                            -3e-6f,
                            6.1035e-5f,
                            0.333333f,
                            123.456f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    for (float v : values) {
        SCOPED_TRACE(v);
        PoseRecord p = head_only();
        p.head.origin = Vec3(v, -v, 0.5f * v);
        std::string packet = PoseCodec::encode(p);
        auto half_at = [&](size_t off) {
            // char may be signed: without the inner cast a low byte such as 0x80 would be
            // sign-extended and overwrite the upper byte.
            return static_cast<uint16_t>(static_cast<uint8_t>(packet[off]) |
                                         static_cast<uint8_t>(packet[off + 1]) << 8);
        };
        EXPECT_EQ(half_at(6), PoseCodec::float_to_half(v));
        EXPECT_EQ(half_at(8), PoseCodec::float_to_half(-v));
        EXPECT_EQ(half_at(10), PoseCodec::float_to_half(0.5f * v));
    }
    PoseRecord p = head_only();
    p.hand_l = Transform();
    p.hand_r = Transform();
    for (int i = 0; i < 25; ++i) {
        // a repeats the 18 special values, scaled down, with infinity and NaN among them; b runs
        // from -0.26 to 0.244 and so starts just below the range.
        float a = values[i % std::size(values)] * 0.01f, b = -0.26f + 0.021f * static_cast<float>(i);
        p.fingers_l.emplace_back(a, b, -a);
        p.fingers_r.emplace_back(b, a, 0.25f - 0.02f * static_cast<float>(i));
    }
    std::string packet = PoseCodec::encode(p);
    for (size_t i = 0; i < 25; ++i)
        for (int c = 0; c < 3; ++c) {
            // The left count is byte 48, so its coordinates start at 49; 75 bytes later comes the
            // right count at 124, with its coordinates from 125.
            EXPECT_EQ(static_cast<uint8_t>(packet[49 + 3 * i + c]),
                      PoseCodec::quantize_finger(p.fingers_l[i][c]));
            EXPECT_EQ(static_cast<uint8_t>(packet[125 + 3 * i + c]),
                      PoseCodec::quantize_finger(p.fingers_r[i][c]));
        }
    EXPECT_EQ(PoseCodec::quantize_finger(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST_P(PoseCodecHalves, DecodedHalvesMatchHalfToFloatForEveryValue) {
    std::string packet = PoseCodec::encode(head_only());
    for (uint32_t h = 0; h < 65536; ++h) {
        // Overwrites the head's x in place, low byte first, which reaches all 65536 patterns
        // without depending on what the encoder can produce.
        packet[6] = static_cast<char>(h & 0xff);
        packet[7] = static_cast<char>(h >> 8);
        float expected = PoseCodec::half_to_float(static_cast<uint16_t>(h));
        float got = PoseCodec::decode(packet)->head.origin.x;
        // A NaN has to stay a NaN, but its bits may differ; other values are compared bit by bit,
        // which also tells -0 from 0.
        if (std::isnan(expected))
            ASSERT_TRUE(std::isnan(got)) << h;
        else
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << h;
    }
}

TEST(PoseCodec, DecodedFingerCoordinatesMatchDequantizeForEveryByte) {
    PoseRecord p = head_only();
    p.hand_l = Transform();
    p.hand_r = Transform();
    p.fingers_l = finger_list(0);
    p.fingers_r = finger_list(0);
    std::string packet = PoseCodec::encode(p);
    // The rounds start at 0, 75, 150 and 225, and the last one runs past 255, so the left hand
    // meets each byte value. The right hand steps by 3 instead, so that a mix-up of the two blocks
    // shows.
    for (int base = 0; base < 256; base += 75) {
        for (int i = 0; i < 75; ++i) {
            packet[49 + static_cast<size_t>(i)] = static_cast<char>((base + i) & 0xff);
            packet[125 + static_cast<size_t>(i)] = static_cast<char>((base + 3 * i) & 0xff);
        }
        auto out = PoseCodec::decode(packet);
        ASSERT_TRUE(out);
        for (int i = 0; i < 75; ++i) {
            ASSERT_EQ(out->fingers_l[static_cast<size_t>(i / 3)][i % 3],
                      PoseCodec::dequantize_finger((base + i) & 0xff));
            ASSERT_EQ(out->fingers_r[static_cast<size_t>(i / 3)][i % 3],
                      PoseCodec::dequantize_finger((base + 3 * i) & 0xff));
        }
    }
}

TEST(PoseCodec, PostureByte) {
    struct Case {
        bool seated;
        float crouch;
        int byte;
        float decoded;
    };
    // The top bit is seated and the lower seven hold the crouch: 0 for none, and 1 to 127 spread
    // over 0.25 to 0.6. So 0.4 is 1 + 0.15 / 0.35 x 126 = 55, or 183 when seated. A crouch of 0.1
    // is lifted to the lowest step and comes back as 0.25; 0.9 is held at 0.6.
    const Case cases[] = {{false, 0.1f, 1, 0.25f},  {false, 0.4f, 55, 0.4f}, {false, 0.6f, 127, 0.6f},
                          {false, 0.9f, 127, 0.6f}, {true, 0.4f, 183, 0.4f}, {true, 0.0f, 128, 0.0f},
                          {true, -1.0f, 128, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strf("seated=%d crouch=%.2f", c.seated, c.crouch));
        PoseRecord p = head_only();
        p.seated = c.seated;
        p.crouch = c.crouch;
        std::string packet = PoseCodec::encode(p);
        ASSERT_EQ(packet.size(), 21u);
        EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x48);
        EXPECT_EQ(static_cast<uint8_t>(packet[20]), c.byte);
        auto out = PoseCodec::decode(packet);
        EXPECT_EQ(out->seated, c.seated);
        EXPECT_NEAR(out->crouch, c.decoded, 1e-5f);
    }
    PoseRecord standing = head_only();
    EXPECT_EQ(PoseCodec::encode(standing).size(), 20u);  // no posture byte at all
}

TEST(PoseCodec, PartialBodyMask) {
    PoseRecord p = head_only();
    p.body.set_xform("hips", Transform(Basis::from_euler(Vec3(0, 1.0f, 0)), Vec3(2.5f, 0.9f, -3.0f)));
    p.body.set_hint("knee_l", Vec3(2.4f, 0.5f, -2.9f));
    // An unknown name is refused and leaves no trace: the size below has room just for the hips
    // and knee_l.
    EXPECT_FALSE(p.body.set_xform("tail", Transform()));
    std::string packet = PoseCodec::encode(p);
    ASSERT_EQ(packet.size(), 20u + 1 + 14 + 6);
    EXPECT_EQ(static_cast<uint8_t>(packet[1]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(packet[20]), 0x41);
    auto out = PoseCodec::decode(packet);
    ASSERT_NE(out->body.xform("hips"), nullptr);
    ASSERT_NE(out->body.hint("knee_l"), nullptr);
    EXPECT_EQ(out->body.xform("chest"), nullptr);
    EXPECT_EQ(out->body.hint("knee_r"), nullptr);
    EXPECT_LT(glm::length(out->body.xform("hips")->origin - p.body.xform("hips")->origin), 0.02f);
    EXPECT_LT(glm::length(*out->body.hint("knee_l") - *p.body.hint("knee_l")), 0.02f);
}

TEST(PoseCodec, FaceListIsCappedAt255) {
    PoseRecord p = head_only();
    p.face.assign(300, 0.5f);
    p.face[0] = 2.0f;
    p.face[1] = -1.0f;
    std::string packet = PoseCodec::encode(p);
    EXPECT_EQ(packet.size(), 20u + 1 + 255);
    EXPECT_EQ(static_cast<uint8_t>(packet[20]), 255);
    auto out = PoseCodec::decode(packet);
    ASSERT_EQ(out->face.size(), 255u);
    EXPECT_FLOAT_EQ(out->face[0], 1.0f);
    EXPECT_FLOAT_EQ(out->face[1], 0.0f);
    EXPECT_NEAR(out->face[2], 0.5f, 1.0f / 255);
}

TEST(PoseCodec, FaceBytesClampAndTruncate) {
    // Weights go four at a time with a scalar tail: every byte is clamp(v, 0, 1) x 255 truncated.
    const float inf = std::numeric_limits<float>::infinity();
    // 19 values make four groups of four and a tail of three, so both ways are used. Truncation
    // shows in 0.999, which gives 254.7 and so 254.
    const std::pair<float, uint8_t> cases[] = {
        {0.0f, 0},     {-0.0f, 0},   {-1.0f, 0},    {std::numeric_limits<float>::quiet_NaN(), 0},
        {1.0f, 255},   {2.0f, 255},  {inf, 255},    {-inf, 0},
        {0.5f, 127},   {1e-40f, 0},  {0.999f, 254}, {1.0f / 255.0f, 1},
        {0.25f, 63},   {0.75f, 191}, {0.1f, 25},    {0.004f, 1},
        {0.996f, 253}, {0.3f, 76},   {0.6f, 153}};
    PoseRecord p = head_only();
    for (auto [v, q] : cases) p.face.push_back(v);
    std::string packet = PoseCodec::encode(p);
    ASSERT_EQ(packet.size(), 21u + std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(static_cast<uint8_t>(packet[21 + i]), cases[i].second) << cases[i].first;
}

TEST(PoseCodec, RejectedVersions) {
    // The version is the upper half of the first byte: 0, 5 and 15 are refused, and so is a packet
    // with no byte to read it from.
    for (std::string bad : {std::string(), unhex("00"), unhex("50e803"), unhex("ff00")})
        EXPECT_FALSE(PoseCodec::decode(bad)) << hex(bad);
}

TEST(PoseCodec, OlderVersionsDecode) {
    // Version 1: hands and a posture bit that version 1 does not know; no flags2 byte.
    PoseRecord p = head_only(77);
    p.hand_l = Transform::from_translation(Vec3(-0.2f, 1.0f, 0));
    p.hand_r = Transform::from_translation(Vec3(0.2f, 1.0f, 0));
    p.fingers_l = finger_list(0);
    p.fingers_r = finger_list(0);
    p.seated = true;
    std::string v4 = PoseCodec::encode(p);
    // Older packets are the version-4 bytes without flags2, with the older head byte.
    std::string body = v4.substr(2);

    struct Case {
        uint8_t head;
        bool fingers;
        bool seated;
    };
    // The lower four bits are the same in each; what is understood depends on the version. Version
    // 2 ignores the posture bit and the byte that belongs to it, version 3 reads both.
    const Case cases[] = {{0x1D, false, false}, {0x2D, true, false}, {0x3D, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strf("head byte %02x", c.head));
        std::string packet = std::string(1, static_cast<char>(c.head)) + body;
        if (!c.fingers) packet.erase(49, 152);  // a version-1 sender never wrote finger blocks
        auto out = PoseCodec::decode(packet);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->timestamp_ms, 77);
        ASSERT_TRUE(out->hand_r);
        EXPECT_NEAR(out->hand_r->origin.x, 0.2f, 1e-3f);
        EXPECT_EQ(out->fingers_l.size(), c.fingers ? 25u : 0u);
        EXPECT_EQ(out->seated, c.seated);
        // The body is announced in the second flag byte, which these packets do not have.
        EXPECT_TRUE(out->body.empty());
    }
}

TEST(PoseCodec, TruncatedPacketReadsMissingBytesAsZero) {
    PoseRecord p = full_pose();
    std::string packet = PoseCodec::encode(p);
    // Cut inside the right-hand transform (bytes 34..47): its rotation halves are missing.
    auto out = PoseCodec::decode(std::string_view(packet).substr(0, 40));
    ASSERT_TRUE(out);
    expect_transform_near(*out->hand_l, *p.hand_l, 2e-3f, "left hand intact");
    ASSERT_TRUE(out->hand_r);
    // A rotation read as four zeros has no length to divide by, so this checks that the basis does
    // not turn into NaN.
    EXPECT_TRUE(std::isfinite(out->hand_r->basis.at(0, 0)));
    ASSERT_EQ(out->fingers_l.size(), 0u);  // count byte missing: read as 0
    EXPECT_FALSE(out->seated);
    // Every prefix decodes without failure, and trailing bytes are ignored.
    for (size_t n = 1; n <= packet.size(); ++n) EXPECT_TRUE(PoseCodec::decode(packet.substr(0, n)));
    EXPECT_TRUE(PoseCodec::decode(packet + std::string(10, '\x7f')));
}

TEST(PoseCodec, GarbageDecodesWithoutFailure) {
    // A hostile finger count of 255 on a short packet must not read past the buffer.
    std::string packet = unhex("4f01") + std::string(4 + 14 + 28, '\0') + std::string(1, '\xff');
    auto out = PoseCodec::decode(packet);
    ASSERT_TRUE(out);
    // The count is taken at its word: coordinates past the end read as zero bytes, and a one-byte
    // count limits a list to 255 points.
    EXPECT_EQ(out->fingers_l.size(), 255u);
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        std::string junk(seed % 300 + 1, '\0');
        for (char& ch : junk) {
            seed = seed * 1664525u + 1013904223u;
            ch = static_cast<char>(seed >> 24);
        }
        // Forces version 4 and keeps random flags. Another version could be refused, while this
        // one must decode whatever follows.
        junk[0] = static_cast<char>(0x40 | (seed & 0x0f));
        EXPECT_TRUE(PoseCodec::decode(junk));
    }
}

TEST(PoseCodec, HalfConversion) {
    // 65504 is the largest finite half, 5.96e-8 about the smallest above zero and 6.1035e-5 about
    // the smallest normal one.
    const std::pair<float, uint16_t> cases[] = {{0.0f, 0x0000},      {1.0f, 0x3c00},     {-2.0f, 0xc000},
                                                {1.6f, 0x3e66},      {65504.0f, 0x7bff}, {5.96e-8f, 0x0001},
                                                {6.1035e-5f, 0x0400}};
    for (auto [f, h] : cases) {
        EXPECT_EQ(PoseCodec::float_to_half(f), h) << f;
        // A half has 11 significant bits, so rounding costs at most about 0.0005 of a normal
        // value; the small constant leaves room at 0 and for the subnormal case, where the
        // relative error can be larger.
        EXPECT_NEAR(PoseCodec::half_to_float(h), f, std::abs(f) * 1e-3f + 1e-9f) << f;
    }
    EXPECT_EQ(PoseCodec::float_to_half(1e6f), 0x7c00);  // overflow goes to infinity
    EXPECT_TRUE(std::isinf(PoseCodec::half_to_float(0x7c00)));
    // Round to nearest even: 1 + 2^-11 lies halfway between two halves.
    EXPECT_EQ(PoseCodec::float_to_half(1.0f + 1.0f / 2048), 0x3c00);
    // Half way between 0x3c01 and 0x3c02. The even neighbour is the upper one this time, so plain
    // truncation would fail here.
    EXPECT_EQ(PoseCodec::float_to_half(1.0f + 3.0f / 2048), 0x3c02);
}

}  // namespace
}  // namespace vq
