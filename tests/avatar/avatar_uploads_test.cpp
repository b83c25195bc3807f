// The uploads client against a scripted control plane and upload gate on loopback: what it sends,
// and what it makes of each kind of answer (vetted bytes, bytes under review, refusals, gate
// errors, files that change, paged lists, verdicts arriving by the poll).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "avatar/avatar_uploads.h"
#include "control/control_plane_client.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/control_wire.h"
#include "platform/net/http_client.h"
#include "platform/net/http_server.h"

namespace vq {
namespace {

namespace wire = control_wire;

// What one upload_finished signal carried. Tests check the size of the list as well as its
// content, so a second report for the same upload would fail them.
struct Finished {
    bool ok;
    std::string status, detail;
};
// What one avatar_approved signal carried, whether the approval came from the begin answer of an
// upload or from a later list.
struct Approved {
    std::string sha, url, name;
    bool auto_switch;
};
// What one thumb_wanted signal carried: url is the gate address for the PNG, made from the upload
// address (/upload/abc becomes /thumb/abc), and path is the local avatar file to draw.
struct ThumbWanted {
    std::string sha, url, ticket, path;
};

// Runs the client on the test's own thread against a local server, with signals recorded in plain
// vectors. Member order matters: scheduler and http stand before client and uploads, which are
// built from them, so they are also destroyed after them.
struct UploadsFixture : ::testing::Test {
    Scheduler scheduler;
    // The scheduler's clock, in seconds. It stands still unless a test adds to it, so the poll's
    // interval passes on demand and not by waiting.
    double now = 1000.0;
    HttpClient http;
    ControlPlaneClient client{scheduler, http};
    AvatarUploads uploads{scheduler, http};
    HttpServer server;
    std::string dir;

    // Held by the HTTP handler for its whole run, and taken by tests around calls, puts, rpc and
    // gate. It is not recursive: an rpc or gate function runs with it held, so calling answer() or
    // count() from one would deadlock.
    std::mutex m;
    std::vector<std::pair<std::string, Json>> calls;  // procedure, payload
    std::vector<ServerRequest> puts;
    // Answers by procedure; a procedure without one answers 404.
    std::map<std::string, std::function<Json(const Json&)>> rpc;
    // Answers whatever is not an rpc call. The default accepts the bytes and leaves the verdict
    // open; tests that need a refusal replace it.
    std::function<ServerResponse(const ServerRequest&)> gate = [](const ServerRequest&) {
        return ServerResponse{200, "application/json", R"({"status":"pending"})", {}};
    };

    std::vector<Finished> finished;
    std::vector<Approved> approved;
    std::vector<ThumbWanted> thumbs;
    std::vector<size_t> mine_sizes;
    std::vector<std::string> statuses;
    std::vector<Connection> conns;

