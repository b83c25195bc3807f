// Clients in one room while the real server goes away: killed and started again on the same ports
// and data folder after 30 s, or paused (SIGSTOP) and resumed. Every client must notice, say so,
// and be back in its room by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "app/roster.h"
#include "control/session_controller.h"
#include "platform/core/text.h"
#include "tests/e2e/scene_harness.h"
#include "transport/session_transport.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr int CLIENTS = 4;

struct OutageE2E : ServerTest {
    std::vector<SceneUnderTest*> scenes;
    std::string room_id;

    // Every client in one room, each seeing all the others.
    void fill_room() {
        for (int i = 0; i < CLIENTS; ++i) {
            std::string name = strf("bot%d", i);
            SceneUnderTest& s = harness->add(name, room_args(server, name, "outage-room"));
            scenes.push_back(&s);
            // One at a time, so that the first one's listed room is the one the others find.
            ASSERT_TRUE(harness->run_until([&] { return s.in_session(); }))
                << ::testing::PrintToString(s.statuses);
        }
        room_id = scenes[0]->scene->session()->session_id;
        ASSERT_TRUE(harness->run_until([&] { return all_back(); })) << states();
    }
    // In the room with a connected transport and the whole roster.
    bool back(SceneUnderTest& s) const {
        SessionController* session = s.scene->session();
        if (!s.in_session() || session->session_id != room_id) return false;
        SessionTransport* t = session->get_transport();
        return t && t->get_state() == TransportState::CONNECTED &&
               s.scene->roster().members().size() >= static_cast<size_t>(CLIENTS);
    }
    bool all_back() const {
        return std::all_of(scenes.begin(), scenes.end(), [&](SceneUnderTest* s) { return back(*s); });
    }
    bool all_saw(const std::string& status, size_t from) const {
        return std::all_of(scenes.begin(), scenes.end(),
                           [&](SceneUnderTest* s) { return s->find(status, static_cast<int>(from)) >= 0; });
    }
    std::string states() const {
        std::string out;
        for (SceneUnderTest* s : scenes)
            out += strf("%s: %s roster=%zu last=%s\n", s->scene->identity().substr(0, 8).c_str(),
                        SessionController::state_name(s->scene->session() ? s->scene->session()->state
                                                                          : SessionController::IDLE),
                        s->scene->roster().members().size(),
                        s->statuses.empty() ? "" : s->statuses.back().c_str());
        return out;
    }
    std::vector<std::string> port_flags() const {
        return {strf("--control-port=%d", server.control_port()),
                strf("--media-port=%d", server.media_port())};
    }
};

}  // namespace

TEST_F(OutageE2E, AfterTheServerWasKilledForThirtySecondsEveryClientIsBackInItsRoom) {
    fill_room();
    std::vector<std::string> flags = port_flags();
    server.kill_now();
    harness->run_for(30);
    // By now the media gave up: every session ended, and each client waits for the server.
    for (SceneUnderTest* s : scenes) {
        EXPECT_FALSE(s->in_session()) << states();
        EXPECT_TRUE(s->saw("server connection lost - reconnecting..."))
            << ::testing::PrintToString(s->statuses);
    }

    ASSERT_TRUE(server.start(true, true, flags)) << server.log();
    double returned = harness->now();
    std::vector<double> back_after(CLIENTS, -1);
    ASSERT_TRUE(harness->run_until(
        [&] {
            for (int i = 0; i < CLIENTS; ++i)
                if (back_after[i] < 0 && back(*scenes[i])) back_after[i] = harness->now() - returned;
            return *std::min_element(back_after.begin(), back_after.end()) >= 0;
        },
        30))
        << states();
    double slowest = *std::max_element(back_after.begin(), back_after.end());
    std::printf("[ outage ] every client back in its room %.2f s after the server's return\n", slowest);
    EXPECT_LE(slowest, 5.0) << states();
}

TEST_F(OutageE2E, APausedServerIsReportedAndRecoveredFrom) {
    fill_room();
    for (SceneUnderTest* s : scenes) s->statuses.clear();
    ASSERT_TRUE(server.pause());
    // Longer than a quiet link is kept: each client gives its links up and tries again.
    bool told = harness->run_until(
        [&] { return all_saw("server not answering...", 0) && all_saw("media server not answering...", 0); },
        10);
    harness->run_for(10);
    server.resume();
    ASSERT_TRUE(told) << states() << server.log();
    // Both links come back, each in its own time.
    ASSERT_TRUE(
        harness->run_until([&] { return all_back() && all_saw("server connection reconnected", 0); }, 30))
        << states();
}
