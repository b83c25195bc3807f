// Several main scenes in one process against a real varquel-server: each scene has its own data
// folder, its statuses are recorded, and one loop runs the frames of all of them. The harness owns
// the clock: each step advances it by the real time that passed, and that same delta is the frame
// time of every scene and the scheduler's time, so timers and the shell clock never drift apart.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_scene.h"
#include "app/menu_port.h"
#include "app/menu_wiring.h"
#include "app/user_args.h"
#include "control/session_controller.h"
#include "platform/core/task.h"
#include "platform/render/display.h"
#include "tests/support/server_process.h"

namespace vq::testing {

// Remembers what the shell asked of the menu.
struct RecordingMenu : MenuPort {
    std::vector<std::string> notices, prompts;
    std::vector<std::string> invites;  // invite ids, newest last
    std::vector<AuthState> auth_states;
    bool visible = false;
    void show_notice(const std::string& text) override { notices.push_back(text); }
    void show_signup_prompt(const std::string& text) override { prompts.push_back(text); }
    void show_invite(const std::string& invite_id, const std::string&, bool) override {
        invites.push_back(invite_id);
    }
    void set_auth_state(const AuthState& state) override { auth_states.push_back(state); }
    void show() override { visible = true; }
    void hide() override { visible = false; }
    bool is_visible() const override { return visible; }
};

struct SceneUnderTest {
    RecordingMenu* menu = nullptr;
    std::unique_ptr<TempFolder> data;
    std::unique_ptr<MainScene> scene;
    std::vector<std::string> statuses;
    Connection status_conn;

    bool in_session() const {
        return scene->session() && scene->session()->state == SessionController::IN_SESSION;
    }
    bool saw(const std::string& status) const {
        for (auto& s : statuses)
            if (s == status) return true;
        return false;
    }
    // Index of the first status equal to `status` at or after `from`; -1 when absent.
    int find(const std::string& status, int from = 0) const {
        for (int i = from; i < static_cast<int>(statuses.size()); ++i)
            if (statuses[i] == status) return i;
        return -1;
    }
};

class SceneHarness {
public:
    explicit SceneHarness(Scheduler& scheduler)
        : _scheduler(scheduler), _last(std::chrono::steady_clock::now()) {
        _scheduler.set_clock([this] { return _now; });
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("VARQUEL_RESOURCE_DIR", (std::string(std::getenv("VARQUEL_BIN_DIR")) + "/resources").c_str(),
               1);
    }

    // The microphone of a scene under test: the packaged voice file (one process opens one device).
    static std::string voice_arg() {
        return "--voice=" + std::string(std::getenv("VARQUEL_BIN_DIR")) + "/resources/media/bot_voice.wav";
    }

    // `renderer`: what the scene's panels and bubbles draw with (none: it renders nothing);
    // `before_boot` sets the scene up further before it boots.
    using Setup = std::function<void(MainScene&)>;
    SceneUnderTest& add(const std::string& tag, std::vector<std::string> argv, Renderer* renderer = nullptr,
                        const Setup& before_boot = {}) {
        auto s = std::make_unique<SceneUnderTest>();
        s->data = std::make_unique<TempFolder>("scene-" + tag);
        _boot(*s, argv, renderer, before_boot);
        _scenes.push_back(std::move(s));
        return *_scenes.back();
    }
    // A scene that keeps its own main menu (its `menu` is null), shown flat on a window of `window`
    // pixels, as on a desktop with a display.
    SceneUnderTest& add_with_menu(const std::string& tag, std::vector<std::string> argv, Renderer& renderer,
                                  Vec2 window) {
        SceneUnderTest& s = add(tag, std::move(argv), &renderer, [this, window](MainScene& scene) {
            scene.set_menu(std::make_unique<MenuWiring>(_scheduler));
            scene.set_display_available(true);
            scene.set_viewport(int(window.x), int(window.y));
        });
        s.menu = nullptr;
        return s;
    }
    // The program quit and started again on the same data folder (settings, preferences): a new
    // main scene with a new menu and an empty status record.
    void restart(SceneUnderTest& s, std::vector<std::string> argv, Renderer* renderer = nullptr,
                 const Setup& before_boot = {}) {
        s.status_conn.disconnect();
        s.scene.reset();
        s.statuses.clear();
        _boot(s, argv, renderer, before_boot);
    }

