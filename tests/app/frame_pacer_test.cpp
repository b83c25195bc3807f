/*
 * Checks the two halves of frame pacing: static functions that turn a frame cap, a refresh rate
 * and the swap mode into a period in seconds, and a pacer object that turns the current time into
 * the next due time. The tests pass in their own time points, so nothing sleeps and the results do
 * not depend on the machine.
 */
#include <gtest/gtest.h>

#include "app/frame_pacer.h"

namespace vq {
namespace {

TEST(FramePacer, PeriodsFollowTheCapTheRefreshAndTheSwap) {
    struct Case {
        const char* name;
        int max_fps, refresh_hz;
        bool vsync;
        // Zero means no wait of the pacer's own, either because nothing limits the rate or because
        // the swap already does.
        double period_s;
    } cases[] = {
        {"the default cap, a swap that does not wait, no refresh known (Xvfb)", 60, 0, false, 1.0 / 60},
        {"a low cap", 12, 0, false, 1.0 / 12},
        {"no cap and nothing known: as fast as it runs", 0, 0, false, 0.0},
        {"a swap that does not wait is held to a known refresh", 0, 50, false, 1.0 / 50},
        {"a cap above a refresh that the swap does not wait for", 120, 60, false, 1.0 / 60},
        {"a swap that waits for the refresh paces at or under the cap", 60, 60, true, 0.0},
        {"a waiting swap faster than the cap", 60, 144, true, 1.0 / 60},
        {"a waiting swap, no refresh known", 60, 0, true, 1.0 / 60},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(FramePacer::window_period_s(c.max_fps, c.refresh_hz, c.vsync), c.period_s) << c.name;
    EXPECT_DOUBLE_EQ(FramePacer::headless_period_s(-1, 30.0), 1.0 / 30) << "not asked: the pose rate";
    EXPECT_DOUBLE_EQ(FramePacer::headless_period_s(12, 30.0), 1.0 / 12);
    EXPECT_DOUBLE_EQ(FramePacer::headless_period_s(0, 30.0), 0.0);
}

// Frames are due on a steady beat whatever each one cost; one that ran more than a frame late
// starts a new beat instead of a burst of frames without waits.
TEST(FramePacer, FramesAreDueOnABeatThatRestartsAfterAStall) {
    using namespace std::chrono;
    using T = FramePacer::Clock::time_point;
    FramePacer pacer(0.1);
    const T t0{};
    // The cast to whole clock ticks can drop a fraction, hence the tolerance in `near`.
    auto at = [&](double s) { return t0 + duration_cast<FramePacer::Clock::duration>(duration<double>(s)); };
    auto near = [](T a, T b) { return std::abs(duration<double>(a - b).count()) < 1e-6; };
    EXPECT_TRUE(near(pacer.next_due(at(0.0)), at(0.1)));
    EXPECT_TRUE(near(pacer.next_due(at(0.13)), at(0.2))) << "a slow frame does not push the beat";
    EXPECT_TRUE(near(pacer.next_due(at(0.2)), at(0.3)));
    // The beat was due at 0.3, so 0.75 is 0.45 s late, over four periods; the next frame is due
    // one period from now, at 0.85.
    EXPECT_TRUE(near(pacer.next_due(at(0.75)), at(0.85))) << "after a stall the beat starts anew";
}

}  // namespace
}  // namespace vq
