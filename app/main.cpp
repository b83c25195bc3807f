// varquel: the client. Parses the options, creates the main scene and runs the frame loop until
// the user closes it, a signal arrives, or an automation limit (--quit-after, --frames) is reached.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "app/main_scene.h"
#include "app/user_args.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"

using namespace vq;

namespace {
volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> raw(argv + 1, argv + argc);
    Json args = parse_user_args(raw);
    if (arg_flag(args, "help")) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const double quit_after = arg_real(args, "quit-after", -1);
    const double max_frames = arg_real(args, "frames", -1);
    constexpr double FRAME_S = 1.0 / 60.0;

    Scheduler scheduler;
    auto scene = std::make_unique<MainScene>(scheduler, args);
    scheduler.spawn(scene->boot());

    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    uint64_t frames = 0;
    while (!g_quit) {
        auto now = clock::now();
        double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        scene->frame(dt);
        scheduler.tick();
        ++frames;
        if (max_frames >= 0 && frames >= max_frames) break;
        if (quit_after >= 0 && scene->shell_time() >= quit_after) break;
        auto next = now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(FRAME_S));
        std::this_thread::sleep_until(next);
    }
    log_info(strf("[varquel] leaving after %llu frames", static_cast<unsigned long long>(frames)));
    scene.reset();
    return 0;
}
