// Clients on the developer path, meeting on the media relay alone with tokens they mint
// themselves from .env.dev.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/remote_avatars.h"
#include "platform/core/log.h"
#include "tests/e2e/scene_harness.h"
#include "transport/session_transport.h"

using namespace vq;
using namespace vq::testing;

namespace {

struct DevE2E : ::testing::Test {
    ServerProcess server;
    Scheduler scheduler;
    TempFolder resources{"dev-resources"};
    std::unique_ptr<SceneHarness> harness;

    void SetUp() override {
        ASSERT_TRUE(server.start(/*media=*/true, /*control=*/false)) << server.log();
        harness = std::make_unique<SceneHarness>(scheduler);
        // The scenes read their packaged files from here: the relay's key pair in .env.dev.
        std::ofstream(resources.path + "/.env.dev")
            << "LIVEKIT_API_KEY=" << ServerProcess::API_KEY
            << "\nLIVEKIT_API_SECRET=" << ServerProcess::API_SECRET << "\n";
        setenv("VARQUEL_RESOURCE_DIR", resources.path.c_str(), 1);
    }
    void TearDown() override { harness.reset(); }

    SceneUnderTest& add(const std::string& identity) {
        return harness->add(
            identity, {"--dev", "--url=" + server.media_url(), "--room=devroom", "--identity=" + identity});
    }
    static bool connected(SceneUnderTest& s) {
        return s.scene->transport() && s.scene->transport()->get_state() == TransportState::CONNECTED;
    }
};

}  // namespace

TEST_F(DevE2E, ClientsMeetExchangePosesAndAddressedDataAndSeeTheRelayGo) {
    LogCapture log;
    SceneUnderTest& a = add("alpha");
    SceneUnderTest& b = add("bravo");
    SceneUnderTest& c = add("charlie");
    EXPECT_TRUE(a.saw("connecting to " + server.media_url() + " room=devroom as alpha ..."));
    ASSERT_TRUE(harness->run_until([&] {
        return log.contains("[varquel] first pose from alpha") &&
               log.contains("[varquel] first pose from bravo") &&
               log.contains("[varquel] first pose from charlie") && a.scene->avatars()->count() == 2 &&
               b.scene->avatars()->count() == 2 && c.scene->avatars()->count() == 2;
    })) << log.text();
    EXPECT_TRUE(a.saw("CONNECTED as alpha — mic on"));

    // BULK data addressed to one identity reaches only that one.
    std::vector<std::string> got_b, got_c;
    Connection cb = b.scene->transport()->data_received.connect(
        [&](const std::string& from, int ch, const std::string& d) {
            got_b.push_back(from + "|" + std::to_string(ch) + "|" + d);
        });
    Connection cc = c.scene->transport()->data_received.connect(
        [&](const std::string& from, int ch, const std::string& d) {
            got_c.push_back(from + "|" + std::to_string(ch) + "|" + d);
        });
    a.scene->transport()->send_data(Channel::BULK, "for bravo only", "bravo");
    a.scene->transport()->send_data(Channel::BULK, "for everyone");
    // Reliable data from one sender arrives in order: once charlie has the later message, the
    // earlier one would have reached it too, had it been sent there.
    ASSERT_TRUE(harness->run_until([&] { return got_b.size() >= 2 && !got_c.empty(); }, 10.0));
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(got_b, "alpha|3|for bravo only"));
    EXPECT_TRUE(has(got_b, "alpha|3|for everyone"));
    EXPECT_FALSE(has(got_c, "alpha|3|for bravo only"));
    EXPECT_TRUE(has(got_c, "alpha|3|for everyone"));

    // The relay goes away: each client sees exactly one disconnect for a lost network.
    server.kill_now();
    ASSERT_TRUE(harness->run_until(
        [&] {
            return a.saw("disconnected (reason 4)") && b.saw("disconnected (reason 4)") &&
                   c.saw("disconnected (reason 4)");
        },
        30.0))
        << ::testing::PrintToString(a.statuses);
    harness->run_for(1.0);
    for (SceneUnderTest* s : {&a, &b, &c}) {
        EXPECT_EQ(std::count(s->statuses.begin(), s->statuses.end(), "disconnected (reason 4)"), 1);
        EXPECT_FALSE(s->scene->status().cause().empty()) << "the number comes with its cause in words";
    }
}

TEST_F(DevE2E, WithoutASecretNoTokenIsMinted) {
    std::ofstream(resources.path + "/.env.dev") << "LIVEKIT_API_KEY=k\n";
    SceneUnderTest& a = add("alpha");
    EXPECT_TRUE(harness->run_until(
        [&] { return a.saw("FAILED to mint token — check .env.dev (desktop-only)"); }, 5.0));
    EXPECT_EQ(a.scene->transport(), nullptr);
}