    void SetUp() override {
        scheduler.set_clock([this] { return now; });
        // The process id keeps test processes running side by side out of each other's files.
        dir = strf("/tmp/vq_uploads_test_%d", int(getpid()));
        ASSERT_EQ(make_dirs(dir), Error::OK);
        // Plays both servers: paths under /v2/rpc/ go to the rpc map, the rest to the gate. Both
        // kinds are recorded before they are answered.
        server.set_http_handler([this](const ServerRequest& r) {
            std::lock_guard<std::mutex> lock(m);
            const std::string prefix = "/v2/rpc/";
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test.
            if (r.path.rfind(prefix, 0) == 0) {
                std::string id = r.path.substr(prefix.size());
                // A body that does not parse is recorded as an empty object, so the call still
                // shows up in count().
                Json payload = parse_json(r.body).value_or(Json::object());
                // Recorded before the lookup, so count() includes calls that end in 404 or 500.
                calls.emplace_back(id, payload);
                auto it = rpc.find(id);
                if (it == rpc.end())
                    return ServerResponse{404, "application/json", R"({"message":"no"})", {}};
                Json answer = it->second(payload);
                // A null Json is how a test scripts a failing control plane.
                if (answer.is_null())
                    return ServerResponse{500, "application/json", R"({"message":"down"})", {}};
                return ServerResponse{200, "application/json", answer.dump(), {}};
            }
            puts.push_back(r);
            return gate(r);
        });
        HttpServer::Options o;
        // 32 << 20 is 32 MiB, above the client's 20 MB cap, so a file the client accepts is not
        // turned away here for its size.
        o.max_body_bytes = 32 << 20;
        ASSERT_EQ(server.start(o), Error::OK);
        // The port is known only once the server has started, so this comes after start(), and
        // uploads gets its client after the client has its address.
        client.setup(strf("http://127.0.0.1:%u", server.port()), "");
        client.session_token = "s.t.u";
        uploads.setup(&client);
        conns.push_back(
            uploads.upload_finished.connect([this](bool ok, const std::string& s, const std::string& d) {
                finished.push_back({ok, s, d});
            }));
        conns.push_back(uploads.avatar_approved.connect(
            [this](const std::string& sha, const std::string& url, const std::string& name, bool a) {
                approved.push_back({sha, url, name, a});
            }));
        conns.push_back(uploads.thumb_wanted.connect([this](const std::string& sha, const std::string& url,
                                                            const std::string& t, const std::string& p) {
            thumbs.push_back({sha, url, t, p});
        }));
        // The signal hands over the list gathered so far, so the sizes alone show how the pages
        // added up.
        conns.push_back(
            uploads.mine_ready.connect([this](const auto& all) { mine_sizes.push_back(all.size()); }));
        conns.push_back(
            uploads.upload_status.connect([this](const std::string& s) { statuses.push_back(s); }));
    }
    void TearDown() override {
        server.stop();  // its handler refers to this fixture
        std::filesystem::remove_all(dir);
    }

