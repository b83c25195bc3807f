// The browser build's program: boots on the page, draws every animation frame of the browser.
// The page (web/page/index.html) gives the canvas, the boot overlay and its hooks.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/render/floor.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/core/task.h"
#include "web/query_options.h"
#include "web/web_session.h"
#include "web/web_page.h"

namespace vq {

namespace {

// Frames over which the page title is set again: the browser may still be settling the tab.
constexpr int TITLE_FRAMES = 3;
// Frames between the first frame and retiring the page's boot overlay.
constexpr int RETIRE_FRAMES = 3;

class WebShell {
public:
    bool boot() {
        for (const auto& [k, v] : parse_query_options(web_page::query())) _args[k] = v;
        setenv("VARQUEL_DATA_DIR", "/data", 1);  // the page mounts the browser's storage there
        web_page::boot_status("starting...");
        _display = Display::open();
        if (!_display) {
            web_page::boot_status("this browser offers no WebGL 2 — Varquel cannot draw here");
            return false;
        }
        _root = std::make_unique<Node3D>("Main");
        _root->add_child(make_floor());
        _camera = _root->add_child(std::make_unique<Camera3D>("FlatCamera"));
        _camera->current = true;
        _camera->set_position(Vec3(0, 1.6f, 2.5f));
        _camera->look_at(Vec3(0, 1.2f, 0));
        auto* marker = _root->add_child(std::make_unique<MeshInstance>(
            "Marker", make_box_mesh(Vec3(0.4f)), Material::lit(Color(0.25f, 0.85f, 1.0f, 1.0f))));
        marker->set_position(Vec3(0, 1.2f, 0));
        _session = std::make_unique<WebSession>(
            WebSession::Context{_scheduler, *_root, *_camera, _args, web_page::origin(),
                                [this](const std::string& t) { status(t); }});
        _scheduler.spawn(_session->start());
        return true;
    }

    // The status line: the page's own line, and the boot overlay's until it is retired.
    void status(const std::string& text) {
        log_info("[varquel] " + text);
        if (!_booted) web_page::boot_status(text);
        web_page::status(text);
    }

    void frame() {
        if (_frame < TITLE_FRAMES) web_page::set_title("Varquel");
        const double now = web_page::now_ms();
        const double delta = _last_ms > 0 ? std::min(0.25, (now - _last_ms) / 1000.0) : 0.0;
        _last_ms = now;
        _display->poll_events();
        _scheduler.tick();
        _session->frame(delta);
        _display->render_frame(*_root, _camera);
        if (_frame == 0) {
            web_page::mark_first_frame();
            log_info(strf("[varquel] web: first frame at %.0f ms", web_page::now_ms()));
        }
        if (_frame == RETIRE_FRAMES) {
            _booted = true;
            web_page::boot_done();
        }
        ++_frame;
    }

private:
    std::map<std::string, std::string> _args;
    std::unique_ptr<Display> _display;
    std::unique_ptr<Node3D> _root;
    Camera3D* _camera = nullptr;
    Scheduler _scheduler;
    std::unique_ptr<WebSession> _session;
    int _frame = 0;
    double _last_ms = 0;
    bool _booted = false;
};

void frame_cb(void* shell) {
    static_cast<WebShell*>(shell)->frame();
}

}  // namespace

}  // namespace vq

int main() {
    static vq::WebShell shell;
    if (!shell.boot()) return 1;
    // 0 fps: the browser's animation frame paces the loop; the program stays alive after main.
    emscripten_set_main_loop_arg(vq::frame_cb, &shell, 0, false);
    return 0;
}
