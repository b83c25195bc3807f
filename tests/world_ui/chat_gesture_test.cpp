/*
 * Drives ChatGesture with tip distances and time steps, and checks on which update it fires. Its
 * answer depends on the hold kept from earlier updates, so each case takes a fresh object and the
 * order of its steps matters.
 */
#include "world_ui/chat_gesture.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq {
namespace {

TEST(ChatGesture, TheGestureFiresOnceAfterAHoldWithHysteresis) {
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
        // An empty distance stands for a tip that is not valid. A tip at 0.03 m continues a hold
        // begun at 0.01 m, 0.5 + 0.3 = 0.8 s, but cannot begin one even in 2 s.
        for (const Step& s : c.steps) EXPECT_EQ(g.update(s.ring, s.little, s.dt), s.fires);
    }
    ChatGesture g;
    g.update(0.02f, 0.01f, 1.0f);
    EXPECT_STREQ(g.last_tip(), "pinky");
}

}  // namespace
}  // namespace vq
