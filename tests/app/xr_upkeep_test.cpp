/*
 * Steps a scripted headset and the upkeep object together through simulated time and checks what
 * the upkeep logs or calls. Each step first advances the headset and then updates the upkeep with
 * the shell's time, so the upkeep sees the state the script has just reached. Covered are enabling
 * passthrough with its time limit, reporting hands that come and go, and bringing the program back
 * to the front when a dialog has left it without focus.
 */
#include "app/xr_upkeep.h"

#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "platform/xr/simulated_headset.h"
#include "platform/xr/xr_sim_script.h"

namespace vq {
namespace {

std::unique_ptr<SimulatedHeadset> headset(const char* text) {
    XRSimScript script;
    std::string message;
    EXPECT_EQ(XRSimScript::parse(text, script, message), Error::OK) << message;
    return std::make_unique<SimulatedHeadset>(script);
}

// The headset counts its own time from the steps while the upkeep is handed t, so successive calls
// must join up, one starting where the last ended, or the two drift apart.
void run(SimulatedHeadset& xr, XRUpkeep& upkeep, double from, double to) {
    for (double t = from; t < to; t += 1.0 / 30) {
        xr.process(1.0 / 30);
        upkeep.update(t);
    }
}

TEST(XRUpkeep, PassthroughIsTriedForTenSecondsAndReported) {
    {
        LogCapture log;
        auto xr = headset("passthrough=1\nt=0 head=0,1.6,0\n");
        XRUpkeep upkeep(*xr);
        run(*xr, upkeep, 0, 1);
        EXPECT_TRUE(upkeep.passthrough());
        EXPECT_TRUE(log.contains("[varquel] passthrough enabled (t=0.00s)")) << log.text();
    }
    LogCapture log;
    auto xr = headset("t=0 head=0,1.6,0\n");
    XRUpkeep upkeep(*xr);
    // Stops just short of ten seconds, when silence is still right; the next stretch crosses the
    // limit.
    run(*xr, upkeep, 0, 9.8);
    EXPECT_FALSE(log.contains("passthrough NOT available"));
    run(*xr, upkeep, 9.8, 12);
    EXPECT_FALSE(upkeep.passthrough());
    EXPECT_TRUE(log.contains("[varquel] passthrough NOT available; blend modes: opaque")) << log.text();
}

TEST(XRUpkeep, TheWatchdogLogsHandsComingAndGoing) {
    LogCapture log;
    auto xr = headset("t=0 head=0,1.6,0 track_l=controller\nt=2 track_l=hands\nt=4 track_l=none\n");
    XRUpkeep upkeep(*xr);
    run(*xr, upkeep, 0, 1.5);
    EXPECT_FALSE(log.contains("hand tracking"));
    // This stretch and the next each end 1.5 s after a scripted change, which leaves the watchdog
    // time to notice it.
    run(*xr, upkeep, 1.5, 3.5);
    EXPECT_TRUE(log.contains("[varquel] hand tracking left: LIVE")) << log.text();
    run(*xr, upkeep, 3.5, 5.5);
    EXPECT_TRUE(log.contains("[varquel] hand tracking left: LOST")) << log.text();
    EXPECT_FALSE(log.contains("hand tracking right"));
}

TEST(XRUpkeep, AfterADialogAnUnfocussedSessionIsReFrontedAtOneAndFourSeconds) {
    struct Case {
        const char* script;
        std::vector<double> refronts;  // shell times of the expected re-fronts
    };
    // A dialog closes at t = 2. Focus lost at 1.5 and never back: both checks re-front. Back at
    // 4: only the first does. Never lost: none do.
    for (const Case& c : {Case{"t=0 head=0,1.6,0\nt=1.5 event=visible\n", {3.0, 6.0}},
                          Case{"t=0 head=0,1.6,0\nt=1.5 event=visible\nt=4 event=focussed\n", {3.0}},
                          Case{"t=0 head=0,1.6,0\n", {}}}) {
        LogCapture log;
        auto xr = headset(c.script);
        XRUpkeep upkeep(*xr);
        std::vector<double> refronts;
        // Shared with the callback by reference, so each re-front is recorded at the time of the
        // update that caused it.
        double now = 0;
        upkeep.refront_own_task = [&] {
            refronts.push_back(now);
            return true;
        };
        // Nothing is checked before a dialog asks for it.
        for (; now < 2.0; now += 0.05) {
            xr->process(0.05);
            upkeep.update(now);
        }
        EXPECT_TRUE(refronts.empty()) << c.script;
        upkeep.schedule_focus_reclaim(now);
        for (; now < 9.0; now += 0.05) {
            xr->process(0.05);
            upkeep.update(now);
        }
        ASSERT_EQ(refronts.size(), c.refronts.size()) << c.script;
        // The checks fall due at 2 + 1 and 2 + 4 but are noticed only at a step, so the tolerance
        // is just over one step of 0.05.
        for (size_t i = 0; i < refronts.size(); ++i)
            EXPECT_NEAR(refronts[i], c.refronts[i], 0.06) << c.script;
        EXPECT_EQ(log.contains("[varquel] xr focus reclaim: re-fronted own task"), !c.refronts.empty());
    }

    // Where the platform has no way to re-front, the checks change nothing.
    auto xr = headset("t=0 head=0,1.6,0\nt=0.5 event=visible\n");
    // refront_own_task stays unset here, so both checks come due within the 5 seconds with nothing
    // to call.
    XRUpkeep upkeep(*xr);
    upkeep.schedule_focus_reclaim(0);
    run(*xr, upkeep, 0, 5);
    EXPECT_FALSE(upkeep.focussed());
}

}  // namespace
}  // namespace vq
