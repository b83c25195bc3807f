#include "transport/voice_jitter_servo.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

namespace vq {
namespace {

using S = VoiceJitterServo;

TEST(VoiceJitterServo, FillOfTheBuffer) {
    // 0.15 s at 48 kHz holds 7200 frames.
    EXPECT_DOUBLE_EQ(S::fill(7200, 0.15, 48000), 0.0);
    EXPECT_DOUBLE_EQ(S::fill(0, 0.15, 48000), 1.0);
    EXPECT_NEAR(S::fill(3960, 0.15, 48000), 0.45, 1e-12);
    EXPECT_DOUBLE_EQ(S::fill(100, 0.0, 48000), 0.0);
}

TEST(VoiceJitterServo, RateSteersTowardTheTargetWithinOnePercent) {
    const std::pair<double, double> cases[] = {{0.45, 1.0},  {0.70, 1.01}, {0.95, 1.01},  {1.0, 1.01},
                                               {0.20, 0.99}, {0.0, 0.99},  {0.55, 1.004}, {0.35, 0.996}};
    for (auto [fill, rate] : cases) EXPECT_NEAR(S::playback_rate(fill), rate, 1e-12) << fill;
    EXPECT_EQ(S::playback_rate(0.45), 1.0);
}

TEST(VoiceJitterServo, DrainHysteresis) {
    struct Step {
        double fill;
        bool draining;
    };
    // From a full buffer: drains through the band between the marks, plays again only under 0.45.
    const Step steps[] = {{0.80, false},  {0.85, false}, {0.95, true},  {0.70, true}, {0.45, true},
                          {0.449, false}, {0.60, false}, {0.851, true}, {0.10, false}};
    bool draining = false;
    for (const Step& s : steps) {
        draining = S::draining(draining, s.fill);
        EXPECT_EQ(draining, s.draining) << s.fill;
    }
}

TEST(VoiceJitterServo, MarksAndRateFollowAnAdaptedTarget) {
    // A target of 0.1: steady at 0.1, full speed from 0.35 up; drains above 0.5 until under 0.1.
    EXPECT_EQ(S::playback_rate(0.1, 0.1), 1.0);
    EXPECT_NEAR(S::playback_rate(0.35, 0.1), 1.01, 1e-12);
    EXPECT_NEAR(S::playback_rate(0.0, 0.1), 0.996, 1e-12);
    const std::pair<double, bool> steps[] = {{0.45, false}, {0.51, true}, {0.2, true}, {0.099, false}};
    bool draining = false;
    for (auto [fill, want] : steps) {
        draining = S::draining(draining, fill, 0.1);
        EXPECT_EQ(draining, want) << fill;
    }
}

// One delivery: when the transport's poll moved frames, and how many.
struct Delivery {
    double at_s;
    int frames;
};

// 20 ms packets sent on time from t = 0, each arriving after `delay(i)`, in order (a packet never
// overtakes the one ahead), seen by a frame loop that polls every `poll_s`.
std::vector<Delivery> link(int packets, double poll_s, const std::function<double(int)>& delay) {
    std::vector<double> arrive(static_cast<size_t>(packets));
    double last = 0.0;
    for (int i = 0; i < packets; ++i)
        last = arrive[static_cast<size_t>(i)] = std::max(last, 0.02 * i + delay(i));
    std::vector<Delivery> out;
    size_t next = 0;
    for (double t = 0.0; next < arrive.size(); t += poll_s) {
        int frames = 0;
        while (next < arrive.size() && arrive[next] <= t) ++next, frames += 960;
        if (frames > 0) out.push_back({t, frames});
    }
    return out;
}

TEST(VoiceJitterEstimator, TargetFromTheJitterHistory) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> up_to_20ms(0.0, 0.020), noise(0.0, 0.0008);
    auto on_time = [](int) { return 0.001; };
    struct Case {
        const char* what;
        std::vector<Delivery> history;
        double target;
        double tolerance;
    };
    std::vector<Delivery> paused = link(100, 0.01, on_time);
    for (Delivery d : link(100, 0.01, on_time)) paused.push_back({d.at_s + 5.0, d.frames});
    std::vector<Delivery> few = link(20, 0.01, on_time);
    const Case cases[] = {
        // The margin alone: 5 ms of the 0.15 s buffer.
        {"steady packets, exact polls", link(200, 0.001, on_time), 0.005 / 0.15, 0.007},
        {"loopback in a 10 ms frame loop", link(200, 0.01, [&](int) { return 0.004 + noise(rng); }),
         0.005 / 0.15, 0.007},
        // Two packets per poll: deliveries are longer, yet they keep the media clock.
        {"25 fps frame loop", link(200, 0.04, on_time), 0.005 / 0.15, 0.007},
        // Up to 20 ms late: the servo holds the mean arrival, so the target covers how much later the
        // latest arrivals come (less the two most delayed of the window): half the spread.
        {"20 ms of jitter", link(300, 0.001, [&](int) { return up_to_20ms(rng); }), (0.01 + 0.005) / 0.15,
         0.01},
        // A 10 ms frame loop takes the packets in at its polls only: they land 10 or 20 ms late.
        {"20 ms of jitter seen by a 10 ms frame loop", link(300, 0.01, [&](int) { return up_to_20ms(rng); }),
         (0.005 + 0.005) / 0.15, 0.01},
        // Mostly on time, now and then 30 ms late: the mean sits near the early ones.
        {"every tenth packet 30 ms late", link(300, 0.001, [](int i) { return i % 10 == 0 ? 0.031 : 0.001; }),
         (0.027 + 0.005) / 0.15, 0.01},
        {"one hiccup of 80 ms", link(200, 0.01, [](int i) { return i == 150 ? 0.08 : 0.001; }), 0.005 / 0.15,
         0.007},
        {"every tenth packet 100 ms late: capped at the constant target",
         link(300, 0.01, [](int i) { return i % 10 == 0 ? 0.101 : 0.001; }), S::LK_BUF_TARGET, 1e-9},
        {"a 5 s pause starts a new window", paused, 0.005 / 0.15, 0.007},
        {"too few arrivals: the constant target", few, S::LK_BUF_TARGET, 1e-9},
        {"nothing yet", {}, S::LK_BUF_TARGET, 1e-9},
    };
    for (const Case& c : cases) {
        VoiceJitterEstimator e;
        for (const Delivery& d : c.history) e.add(d.at_s, d.frames, 48000);
        EXPECT_NEAR(e.target_fill(0.15), c.target, c.tolerance)
            << c.what << " (jitter " << e.jitter_s() << ")";
    }
}

TEST(VoiceJitterEstimator, ALostPacketIsNotALateOne) {
    // Every 10th packet lost on a steady link: the next delivery brings a concealed frame ahead of
    // the packet. Counted as concealment the target stays at the margin; taken for audio, the
    // deliveries after each loss would look 20 ms late and hold 20 ms more in the buffer.
    VoiceJitterEstimator concealed, taken_as_audio;
    for (int i = 0; i < 300; ++i) {
        if (i % 10 == 9) continue;
        const bool after_loss = i % 10 == 0 && i > 0;
        const double at = 0.02 * i + 0.001;
        concealed.add(at, after_loss ? 1920 : 960, 48000, after_loss ? 960 : 0);
        taken_as_audio.add(at, after_loss ? 1920 : 960, 48000);
    }
    EXPECT_NEAR(concealed.target_fill(0.15), 0.005 / 0.15, 0.007);
    EXPECT_GT(taken_as_audio.target_fill(0.15), (0.015 + 0.005) / 0.15);
}

TEST(VoiceJitterEstimator, WindowForgetsOldJitter) {
    VoiceJitterEstimator e;
    // Two seconds of a jittery link, then the link calms down: after one window the target is low.
    auto jittery = link(100, 0.01, [](int i) { return 0.001 + (i % 3) * 0.015; });
    for (const Delivery& d : jittery) e.add(d.at_s, d.frames, 48000);
    EXPECT_GT(e.jitter_s(), 0.025);
    const double start = jittery.back().at_s + 0.01;
    for (const Delivery& d : link(VoiceJitterEstimator::WINDOW, 0.01, [](int) { return 0.001; }))
        e.add(start + d.at_s, d.frames, 48000);
    EXPECT_LT(e.jitter_s(), 0.002);
    EXPECT_EQ(e.count(), VoiceJitterEstimator::WINDOW);
}

}  // namespace
}  // namespace vq
