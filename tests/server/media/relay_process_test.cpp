// The real varquel-server program with only the relay switched on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/core/files.h"
#include "tests/server/media/relay_peer.h"

using namespace vq;
using namespace vq::test;

TEST(RelayProcess, VarquelServerRelaysBetweenTwoClients) {
    const char* bin_dir = std::getenv("VARQUEL_BIN_DIR");
    ASSERT_TRUE(bin_dir) << "VARQUEL_BIN_DIR not set";
    std::string bin = std::string(bin_dir) + "/varquel-server";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
    char dir_template[] = "/tmp/vq-relay-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    std::string dir = dir_template;
    std::string ports_file = dir + "/ports.json";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LIVEKIT_API_KEY", KEY, 1);
        setenv("LIVEKIT_API_SECRET", SECRET, 1);
        std::string a1 = "--data-dir=" + dir, a2 = "--ports-file=" + ports_file;
        execl(bin.c_str(), bin.c_str(), "--control-port=off", "--media-port=0", a1.c_str(), a2.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        if (auto text = read_file(ports_file))
            if (auto j = parse_json(*text)) port = static_cast<int>(json_int(*j, "media", 0));
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port != 0) {
        Peer a, b;
        a.join(static_cast<uint16_t>(port), make_token("alice", "lobby"));
        b.join(static_cast<uint16_t>(port), make_token("bob", "lobby"));
        EXPECT_TRUE(pump({&a, &b}, [&] { return a.find("joined") && b.find("joined"); }));
        b.send_data("over the wire", true);
        EXPECT_TRUE(pump({&a, &b}, [&] { return !a.bins.empty(); }));
        if (!a.bins.empty()) {
            EXPECT_EQ(a.data()[0].payload, "over the wire");
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(port, 0) << "no ports file from varquel-server";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::remove(ports_file.c_str());
    rmdir(dir.c_str());
}
