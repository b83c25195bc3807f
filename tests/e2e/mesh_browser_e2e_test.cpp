// A standard browser peer in a mesh room: a page in headless Chromium with a plain
// RTCPeerConnection, signalled through the real control plane by the page's own script
// (mesh_peer_page.html), joins the room of a desktop client, receives its poses and voice and sends
// a chat line back. The page and its report go through a small HTTP server of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "app/chat_link.h"
#include "control/session_controller.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_server.h"
#include "tests/e2e/scene_harness.h"
#include "transport/mesh_transport.h"

using namespace vq;
using namespace vq::testing;

namespace {

constexpr const char* CHROMIUM = "/usr/bin/chromium";

TEST(MeshBrowserE2E, AHeadlessChromiumPeerJoinsReceivesPosesAndVoiceAndSendsChatBack) {
    if (!webrtc_available()) GTEST_SKIP() << "GStreamer's WebRTC elements are not installed";
    if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no " << CHROMIUM << " (scripts/setup.sh installs it)";
    auto page = read_file(MESH_PEER_PAGE);
    ASSERT_TRUE(page);

    ServerProcess server;
    ASSERT_TRUE(server.start(/*media=*/false, /*control=*/true)) << server.log();
    Scheduler scheduler;
    SceneHarness harness(scheduler);
    LogCapture log;
    SceneUnderTest& desk =
        harness.add("desk", {"--server=" + server.control_url(), "--identity=desk", "--nakama",
                             "--room=browser-room", SceneHarness::voice_arg()});
    ASSERT_TRUE(harness.run_until([&] { return desk.in_session(); }))
        << ::testing::PrintToString(desk.statuses);
    const std::string room = desk.scene->session()->session_id;
    std::vector<std::pair<std::string, std::string>> shown;
    Connection chat = desk.scene->chat()->message_shown.connect(
        [&](const std::string& peer, const std::string& text, double) { shown.emplace_back(peer, text); });

    // The page's own server: the page, and the report it posts.
    std::mutex mutex;
    std::string report;
    HttpServer pages;
    pages.set_http_handler([&](const ServerRequest& req) {
        ServerResponse r;
        if (req.path == "/page.html") {
            r.content_type = "text/html";
            r.body = *page;
        } else if (req.path == "/report" && req.method == "POST") {
            std::lock_guard<std::mutex> lock(mutex);
            report = req.body;
            r.body = "{}";
        } else {
            r.status = 404;
        }
        return r;
    });
    ASSERT_EQ(pages.start({}), Error::OK);
    const std::string url =
        strf("http://127.0.0.1:%u/page.html?server=%s&room=%s&key=%s&device=browser-peer-0001", pages.port(),
             server.control_url().c_str(), room.c_str(), VARQUEL_DEFAULT_SERVER_KEY);

    TempFolder profile("chromium");
    ChildProcess browser;
    ASSERT_TRUE(browser.start(CHROMIUM,
                              {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--user-data-dir=" + profile.path, "--allow-loopback-in-peer-connection",
                               "--disable-features=WebRtcHideLocalIpsWithMdns", url},
                              {}, profile.path + "/chromium.log"));

    auto got_report = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !report.empty();
    };
    const bool reported = harness.run_until(got_report, 60.0);
    browser.stop();
    ASSERT_TRUE(reported) << "the page reported nothing\n" << browser.log() << log.text();
    std::optional<Json> seen = parse_json(report);
    ASSERT_TRUE(seen) << report;
    SCOPED_TRACE(report);
    EXPECT_EQ(json_string(*seen, "transport"), "mesh");
    EXPECT_TRUE((*seen)["errors"].empty()) << (*seen)["errors"].dump();
    // The desktop's poses and voice arrived; its voice decodes to sound, not silence.
    EXPECT_GE(json_int(*seen, "poses"), 10);
    EXPECT_GT(json_int(*seen, "pose_bytes"), 8);
    EXPECT_GE(json_int(*seen, "voice_frames"), 25);
    if (json_string(*seen, "decoder") == "webcodecs") {
        EXPECT_GE(json_int(*seen, "decoded_frames"), 25);
        EXPECT_GT(json_number(*seen, "voice_rms"), 0.005);
    }
    // The desktop's greeting on the bulk channel reached the page.
    ASSERT_FALSE((*seen)["bulk"].empty());
    EXPECT_EQ((*seen)["bulk"][0].get<std::string>().rfind("bulk-hello from ", 0), 0u);
    // The browser's chat line shows at the desktop, from the browser's user id.
    const std::string browser_id = json_string(*seen, "self_id");
    ASSERT_TRUE(harness.run_until([&] { return !shown.empty(); }, 10.0)) << log.text();
    EXPECT_EQ(shown[0], std::make_pair(browser_id, std::string("hello from the browser")));
    // The bad input before it was refused with one line each, and the mesh stayed up.
    const std::string text = log.text();
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Data channel 'intruder'"), 1u) << text;
    EXPECT_EQ(count("Malformed voice frame from " + browser_id), 1u) << text;
    SessionTransport* t = desk.scene->session()->get_transport();
    ASSERT_NE(t, nullptr);
    auto ready = t->get_connected_peers();
    EXPECT_NE(std::find(ready.begin(), ready.end(), browser_id), ready.end());
}

}  // namespace
