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
    run(*xr, upkeep, 1.5, 3.5);
    EXPECT_TRUE(log.contains("[varquel] hand tracking left: LIVE")) << log.text();
    run(*xr, upkeep, 3.5, 5.5);
    EXPECT_TRUE(log.contains("[varquel] hand tracking left: LOST")) << log.text();
    EXPECT_FALSE(log.contains("hand tracking right"));
}

}  // namespace
}  // namespace vq