    std::string url(const std::string& path) {
        return strf("http://127.0.0.1:%u%s", server.port(), path.c_str());
    }
    // Fills the file with one repeated character, so a test can compute the expected digest from
    // std::string(bytes, fill). The temporary stream closes at the end of its statement, so the
    // content is on disk before the path is returned. An existing file of that name is replaced.
    std::string write(const std::string& name, size_t bytes, char fill = 'v') {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
        return path;
    }
    // Scripts a fixed answer until the next call for the same procedure. Passing Json() makes the
    // handler answer 500.
    void answer(const std::string& id, Json value) {
        std::lock_guard<std::mutex> lock(m);
        rpc[id] = [value](const Json&) { return value; };
    }
    size_t count(const std::string& id) {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (auto& c : calls) n += c.first == id;
        return n;
    }
    // Searches from the newest call back, so it gives the latest payload, or a null Json if the
    // procedure was not called.
    Json payload_of(const std::string& id) {
        std::lock_guard<std::mutex> lock(m);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->first == id) return it->second;
        return Json();
    }
    size_t put_count() {
        std::lock_guard<std::mutex> lock(m);
        return puts.size();
    }
    // Runs one task to its end. The callback polls the HTTP client, so replies the task waits for
    // can come in meanwhile.
    void run(Task<void> task) {
        scheduler.run_until_complete(std::move(task), 20000, [this] { pump_once(); });
    }
    void pump_once() {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Ticks until every spawned task is done (the fetches an upload starts at its end).
    void settle() {
        // The poll is a task too and stays alive while a verdict is open, so one remaining task is
        // accepted while it runs. The limit is 20000 rounds of at least 200 µs, about 4 s;
        // reaching it does not fail by itself, the checks after it do.
        for (int i = 0; i < 20000 && (scheduler.task_count() > (uploads.poll_running() ? 1u : 0u)); ++i) {
            pump_once();
            scheduler.tick();
        }
    }
    // The name is "N " plus the sha, so a test can tell a name taken from the list from one typed
    // at upload. Fields in extra are added, or replace those set here.
    static Json entry(const std::string& sha, const std::string& status, Json extra = Json::object()) {
        Json e = {{"sha256", sha}, {"name", "N " + sha}, {"status", status}};
        e.update(extra);
        return e;
    }
    // An empty cursor marks the last page; another value makes the client ask again with it.
    static Json page(std::vector<Json> entries, const std::string& cursor = "") {
        return Json{{"avatars", entries}, {"cursor", cursor}};
    }
    // Takes no lock, so it may be called while m is held.
    Json uploading_ticket() {
        return Json{{"status", "uploading"}, {"ticket", "tk-1"}, {"upload_url", url("/upload/abc")}};
    }
};

// Each refusal must arrive as a single finished signal with status "error", and the control plane
// must not have been called.
TEST_F(UploadsFixture, RefusesBeforeAnyNetworkCall) {
    struct Case {
        std::string path;
        std::string detail;
    };
    // MB here means 1024 * 1024 bytes: 25 * 1024 * 1024 prints as 25.0. An empty file gets the
    // same message as one over the cap, and a directory counts as unreadable. Messages name the
    // file without its folder.
    const Case cases[] = {
        {write("empty.vrm", 0), "file is 0.0 MB — the cap is 20 MB"},
        {write("huge.vrm", 25 * 1024 * 1024), "file is 25.0 MB — the cap is 20 MB"},
        {dir + "/missing.vrm", "cannot read missing.vrm"},
        {dir, strf("cannot read %s", std::filesystem::path(dir).filename().c_str())},
    };
    for (const Case& c : cases) {
        finished.clear();
        run(uploads.upload_async(c.path, "Mine", false, true));
        ASSERT_EQ(finished.size(), 1u) << c.path;
        EXPECT_FALSE(finished[0].ok);
        EXPECT_EQ(finished[0].status, "error");
        EXPECT_EQ(finished[0].detail, c.detail);
    }
    EXPECT_TRUE(calls.empty());

    // Without a client the upload ends with its own message, even for a file that would pass the
    // size check.
    uploads.setup(nullptr);
    finished.clear();
    run(uploads.upload_async(write("a.vrm", 10), "Mine", false, true));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].detail, "not connected to the control plane");
    EXPECT_FALSE(uploads.is_ready());
}

// The begin call sends the digest, and the status in its answer decides the rest: approved
// announces the avatar at once, pending ends well without announcing, and a refusal or a failed
// call ends in an error.
TEST_F(UploadsFixture, BytesTheServiceKnowsAreNotSentAgain) {
    struct Case {
        const char* what;
        Json ticket;
        bool ok;
        std::string status;
        bool approval, thumbnail;
    };
    const Case cases[] = {
        {"vetted, with a ticket and no thumbnail",
         {{"status", "approved"},
          {"cdn_url", "http://cdn/a.vrm"},
          {"ticket", "t"},
          {"upload_url", "http://g/upload/x"}},
         true,
         "approved",
         true,
         true},
        {"vetted, thumbnail already there",
         {{"status", "approved"},
          {"cdn_url", "http://cdn/a.vrm"},
          {"ticket", "t"},
          {"thumb_url", "http://cdn/a.png"}},
         true,
         "approved",
         true,
         false},
        {"under review", {{"status", "pending"}}, true, "pending", false, false},
        {"refused", {{"status", "rejected"}}, false, "error", false, false},
        {"control plane down", Json(), false, "error", false, false},
    };
    std::string path = write("known.vrm", 3000);
    std::string digest = hex_encode(sha256(std::string(3000, 'v')));
    // The list an upload fetches at its end is empty, so the approvals counted below come from the
    // begin answer alone.
    answer(wire::rpc::LIST_MY_AVATARS, page({}));
    for (const Case& c : cases) {
        finished.clear();
        approved.clear();
        thumbs.clear();
        answer(wire::rpc::AVATAR_UPLOAD_BEGIN, c.ticket);
        run(uploads.upload_async(path, "Typed name", true, false));
        // Lets the fetches started by this upload finish, so they cannot run into the next case
        // and its cleared records.
        settle();
        ASSERT_EQ(finished.size(), 1u) << c.what;
        EXPECT_EQ(finished[0].ok, c.ok) << c.what;
        EXPECT_EQ(finished[0].status, c.status) << c.what;
        if (!c.ok) {
            EXPECT_EQ(finished[0].detail, "the server refused this file (it may have been rejected before)")
                << c.what;
        }
        ASSERT_EQ(approved.size(), c.approval ? 1u : 0u) << c.what;
        if (c.approval) {
            EXPECT_EQ(approved[0].name, "Typed name");
            EXPECT_EQ(approved[0].url, "http://cdn/a.vrm");
            // Follows the last argument of upload_async, which is also sent as use_when_ready.
            EXPECT_FALSE(approved[0].auto_switch);
        }
        ASSERT_EQ(thumbs.size(), c.thumbnail ? 1u : 0u) << c.what;
        if (c.thumbnail) {
            EXPECT_EQ(thumbs[0].url, "http://g/thumb/x");
        }
    }
    // Over the five cases no file went to the gate.
    EXPECT_EQ(put_count(), 0u);
    Json begin = payload_of(wire::rpc::AVATAR_UPLOAD_BEGIN);
    EXPECT_EQ(begin["sha256"], digest);
    EXPECT_EQ(begin["size"], 3000);
    EXPECT_EQ(begin["name"], "Typed name");
    EXPECT_EQ(begin["shared"], true);
    EXPECT_EQ(begin["use_when_ready"], false);
    EXPECT_EQ(statuses.front(), "checking known.vrm...");
}

