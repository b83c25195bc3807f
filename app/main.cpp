// varquel: the client. Parses the options, opens the view (a window when there is a display,
// headless otherwise), creates the main scene and runs the frame loop until the user closes it,
// a signal arrives, or an automation limit (--quit-after, --frames) is reached. --screenshot
// writes the last frame as PNG on the way out.
// Exit status: 0 after a normal run, --help or --version; 1 when --screenshot could not be
// written (scripts that ask for a picture must not take a missing one for success); 2 when an
// option's value is malformed.
#include <chrono>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/frame_pacer.h"
#include "app/main_scene.h"
#include "app/pose_sender.h"
#include "app/screen_overlay.h"
#include "app/user_args.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/xr/xr_interface.h"

using namespace vq;

namespace {
volatile std::sig_atomic_t g_quit = 0;
void on_signal(int) {
    g_quit = 1;
}

constexpr int EXIT_SCREENSHOT_FAILED = 1;
constexpr int EXIT_BAD_OPTION = 2;

std::string version_text() {
    std::string line = std::string("varquel ") + VARQUEL_VERSION;
    std::string tag = trim(read_file(path_join(resource_dir(), "build_tag.txt")).value_or(""));
    if (!tag.empty()) line += " (build " + tag + ")";
    return line + "\n";
}

// Draws each eye of the headset's frame into its swapchain image and hands the frame back.
// `targets` keeps one render target per swapchain image (keyed by its GL texture).
void render_xr_eyes(Display& display, Node3D& root, XRInterface& xr,
                    std::map<unsigned, std::unique_ptr<RenderTarget>>& targets) {
    for (const XREyeTarget& eye : xr.eye_targets()) {
        auto& target = targets[eye.gl_texture];
        if (!target || target->width() != eye.width || target->height() != eye.height)
            target = RenderTarget::for_texture(eye.gl_texture, eye.width, eye.height);
        if (!target) continue;
        Camera3D camera;
        camera.use_custom_projection = true;
        camera.custom_projection = eye.projection;
        camera.set_global_transform(eye.view);
        display.renderer().render(root, &camera, *target);
    }
    xr.submit_frame();
}

void render_view(Display& display, MainScene& scene) {
    const ScreenOverlay overlay = scene.screen_overlay(Vec2(float(display.width()), float(display.height())));
    display.render_frame(scene.root(), scene.active_camera(), overlay.text, {}, overlay.at);
}

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> raw(argv + 1, argv + argc);
    Json args = parse_user_args(raw);
    if (arg_flag(args, "help") || arg_flag(args, "h")) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (arg_flag(args, "version")) {
        std::fputs(version_text().c_str(), stdout);
        return 0;
    }
    ArgsCheck check = check_user_args(args);
    for (const std::string& w : check.warnings) log_warning("varquel", w);
    if (!check.error.empty()) {
        log_error("varquel", check.error);
        return EXIT_BAD_OPTION;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const double quit_after = arg_real(args, "quit-after", -1);
    const double max_frames = arg_real(args, "frames", -1);
    const std::string screenshot = arg_text(args, "screenshot");
    constexpr double FRAME_S = 1.0 / 60.0;

    // Bots never need a window. Without one nothing shows the frames: the loop runs at the pose
    // rate and a picture is drawn only when one is asked for (--screenshot, on the way out). The
    // context opened to try a headset stays: the panels built during boot keep their canvases in it.
    const bool headless = !has_display() || arg_flag(args, "bot");
    const bool may_use_openxr = !arg_flag(args, "bot") && !args.contains("xr-sim") && !arg_flag(args, "flat");
    std::unique_ptr<Display> display;
    if (!headless || may_use_openxr) {
        DisplayOptions view;
        view.force_headless = headless;  // OpenXR shares the renderer's context, surfaceless here
        Error view_error = Error::OK;
        display = Display::open(view, &view_error);
        if (!display)
            log_warning("varquel", strf("no view (%s); running without rendering", error_text(view_error)));
    }

    Scheduler scheduler;
    auto scene = std::make_unique<MainScene>(scheduler, args);
    scene->set_display_available(!headless && display);
    if (display) {
        scene->set_renderer(&display->renderer());
        scene->set_viewport(display->width(), display->height());
    }
    scheduler.spawn(scene->boot());  // runs to its first wait: the XR decision is made by then
    Connection input;
    if (display) input = display->input_event.connect([&](const InputEvent& e) { scene->handle_input(e); });
    const bool draw_view = display && !display->headless();
    // A window is paced to its display under the cap (the option, else the settings); without one
    // nothing is drawn and the loop keeps the pose rate unless a cap is asked for.
    const int asked_fps = args.contains("max-fps") ? int(arg_real(args, "max-fps", 0)) : -1;
    FramePacer pacer(draw_view
                         ? FramePacer::window_period_s(asked_fps >= 0 ? asked_fps : scene->settings().max_fps,
                                                       display->refresh_hz(), display->vsync())
                         : FramePacer::headless_period_s(asked_fps, POSE_HZ));
    if (draw_view)
        log_info(pacer.period_s() > 0
                     ? strf("[varquel] frames: at most %.0f a second", 1.0 / pacer.period_s())
                 : display->vsync() ? std::string("[varquel] frames: paced by the display's refresh")
                                    : std::string("[varquel] frames: no cap"));

    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    uint64_t frames = 0;
    std::map<unsigned, std::unique_ptr<RenderTarget>> eye_targets;
    while (!g_quit) {
        auto now = clock::now();
        double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        if (display) {
            display->poll_events();
            if (display->quit()) break;
        }
        scene->frame(dt);
        scheduler.tick();
        if (display && scene->xr_active()) render_xr_eyes(*display, scene->root(), *scene->xr(), eye_targets);
        if (draw_view) render_view(*display, *scene);
        ++frames;
        if (max_frames >= 0 && frames >= max_frames) break;
        if (quit_after >= 0 && scene->shell_time() >= quit_after) break;
        if (!(scene->xr_active() && scene->xr()->paces_frames())) pacer.wait(now);
    }
    int status = 0;
    if (!screenshot.empty()) {
        status = EXIT_SCREENSHOT_FAILED;
        if (display && !draw_view) render_view(*display, *scene);
        if (!display) {
            DisplayOptions picture;
            picture.force_headless = true;
            Error view_error = Error::OK;
            display = Display::open(picture, &view_error);
            if (display)
                render_view(*display, *scene);
            else
                log_warning("varquel", strf("no view (%s)", error_text(view_error)));
        }
        if (!display)
            log_warning("varquel", "no view: no screenshot");
        else if (Error e = display->save_screenshot(screenshot); e != Error::OK)
            log_warning("varquel", strf("screenshot %s failed: %s", screenshot.c_str(), error_text(e)));
        else {
            log_info("[varquel] screenshot: " + screenshot);
            status = 0;
        }
    }
    // Leave the room before the process ends, running frames until the server confirmed or a short
    // deadline passed (a server that went away must not hold the quit up).
    constexpr double LEAVE_DEADLINE_S = 2.0;
    bool left = false;
    scheduler.spawn([](MainScene& s, bool& done) -> Task<void> {
        co_await s.leave_before_quit();
        done = true;
    }(*scene, left));
    for (auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                         std::chrono::duration<double>(LEAVE_DEADLINE_S));
         !left && clock::now() < until;) {
        scene->frame(FRAME_S);
        scheduler.tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log_info(strf("[varquel] leaving after %llu frames", static_cast<unsigned long long>(frames)));
    scene.reset();
    eye_targets.clear();
    return status;
}
