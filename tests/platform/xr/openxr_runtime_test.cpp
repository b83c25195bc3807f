// The OpenXR backend against the runtime named by XR_RUNTIME_JSON, on a headless EGL context.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/xr/openxr_interface.h"
#include "pose/hand_capture.h"
#include "tests/platform/xr/openxr_runtime_fixture.h"

namespace vq {
namespace {

using testing::RemoteDriver;
using testing::RemoteState;

// Joins whole seconds and nanoseconds into one double, so 2 s and 500000000 ns give 2.5. The
// callers subtract two readings of the same clock, so the clock's starting point does not matter.
double cpu_s(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Holds the display, the backend, the scene and the per-image render targets for one test. Members
// are destroyed in reverse order of declaration, so the targets go first, then the scene, then the
// backend, and the display they were all used with goes last. Keep that order when adding members.
class OpenXRRuntime : public ::testing::Test {
protected:
    // The skip comes before any change to the environment, so a machine without a runtime keeps
    // its settings. The environment has to be set before the display opens, and the display before
    // start(), which takes its graphics binding from the current context.
    void SetUp() override {
        std::string why = testing::openxr_runtime_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        testing::openxr_headless_environment();
        DisplayOptions o;
        o.force_headless = true;
        o.width = o.height = 64;
        display = Display::open(o);
        ASSERT_TRUE(display);
    }

    // ADD_FAILURE puts the backend's own error text in the report without leaving the function.
    // The error is still returned, so each caller has to stop the test itself with ASSERT_EQ.
    Error start() {
        Error e = xr.initialize(OpenXRGraphics::from_current_context());
        if (e != Error::OK) ADD_FAILURE() << xr.last_error();
        return e;
    }
    // Runs frames (drawing both eyes) until `done` or five seconds.
    bool run_until(const std::function<bool()>& done, const std::function<void()>& each = {}) {
        // The deadline is tested between frames, so one blocked frame can overrun the five
        // seconds. `each` runs before the frame and `done` after it, so input sent by `each` is
        // out before sampling, and `done` judges the state that frame left behind.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (each) each();
            frame();
            if (done()) return true;
        }
        return false;
    }
    // One frame as the application runs it: sample, draw each eye into its swapchain image, submit.
    void frame() {
        // Sampling comes first because the eye list drawn below belongs to the frame it prepares.
        // Submitting is not conditional on having eyes: with an empty list the loop body is
        // skipped and the frame is still handed in.
        xr.process(0.05);
        last_eyes.clear();
        for (const XREyeTarget& eye : xr.eye_targets()) {
            // A swapchain hands out its images in turn, so a texture name comes back after a few
            // frames. Keying by that name builds one wrapper per image and reuses it afterwards.
            auto& target = targets[eye.gl_texture];
            if (!target) target = RenderTarget::for_texture(eye.gl_texture, eye.width, eye.height);
            target->clear_color = Color(0.0f, 0.0f, 1.0f, 1.0f);
            Camera3D cam;
            // Each eye has its own field of view, so the projection is taken as given by the
            // backend instead of being built from camera settings.
            cam.use_custom_projection = true;
            cam.custom_projection = eye.projection;
            cam.set_global_transform(eye.view);
            display->renderer().render(root, &cam, *target);
            // Reading pixels back makes the CPU wait for the GPU. It stays off until a test sets
            // read_back, which keeps that wait out of the timed frames.
            if (read_back) last_eyes.push_back(target->read_pixels());
        }
        xr.submit_frame();
    }

    std::unique_ptr<Display> display;
    OpenXRInterface xr;
    Node3D root{"Root"};
    std::map<unsigned, std::unique_ptr<RenderTarget>> targets;
    bool read_back = false;
    std::vector<Image> last_eyes;
};

// Follows one session from creation to exit. The listeners are connected before start(), so an
// event raised during initialisation would be recorded too.
TEST_F(OpenXRRuntime, SessionReachesFocusedDrawsBothEyesAndExits) {
    std::vector<std::string> events;
    auto c1 = xr.session_begun.connect([&] { events.push_back("begun"); });
    auto c2 = xr.session_focussed.connect([&] { events.push_back("focused"); });
    auto c3 = xr.session_stopping.connect([&] { events.push_back("stopping"); });
    ASSERT_EQ(start(), Error::OK);
    EXPECT_FALSE(xr.runtime_name().empty());
    auto& ext = xr.extensions();
    for (const char* want : {"XR_KHR_opengl_enable", "XR_MNDX_egl_enable", "XR_EXT_hand_tracking"})
        EXPECT_NE(std::find(ext.begin(), ext.end(), want), ext.end()) << want;
    EXPECT_TRUE(xr.is_initialized());

    // A narrow red post a metre ahead: each eye sees it, shifted by the eye distance.
    auto* post = root.make_child<MeshInstance>("Post", make_box_mesh(Vec3(0.1f, 4.0f, 0.1f)),
                                               Material::unshaded(Color(1, 0, 0, 1)));
    // The post is 4 m tall and centred at 1.6 m, so it spans y from -0.4 to 3.6 and crosses the
    // view over a wide range of head heights.
    post->set_position(Vec3(0, 1.6f, -1.0f));
    ASSERT_TRUE(run_until([&] { return xr.session_state() == "FOCUSED"; })) << xr.session_state();

    // The frame's CPU time on our side beside the runtime's frame period.
    constexpr int FRAMES = 20;
    // The thread clock counts this thread's work, while the process clock adds every other thread.
    // Both are read after the session is focused, so start-up frames are not averaged in. Should
    // 20 frames take 0.2 s of wall time, the period comes out as 10 ms.
    double cpu0 = cpu_s(CLOCK_THREAD_CPUTIME_ID), all0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID);
    auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) frame();
    double cpu_ms = (cpu_s(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1000.0 / FRAMES;
    double all_ms = (cpu_s(CLOCK_PROCESS_CPUTIME_ID) - all0) * 1000.0 / FRAMES;
    double period_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count() / FRAMES;
    std::printf(
        "[measure] OpenXR frame: %.2f ms CPU on the frame thread (wait, begin, sample, both eyes, end), "
        "%.2f ms in the whole process (GL and runtime threads too), period %.1f ms\n",
        cpu_ms, all_ms, period_ms);

    read_back = true;
    // last_eyes is cleared at the start of each frame, so two entries mean both images come from
    // the same frame.
    ASSERT_TRUE(run_until([&] { return last_eyes.size() == 2; }));
    for (const Image& eye : last_eyes) {
        EXPECT_EQ(eye.width, 128);
        EXPECT_EQ(eye.height, 128);
        // A pixel counts when one channel is above 200 and the other below 50, so blended edge
        // pixels fall in neither group. Each image has 128 * 128 = 16384 pixels, and 100 of each
        // colour shows both the post and the cleared background.
        int red = 0, blue = 0;
        for (int y = 0; y < eye.height; ++y)
            for (int x = 0; x < eye.width; ++x) {
                auto p = eye.pixel(x, y);
                red += p.r > 200 && p.b < 50;
                blue += p.b > 200 && p.r < 50;
            }
        EXPECT_GT(red, 100);
        EXPECT_GT(blue, 100);
    }
    EXPECT_NE(last_eyes[0].pixels, last_eyes[1].pixels) << "both eyes drew the same view";

    // The event list is compared after shutdown because it must include the stopping event. Exact
    // equality also rejects a repeated or reordered event.
    xr.shutdown();
    EXPECT_TRUE(xr.session_ended());
    EXPECT_FALSE(xr.is_initialized());
    EXPECT_EQ(events, (std::vector<std::string>{"begun", "focused", "stopping"}));
    // The loop may go on calling a finished backend.
    frame();
    EXPECT_TRUE(xr.eye_targets().empty());
}

// Feeds known poses and inputs through the remote driver and reads them back through the backend,
// then through HandCapture. The runtime must be started before the driver connects, as it is the
// side that listens.
TEST_F(OpenXRRuntime, SamplesTheScriptedHeadControllersAndFingers) {
    RemoteDriver driver;
    ASSERT_EQ(start(), Error::OK);
    ASSERT_TRUE(driver.connect()) << "remote driver port " << driver.port();

    RemoteState s;
    s.head = testing::remote_pose(Vec3(0.3f, 1.7f, -0.2f), 0.5f);
    s.left.pose = testing::remote_pose(Vec3(-0.2f, 1.3f, -0.5f));
    s.left.trigger = 0.8f;
    s.left.a_click = true;
    for (float& c : s.left.curl) c = 1.0f;  // a fist
    s.right.pose = testing::remote_pose(Vec3(0.25f, 1.2f, -0.4f));
    s.right.trigger = 0.1f;
    // Tracking, the bound profile and the finger joints can arrive on different frames, so the
    // wait covers them together. The state is sent again before every frame while waiting.
    auto tracked = [&] {
        return xr.session_state() == "FOCUSED" && xr.controller(XRHand::LEFT).tracked &&
               xr.controller(XRHand::RIGHT).tracked && !xr.controller(XRHand::LEFT).profile.empty() &&
               xr.hand_joints(XRHand::LEFT).tracked && xr.hand_joints(XRHand::RIGHT).tracked;
    };
    ASSERT_TRUE(run_until(tracked, [&] { driver.send(s); })) << xr.session_state();
    for (int i = 0; i < 3; ++i) {
        driver.send(s);
        frame();
    }

    ASSERT_TRUE(xr.head_tracked());
    Transform head = xr.head_pose();
    EXPECT_NEAR(head.origin.x, 0.3f, 0.02f);
    EXPECT_NEAR(head.origin.y, 1.7f, 0.02f);
    EXPECT_NEAR(head.origin.z, -0.2f, 0.02f);
    // Forward is -z. A yaw of 0.5 rad turns it to about (-0.479, 0, -0.878), and atan2(0.479,
    // 0.878) gives 0.5 back.
    Vec3 fwd = -head.basis.z();
    EXPECT_NEAR(std::atan2(-fwd.x, -fwd.z), 0.5f, 0.02f);

    XRControllerState l = xr.controller(XRHand::LEFT), r = xr.controller(XRHand::RIGHT);
    EXPECT_EQ(l.profile, "/interaction_profiles/valve/index_controller");
    EXPECT_NEAR(glm::distance(l.grip_pose.origin, Vec3(-0.2f, 1.3f, -0.5f)), 0.0f, 0.1f);
    EXPECT_NEAR(glm::distance(r.grip_pose.origin, Vec3(0.25f, 1.2f, -0.4f)), 0.0f, 0.1f);
    EXPECT_NEAR(l.trigger, 0.8f, 0.01f);
    EXPECT_NEAR(r.trigger, 0.1f, 0.01f);
    EXPECT_TRUE(l.ax_button);
    EXPECT_FALSE(r.ax_button);

    // What the frame loop sends: each palm and 25 palm-relative joints; the fist's index tip sits
    // nearer the palm than the open hand's.
    ASSERT_TRUE(xr.has_hand_tracker(XRHand::LEFT));
    HandCapture hands(xr);
    auto hl = hands.hand_data(XRHand::LEFT, 0.05), hr = hands.hand_data(XRHand::RIGHT, 0.05);
    ASSERT_TRUE(hl.palm && hr.palm);
    ASSERT_EQ(hl.fingers.size(), 25u);
    ASSERT_EQ(hr.fingers.size(), 25u);
    EXPECT_NEAR(glm::distance(hl.palm->origin, Vec3(-0.2f, 1.3f, -0.5f)), 0.0f, 0.15f);
    EXPECT_NEAR(glm::distance(hr.palm->origin, Vec3(0.25f, 1.2f, -0.4f)), 0.0f, 0.15f);
    // The finger list leaves out the palm, which is joint 0, so a joint's place in the list is its
    // number minus one.
    const int INDEX_TIP = static_cast<int>(HandJoint::INDEX_TIP) - 1;
    // The joints are palm-relative, so a vector's length is its distance from the palm. The left
    // hand was sent with curl 1 and the right with curl 0, and the fist must be at least 2 cm
    // closer.
    EXPECT_LT(glm::length(hl.fingers[INDEX_TIP]), glm::length(hr.fingers[INDEX_TIP]) - 0.02f);

    // After our quit the loop runs on with nothing tracked.
    xr.shutdown();
    frame();
    EXPECT_FALSE(xr.head_tracked());
}

}  // namespace
}  // namespace vq

