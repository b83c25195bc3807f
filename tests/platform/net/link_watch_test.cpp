#include "platform/net/link_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vq;

namespace {

// What the watch says at each time, as one word per action.
std::string said(LinkWatch::Step s) {
    std::string out;
    if (s.ping) out += "ping ";
    if (s.stalled) out += "stalled ";
    if (s.recovered) out += "recovered ";
    if (s.dead) out += "dead ";
    return out;
}

}  // namespace

TEST(LinkWatch, PingsAQuietLinkTellsOfTheStallOnceAndGivesItUpOnce) {
    LinkWatch watch;  // ping after 2 s, stalled after 4 s, dead after 12 s
    watch.start(100);
    struct Case {
        double at;
        bool heard_first;
        std::string expected;
    } cases[] = {
        {101.0, false, ""},
        {102.0, false, "ping "},
        {103.0, false, ""},
        {104.0, false, "ping stalled "},
        {105.0, false, ""},
        {106.0, false, "ping "},
        {106.5, true, "recovered "},
        {108.5, false, "ping "},
        {110.5, false, "ping stalled "},
        {118.5, false, "dead "},
        {130.0, false, ""},
    };
    for (const Case& c : cases) {
        if (c.heard_first) watch.heard(c.at);
        EXPECT_EQ(said(watch.check(c.at)), c.expected) << "at " << c.at;
    }
    // A new connection starts afresh.
    watch.start(200);
    EXPECT_EQ(said(watch.check(201)), "");
    EXPECT_FALSE(watch.stalled());
}
