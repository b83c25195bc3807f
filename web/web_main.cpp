// The browser build's program: boots on the page, draws every animation frame of the browser.
// The page (web/page/index.html) gives the canvas, the boot overlay and its hooks.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/core/json.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/render/floor.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/core/task.h"
#include "web/query_options.h"
#include "web/web_pick.h"
#include "web/web_session.h"
#include "web/web_page.h"

namespace vq {

namespace {

// clang-format off
// The time the program spends in each frame, for the benchmark (window.varquelFrameMs).
EM_JS(void, vq_js_frame_time, (double ms), {
    const s = window.varquelFrameMs = window.varquelFrameMs || { count: 0, total: 0, samples: [] };
    s.count++; s.total += ms; s.samples.push(ms);
    if (s.samples.length > 600) s.samples.shift();
});
// What the last frame drew, for the benchmark (window.varquelDrawn).
EM_JS(void, vq_js_drawn, (int draw_calls, int triangles, int skinned_draws), {
    window.varquelDrawn = { drawCalls: draw_calls, triangles: triangles, skinnedDraws: skinned_draws };
});
EM_JS(void, vq_js_xr_probe, (), { if (window.VarquelXR) window.VarquelXR.probe(); });
EM_JS(char*, vq_js_xr_drain, (), {
    return stringToNewUTF8(window.VarquelXR ? window.VarquelXR.drainEvents() : "[]");
});
// clang-format on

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
        DisplayOptions display;
        display.samples = -1;  // the display chooses for the GL it finds, unless the page says
        if (auto it = _args.find("msaa"); it != _args.end()) {
            int64_t n = 0;
            if (parse_int(it->second, n) && n >= 1 && n <= 16)
                display.samples = int(n);
            else
                status("option msaa=" + it->second + " is not a number of samples (1 to 16) — ignored");
        }
        if (auto it = _args.find("render-scale"); it != _args.end()) {
            double f = 0;
            if (parse_double(it->second, f) && f >= 0.25 && f <= 1.0)
                display.render_scale = float(f);
            else
                status("option render-scale=" + it->second + " is not a fraction from 0.25 to 1 — ignored");
        }
        _display = Display::open(display);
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
        vq_js_xr_probe();
        _pick = std::make_unique<WebFilePick>(
            WebFilePick::Context{_scheduler, [this](const std::string& t) { status(t); },
                                 [this](const std::string& path) { _session->upload_avatar(path); }});
        if (_args.count("pickfile")) {
            double at = 8.0;
            if (auto it = _args.find("pickfile-at"); it != _args.end() && !parse_double(it->second, at))
                status("option pickfile-at=" + it->second + " is not a number of seconds — using 8");
            _pick_at = at;
        }
        if (auto it = _args.find("bench-peers"); it != _args.end()) {
            int64_t n = 0;
            if (parse_int(it->second, n) && n > 0 && n <= 64)
                _session->add_bench_peers(int(n));
            else
                status("option bench-peers=" + it->second + " is not a number of peers (1 to 64) — ignored");
        }
        return true;
    }

    // One frame of an immersive session, with the viewer's pose from the browser.
    void xr_frame(const Transform& viewer) {
        _drain_xr();  // the session's start arrives here: the page's own frames are paused by then
        if (_xr_active) _camera->set_transform(viewer);
        frame();
    }

    // The status line: the page's own line, and the boot overlay's until it is retired.
    void status(const std::string& text) {
        log_info("[varquel] " + text);
        if (!_booted) web_page::boot_status(text);
        web_page::status(text);
    }

    void frame() {
        const double started = web_page::now_ms();
        if (_frame < TITLE_FRAMES) web_page::set_title("Varquel");
        const double now = web_page::now_ms();
        const double delta = _last_ms > 0 ? std::min(0.25, (now - _last_ms) / 1000.0) : 0.0;
        _last_ms = now;
        _display->poll_events();
        _scheduler.tick();
        _drain_xr();
        _session->frame(delta);
        _t += delta;
        if (_pick_at >= 0 && _t >= _pick_at) {
            _pick_at = -1;
            log_info("[varquel] scripted: pickfile");
            _pick->start();
        }
        _display->render_frame(*_root, _camera);
        const RenderStats& drawn = _display->renderer().stats();
        vq_js_drawn(drawn.draw_calls, drawn.triangles, drawn.skinned_draws);
        if (_frame == 0) {
            web_page::mark_first_frame();
            log_info(strf("[varquel] web: first frame at %.0f ms", web_page::now_ms()));
        }
        vq_js_frame_time(web_page::now_ms() - started);
        if (_frame == RETIRE_FRAMES) {
            _booted = true;
            web_page::boot_done();
        }
        ++_frame;
    }

private:
    void _drain_xr() {
        char* raw = vq_js_xr_drain();
        std::string text = raw ? raw : "[]";
        free(raw);
        if (text == "[]") return;
        auto events = parse_json(text);
        if (!events || !events->is_array()) return;
        for (const Json& ev : *events) {
            const std::string t = json_string(ev, "t");
            if (t == "supported") {
                log_info(strf("[varquel] WebXR: %s supported", json_string(ev, "mode").c_str()));
            } else if (t == "unsupported") {
                log_info("[varquel] WebXR: no immersive mode available — flat page only");
            } else if (t == "failed") {
                status("WebXR session failed: " + json_string(ev, "message"));
            } else if (t == "refused") {
                status("WebXR initialize() refused — browser blocked the session?");
            } else if (t == "started") {
                _xr_active = true;
                _flat_pose = _camera->transform();
                web_page::set_immersive(true);
                log_info(strf("[varquel] WebXR session started (%s, reference space %s)",
                              json_string(ev, "mode").c_str(), json_string(ev, "space").c_str()));
            } else if (t == "ended") {
                _xr_active = false;
                _camera->set_transform(_flat_pose);
                web_page::set_immersive(false);
                log_info("[varquel] WebXR session ended — back to the flat page");
            }
        }
    }

    std::map<std::string, std::string> _args;
    std::unique_ptr<Display> _display;
    std::unique_ptr<Node3D> _root;
    Camera3D* _camera = nullptr;
    Scheduler _scheduler;
    std::unique_ptr<WebSession> _session;
    int _frame = 0;
    double _last_ms = 0;
    bool _booted = false;
    bool _xr_active = false;
    std::unique_ptr<WebFilePick> _pick;
    double _t = 0, _pick_at = -1;
    Transform _flat_pose;
};

WebShell* g_shell = nullptr;

void frame_cb(void* shell) {
    static_cast<WebShell*>(shell)->frame();
}

}  // namespace

}  // namespace vq

// The page's immersive session drives frames itself while it runs.
extern "C" EMSCRIPTEN_KEEPALIVE void vq_xr_pause() {
    emscripten_pause_main_loop();
}
extern "C" EMSCRIPTEN_KEEPALIVE void vq_xr_resume() {
    emscripten_resume_main_loop();
}
extern "C" EMSCRIPTEN_KEEPALIVE void vq_xr_frame(float px, float py, float pz, float qx, float qy, float qz,
                                                 float qw) {
    if (vq::g_shell)
        vq::g_shell->xr_frame(vq::Transform(vq::Basis(vq::Quat(qw, qx, qy, qz)), vq::Vec3(px, py, pz)));
}

int main() {
    static vq::WebShell shell;
    vq::g_shell = &shell;
    if (!shell.boot()) return 1;
    // 0 fps: the browser's animation frame paces the loop; the program stays alive after main.
    emscripten_set_main_loop_arg(vq::frame_cb, &shell, 0, false);
    return 0;
}