// Follows one file the whole way: hash, begin, PUT with the ticket as bearer token, a list showing
// it pending, then the poll that finds the verdict.
TEST_F(UploadsFixture, NewBytesGoToTheGateAndThePollWatchesTheVerdict) {
    std::string path = write("fresh.vrm", 2 * 1024 * 1024 + 5, 'q');
    std::string digest = hex_encode(sha256(std::string(2 * 1024 * 1024 + 5, 'q')));
    answer(wire::rpc::AVATAR_UPLOAD_BEGIN, uploading_ticket());
    // The pending entry in the list fetched after the upload is what keeps the poll running.
    answer(wire::rpc::LIST_MY_AVATARS, page({entry(digest, "pending")}));
    run(uploads.upload_async(path, "Fresh", false, true));
    settle();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].ok);
    EXPECT_EQ(finished[0].status, "pending");
    ASSERT_EQ(put_count(), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        const ServerRequest& put = puts[0];
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.path, "/upload/abc");
        EXPECT_EQ(put.header("content-type"), "model/gltf-binary");
        EXPECT_EQ(put.header("authorization"), "Bearer tk-1");
        EXPECT_EQ(put.body.size(), 2u * 1024 * 1024 + 5);
    }
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0].sha, digest);
    EXPECT_EQ(thumbs[0].url, url("/thumb/abc"));
    EXPECT_EQ(thumbs[0].ticket, "tk-1");
    EXPECT_EQ(thumbs[0].path, path);
    // 2097157 bytes divided by 1048576 rounds to 2.0.
    EXPECT_EQ(statuses.back(), "uploading fresh.vrm (2.0 MB)...");
    EXPECT_EQ(uploads.last_status(digest), "pending");
    EXPECT_TRUE(uploads.poll_running());
    EXPECT_TRUE(approved.empty());

    // The poll fetches again after its interval; the verdict is in, with use_when_ready missing.
    answer(wire::rpc::LIST_MY_AVATARS, page({entry(digest, "approved", {{"cdn_url", "http://cdn/f.vrm"}})}));
    // Counted before the clock moves, so an early fetch would show as a difference.
    size_t lists = count(wire::rpc::LIST_MY_AVATARS);
    now += AvatarUploads::POLL_INTERVAL_S - 1;
    // Fifty rounds of at least 200 µs give a fetch made too early some 10 ms to reach the server.
    for (int i = 0; i < 50; ++i) {
        pump_once();
        scheduler.tick();
    }
    EXPECT_EQ(count(wire::rpc::LIST_MY_AVATARS), lists);
    // Together with the step before, the clock is now half a second past the interval.
    now += 1.5;
    // Ends by itself once the fetched list holds no open entry, because the poll then stops.
    for (int i = 0; i < 20000 && uploads.poll_running(); ++i) {
        pump_once();
        scheduler.tick();
    }
    EXPECT_FALSE(uploads.poll_running());
    ASSERT_EQ(approved.size(), 1u);
    EXPECT_EQ(approved[0].sha, digest);
    EXPECT_EQ(approved[0].url, "http://cdn/f.vrm");
    EXPECT_EQ(approved[0].name, "N " + digest);
    EXPECT_TRUE(approved[0].auto_switch);
    // Seen approved again: no second approval.
    run(uploads.fetch_mine_async());
    EXPECT_EQ(approved.size(), 1u);
}

