// Four desktop clients in one process meet in a mesh room of a real varquel-server that runs
// without its media relay: every client connects to every other directly; poses, chat and voice
// reach each one; a client that leaves and returns, or whose program restarts, is meshed again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "app/chat_link.h"
#include "app/remote_avatars.h"
#include "control/session_controller.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "tests/e2e/scene_harness.h"
#include "transport/mesh_transport.h"

using namespace vq;
using namespace vq::testing;

namespace {

struct MeshE2E : ::testing::Test {
    ServerProcess server;
    Scheduler scheduler;
    std::unique_ptr<SceneHarness> harness;
    std::vector<SceneUnderTest*> scenes;

    void SetUp() override {
        if (!webrtc_available()) GTEST_SKIP() << "GStreamer's WebRTC elements are not installed";
        ASSERT_TRUE(server.start(/*media=*/false, /*control=*/true)) << server.log();
        harness = std::make_unique<SceneHarness>(scheduler);
    }
    void TearDown() override { harness.reset(); }

    std::vector<std::string> args(const std::string& identity) {
        return {"--server=" + server.control_url(), "--identity=" + identity, "--nakama", "--room=mesh-room",
                SceneHarness::voice_arg()};
    }
    static SessionTransport* transport(SceneUnderTest& s) {
        return s.scene->session() ? s.scene->session()->get_transport() : nullptr;
    }
    static size_t peers(SceneUnderTest& s) {
        SessionTransport* t = transport(s);
        return t ? t->get_connected_peers().size() : 0;
    }
    bool everyone_meshed() {
        for (SceneUnderTest* s : scenes)
            if (!s->in_session() || peers(*s) != scenes.size() - 1) return false;
        return true;
    }
};

TEST_F(MeshE2E, FourClientsMeshWithoutTheRelayAndMeshAgainAfterLeavingAndRestarting) {
    LogCapture log;
    for (int i = 0; i < 4; ++i) {
        scenes.push_back(&harness->add("m" + std::to_string(i), args("mesher" + std::to_string(i))));
        // One at a time, so the first creates the listed room that the others find.
        ASSERT_TRUE(harness->run_until([&] { return scenes.back()->in_session(); }))
            << ::testing::PrintToString(scenes.back()->statuses);
    }
    ASSERT_TRUE(harness->run_until([&] { return everyone_meshed(); }, 20.0)) << log.text();
    for (SceneUnderTest* s : scenes) {
        ASSERT_NE(dynamic_cast<MeshTransport*>(transport(*s)), nullptr);
        EXPECT_EQ(s->scene->session()->session_id, scenes[0]->scene->session()->session_id);
    }

    // Poses: every client's first pose reached the three others.
    std::vector<std::string> ids;
    for (SceneUnderTest* s : scenes) ids.push_back(s->scene->identity());
    auto pose_count = [&](const std::string& id) {
        const std::string text = log.text(), line = "[varquel] first pose from " + id + " ";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(harness->run_until([&] {
        for (auto& id : ids)
            if (pose_count(id) < 3) return false;
        return true;
    }));

    // Chat: each line shows at the three others.
    std::map<std::string, std::vector<std::string>> shown;  // receiver -> "sender: text"
    std::vector<Connection> conns;
    for (SceneUnderTest* s : scenes) {
        std::string me = s->scene->identity();
        conns.push_back(s->scene->chat()->message_shown.connect(
            [&shown, me](const std::string& peer, const std::string& text, double) {
                shown[me].push_back(peer + ": " + text);
            }));
    }
    for (size_t i = 0; i < scenes.size(); ++i)
        EXPECT_TRUE(scenes[i]->scene->chat()->send("hi " + std::to_string(i)));
    ASSERT_TRUE(harness->run_until([&] {
        for (auto& id : ids)
            if (shown[id].size() < 3) return false;
        return true;
    }));
    for (size_t i = 0; i < scenes.size(); ++i)
        for (size_t j = 0; j < scenes.size(); ++j) {
            if (i == j) continue;
            const auto& got = shown[ids[j]];
            EXPECT_NE(std::find(got.begin(), got.end(), ids[i] + ": hi " + std::to_string(i)), got.end())
                << ids[j] << " did not see " << ids[i];
        }

    // Voice: every client hears every other one (each speaks the packaged voice file).
    std::map<std::pair<size_t, size_t>, float> loudest;
    ASSERT_TRUE(harness->run_until(
        [&] {
            bool all = true;
            for (size_t i = 0; i < scenes.size(); ++i)
                for (size_t j = 0; j < scenes.size(); ++j) {
                    if (i == j) continue;
                    float& l = loudest[{i, j}];
                    l = std::max(l, transport(*scenes[j])->get_peer_audio_level(ids[i]));
                    all = all && l > 0.02f;
                }
            return all;
        },
        20.0))
        << "not every voice arrived";

    // One leaves and comes back: meshed with everyone again.
    SceneUnderTest& back = *scenes[2];
    const std::string room = back.scene->session()->session_id;
    back.scene->session()->leave_session();
    ASSERT_TRUE(harness->run_until([&] { return peers(*scenes[0]) == 2 && !back.in_session(); }));
    auto start = std::chrono::steady_clock::now();
    back.scene->session()->request_join(room);
    ASSERT_TRUE(harness->run_until([&] { return everyone_meshed(); }, 15.0)) << log.text();
    double rejoin_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[mesh e2e] meshed again %.2f s after the join request\n", rejoin_s);

    // One program restarts without leaving (its seat kept): meshed with everyone again.
    SceneUnderTest& restarted = *scenes[1];
    harness->restart(restarted, args("mesher1"));
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness->run_until([&] { return everyone_meshed(); }, 20.0)) << log.text();
    double restart_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[mesh e2e] meshed again %.2f s after the restart\n", restart_s);
    EXPECT_EQ(restarted.scene->identity(), ids[1]);
    EXPECT_FALSE(log.contains("cannot reach"));
}

}  // namespace
