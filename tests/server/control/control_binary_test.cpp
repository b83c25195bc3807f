// The control plane inside the real varquel-server program: flags, ports file, stopping.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/jwt.h"
#include "platform/core/text.h"
#include "tests/server/control/control_kit.h"

using namespace vq;
using namespace vq::test;

TEST(ControlBinary, ServesDeviceAuthAndTheSocketAndStopsOnSigterm) {
    const char* bin_dir = std::getenv("VARQUEL_BIN_DIR");
    ASSERT_TRUE(bin_dir);
    std::string bin = std::string(bin_dir) + "/varquel-server";
    ASSERT_TRUE(file_exists(bin)) << bin;
    TempDir dir;
    std::string ports = dir.path + "/ports.json";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LIVEKIT_API_KEY", LK_KEY, 1);
        setenv("LIVEKIT_API_SECRET", LK_SECRET, 1);
        std::string data = "--data-dir=" + dir.path, pf = "--ports-file=" + ports;
        execl(bin.c_str(), bin.c_str(), "--media-port=off", "--control-port=0", data.c_str(), pf.c_str(),
              "--server-key=binary-key", "--session-ttl=60", static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 200 && !port; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (auto text = read_file(ports))
            if (auto j = parse_json(*text)) port = static_cast<int>(json_int(*j, "control"));
    }
    ASSERT_GT(port, 0);
    Scheduler sched;
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = strf("http://127.0.0.1:%d/v2/account/authenticate/device?create=true", port);
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Basic YmluYXJ5LWtleTo="}};  // "binary-key:"
    req.body = R"({"id":"binary-device-01"})";
    auto r = sched.run_until_complete(http.request(req), 1000000, [&] {
        http.poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = parse_json(r->body);
    std::string token = json_string(*j, "token");
    auto claims = jwt_peek_claims(token);
    ASSERT_TRUE(claims);
    EXPECT_LE(json_int(*claims, "exp"), unix_now() + 61);  // --session-ttl reached the server
    Peer p;
    EXPECT_TRUE(p.open(strf("ws://127.0.0.1:%d", port), token));
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