    // Runs frames of every scene until `done` or `timeout_s` of real time.
    bool run_until(const std::function<bool()>& done, double timeout_s = 20.0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < until) {
            step();
            if (done()) return true;
        }
        return false;
    }
    // Every ongoing operation of the scenes' scheduler also needs its HTTP transfers polled: tests
    // that make their own requests hand their client here.
    void poll_also(std::function<void()> poll) { _extra_polls.push_back(std::move(poll)); }
    void run_for(double seconds) {
        run_until([] { return false; }, seconds);
    }
    void step() {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto now = std::chrono::steady_clock::now();
        double dt = std::chrono::duration<double>(now - _last).count();
        _last = now;
        _now += dt;
        for (auto& s : _scenes) s->scene->frame(dt);
        for (auto& poll : _extra_polls) poll();
        _scheduler.tick();
    }
    double now() const { return _now; }

    // A mouse event at window pixel `at` (the left button, for presses) for `s`, then `frames` steps.
    void mouse(SceneUnderTest& s, InputEvent::Type type, Vec2 at, int frames = 1) {
        InputEvent e;
        e.type = type;
        e.button = type == InputEvent::Type::MOUSE_MOTION ? 0 : 1;
        e.x = at.x;
        e.y = at.y;
        s.scene->handle_input(e);
        for (int i = 0; i < frames; ++i) step();
    }
    // The mouse moved to `at` and the left button pressed and released there.
    void click(SceneUnderTest& s, Vec2 at, int frames = 1) {
        for (auto type :
             {InputEvent::Type::MOUSE_MOTION, InputEvent::Type::MOUSE_DOWN, InputEvent::Type::MOUSE_UP})
            mouse(s, type, at, frames);
    }
    // Leaves the room as a quitting program does; true once it has, within `timeout_s`.
    bool quit(SceneUnderTest& s, double timeout_s = 5.0) {
        auto left = std::make_shared<bool>(false);  // outlives this call should the leave hang
        _scheduler.spawn([](MainScene& scene, std::shared_ptr<bool> left) -> Task<void> {
            co_await scene.leave_before_quit();
            *left = true;
        }(*s.scene, left));
        return run_until([&] { return *left; }, timeout_s);
    }

private:
    void _boot(SceneUnderTest& s, const std::vector<std::string>& argv, Renderer* renderer,
               const Setup& before_boot) {
        setenv("VARQUEL_DATA_DIR", s.data->path.c_str(), 1);  // read when the boot starts, below
        s.scene = std::make_unique<MainScene>(_scheduler, parse_user_args(argv));
        auto menu = std::make_unique<RecordingMenu>();
        s.menu = menu.get();
        s.scene->set_menu(std::move(menu));
        s.scene->set_renderer(renderer);
        if (before_boot) before_boot(*s.scene);
        SceneUnderTest* raw = &s;
        s.status_conn = s.scene->status().changed.connect([raw](const std::string& t) {
            if (t.find('\n') == std::string::npos) raw->statuses.push_back(t);
        });
        _scheduler.spawn(s.scene->boot());
    }

    Scheduler& _scheduler;
    std::chrono::steady_clock::time_point _last;
    double _now = 0;
    std::vector<std::function<void()>> _extra_polls;
    std::vector<std::unique_ptr<SceneUnderTest>> _scenes;
};

// A test against a real server on loopback, with a harness for its scenes.
struct ServerTest : ::testing::Test {
    ServerProcess server;
    Scheduler scheduler;
    std::unique_ptr<SceneHarness> harness;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.log();
        harness = std::make_unique<SceneHarness>(scheduler);
    }
    void TearDown() override { harness.reset(); }
};

// The options of a client of `server` that joins the listed room `room` by name (creating it when
// there is none), speaking the packaged voice file; `extra` options follow.
inline std::vector<std::string> room_args(const ServerProcess& server, const std::string& identity,
                                          const std::string& room, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"--server=" + server.control_url(),
                                     "--url=" + server.media_url(),
                                     "--identity=" + identity,
                                     "--nakama",
                                     "--room=" + room,
                                     SceneHarness::voice_arg()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace vq::testing
