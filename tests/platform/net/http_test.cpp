// HttpServer and HttpClient against each other on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/json.h"
#include "platform/core/task.h"
#include "platform/net/http_client.h"
#include "platform/net/http_server.h"
#include "tests/persistence/temp_dir.h"

using namespace vq;

namespace {

// Runs a real server and client in one process and checks what each makes of the other. The
// handler echoes the parts of a request as JSON, so a test can read in the answer what the server
// understood. Requests go through fetch, which drives the client from the test's own thread until
// the answer is complete. SetUp must start the server before the base address can be built,
// because the port is known only then.
class HttpFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_http_handler([](const ServerRequest& r) {
            ServerResponse resp;
            Json j = {{"method", r.method},
                      {"path", r.path},
                      {"q", r.param("q")},
                      {"h", r.header("x-test")},
                      {"body", r.body}};
            resp.body = j.dump();
            // The client's follow-up request reaches this same handler, so a followed redirect
            // shows up as an echoed path of "/landed".
            if (r.path == "/redirect") {
                resp.status = 302;
                resp.headers.emplace_back("Location", "/landed");
            }
            if (r.path == "/big") resp.body = std::string(200000, 'x');
            return resp;
        });
        HttpServer::Options o;
        // This caps request bodies only: the 200000 bytes of "/big" still go out.
        o.max_body_bytes = 1000;
        ASSERT_EQ(server.start(o), Error::OK);
        base = "http://127.0.0.1:" + std::to_string(server.port());
    }

    HttpResponse fetch(HttpRequest req) {
        // The callback polls the client while the task is pending, and its short sleep keeps the
        // wait from spinning. Without a result, the caller gets a default HttpResponse.
        auto r = sched.run_until_complete(client.request(std::move(req)), 100000, [this] {
            client.poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        return r ? *r : HttpResponse{};
    }

    // Members are destroyed in reverse order, so the scheduler and the client go before the server
    // they talk to.
    HttpServer server;
    HttpClient client;
    Scheduler sched;
    std::string base;
};

}  // namespace

TEST_F(HttpFixture, RequestRoundTripWithQueryHeadersAndBody) {
    HttpRequest req;
    req.method = "POST";
    // Encoding matters here: a raw "&" would end the parameter and q would arrive as "x y".
    req.url = base + "/a%20b?q=" + url_encode("x y&z");
    req.headers = {{"X-Test", "yes"}};
    req.body = "hello";
    HttpResponse r = fetch(req);
    ASSERT_EQ(r.error, Error::OK) << r.error_text;
    EXPECT_EQ(r.status, 200);
    // The handler sets no Content-Type, so this is the default.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto j = parse_json(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["method"], "POST");
    EXPECT_EQ((*j)["path"], "/a b");
    EXPECT_EQ((*j)["q"], "x y&z");
    EXPECT_EQ((*j)["h"], "yes");
    EXPECT_EQ((*j)["body"], "hello");
}

TEST_F(HttpFixture, RedirectsAreFollowedAndLargeAnswersArriveWhole) {
    HttpResponse r = fetch({"GET", base + "/redirect"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ((*parse_json(r.body))["path"], "/landed");
    r = fetch({"GET", base + "/big"});
    EXPECT_EQ(r.body.size(), 200000u);
}

TEST_F(HttpFixture, AnswersStreamToAFileWithProgressAndStopAtTheirLimit) {
    TempDir dir;
    HttpRequest req{"GET", base + "/big"};
    req.body_path = dir.file("big.part");
    std::vector<std::pair<size_t, size_t>> progress;
    req.on_progress = [&](size_t received, size_t total) { progress.emplace_back(received, total); };
    // fetch takes a copy, so req.body_path can still be read below.
    HttpResponse r = fetch(req);
    ASSERT_TRUE(r.ok()) << r.error_text;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(read_file(req.body_path), std::string(200000, 'x'));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(size_t(200000), size_t(200000)));

    HttpRequest capped{"GET", base + "/big"};
    // The limit is inclusive: a 200000 byte answer fails at 199999 and passes at 200000.
    capped.max_body_bytes = 199999;
    r = fetch(capped);
    EXPECT_TRUE(r.body_too_large);
    EXPECT_EQ(r.error, Error::INVALID_DATA);
    EXPECT_FALSE(r.ok());
    capped.max_body_bytes = 200000;
    EXPECT_TRUE(fetch(capped).ok());

    HttpRequest unwritable{"GET", base + "/big"};
    unwritable.body_path = dir.file("missing/dir/big.part");
    EXPECT_EQ(fetch(unwritable).error, Error::CANT_CREATE);
}

TEST_F(HttpFixture, BodyOverCapGets413Json) {
    HttpRequest req{"POST", base + "/x"};
    req.body = std::string(5000, 'a');
    HttpResponse r = fetch(req);
    EXPECT_EQ(r.status, 413);
    auto j = parse_json(r.body);
    ASSERT_TRUE(j);
    // The handler never writes a "code" field, so this answer comes from the server itself.
    EXPECT_EQ((*j)["code"], 413);
    // The server still answers the next request.
    EXPECT_EQ(fetch({"GET", base + "/ok"}).status, 200);
}

TEST_F(HttpFixture, TransportErrors) {
    uint16_t dead_port;
    {
        // The inner scope destroys this server, leaving a port number that was just in use but has
        // no listener.
        HttpServer other;
        ASSERT_EQ(other.start({}), Error::OK);
        dead_port = other.port();
    }
    HttpResponse r = fetch({"GET", "http://127.0.0.1:" + std::to_string(dead_port) + "/"});
    EXPECT_EQ(r.error, Error::CANT_CONNECT);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error_text.empty());
}

TEST_F(HttpFixture, PostAndEveryRunOnTheServerThread) {
    std::atomic<int> posted{0}, ticks{0};
    server.post([&] { posted = 1; });
    server.every(0.01, [&] { ++ticks; });
    // Waits in steps of 2 ms, for about a second at most, and leaves early once both callbacks
    // have run often enough.
    for (int i = 0; i < 500 && (posted == 0 || ticks < 3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(posted, 1);
    EXPECT_GE(ticks, 3);
    // The callbacks hold references to locals of this test, while the server belongs to the
    // fixture and outlives them, so it has to stop before the test returns.
    server.stop();
    int after = ticks;
    // Three 10 ms periods would fit in this pause, so a timer that was still running would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, after);
}