TEST_F(UploadsFixture, GateRefusalsCarryTheGatesText) {
    struct Case {
        int http_status;
        std::string body;
        std::string detail;
    };
    // An error text in the body is passed on whatever the HTTP status, 413 or 200. An unknown
    // status word, or a body that is not JSON, gets the general message.
    const Case cases[] = {
        {413, R"({"error":"texture too large"})", "texture too large"},
        {200, R"({"error":"ticket expired"})", "ticket expired"},
        {200, R"({"status":"weird"})", "upload failed — is the gate reachable?"},
        {502, "<html>bad gateway</html>", "upload failed — is the gate reachable?"},
    };
    std::string path = write("g.vrm", 100);
    answer(wire::rpc::AVATAR_UPLOAD_BEGIN, uploading_ticket());
    for (const Case& c : cases) {
        finished.clear();
        thumbs.clear();
        {
            std::lock_guard<std::mutex> lock(m);
            // Copies the case, because the gate function outlives this turn of the loop and stays
            // in place until it is replaced.
            gate = [c](const ServerRequest&) {
                return ServerResponse{c.http_status, "application/json", c.body, {}};
            };
        }
        run(uploads.upload_async(path, "G", false, true));
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_FALSE(finished[0].ok);
        EXPECT_EQ(finished[0].detail, c.detail) << c.body;
        // A thumbnail is not asked for when the avatar itself did not get through.
        EXPECT_TRUE(thumbs.empty());
    }
    // The gate unreachable altogether.
    finished.clear();
    // Relies on nothing listening on loopback port 1, so the connection itself fails and there is
    // no HTTP answer to read.
    answer(wire::rpc::AVATAR_UPLOAD_BEGIN,
           Json{{"status", "uploading"}, {"ticket", "t"}, {"upload_url", "http://127.0.0.1:1/upload/x"}});
    run(uploads.upload_async(path, "G", false, true));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].detail, "upload failed — is the gate reachable?");
}

// The begin answer is the moment to change the file: the client has already sent the digest and
// has not yet had the ticket. The size stays 4000, so only a check of the content can notice.
TEST_F(UploadsFixture, AFileChangedAfterHashingIsNotSent) {
    std::string path = write("moving.vrm", 4000, 'a');
    {
        std::lock_guard<std::mutex> lock(m);
        Json ticket = uploading_ticket();
        rpc[wire::rpc::AVATAR_UPLOAD_BEGIN] = [path, ticket](const Json&) {
            std::ofstream(path, std::ios::binary) << std::string(4000, 'b');  // same size, other bytes
            return ticket;
        };
    }
    run(uploads.upload_async(path, "M", false, true));
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].detail, "file changed while reading it");
    EXPECT_EQ(put_count(), 0u);
}

