// Two clients in one process meet in a room on a real server (control plane and media relay).
#include <gtest/gtest.h>

#include "control/control_plane_client.h"
#include "control/session_controller.h"
#include "tests/e2e/scene_harness.h"

using namespace vq;
using namespace vq::testing;

namespace {

struct SessionE2E : ::testing::Test {
    ServerProcess server;
    Scheduler scheduler;
    std::unique_ptr<SceneHarness> harness;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.log();
        harness = std::make_unique<SceneHarness>(scheduler);
    }
    void TearDown() override { harness.reset(); }

    std::vector<std::string> args(const std::string& identity, const std::string& room) {
        return {"--server=" + server.control_url(), "--url=" + server.media_url(), "--identity=" + identity,
                "--nakama", "--room=" + room};
    }
    static bool in_session(SceneUnderTest& s) {
        return s.scene->session() && s.scene->session()->state == SessionController::IN_SESSION;
    }
};

}  // namespace

TEST_F(SessionE2E, TwoClientsMeetInAListedRoomAndLeaveInOrder) {
    SceneUnderTest& host = harness->add("host", args("host", "e2e-room"));
    ASSERT_TRUE(harness->run_until([&] { return in_session(host); })) << ::testing::PrintToString(host.statuses);
    SceneUnderTest& guest = harness->add("guest", args("guest", "e2e-room"));
    ASSERT_TRUE(harness->run_until([&] { return in_session(guest) && host.scene->roster().size() >= 2; }))
        << ::testing::PrintToString(guest.statuses);

    // Both ended up in the same room: the second found the first one's listed room.
    EXPECT_EQ(host.scene->session()->session_id, guest.scene->session()->session_id);
    EXPECT_TRUE(host.scene->session()->is_host());
    EXPECT_FALSE(guest.scene->session()->is_host());
    EXPECT_TRUE(host.scene->roster().count(guest.scene->identity()));
    EXPECT_TRUE(host.saw("session: IN_SESSION"));
    ASSERT_TRUE(harness->run_until([&] { return guest.find("CONNECTED as " + guest.scene->identity() + " — mic on") >= 0; }))
        << ::testing::PrintToString(guest.statuses);

    // Leaving: LEAVING, IDLE, the session end, and the transport's disconnect last.
    size_t before = guest.statuses.size();
    guest.scene->session()->leave_session();
    ASSERT_TRUE(harness->run_until([&] { return guest.find("disconnected (reason 0)", before) >= 0; }))
        << ::testing::PrintToString(guest.statuses);
    int leaving = guest.find("session: LEAVING", before);
    int idle = guest.find("session: IDLE", before);
    int ended = guest.find("session ended (reason 0)", before);
    int disconnected = guest.find("disconnected (reason 0)", before);
    EXPECT_GE(leaving, 0);
    EXPECT_LT(leaving, idle);
    EXPECT_LT(idle, ended);
    EXPECT_LT(ended, disconnected);
    EXPECT_TRUE(harness->run_until([&] { return host.scene->roster().count(guest.scene->identity()) == 0; }));
}
