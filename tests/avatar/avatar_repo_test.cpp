// AvatarRepo against a real HTTP server on loopback that serves a folder of generated VRMs, with
// scripted error answers in front of chosen files.
#include "avatar/avatar_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/core/crypto.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/net/http_server.h"
#include "platform/render/png.h"
#include "tests/persistence/temp_dir.h"
#include "tests/platform/vrm/vrm_fixture.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {

// Each test gets its own server, folder and repository. The test writes files with put(), may
// queue error answers with script(), makes a request, and then drives frames with run_until().
// What the repository signals is collected in plain vectors that the test compares.
class AvatarRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_http_handler([this](const ServerRequest& r) {
            // The handler and the test body both touch the hit counts and scripts, so both sides
            // take this lock; hits() and script() do the same.
            std::lock_guard lock(_mutex);
            ++_hits[r.path];
            ServerResponse resp;
            // Looking up an unknown path creates an empty script, which means the file itself is
            // served. Otherwise each request uses up one status, so {404, 503} fails two requests
            // and lets the third through.
            auto& script = _scripted[r.path];
            if (!script.empty()) {
                resp.status = script.front();
                script.pop_front();
                resp.content_type = "text/html";
                resp.body = "<html>not now</html>";
                return resp;
            }
            // The request path starts with a slash and is appended as text. Joining it with the
            // path operator would treat it as absolute and drop the served folder.
            auto body = read_file((root.path / "www").string() + r.path);
            if (!body) {
                resp.status = 404;
                resp.content_type = "text/html";
                resp.body = "<html>not found</html>";
                return resp;
            }
            resp.content_type = "application/octet-stream";
            resp.body = std::move(*body);
            return resp;
        });
        ASSERT_EQ(server.start({}), Error::OK);
        // The port is read from the started server, and make_repo() builds the catalogue address
        // from `base`, so start, base and repository have to stay in this order.
        base = "http://127.0.0.1:" + std::to_string(server.port()) + "/cat";
        repo = make_repo();
    }

    std::unique_ptr<AvatarRepo> make_repo() {
        // Every repository made here shares the same cache and thumbnail folders, which is how a
        // test imitates a second run of the program. The small delay scale is there so that retry
        // waits logged as 30 s still fit inside the 60 second limit of run_until().
        auto r = std::make_unique<AvatarRepo>(sched, http,
                                              AvatarRepo::Options{.catalog_url = base + "/vrms.json",
                                                                  .cache_dir = root.file("cache"),
                                                                  .thumb_dir = root.file("thumbs"),
                                                                  .delay_scale = 0.001});
        // All repositories of a test report into the same `outcomes`, as "ready URL", "failed URL:
        // reason" or "thumb URL WxH". A test that makes a second one clears the list first.
        _connections.push_back(
            r->avatar_ready.connect([this](const std::string& url) { outcomes.push_back("ready " + url); }));
        _connections.push_back(
            r->avatar_failed.connect([this](const std::string& url, const std::string& why) {
                outcomes.push_back("failed " + url + ": " + why);
            }));
        _connections.push_back(r->catalog_ready.connect(
            [this](const std::vector<AvatarCatalogEntry>& entries) { catalogs.push_back(entries); }));
        _connections.push_back(
            r->thumbnail_ready.connect([this](const std::string& url, const auto& texture) {
                outcomes.push_back(strf("thumb %s %dx%d", url.c_str(), texture->width(), texture->height()));
            }));
        _connections.push_back(r->busy_changed.connect([this](bool busy) { busy_changes.push_back(busy); }));
        return r;
    }

    // Writes a file under the served folder (a path below /cat).
    void put(const std::string& path, const std::string& bytes) {
        fs::path p = root.path / "www" / "cat" / path;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next request can ask for it.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    void script(const std::string& path, std::deque<int> statuses) {
        std::lock_guard lock(_mutex);
        // Replaces what is left of an earlier script for this path. The key carries the /cat
        // prefix because the handler looks up the full request path.
        _scripted["/cat/" + path] = std::move(statuses);
    }
    int hits(const std::string& path) {
        std::lock_guard lock(_mutex);
        // A path that was not requested yet counts as 0.
        return _hits["/cat/" + path];
    }

    // Runs frames until the condition holds (or a generous wall-clock limit passes).
    bool run_until(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // Transfers and scheduled work advance in these two calls, so a test that merely
            // waits, without them, would see no progress. The short sleep leaves time for the
            // server to answer.
            http.poll();
            sched.tick();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    bool run_until_outcomes(size_t n) {
        // Returns as soon as n outcomes are there, so it cannot show that no further one follows.
        // A test that cares has to run more frames and check the size itself.
        return run_until([&] { return outcomes.size() >= n; });
    }
    std::vector<std::string> cache_files() {
        std::vector<std::string> names;
        // Iterating a folder that does not exist would throw; a missing cache folder counts as an
        // empty one.
        if (fs::exists(root.file("cache")))
            for (auto& e : fs::directory_iterator(root.file("cache")))
                names.push_back(e.path().filename().string());
        return names;
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the
    // repository, the client and the server that use it.
    TempDir root;
    HttpServer server;
    Scheduler sched;
    HttpClient http;
    std::string base;
    // These lists have no lock, so the signals that fill them have to fire on the test's own
    // thread.
    std::vector<std::string> outcomes;
    std::vector<std::vector<AvatarCatalogEntry>> catalogs;
    std::vector<bool> busy_changes;
    std::unique_ptr<AvatarRepo> repo;

private:
    std::mutex _mutex;
    std::map<std::string, int> _hits;
    std::map<std::string, std::deque<int>> _scripted;
    std::vector<Connection> _connections;
};

}  // namespace

TEST(AvatarRepoNames, DisplayNamesThumbnailUrlsAndEncodedSegments) {
    // The name is the part before the first dot and then after the last underscore: "a.b_c.vrm" is
    // cut to "a" before its underscore can count. A leading dot does not cut, so ".hidden_one"
    // still gives "one".
    struct Case {
        const char* url;
        const char* name;
    } names[] = {{"http://h/x/0042_Cool_Robot.vrm", "Robot"},
                 {"http://h/x/plain.vrm", "plain"},
                 {"http://h/x/a.b_c.vrm", "a"},
                 {"http://h/x/.hidden_one", "one"},
                 {"", ""}};
    for (const auto& c : names) EXPECT_EQ(AvatarRepo::display_name(c.url), c.name) << c.url;

    EXPECT_EQ(AvatarRepo::thumb_url_for("http://h/dir/avatar.vrm"), "http://h/dir/avatar.png");
    // The dot in "dir.v2" belongs to a folder and is no extension, so ".png" is appended and the
    // folder stays whole.
    EXPECT_EQ(AvatarRepo::thumb_url_for("http://h/dir.v2/avatar"), "http://h/dir.v2/avatar.png");
    // Just the last segment is encoded; the space in the folder "d d" stays as it is.
    EXPECT_EQ(AvatarRepo::encode_last_segment("http://h/d d/My Avatar+1.vrm"),
              "http://h/d d/My%20Avatar%2B1.vrm");
}

TEST_F(AvatarRepoTest, CatalogueListsItsFilesInOrderAndRefusesPathsOutsideItsFolder) {
    // Two of the eight entries are good. The other six are an absolute path, a parent folder
    // written plainly, percent-encoded in mixed case and with backslashes, a full address on
    // another host, and a number instead of a string.
    put("vrms.json", R"(["a/0042_Cool_Robot.vrm", "sub/My Avatar.vrm", "/etc/passwd", "../up.vrm",
                         "a/%2E%2e/x.vrm", "http://elsewhere/x.vrm", "a\\..\\b.vrm", 5])");
    LogCapture log;
    repo->fetch_catalog();
    ASSERT_TRUE(run_until([&] { return !catalogs.empty(); }));
    std::vector<AvatarCatalogEntry> expected = {
        {"Robot", base + "/a/0042_Cool_Robot.vrm", base + "/a/0042_Cool_Robot.png"},
        {"My Avatar", base + "/sub/My Avatar.vrm", base + "/sub/My Avatar.png"},
    };
    EXPECT_EQ(catalogs[0], expected);
    EXPECT_EQ(repo->catalog(), expected);
    size_t refused = 0;
    for (const auto& line : split(log.text(), '\n'))
        refused += line.find("catalog entry refused") != std::string::npos;
    EXPECT_EQ(refused, 6u) << log.text();

    // The name with a space goes out encoded and arrives as the file.
    put("sub/My Avatar.vrm", test::make_vrm());
    repo->request_avatar(expected[1].url);
    ASSERT_TRUE(run_until_outcomes(1));
    EXPECT_EQ(outcomes[0], "ready " + expected[1].url);
    // The server counts hits under the decoded path, so the plain name with its space is the right
    // key.
    EXPECT_EQ(hits("sub/My Avatar.vrm"), 1);
}

