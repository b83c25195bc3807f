// varquel-bot-swarm: many light bots in rooms of the control plane (BotSwarm), for load and
// failover runs. It writes what every bot sees to --status=PATH (JSON, replaced whole) twice a
// second and once more on exit; SIGUSR1 marks the moment of a loss, from which each bot's time
// back in its room and until its peers' poses and voice flow again are counted; SIGTERM or
// SIGINT ends the run.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "tools/bot_swarm.h"

using namespace vq;

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_mark = 0;

void usage(FILE* to = stderr) {
    std::fprintf(
        to,
        "usage: varquel-bot-swarm --control=URL[,URL...] [--server-key=KEY (the clients' default)] "
        "[--rooms=25] [--per-room=8]\n"
        "                         [--device-prefix=swarm] [--status=PATH] [--seconds=N (0: until SIGTERM)]\n"
        "  bot i starts on the i-th control URL (modulo their count) and moves on to the next one\n"
        "  whenever its socket drops; SIGUSR1 marks a loss, from which recovery times are counted\n");
}

void write_status(const std::string& path, const BotSwarm& swarm) {
    if (path.empty()) return;
    if (write_file_atomic(path, swarm.status().dump(), 0644) != Error::OK)
        log_warning("varquel-bot-swarm", "cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    BotSwarmOptions options;
    std::string status_path;
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* key) -> const char* {
            size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
        };
        int64_t n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (const char* v = value("--control=")) {
            options.control_urls = split(v, ',');
        } else if (const char* v = value("--server-key=")) {
            options.server_key = v;
        } else if (const char* v = value("--rooms=")) {
            if (!parse_int(v, n) || n < 1 || n > 1000) return usage(), 2;
            options.rooms = static_cast<int>(n);
        } else if (const char* v = value("--per-room=")) {
            if (!parse_int(v, n) || n < 1 || n > 64) return usage(), 2;
            options.per_room = static_cast<int>(n);
        } else if (const char* v = value("--device-prefix=")) {
            options.device_prefix = v;
        } else if (const char* v = value("--status=")) {
            status_path = v;
        } else if (const char* v = value("--seconds=")) {
            if (!parse_double(v, seconds) || seconds < 0) return usage(), 2;
        } else {
            return usage(), 2;
        }
    }
    if (options.control_urls.empty()) return usage(), 2;
    if (options.server_key.empty()) options.server_key = VARQUEL_DEFAULT_SERVER_KEY;
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGUSR1, [](int) { g_mark = 1; });

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now(), next_status = start;
    // Every line carries the seconds since start: the order of events across 200 bots is the point.
    set_log_sink([start](LogLevel level, std::string_view line) {
        double t = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(level == LogLevel::INFO ? stdout : stderr, "%8.3f %.*s\n", t,
                     static_cast<int>(line.size()), line.data());
        std::fflush(level == LogLevel::INFO ? stdout : stderr);
    });
    BotSwarm swarm(options);
    bool was_settled = false;
    while (!g_stop) {
        if (g_mark) {
            g_mark = 0;
            swarm.mark_loss();
        }
        swarm.step();
        auto now = Clock::now();
        if (now >= next_status) {
            write_status(status_path, swarm);
            next_status = now + std::chrono::milliseconds(500);
            bool settled = swarm.settled();
            if (settled != was_settled)
                log_info(settled ? "[swarm] every bot in its room, hearing all its peers"
                                 : "[swarm] some bots are out of their rooms or miss a peer");
            was_settled = settled;
        }
        if (seconds > 0 && now - start > std::chrono::duration<double>(seconds)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    write_status(status_path, swarm);
    return 0;
}