TEST_F(UploadsFixture, ListsArePagedAndRaisedAfterEveryPage) {
    {
        std::lock_guard<std::mutex> lock(m);
        // The cursors run from empty to c1 to c2 to empty, with 2, 1 and 2 entries, so the growing
        // list is raised at 2, 3 and 5.
        rpc[wire::rpc::LIST_MY_AVATARS] = [](const Json& p) {
            std::string cursor = json_string(p, "cursor");
            if (cursor.empty()) return page({entry("a", "approved"), entry("b", "rejected")}, "c1");
            if (cursor == "c1") return page({entry("c", "approved")}, "c2");
            return page({entry("d", "approved"), entry("e", "approved")}, "");
        };
    }
    run(uploads.fetch_mine_async());
    EXPECT_EQ(mine_sizes, (std::vector<size_t>{2, 3, 5}));
    // Approved and rejected are final, so there is nothing to watch.
    EXPECT_FALSE(uploads.poll_running());
    EXPECT_TRUE(approved.empty());  // first seen approved: nothing to announce
    EXPECT_TRUE(payload_of(wire::rpc::LIST_MY_AVATARS).contains("cursor"));

    // A failed page ends the paging; the community list pages the same way.
    std::vector<size_t> community;
    conns.push_back(
        uploads.community_ready.connect([&](const auto& all) { community.push_back(all.size()); }));
    {
        std::lock_guard<std::mutex> lock(m);
        // The second request, with cursor "more", fails with 500.
        rpc[wire::rpc::LIST_PUBLIC_AVATARS] = [](const Json& p) {
            if (json_string(p, "cursor").empty()) return page({entry("x", "approved")}, "more");
            return Json();  // the server fails
        };
    }
    run(uploads.fetch_community_async());
    // The failed page adds nothing, yet the list is raised once more with the one entry it has.
    // Two calls in all show that the page was not retried.
    EXPECT_EQ(community, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(count(wire::rpc::LIST_PUBLIC_AVATARS), 2u);
}

TEST_F(UploadsFixture, ASecondFetchWhileOneRunsIsIgnored) {
    answer(wire::rpc::LIST_MY_AVATARS, page({entry("a", "pending")}));
    // Starts the fetch as a task and returns. The running flag is set before the first tick, which
    // is why the second call is dropped even though nothing has been sent yet.
    uploads.fetch_mine();
    EXPECT_TRUE(uploads.mine_fetching());
    uploads.fetch_mine();
    settle();
    // The clock has not moved, so the poll has added no fetch of its own.
    EXPECT_EQ(count(wire::rpc::LIST_MY_AVATARS), 1u);
    EXPECT_TRUE(uploads.poll_running());
    // A pending entry rejected on the next list stops the poll, and approves nothing.
    answer(wire::rpc::LIST_MY_AVATARS, page({entry("a", "rejected")}));
    run(uploads.fetch_mine_async());
    EXPECT_FALSE(uploads.poll_running());
    EXPECT_TRUE(approved.empty());
    // A new setup stops the poll of the old client.
    answer(wire::rpc::LIST_MY_AVATARS, page({entry("b", "uploading")}));
    // An entry still "uploading" keeps the poll going just as "pending" does.
    run(uploads.fetch_mine_async());
    EXPECT_TRUE(uploads.poll_running());
    // Passing the same client again is enough to stop it.
    uploads.setup(&client);
    EXPECT_FALSE(uploads.poll_running());
}

TEST_F(UploadsFixture, ThumbnailsSharingReportsAndTags) {
    answer(wire::rpc::LIST_MY_AVATARS, page({}));
    answer(wire::rpc::LIST_PUBLIC_AVATARS, page({}));
    run(uploads.upload_thumb_async(url("/thumb/abc"), "tk", "PNGDATA"));
    settle();
    ASSERT_EQ(put_count(), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(puts[0].path, "/thumb/abc");
        EXPECT_EQ(puts[0].header("content-type"), "image/png");
        EXPECT_EQ(puts[0].header("authorization"), "Bearer tk");
        EXPECT_EQ(puts[0].body, "PNGDATA");
    }
    // A stored thumbnail changes what both lists show, so each is fetched again.
    EXPECT_EQ(count(wire::rpc::LIST_MY_AVATARS), 1u);
    EXPECT_EQ(count(wire::rpc::LIST_PUBLIC_AVATARS), 1u);

    // Something missing: nothing sent. No object back: a warning only.
    run(uploads.upload_thumb_async("", "tk", "PNG"));
    run(uploads.upload_thumb_async(url("/thumb/abc"), "", "PNG"));
    run(uploads.upload_thumb_async(url("/thumb/abc"), "tk", ""));
    EXPECT_EQ(put_count(), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        // Plain text does not parse to an object, which the client takes as a failure.
        gate = [](const ServerRequest&) { return ServerResponse{500, "text/plain", "oops", {}}; };
    }
    LogCapture log;
    run(uploads.upload_thumb_async(url("/thumb/abc"), "tk", "PNG"));
    EXPECT_TRUE(log.contains("AvatarUploads: thumbnail upload failed"));

    answer(wire::rpc::SET_AVATAR_SHARED, Json::object());
    run(uploads.set_shared_async("abc", true));
    // Compares whole objects, so an extra field in the payload would fail as well.
    EXPECT_EQ(payload_of(wire::rpc::SET_AVATAR_SHARED), (Json{{"sha256", "abc"}, {"shared", true}}));
    // Was 1 after the first thumbnail: sharing adds one fetch, and the failed thumbnail upload
    // added none.
    EXPECT_EQ(count(wire::rpc::LIST_MY_AVATARS), 2u);
    EXPECT_EQ(count(wire::rpc::LIST_PUBLIC_AVATARS), 2u);

    answer(wire::rpc::REPORT_AVATAR, Json::object());
    uploads.report("abc");
    settle();
    // The caller gives only the sha; the reason is a fixed text.
    EXPECT_EQ(payload_of(wire::rpc::REPORT_AVATAR), (Json{{"sha256", "abc"}, {"reason", "user report"}}));

    std::vector<AvatarUploads::Tags> tags;
    conns.push_back(uploads.tags_ready.connect([&](const auto& t) { tags.push_back(t); }));
    answer(wire::rpc::GET_AVATAR_TAGS, Json{{"tags", {{"abc", {"fantasy", "robot"}}}}});
    uploads.fetch_tags();
    settle();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]["abc"], (std::vector<std::string>{"fantasy", "robot"}));
    // Tags that are not an object raise no signal, so listeners keep what they had and the count
    // stays at 1.
    answer(wire::rpc::GET_AVATAR_TAGS, Json{{"tags", "nope"}});
    uploads.fetch_tags();
    settle();
    EXPECT_EQ(tags.size(), 1u);
}

// Checks that reading in pieces gives the same digest as hashing the bytes at once, and that the
// work is spread over frames.
TEST(AvatarUploadsHash, HashesOneChunkAFrame) {
    std::string path = strf("/tmp/vq_hash_test_%d.bin", int(getpid()));
    // Two full chunks and 17 bytes more, so the last read is a short one.
    std::string bytes(AvatarUploads::READ_CHUNK * 2 + 17, '\0');
    // Varied bytes, so that pieces lost or put in the wrong order should change the digest: the
    // first values are 0, 138 and 25, and the pattern repeats after 251 bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7919 % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    Scheduler scheduler;
    uint64_t start = scheduler.frame();
    auto digest = scheduler.run_until_complete(AvatarUploads::hash_file(path));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, hex_encode(sha256(bytes)));
    EXPECT_GE(scheduler.frame() - start, 2u);  // three pieces, each on a frame of its own
    std::remove(path.c_str());
    // The file is gone by now: the task still completes and gives an empty string for a file it
    // cannot read.
    EXPECT_EQ(*scheduler.run_until_complete(AvatarUploads::hash_file(path)), "");
}

}  // namespace
}  // namespace vq