TEST_F(AvatarRepoTest, BadCataloguesPublishAnEmptyListAndKeepThePreviousOne) {
    put("vrms.json", R"(["good.vrm"])");
    repo->fetch_catalog();
    ASSERT_TRUE(run_until([&] { return catalogs.size() == 1; }));
    // A copy, so the later comparisons are against the list as it was before the bad catalogues
    // arrived.
    const auto good = repo->catalog();
    ASSERT_EQ(good.size(), 1u);

    std::string huge = "[";
    while (huge.size() <= AvatarRepo::MAX_CATALOG_BYTES) huge += "\"some/avatar/file.vrm\",";
    // The list is closed properly so that it is valid JSON. Its size is then the one reason to
    // refuse it, and the warning must be the failed fetch rather than the failed parse.
    huge += "\"last.vrm\"]";
    struct Case {
        std::string body;  // "" serves nothing (404)
        const char* warning;
    } cases[] = {{R"({"avatars": ["good.vrm"]})", "AvatarRepo: catalog is not a JSON array"},
                 {"[\"unclosed.vrm\"", "AvatarRepo: catalog is not a JSON array"},
                 {huge, "AvatarRepo: catalog fetch failed"},
                 {"", "AvatarRepo: catalog fetch failed"}};
    for (const auto& c : cases) {
        // Without the removal, the case that writes no body would be served the previous case's
        // catalogue.
        fs::remove(root.path / "www/cat/vrms.json");
        if (!c.body.empty()) put("vrms.json", c.body);
        LogCapture log;
        size_t before = catalogs.size();
        repo->fetch_catalog();
        ASSERT_TRUE(run_until([&] { return catalogs.size() > before; }));
        // The signal carries an empty list, while catalog() below still returns the last good one.
        EXPECT_TRUE(catalogs.back().empty()) << c.warning;
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
        EXPECT_EQ(repo->catalog(), good);
    }
}

