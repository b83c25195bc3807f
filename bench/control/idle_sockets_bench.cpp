// Idle authenticated sockets in one varquel-server process: opens as many as the fd limit allows
// (20,000 is the goal; the limit of one process is counted in), measures the server's RSS growth
// per socket (target: <= 10 KB each) and checks a sample still answers pings.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "bench/control/bench_kit.h"
#include "bench/control/load_kit.h"
#include "platform/core/files.h"

using namespace vq;
using namespace vq::bench;

namespace {

// Skips the six characters of the label; atol then passes over the blanks and stops at the unit,
// so "VmRSS:   12345 kB" gives 12345. An unreadable status file or a missing label gives 0.
long rss_kb(pid_t pid) {
    std::string status = read_file(strf("/proc/%d/status", pid)).value_or("");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// A WebSocket opened by hand: one blocking handshake, then left idle.
int open_socket(int port, const std::string& token) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    std::string req = strf(
        "GET /ws?lang=en&status=true&format=json&token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: "
        "websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
        "13\r\n\r\n",
        token.c_str(), port);
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    std::string head;
    char buf[512];
    // Reads up to the blank line that ends the response head. If the server closes early, the loop
    // ends and the check for 101 below rejects the socket.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    if (head.find(" 101 ") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds one masked text frame by hand: 0x81 is a final text frame, and the second byte holds the
// mask bit and the length, here 0x80 | 21 = 0x95. That short form holds at most 125 bytes, so a
// longer payload would need another header. WebSocket clients must mask, hence the XOR with the
// four key bytes.
bool ping(int fd) {
    std::string payload = R"({"cid":"1","ping":{}})";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ "\1\2\3\4"[i % 4]);
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // The first two bytes are the header of a short unmasked server frame, so the search starts
    // after them.
    return n > 2 && std::string(buf + 2, static_cast<size_t>(n - 2)).find("pong") != std::string::npos;
}

}  // namespace

static void BM_IdleAuthenticatedSockets(benchmark::State& state) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raised before the fork, so the server inherits the higher limit along with this process;
    // each needs one descriptor per socket.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    const int target = 20000;
    const int reserve = 64;  // listening socket, database, logs, the benchmark's own files
    // A limit of 4096 gives 4032 sockets; from 20064 up the count is the full 20000.
    int count = std::min<int>(target, static_cast<int>(lim.rlim_cur) - reserve);

    char exe[4096];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[len > 0 ? len : 0] = 0;
    std::string bin = std::filesystem::path(exe).parent_path().string() + "/varquel-server";
    std::string dir =
        (std::filesystem::temp_directory_path() / ("vq-sockets-" + hex_encode(random_bytes(6)))).string();
    std::filesystem::create_directories(dir);
    std::string ports = dir + "/ports.json";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LIVEKIT_API_KEY", "bench-lk", 1);
        setenv("LIVEKIT_API_SECRET", "bench-lk-secret-of-32-characters", 1);
        std::string d = "--data-dir=" + dir, p = "--ports-file=" + ports;
        execl(bin.c_str(), bin.c_str(), "--media-port=off", "--control-port=0", d.c_str(), p.c_str(),
              "--server-key=bench-key", "--auth-burst=1000000", "--auth-rate=1000000",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the parent's exit
        // handlers; the parent then finds no port and skips the benchmark.
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 400 && !port; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (auto text = read_file(ports))
            if (auto j = parse_json(*text)) port = static_cast<int>(json_int(*j, "control"));
    }
    std::vector<int> fds;
    long base_kb = 0, after_kb = 0;
    int alive = 0;
    for (auto _ : state) {
        if (!port) {
            state.SkipWithError("varquel-server did not start");
            break;
        }
        BenchClient client(strf("http://127.0.0.1:%d", port));
        std::vector<std::string> tokens;
        for (int i = 0; i < 500; ++i)
            tokens.push_back(client.device_token(strf("bench-socket-device-%04d", i)));
        const int warm = 200;  // the first sockets grow pools that later ones reuse
        // A failed open is kept as -1 here, so later uses of fds check for negative values.
        for (int i = 0; i < warm; ++i) fds.push_back(open_socket(port, tokens[i % tokens.size()]));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The baseline is taken with the warm sockets already open, so the growth is that of the
        // later ones alone.
        base_kb = rss_kb(pid);
        for (int i = warm; i < count; ++i) {
            int fd = open_socket(port, tokens[i % tokens.size()]);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after_kb = rss_kb(pid);
        // Samples about a hundred sockets across the whole range: 20000 gives a step of 200, and
        // fewer than 100 are all tried.
        for (size_t i = 0; i < fds.size(); i += std::max<size_t>(1, fds.size() / 100))
            if (fds[i] >= 0 && ping(fds[i])) ++alive;
    }
    int opened = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    // Leaves out the 200 warm sockets, which are in the baseline: a growth of 158400 KB over 19800
    // sockets is 8 KB each.
    double per_socket_kb = opened > 200 ? static_cast<double>(after_kb - base_kb) / (opened - 200) : 0;
    state.counters["sockets"] = opened;
    state.counters["rss_base_mb"] = base_kb / 1024.0;
    state.counters["rss_after_mb"] = after_kb / 1024.0;
    state.counters["kb_per_socket"] = per_socket_kb;
    state.counters["projected_20k_mb"] = per_socket_kb * 20000 / 1024.0;
    state.counters["pings_answered"] = alive;
    for (int fd : fds)
        if (fd >= 0) close(fd);
    // A failed fork returns -1, and kill(-1) would signal every process this user may signal.
    // Waiting for the server's exit lets it finish with its directory before that is removed.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleAuthenticatedSockets)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
