// The varquel-server program at start-up: its command line, the privacy of its data folder, and
// what it does with a damaged or lost account store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/files.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/net/http_client.h"
#include "tests/server/store/store_files.h"
#include "tests/support/server_process.h"

using namespace vq;
using vq::testing::ChildProcess;
using vq::testing::ServerProcess;
using vq::testing::TempFolder;

namespace {

// Exactly 32 characters, the shortest secret accepted. substr(1) makes it 31, one too few, so the
// two lie on either side of the limit.
const std::string SECRET_32 = "0123456789abcdef0123456789abcdef";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// lstat reports on a link itself and not on its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky. A missing path gives 0, which matches neither
// wanted mode and so shows up as a failure.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// Runs the real program once for each bad or informational command line. Apart from help, which
// exits with 0, each case must exit with 2, name what was wrong, and leave neither a data folder
// nor a ports file behind.
TEST(ServerMain, CommandLineIsCheckedBeforeAnythingStarts) {
    // `secret` goes into the environment and `args` onto the command line, so the two sources can
    // be tested separately. Every text in `says` has to appear in the output.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string secret;
        int exit;
        std::vector<std::string> says;
    };
    const std::string ok_secret = ServerProcess::API_SECRET;
    const Case cases[] = {
        {"short help", {"-h"}, ok_secret, 0, {"usage: varquel-server", "--data-dir"}},
        {"long help", {"--help"}, ok_secret, 0, {"usage: varquel-server"}},
        {"unknown option", {"--frobnicate=1"}, ok_secret, 2, {"--frobnicate", "--help"}},
        {"unknown short option", {"-x"}, ok_secret, 2, {"-x", "--help"}},
        {"stray word", {"lobby"}, ok_secret, 2, {"lobby", "--help"}},
        {"port not a number", {"--control-port=abc"}, ok_secret, 2, {"--control-port", "abc"}},
        {"port out of range", {"--media-port=70000"}, ok_secret, 2, {"--media-port", "70000"}},
        {"value missing", {"--data-dir"}, ok_secret, 2, {"--data-dir", "needs a value"}},
        {"both services off", {"--control-port=off", "--media-port=off"}, ok_secret, 2, {"nothing to run"}},
        {"short secret in the environment",
         {},
         SECRET_32.substr(1),
         2,
         {"LIVEKIT_API_SECRET", "at least 32"}},
        {"short secret as a flag",
         {"--livekit-secret=" + SECRET_32.substr(1)},
         ok_secret,
         2,
         {"--livekit-secret", "at least 32"}},
        {"no secret", {}, "", 2, {"LIVEKIT_API_SECRET"}},
        // Every setting of every service is read here too, not when its service starts.
        {"relay threads not a number", {"--media-threads=abc"}, ok_secret, 2, {"--media-threads", "abc"}},
        {"relay threads not whole", {"--media-threads=1.5"}, ok_secret, 2, {"--media-threads", "whole"}},
        {"relay threads too many", {"--media-threads=5000"}, ok_secret, 2, {"--media-threads", "5000"}},
        {"flush window too long", {"--media-flush-ms=3"}, ok_secret, 2, {"--media-flush-ms", "0 to 2"}},
        {"flush window negative", {"--media-flush-ms=-1"}, ok_secret, 2, {"--media-flush-ms"}},
        {"session lifetime zero", {"--session-ttl=0"}, ok_secret, 2, {"--session-ttl"}},
        {"refresh lifetime not a number", {"--refresh-ttl=week"}, ok_secret, 2, {"--refresh-ttl", "week"}},
        {"auth burst under one", {"--auth-burst=0.5"}, ok_secret, 2, {"--auth-burst"}},
        {"auth rate negative", {"--auth-rate=-1"}, ok_secret, 2, {"--auth-rate"}},
        {"body cap too small", {"--max-body-bytes=100"}, ok_secret, 2, {"--max-body-bytes", "100"}},
        {"body cap not whole", {"--max-body-bytes=2048.5"}, ok_secret, 2, {"--max-body-bytes"}},
        {"socket idle not a number", {"--socket-idle=nan"}, ok_secret, 2, {"--socket-idle", "nan"}},
        {"empty service setting", {"--media-threads="}, ok_secret, 2, {"--media-threads", "needs a value"}},
        {"cluster not a NATS URL", {"--nats=http://h:4222"}, ok_secret, 2, {"--nats", "nats://HOST:PORT"}},
        {"relay capacity negative", {"--relay-capacity=-1"}, ok_secret, 2, {"--relay-capacity"}},
        {"relay on every address announcing no URL",
         {"--bind=0.0.0.0", "--nats=nats://127.0.0.1:4222"},
         ok_secret,
         2,
         {"--media-url"}},
        {"store not a database URL",
         {"--store=mysql://u:hunter2@db/x"},
         ok_secret,
         2,
         {"--store", "postgresql://"}},
        {"node id without a store",
         {"--nats=nats://127.0.0.1:4222", "--node-id=a"},
         ok_secret,
         2,
         {"--node-id needs --store"}},
        {"nats not a nats URL",
         {"--nats=nats://127.0.0.1:4222,http://x:1", "--store=postgresql://db/x"},
         ok_secret,
         2,
         {"--nats", "http://x:1"}},
        {"node id not a subject token", {"--node-id=a.b"}, ok_secret, 2, {"--node-id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the checks that nothing was made cannot be misled by an
        // earlier case.
        TempFolder dir("server-cli");
        // Ports of its own choosing, should a case wrongly start the server.
        std::vector<std::string> args = {"--data-dir=" + dir.path + "/data", "--control-port=0",
                                         "--media-port=0", "--ports-file=" + dir.path + "/ports.json"};
        // The case's arguments go last for two reasons. A repeated option such as
        // --control-port=off has to win over the 0 given above, and a bare --data-dir must have
        // nothing after it that could be taken as its value.
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess child;
        ASSERT_TRUE(child.start(
            vq::testing::bin_dir() + "/varquel-server", args,
            {std::string("LIVEKIT_API_KEY=") + ServerProcess::API_KEY, "LIVEKIT_API_SECRET=" + c.secret},
            dir.path + "/out.log"));
        // The time limit keeps a case that wrongly starts the server from hanging the test.
        int status = child.wait(10.0);
        std::string out = child.log();
        EXPECT_EQ(status, c.exit) << out;
        for (const std::string& part : c.says)
            EXPECT_TRUE(contains(out, part)) << "wanted \"" << part << "\" in:\n" << out;
        // The 31-character text is also part of the 32-character one, so this search would find
        // either.
        EXPECT_FALSE(contains(out, SECRET_32.substr(1))) << "a refused secret is never echoed";
        EXPECT_FALSE(contains(out, "hunter2")) << "a refused store URL is never echoed";
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/data")) << "nothing is made before the checks pass";
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/ports.json")) << "no port was opened";
    }
}

TEST(ServerMain, ASecretOfThirtyTwoCharactersIsEnough) {
    ServerProcess server;
    // The accepting side of the length limit: the same flag with one character less is refused in
    // the table above.
    ASSERT_TRUE(server.start(/*media=*/true, /*control=*/false, {"--livekit-secret=" + SECRET_32}))
        << server.log();
    EXPECT_EQ(server.stop(), 0);
}

namespace {

// An e-mail sign-in that makes an account: a password hash and an address in the store, a
// one-time token, and a confirmation mail in the outbox.
void sign_up_by_email(int control_port, const std::string& server_key) {
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d/v2/account/authenticate/email?create=true", control_port);
    // Basic authentication with the server key as the user name and an empty password, hence the
    // colon after the key.
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Basic " + base64_encode(server_key + ":")}};
    req.body = R"({"email":"private@example.org","password":"a long enough password 42"})";
    // The request makes progress only while it is polled, so the callback does that each time the
    // scheduler has it run. The short sleep keeps the loop from using a whole core while the
    // server answers.
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    // Checked first because `r` holds no response to look into if the request itself failed.
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
}

// Every file and folder under `dir` whose mode lets anyone but the owner in.
std::vector<std::string> open_to_others(const std::string& dir, int& files) {
    std::vector<std::string> open;
    files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // A folder needs the execute bit to be entered, so its owner-only mode is 0700 where a
        // file's is 0600.
        unsigned want = e.is_directory() ? 0700 : 0600;
        if (!e.is_directory()) ++files;
        if (mode_of(e.path()) != want) open.push_back(strf("%s %o", e.path().c_str(), mode_of(e.path())));
    }
    return open;
}

}  // namespace

TEST(ServerMain, DataFolderAndEveryFileInItAreTheOwnersAlone) {
    ServerProcess server;
    // A folder left open by an earlier version is tightened, not just a new one made private.
    std::filesystem::create_directories(server.data_dir());
    ::chmod(server.data_dir().c_str(), 0755);
    ASSERT_TRUE(server.start(/*media=*/true, /*control=*/true, {"--server-key=private-key"})) << server.log();
    // An ASSERT inside the helper ends the helper alone. This wrapper ends the test too, so the
    // files are not inspected after a failed sign-up.
    ASSERT_NO_FATAL_FAILURE(sign_up_by_email(server.control_port(), "private-key"));

    EXPECT_EQ(mode_of(server.data_dir()), 0700u);
    // While it runs: the database with its -wal and -shm, the token key, the outbox and its mail.
    for (const char* name : {"control.db", "control.db-wal", "control.db-shm", "token_key", "outbox"})
        EXPECT_TRUE(std::filesystem::exists(server.data_dir() + "/" + name)) << name;
    int files = 0;
    EXPECT_EQ(open_to_others(server.data_dir(), files), std::vector<std::string>{});
    // The database, its two companions, the token key and at least one mail make five; the outbox
    // is a folder and is not counted. The minimum also keeps the empty list above from passing on
    // an empty folder.
    EXPECT_GE(files, 5);

    EXPECT_EQ(server.stop(), 0);
    // Checked again after the exit, since shutting down may rewrite or create files.
    EXPECT_EQ(open_to_others(server.data_dir(), files), std::vector<std::string>{});
}

TEST(ServerMain, ADamagedStoreStopsTheServerWithTheFileNamed) {
    ServerProcess server;
    std::string db = server.data_dir() + "/control.db";
    // The server has not run yet, so the folder for the prepared store must be made here.
    std::filesystem::create_directories(server.data_dir());
    ASSERT_NO_FATAL_FAILURE(vq::test::write_real_store(db));
    // Damages a store that was valid a moment ago, so the server has to find the fault inside a
    // real database and not just reject a file of another kind.
    ASSERT_NO_FATAL_FAILURE(vq::test::damage_middle_page(db));
    EXPECT_FALSE(server.start(/*media=*/false, /*control=*/true))
        << "a damaged store must not serve sign-ins";
    // start() returning false could also mean a server that is slow to come up; the non-zero exit
    // status shows that it gave up.
    EXPECT_NE(server.stop(), 0);
    // The message must include the full path, so an operator knows which file to restore.
    EXPECT_TRUE(contains(server.log(), db + " is damaged")) << server.log();
}

TEST(ServerMain, AnEmptyStoreBesideAnExistingKeyIsWarnedAbout) {
    const std::string warning = "the server starts with no accounts";
    ServerProcess server;
    // The first start creates both the store and the key, and at that point having no accounts is
    // normal.
    ASSERT_TRUE(server.start(/*media=*/false, /*control=*/true)) << server.log();
    ASSERT_EQ(server.stop(), 0);
    EXPECT_FALSE(contains(server.log(), warning)) << "a first start is not a loss";

    std::string db = server.data_dir() + "/control.db", key = server.data_dir() + "/token_key";
    ASSERT_TRUE(std::filesystem::exists(key));
    // SQLite opens a zero-length file as a new, empty database, so nothing fails by itself. The
    // token key left beside it is the sign that a store was in use before.
    std::filesystem::resize_file(db, 0);
    // The server must still start: an empty store calls for a warning, while a damaged one stops
    // it.
    ASSERT_TRUE(server.start(/*media=*/false, /*control=*/true)) << server.log();
    std::string log = server.log();
    // Both paths have to be in the log, the store that is empty and the key that gives the loss
    // away.
    EXPECT_TRUE(contains(log, warning) && contains(log, db) && contains(log, key)) << log;
    EXPECT_EQ(server.stop(), 0);
}