TEST_F(AvatarRepoTest, DownloadImportsOnceIntoACachedPrototype) {
    std::string bytes = test::make_vrm();
    put("one.vrm", bytes);
    put("two.vrm", test::make_vrm(test::VrmSpec{.major = 0}));
    std::string one = base + "/one.vrm", two = base + "/two.vrm";
    std::vector<AvatarRepo::DownloadProgress> progress;
    auto c =
        repo->download_progressed.connect([&](const std::string& url, const AvatarRepo::DownloadProgress& p) {
            if (url == one) progress.push_back(p);
        });

    repo->request_avatar(one);
    repo->request_avatar(one);  // already on its way: the first request reports
    repo->request_avatar(two);
    EXPECT_TRUE(repo->is_busy());
    ASSERT_TRUE(run_until_outcomes(2));
    ASSERT_TRUE(run_until([&] { return !repo->is_busy(); }));
    // A second "ready" for the doubled request would turn up in these extra frames.
    for (int i = 0; i < 5; ++i) sched.tick();
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(std::count(outcomes.begin(), outcomes.end(), "ready " + one) == 1);
    EXPECT_TRUE(std::count(outcomes.begin(), outcomes.end(), "ready " + two) == 1);
    // Three requests that overlap make one busy period, not one per request.
    EXPECT_EQ(busy_changes, (std::vector<bool>{true, false}));
    EXPECT_EQ(hits("one.vrm"), 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().received, bytes.size());
    EXPECT_EQ(progress.back().total, bytes.size());
    EXPECT_FALSE(repo->download_progress(one));

    ASSERT_NE(repo->get_prototype(one), nullptr);
    EXPECT_TRUE(repo->get_prototype(one)->skeleton);
    auto instance = repo->get_avatar_instance(one);
    ASSERT_NE(instance, nullptr);
    // The caller gets a scene of its own, distinct from the prototype's.
    EXPECT_NE(instance.get(), repo->get_prototype(one)->scene.get());
    EXPECT_EQ(repo->get_avatar_instance(base + "/unknown.vrm"), nullptr);
    EXPECT_EQ(repo->cache_path(one), root.file("cache") + "/" + hex_encode(md5(one)) + ".vrm");
    EXPECT_EQ(read_file(repo->cache_path(one)), bytes);

    // A held prototype is announced after the call returns, without a transfer.
    outcomes.clear();
    repo->request_avatar(one);
    // The signal must not fire inside the call, even though the result is already at hand.
    EXPECT_TRUE(outcomes.empty());
    ASSERT_TRUE(run_until_outcomes(1));
    EXPECT_EQ(outcomes[0], "ready " + one);

    // A new repository (the next run) imports from the disk cache.
    outcomes.clear();
    // This repository starts without prototypes but shares the cache folder, so the hit count
    // staying at 1 proves the file came from disk.
    auto next_run = make_repo();
    next_run->request_avatar(one);
    ASSERT_TRUE(run_until_outcomes(1));
    EXPECT_EQ(outcomes[0], "ready " + one);
    EXPECT_EQ(hits("one.vrm"), 1);
}