// The program in a window on an X display shares its GLX context with the runtime (CI runs the xr
// tests under xvfb-run; without a display this skips).
TEST(OpenXRProgram, AWindowedClientSharesItsGlxContextAndReachesFocused) {
    std::string why = vq::testing::openxr_runtime_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display for the windowed path";
    // A fresh data folder keeps settings saved by other runs from changing what the client does.
    vq::testing::TempFolder dir("xr-window");
    vq::testing::ChildProcess client;
    ASSERT_TRUE(
        client.start(vq::testing::bin_dir() + "/varquel", {"--dev", "--frames=60"},
                     {"VARQUEL_DATA_DIR=" + dir.path, "SDL_AUDIODRIVER=dummy", "XRT_COMPOSITOR_NULL=1",
                      "XRT_LOG=warning", "VARQUEL_RESOURCE_DIR=" + vq::testing::bin_dir() + "/resources"},
                     dir.path + "/client.log"));
    // Exit code 0 alone would not show which display or XR path was taken, so the log lines below
    // check the window, the OpenXR backend and the focused session one by one.
    EXPECT_EQ(client.wait(60), 0) << client.log();
    std::string log = client.log();
    EXPECT_NE(log.find("[varquel] display: window"), std::string::npos) << log;
    EXPECT_NE(log.find("[varquel] XR: OpenXR, runtime "), std::string::npos) << log;
    EXPECT_NE(log.find("[varquel] xr session: focused"), std::string::npos) << log;
}
