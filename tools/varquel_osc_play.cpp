// varquel-osc-play: plays SlimeVR tracker motion to a client as a SlimeVR server would, so body
// tracking can be tried and tested without trackers. Generated motion (--motion=walk|stand|kick)
// or a motion file (--file=PATH); --write=PATH saves the generated motion as a file instead.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/text.h"
#include "tools/osc_motion.h"

using namespace vq;

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: varquel-osc-play [--host=127.0.0.1] [--port=9000] [--listen=9001] [--rate=50]\n"
        "                        [--seconds=N (0: forever)] [--motion=walk|stand|kick | --file=PATH]\n"
        "                        [--write=PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", motion_name = "walk", file, write_to;
    int64_t port = 9000, listen = 9001;
    double rate = 50.0, seconds = 0.0;
    // Options are tried in order and the first matching prefix wins; an argument without a match,
    // such as "--rate 50" with a space, ends the run with exit code 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the text behind `key`, so "--port=9100" with the key "--port=" gives "9100", and
        // null if the argument starts differently. The pointer goes into argv, not into `a`, and
        // so stays valid after this pass of the loop.
        auto value = [&](const char* key) -> const char* {
            size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? argv[i] + n : nullptr;
        };
        if (const char* v = value("--host="))
            host = v;
        else if (const char* v = value("--port=")) {
            if (!parse_int(v, port)) return usage(), 2;
        } else if (const char* v = value("--listen=")) {
            if (!parse_int(v, listen)) return usage(), 2;
        } else if (const char* v = value("--rate=")) {
            // The rate divides the frame number below, so zero must not get through.
            if (!parse_double(v, rate) || rate <= 0 || rate > 1000) return usage(), 2;
        } else if (const char* v = value("--seconds=")) {
            if (!parse_double(v, seconds)) return usage(), 2;
        } else if (const char* v = value("--motion="))
            motion_name = v;
        else if (const char* v = value("--file="))
            file = v;
        else if (const char* v = value("--write="))
            write_to = v;
        else
            return usage(), 2;
    }
    OscMotion motion;
    // A file takes precedence over --motion, whose name is then not looked at.
    if (!file.empty()) {
        auto text = read_file(file);
        std::string why;
        if (!text || OscMotion::parse(*text, motion, why) != Error::OK) {
            std::fprintf(stderr, "varquel-osc-play: %s: %s\n", file.c_str(),
                         text ? why.c_str() : "cannot read");
            return 1;
        }
    } else if (auto m = OscMotion::generate(motion_name)) {
        motion = *m;
    } else {
        std::fprintf(stderr, "varquel-osc-play: unknown motion \"%s\" (walk, stand, kick)\n",
                     motion_name.c_str());
        return 2;
    }
    // Saving ends the run before a socket is opened. Combined with --file it writes the parsed
    // motion out again.
    if (!write_to.empty()) {
        if (write_file_atomic(write_to, motion.to_text(), 0644) != Error::OK) {
            std::fprintf(stderr, "varquel-osc-play: cannot write %s\n", write_to.c_str());
            return 1;
        }
        return 0;
    }
    OscPlayer player;
    if (player.open(host, int(port), int(listen)) != Error::OK) {
        std::fprintf(stderr, "varquel-osc-play: cannot send to %s:%lld from UDP %lld\n", host.c_str(),
                     (long long)port, (long long)listen);
        return 1;
    }
    std::printf("varquel-osc-play: %s -> %s:%lld at %.0f Hz, head pose heard on %d\n",
                file.empty() ? motion_name.c_str() : file.c_str(), host.c_str(), (long long)port, rate,
                player.listen_port());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    size_t heard = 0;
    // Time comes from the frame number, not from the clock: at 50 Hz frame 100 is sampled at 2.0
    // s. Each wake-up is likewise counted from `start`, so delays do not add up; after a slow
    // frame sleep_until returns at once until the schedule is met again.
    for (int frame = 0;; ++frame) {
        const double t = frame / rate;
        // The end itself is still sent: one second at 50 Hz is frames 0 to 50, 51 in all.
        if (seconds > 0 && t > seconds) break;
        player.send(motion.sample(t));
        for (auto& h : player.receive_head_poses()) {
            // Prints the 1st, 21st, 41st pose and so on, while `heard` counts them all.
            if (heard++ % 20 == 0)
                std::printf("head pose back: %.2f %.2f %.2f  %.0f %.0f %.0f\n", h[0], h[1], h[2], h[3], h[4],
                            h[5]);
        }
        std::fflush(stdout);
        std::this_thread::sleep_until(start + std::chrono::duration<double>((frame + 1) / rate));
    }
    std::printf("varquel-osc-play: done, %zu head poses heard\n", heard);
    return 0;
}