TEST_F(AvatarRepoTest, RefusedBodiesFailAtOnceAndLeaveNothingInTheCache) {
    std::string oversized = test::make_vrm();
    // A valid avatar padded with zeros to 5 MiB past the limit: its start looks right, so size is
    // what gets it refused.
    oversized.resize(AvatarRepo::MAX_VRM_BYTES + 5 * 1024 * 1024, '\0');
    struct Case {
        const char* path;
        std::string body;
        const char* reason;
    } cases[] = {// Cut off before any status is recorded.
                 {"big.vrm", oversized, "download failed (size limit exceeded, http 0)"},
                 {"page.vrm", "<!DOCTYPE html><html><body>Sign in first</body></html>",
                  "download failed (not a VRM file, http 200)"}};
    for (const auto& c : cases) {
        put(c.path, c.body);
        outcomes.clear();
        repo->request_avatar(base + "/" + c.path);
        ASSERT_TRUE(run_until_outcomes(1));
        EXPECT_EQ(outcomes[0], "failed " + base + "/" + c.path + ": " + c.reason);
        // One hit means that these refusals are not retried, unlike the HTTP errors in the next
        // test.
        EXPECT_EQ(hits(c.path), 1) << c.path;
        EXPECT_TRUE(cache_files().empty()) << c.path;
        EXPECT_FALSE(repo->is_busy());
    }
}

TEST_F(AvatarRepoTest, FailedDownloadsAreRetriedWithLongerWaitsAfterRateLimits) {
    // flaky.vrm recovers after one 404. gone.vrm has its file on disk too, but three failures in a
    // row use up the attempts before it is served. Its checked warning belongs to the second
    // failure, where the wait has grown from 2 s to 8 s.
    struct Case {
        const char* path;
        std::deque<int> statuses;  // answered before the file
        int hits;
        const char* outcome;     // after the URL
        const char* retry_line;  // the warning before the second attempt
    } cases[] = {
        {"flaky.vrm", {404}, 2, "", "AvatarRepo: flaky.vrm failed (http 404) — retry in 2 s"},
        {"limited.vrm", {429, 429}, 3, "", "AvatarRepo: limited.vrm failed (http 429) — retry in 30 s"},
        {"gone.vrm",
         {404, 503, 404},
         3,
         ": download failed (failed, http 404)",
         "AvatarRepo: gone.vrm failed (http 503) — retry in 8 s"},
    };
    for (const auto& c : cases) {
        put(c.path, test::make_vrm());
        script(c.path, c.statuses);
        outcomes.clear();
        LogCapture log;
        std::string url = base + "/" + c.path;
        repo->request_avatar(url);
        ASSERT_TRUE(run_until_outcomes(1));
        std::string expected = *c.outcome ? "failed " + url + c.outcome : "ready " + url;
        EXPECT_EQ(outcomes[0], expected);
        EXPECT_EQ(hits(c.path), c.hits) << c.path;
        EXPECT_TRUE(log.contains(c.retry_line)) << log.text();
    }
    // Holds because gone.vrm is the last case and its last answer is 404; a case added after it
    // would change this.
    EXPECT_EQ(repo->last_http_status(), 404);
}

