#include "transport/voice_jitter_servo.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vq
