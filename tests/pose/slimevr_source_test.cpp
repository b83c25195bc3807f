/*
 * Tests SlimeVRSource in two ways: by handing it parsed OSC messages through apply(), and by real
 * UDP datagrams on loopback. The Source fixture gives it a clock that moves only when a test
 * changes `now`, so tracker ages are exact, while the step passed to sample() drives the alignment
 * and the sending of head poses. Served adds an OscPlayer as the other end of the link, for tests
 * that need a sender or a listener. LogLines takes over the log sink while it lives, so that a
 * test can count how often a warning was written.
 */
#include "pose/slimevr_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "tools/osc_motion.h"

namespace vq {
namespace {

// A quaternion and its negative are the same rotation, so the sign of the dot product is dropped.
// Rounding can push the product just past 1, where acos gives NaN, and min() holds it back. The
// result is in radians.
float quat_angle(const Quat& a, const Quat& b) {
    return 2.0f * std::acos(std::min(1.0f, std::abs(glm::dot(glm::normalize(a), glm::normalize(b)))));
}

Quat about(const Vec3& axis, float deg) {
    return glm::angleAxis(deg_to_rad(deg), axis);
}

OscMessage message3(std::string_view address, float x, float y, float z) {
    // Static, so that whatever the parsed message still refers to outlives the call. The next call
    // overwrites it, so apply each message before building another.
    static char buf[128];
    const float v[3] = {x, y, z};
    size_t n = osc_encode_floats(buf, address, v);
    OscMessage m;
    EXPECT_TRUE(osc_parse_message(std::string_view(buf, n), m));
    return m;
}

// Collects log lines for one test.
struct LogLines {
    std::vector<std::string> lines;
    LogSink previous;
    LogLines() {
        // The sink holds `this`, so the object must stay where it is. It only appends to its own
        // lines: while a second LogLines is alive the first one hears nothing, and destruction in
        // reverse order puts the sinks back.
        previous = set_log_sink([this](LogLevel, std::string_view l) { lines.emplace_back(l); });
    }
    ~LogLines() { set_log_sink(previous); }
    int count(std::string_view part) const {
        int n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

// A bound source with a clock driven by hand.
struct Source : ::testing::Test {
    SlimeVRSource src;
    double now = 100.0;
    void SetUp() override {
        src.set_clock([this] { return now; });
        ASSERT_EQ(src.start(0, 9), Error::OK);
    }
    // Runs sample() until `done` or a second of real time (datagrams need a moment on loopback).
    PoseBody sample_until(const Transform& head, const std::function<bool(const PoseBody&)>& done) {
        PoseBody b;
        for (int i = 0; i < 200; ++i) {
            // A step of zero keeps the polling from advancing the head pose timer, which the tests
            // below count in exact steps. If time runs out, the last body is returned and left to
            // the caller's checks.
            b = src.sample(0.0, head);
            if (done(b)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return b;
    }
};

TEST(SlimeVRConvert, EulerAnglesBecomeOurRotationsAndBack) {
    // The two systems mirror each other along z, so a turn about x or y changes its sign: +90
    // about y there is -90 here.
    EXPECT_LT(quat_angle(slimevr_euler_to_quat(Vec3(0, 90, 0)), about(Vec3(0, 1, 0), -90)), 1e-5f);
    EXPECT_LT(quat_angle(slimevr_euler_to_quat(Vec3(90, 0, 0)), about(Vec3(1, 0, 0), -90)), 1e-5f);
    EXPECT_LT(quat_angle(slimevr_euler_to_quat(Vec3(0, 0, 0)), Quat(1, 0, 0, 0)), 1e-5f);
    // Looking down (-90 about +x) keeps the forward axis pointing at the floor.
    Vec3 fwd = Basis(slimevr_euler_to_quat(Vec3(90, 0, 0))).xform(Vec3(0, 0, -1));
    EXPECT_NEAR(fwd.y, -1.0f, 1e-5f);
    // The rotations are compared, not the angles, because several Euler triples can describe one
    // rotation.
    for (Vec3 e : {Vec3(10, 20, 30), Vec3(-45, 170, 5), Vec3(80, -60, -120), Vec3(0, -179, 0)}) {
        Quat q = slimevr_euler_to_quat(e);
        EXPECT_LT(quat_angle(slimevr_euler_to_quat(quat_to_slimevr_euler(q)), q), 1e-4f) << e.x << "," << e.y;
    }
    EXPECT_EQ(slimevr_position(Vec3(1, 2, 3)), Vec3(1, 2, -3));
}

TEST_F(Source, TrackersAreCarriedIntoTheHeadsetsFrameAfterTheFirstSnap) {
    const Transform head(Basis(about(Vec3(0, 1, 0), 30)), Vec3(1, 1.7f, 2));
    // SlimeVR's head stands elsewhere and is turned the other way.
    src.apply(message3("/tracking/trackers/head/position", 4, 1.6f, 5));  // (4, 1.6, -5) here
    src.apply(message3("/tracking/trackers/head/rotation", 0, 30, 0));    // -30 about +y here
    src.apply(message3("/tracking/trackers/1/position", 4, 0.9f, 5));     // 0.7 m below its head
    src.apply(message3("/tracking/trackers/1/rotation", 0, 30, 0));       // facing as its head
    src.apply(message3("/tracking/trackers/2/position", 4.2f, 0.1f, 5.3f));
    src.apply(message3("/tracking/trackers/4/position", 4.1f, 0.5f, 5.2f));

    // Our head is turned +30 about y and SlimeVR's -30, so the first sample has to take up the
    // whole difference, 30 - (-30) = 60 degrees, at once.
    PoseBody b = src.sample(0.016, head);
    EXPECT_TRUE(src.aligned());
    const Transform* hips = b.xform("hips");
    ASSERT_TRUE(hips);
    EXPECT_NEAR(glm::distance(hips->origin, head.origin - Vec3(0, 0.7f, 0)), 0.0f, 1e-4f);
    Vec3 hips_fwd = -hips->basis.z(), head_fwd = -head.basis.z();
    EXPECT_NEAR(glm::dot(glm::normalize(Vec3(hips_fwd.x, 0, hips_fwd.z)), head_fwd), 1.0f, 1e-4f);

    // Offsets from SlimeVR's head turn by the alignment yaw (60 degrees here) into our frame.
    const Basis turn = Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(60));
    const Transform* foot = b.xform("foot_l");
    const Vec3* knee = b.hint("knee_l");
    ASSERT_TRUE(foot && knee);
    // Worked for the foot: (4.2, 0.1, 5.3) becomes (4.2, 0.1, -5.3), and less the head at (4, 1.6,
    // -5) this is (0.2, -1.5, -0.3), which is then turned and added to our head.
    EXPECT_NEAR(glm::distance(foot->origin, head.origin + turn.xform(Vec3(0.2f, -1.5f, -0.3f))), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(*knee, head.origin + turn.xform(Vec3(0.1f, -1.1f, -0.2f))), 0.0f, 1e-4f);
    EXPECT_FALSE(b.xform("foot_r"));
    EXPECT_EQ(b.xform("knee_l"), nullptr);
}

TEST_F(Source, AlignmentFollowsSlowlyAfterTheSnapAndTrackersTimeOut) {
    const Transform head;
    src.apply(message3("/tracking/trackers/head/position", 0, 1.6f, 0));
    src.apply(message3("/tracking/trackers/head/rotation", 0, 0, 0));
    src.apply(message3("/tracking/trackers/1/position", 0, 1, 0));
    src.sample(0.016, head);
    EXPECT_NEAR(src.alignment_yaw(), 0.0f, 1e-5f);
    // SlimeVR's head turns by 40 degrees: the alignment follows with a 2 s time constant.
    src.apply(message3("/tracking/trackers/head/rotation", 0, 40, 0));
    src.sample(0.2, head);
    // 40 degrees there is -40 here, so the alignment has 40 to go and covers 0.2 / 2 of it: 4
    // degrees. An exponential step would give 3.81 and miss the tolerance.
    EXPECT_NEAR(rad_to_deg(src.alignment_yaw()), 4.0f, 0.01f);

    // Ages come from the hand-driven clock and not from the step, which stays zero. At 450 ms the
    // hips are still given, so the limit lies between there and 650 ms.
    now += 0.45;
    EXPECT_TRUE(src.sample(0.0, head).xform("hips"));
    now += 0.2;  // 650 ms after the tracker's last position
    EXPECT_TRUE(src.sample(0.0, head).empty());
}

TEST_F(Source, WithoutSlimeVRsHeadPointsComeUnaligned) {
    src.apply(message3("/tracking/trackers/head/position", 0, 1.6f, 0));
    src.apply(message3("/tracking/trackers/6/position", 1, 1.2f, 2));
    src.apply(message3("/tracking/trackers/6/rotation", 0, 90, 0));
    now += 1.1;  // the head is stale, the chest is not (its position repeats)
    src.apply(message3("/tracking/trackers/6/position", 1, 1.2f, 2));
    PoseBody b = src.sample(0.0, Transform::from_translation(Vec3(5, 5, 5)));
    const Transform* chest = b.xform("chest");
    ASSERT_TRUE(chest);
    EXPECT_EQ(chest->origin, Vec3(1, 1.2f, -2));
    // The rotation is 1.1 s old and was not sent again, yet it still holds, since the repeated
    // position is what keeps the tracker fresh.
    EXPECT_LT(quat_angle(chest->basis.get_quat(), about(Vec3(0, 1, 0), -90)), 1e-4f);
}

TEST_F(Source, BadMessagesChangeNothingAndAreLoggedOncePerKind) {
    LogLines log;
    for (int i = 0; i < 3; ++i) {
        src.apply(message3("/tracking/trackers/9/position", 1, 1, 1));  // no such role
        src.apply(message3("/tracking/trackers/0/position", 1, 1, 1));
        src.apply(message3("/tracking/trackers//position", 1, 1, 1));
        src.apply(message3("/tracking/trackers/1/velocity", 1, 1, 1));
        src.apply(message3("/avatar/parameters/x", 1, 1, 1));
        src.apply(message3("/tracking/trackers/1/position", NAN, 1, 1));
        src.apply(message3("/tracking/trackers/1/position", 1, INFINITY, 1));
        OscMessage ints;
        // OSC pads strings with NULs to a multiple of four: 29 characters and 3 NULs, then the
        // type tags in 8 bytes, make 40. The length is given because a plain literal would end at
        // the first NUL. The 12 bytes after it are three int32 zeros, so the message parses and it
        // is apply() that turns it down.
        std::string m =
            std::string("/tracking/trackers/1/position\0\0\0,iii\0\0\0\0", 40) + std::string(12, '\0');
        ASSERT_TRUE(osc_parse_message(m, ints));
        src.apply(ints);
    }
    EXPECT_TRUE(src.sample(0.0, Transform()).empty());
    EXPECT_EQ(log.count("unknown address"), 1);
    // What comes off the wire is logged as printable text only.
    LogLines fresh;
    // A new source, because src has already logged its one line for unknown addresses.
    SlimeVRSource other;
    other.apply(message3("/x\n[varquel] forged line\x1b[2J", 1, 1, 1));
    ASSERT_EQ(fresh.lines.size(), 1u);
    EXPECT_EQ(fresh.lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(fresh.lines[0].find('\x1b'), std::string::npos);
    EXPECT_EQ(log.count("non-finite"), 1);
    EXPECT_EQ(log.count("without three numbers"), 1);
}

// The player stands in for a SlimeVR server: it sends from its own port and hears the head pose there.
struct Served : Source {
    OscPlayer player;
    int port = 0;
    void SetUp() override {
        Source::SetUp();
        // Each side needs the other's port. The first start only finds a free one for the player
        // to send to; once the player is open its listening port is known, and src starts again on
        // the same port with that as the target for head poses.
        port = src.port();
        ASSERT_EQ(player.open("127.0.0.1", port), Error::OK);
        src.stop();
        ASSERT_EQ(src.start(port, player.listen_port()), Error::OK);
    }
    std::vector<std::array<float, 6>> heard() {
        for (int i = 0; i < 200; ++i) {
            auto h = player.receive_head_poses();
            if (!h.empty()) return h;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }
};

TEST_F(Served, PlayedMotionArrivesOverUdpAndTheHeadPoseGoesBack) {
    LogLines log;
    const Transform head(Basis(about(Vec3(0, 1, 0), 30)), Vec3(1, 1.7f, 2));
    ASSERT_TRUE(player.send(OscMotion::generate("walk", 2.0)->sample(0.5)));
    // One send is one datagram, as the flood test counts, so the first body that is not empty
    // already has every point of the frame.
    PoseBody b = sample_until(head, [](const PoseBody& b) { return !b.empty(); });
    for (const char* key : PoseBody::XFORM_KEYS) EXPECT_TRUE(b.xform(key)) << key;
    for (const char* key : PoseBody::HINT_KEYS) EXPECT_TRUE(b.hint(key)) << key;
    EXPECT_EQ(src.server_address(), "127.0.0.1");
    EXPECT_TRUE(src.aligned());
    // The hips hang below our head as they hang below SlimeVR's head.
    EXPECT_NEAR(b.xform("hips")->origin.y, 1.7f - (1.62f - 0.95f), 1e-3f);

    src.sample(0.02, head);
    src.sample(0.02, head);
    EXPECT_EQ(src.head_poses_sent(), 0u);  // not yet 1/20 s
    src.sample(0.02, head);
    auto poses = heard();
    ASSERT_EQ(poses.size(), 1u);
    const auto& h = poses[0];
    EXPECT_NEAR(h[0], 1.0f, 1e-5f);
    EXPECT_NEAR(h[1], 1.7f, 1e-5f);
    EXPECT_NEAR(h[2], -2.0f, 1e-5f);
    EXPECT_LT(quat_angle(slimevr_euler_to_quat(Vec3(h[3], h[4], h[5])), head.basis.get_quat()), 0.01f);
    // Each of these steps is a full interval, which makes 1 + 3 = 4 poses, and still the log has
    // one line for them.
    for (int i = 0; i < 3; ++i) src.sample(0.05, head);
    EXPECT_EQ(src.head_poses_sent(), 4u);
    EXPECT_EQ(log.count(strf("[varquel] slimevr: feeding head pose -> 127.0.0.1:%d", player.listen_port())),
              1);
    EXPECT_EQ(log.count("[varquel] slimevr rx: points=hips,foot_l,foot_r,knee_l,knee_r,chest,elbow_l,elbow_r "
                        "head=true"),
              1);
}

TEST_F(Served, APinnedServerGetsTheHeadPoseBeforeItSendsAnything) {
    src.stop();
    ASSERT_EQ(src.start(port, player.listen_port(), " 127.0.0.1 "), Error::OK);
    src.sample(0.05, Transform::from_translation(Vec3(0, 1.5f, 0)));
    auto poses = heard();
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_NEAR(poses[0][1], 1.5f, 1e-5f);
    // "auto" in any case waits for a sender.
    src.stop();
    ASSERT_EQ(src.start(port, player.listen_port(), "AUTO"), Error::OK);
    // Read after the restart, so the check holds whether or not start() sets the counter back.
    const uint64_t sent = src.head_poses_sent();
    src.sample(0.05, Transform());
    EXPECT_EQ(src.head_poses_sent(), sent);
}

TEST_F(Served, APortInUseFailsWithTheWarningAndGarbageOnTheWireChangesNothing) {
    LogLines log;
    SlimeVRSource other;
    EXPECT_EQ(other.start(port), Error::ALREADY_EXISTS);
    EXPECT_FALSE(other.bound());
    EXPECT_TRUE(other.sample(0.1, Transform()).empty());
    EXPECT_EQ(log.count(strf("[varquel] slimevr: UDP bind :%d failed (Address already in use)", port)), 1);

    for (int i = 0; i < 3; ++i) {
        player.send_raw("not osc at all");
        player.send_raw(std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\0", 20));
        player.send_raw("");
    }
    sample_until(Transform(), [&](const PoseBody&) { return src.datagrams_received() >= 9; });
    EXPECT_EQ(src.datagrams_received(), 9u);
    EXPECT_TRUE(src.sample(0.0, Transform()).empty());
    EXPECT_EQ(log.count("that is not OSC"), 1);
    EXPECT_EQ(log.count("bundle cut short"), 1);
}

TEST_F(Served, AFloodIsReadInBoundedSlicesPerFrame) {
    LogLines log;
    src.set_datagram_budget(16);  // the kernel's buffer holds fewer datagrams than the real budget
    auto frame = OscMotion::generate("stand", 1.0)->sample(0.0);
    for (int i = 0; i < 60; ++i) player.send(frame);
    // All 60 have to be waiting in the socket before the first read, or that read could find fewer
    // than 16.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PoseBody b = src.sample(0.0, Transform());
    EXPECT_EQ(src.datagrams_received(), 16u);
    EXPECT_FALSE(b.empty());
    src.sample(0.0, Transform());
    EXPECT_EQ(src.datagrams_received(), 32u);
    // 28 are left: the next two samples take 16 and 12, and the last finds nothing.
    for (int i = 0; i < 3; ++i) src.sample(0.0, Transform());
    EXPECT_EQ(src.datagrams_received(), 60u);
    EXPECT_EQ(log.count("flood of datagrams"), 1);
}

}  // namespace
}  // namespace vq