TEST_F(AvatarRepoTest, AnUnimportableFileIsDroppedFromTheCache) {
    // The bytes open like a binary glTF file of version 2, so the download is accepted and the
    // importer is what fails. The explicit length of 15 keeps the embedded zeros; without it the
    // string would end after five bytes.
    put("broken.vrm", std::string("glTF\x02\0\0\0garbage", 15));
    std::string url = base + "/broken.vrm";
    repo->request_avatar(url);
    ASSERT_TRUE(run_until_outcomes(1));
    EXPECT_EQ(outcomes[0], "failed " + url + ": VRM import failed");
    EXPECT_FALSE(file_exists(repo->cache_path(url)));
    EXPECT_EQ(repo->get_prototype(url), nullptr);

    // Fixed on the server: the next request downloads it again.
    put("broken.vrm", test::make_vrm());
    repo->request_avatar(url);
    ASSERT_TRUE(run_until_outcomes(2));
    EXPECT_EQ(outcomes[1], "ready " + url);
    // The second hit shows that neither the failure nor the bad file was kept.
    EXPECT_EQ(hits("broken.vrm"), 2);
}

TEST_F(AvatarRepoTest, ThumbnailsAreShrunkCachedAndLoadedFromDiskAFewAFrame) {
    put("wide.png", encode_png(Image(200, 100, Color(1, 0, 0, 1))));
    put("small.png", encode_png(Image(64, 64, Color(0, 1, 0, 1))));
    put("html.png", "<html>not an image</html>");
    std::string wide = base + "/wide.vrm", small = base + "/small.vrm", html = base + "/html.vrm";
    // The unusable picture goes first and yields no outcome, so the test also shows that it does
    // not hold up those queued behind it. That is why two outcomes are awaited for three pictures.
    repo->request_thumbnail(html);
    repo->request_thumbnail(wide);
    repo->request_thumbnail(small);
    repo->request_thumbnail(wide);  // already queued
    ASSERT_TRUE(run_until_outcomes(2));
    // The longer side is limited to 96, so 200x100 becomes 96x48, while 64x64 is already small
    // enough and is not enlarged.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"thumb " + wide + " 96x48", "thumb " + small + " 64x64"}));
    EXPECT_EQ(hits("wide.png"), 1);
    auto cached = load_image(repo->thumb_cache_path(wide));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->width, 96);
    EXPECT_EQ(cached->height, 48);
    // The name hashes a prefix plus the avatar's URL, not the picture's. With another prefix,
    // pictures already on disk would no longer be found.
    EXPECT_EQ(repo->thumb_cache_path(wide),
              root.file("thumbs") + "/" + hex_encode(md5("v2:" + wide)) + ".png");
    EXPECT_FALSE(file_exists(repo->thumb_cache_path(html)));
    EXPECT_EQ(repo->thumbnail(html), nullptr);

    // A held thumbnail comes after the call returns.
    outcomes.clear();
    repo->request_thumbnail(wide);
    EXPECT_TRUE(outcomes.empty());
    sched.tick();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"thumb " + wide + " 96x48"}));

    // The next run loads cached ones from disk: the first during the call, then eight a frame.
    outcomes.clear();
    auto next_run = make_repo();
    for (int i = 0; i < 10; ++i) {
        std::string url = base + "/many" + std::to_string(i) + ".vrm";
        // Each picture is on disk before it is requested, and the client is not polled below, so
        // the disk is the one possible source.
        ASSERT_EQ(save_png(next_run->thumb_cache_path(url), Image(4, 4)), Error::OK);
        next_run->request_thumbnail(url);
    }
    // Ten requests arrive as 1 during the calls, 8 in the first frame and the last 1 in the
    // second, which gives totals of 1, 9 and 10.
    EXPECT_EQ(outcomes.size(), 1u);
    sched.tick();
    EXPECT_EQ(outcomes.size(), 9u);
    sched.tick();
    EXPECT_EQ(outcomes.size(), 10u);
    EXPECT_EQ(hits("many0.png"), 0);
}

TEST_F(AvatarRepoTest, ThumbnailsWaitWhileAnAvatarIsOnItsWay) {
    put("body.vrm", test::make_vrm());
    put("face.png", encode_png(Image(8, 8)));
    std::string body = base + "/body.vrm", face = base + "/face.vrm";
    repo->request_avatar(body);
    repo->request_thumbnail(face);
    ASSERT_TRUE(run_until_outcomes(2));
    // The order is the point: the small picture would easily finish before the avatar if both were
    // fetched at once.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ready " + body, "thumb " + face + " 8x8"}));
}
