// The browser form of Display: a WebGL 2 context on the page's canvas "#canvas". The canvas's
// drawing buffer is the scene's drawn size (its size on the page times the device pixel ratio,
// times the render scale), and the browser scales it up as it shows the page; input arrives through
// the page's DOM events, queued by the callbacks below and handed out by poll_events on the frame.
#include <emscripten/emscripten.h>
#include <emscripten/html5.h>

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/display.h"
#include "platform/render/png.h"
#include "platform/scene/node_3d.h"

namespace vq {

namespace {

constexpr const char* CANVAS = "#canvas";

// The single display's queue; the page has one canvas.
std::vector<InputEvent>* g_queue = nullptr;

// clang-format off
// Frames go to the immersive session's layer while one runs (the page sets Module.vqXrLayer),
// else to the canvas. Returns the target's width and height.
EM_JS(void, vq_js_bind_present_target, (int* size), {
    const layer = Module.vqXrLayer;
    GLctx.bindFramebuffer(GLctx.DRAW_FRAMEBUFFER, layer ? layer.framebuffer : null);
    HEAP32[size >> 2] = layer ? layer.framebufferWidth : GLctx.drawingBufferWidth;
    HEAP32[(size >> 2) + 1] = layer ? layer.framebufferHeight : GLctx.drawingBufferHeight;
});
// clang-format on

std::string key_name_of(const EmscriptenKeyboardEvent& e) {
    std::string key = e.key;
    if (key == "Enter") return "Return";
    if (key == "ArrowLeft") return "Left";
    if (key == "ArrowRight") return "Right";
    if (key == "ArrowUp") return "Up";
    if (key == "ArrowDown") return "Down";
    if (key == " ") return "Space";
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return std::string(1, char(key[0] - 'a' + 'A'));
    return key;
}

int key_code_of(const EmscriptenKeyboardEvent& e) {
    std::string key = e.key;
    if (key.size() == 1) {
        char c = key[0];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return int(uint8_t(c));
    }
    if (key == "Enter") return 13;
    if (key == "Escape") return 27;
    if (key == "Backspace") return 8;
    if (key == "Tab") return 9;
    return 0;
}

EM_BOOL on_key(int type, const EmscriptenKeyboardEvent* e, void*) {
    if (!g_queue) return EM_FALSE;
    InputEvent ev;
    ev.type = type == EMSCRIPTEN_EVENT_KEYDOWN ? InputEvent::Type::KEY_DOWN : InputEvent::Type::KEY_UP;
    ev.key = key_code_of(*e);
    ev.key_name = key_name_of(*e);
    ev.repeat = e->repeat;
    ev.shift = e->shiftKey;
    ev.ctrl = e->ctrlKey;
    ev.alt = e->altKey;
    g_queue->push_back(ev);
    // Printable keys also type their text, as a desktop window's text input does.
    if (type == EMSCRIPTEN_EVENT_KEYDOWN && std::strlen(e->key) > 0 && !e->ctrlKey && !e->altKey &&
        (std::strlen(e->key) == 1 || (uint8_t(e->key[0]) & 0x80))) {
        InputEvent t;
        t.type = InputEvent::Type::TEXT;
        t.text = e->key;
        g_queue->push_back(t);
    }
    // Keep the browser's own shortcuts for paste and reload; take the rest.
    return !(e->ctrlKey || e->metaKey);
}

EM_BOOL on_mouse(int type, const EmscriptenMouseEvent* e, void*) {
    if (!g_queue) return EM_FALSE;
    double ratio = emscripten_get_device_pixel_ratio();
    InputEvent ev;
    if (type == EMSCRIPTEN_EVENT_MOUSEMOVE)
        ev.type = InputEvent::Type::MOUSE_MOTION;
    else if (type == EMSCRIPTEN_EVENT_MOUSEDOWN)
        ev.type = InputEvent::Type::MOUSE_DOWN;
    else
        ev.type = InputEvent::Type::MOUSE_UP;
    ev.x = float(e->targetX * ratio);
    ev.y = float(e->targetY * ratio);
    ev.dx = float(e->movementX * ratio);
    ev.dy = float(e->movementY * ratio);
    ev.button = e->button == 0 ? 1 : e->button == 1 ? 2 : 3;
    g_queue->push_back(ev);
    return EM_TRUE;
}

EM_BOOL on_wheel(int, const EmscriptenWheelEvent* e, void*) {
    if (!g_queue) return EM_FALSE;
    double ratio = emscripten_get_device_pixel_ratio();
    InputEvent ev;
    ev.type = InputEvent::Type::MOUSE_WHEEL;
    ev.x = float(e->mouse.targetX * ratio);
    ev.y = float(e->mouse.targetY * ratio);
    ev.dy = e->deltaY < 0 ? 1.0f : e->deltaY > 0 ? -1.0f : 0.0f;
    g_queue->push_back(ev);
    return EM_TRUE;
}

// A browser drawing WebGL on the CPU (SwiftShader, llvmpipe) pays for every pixel and every
// sample: the page then spends its pixels where they show.
constexpr float SOFTWARE_RENDER_SCALE = 0.5f;

// The GL behind the page, as the browser names it when asked (the plain renderer string is
// masked), or "".
std::string unmasked_renderer(EMSCRIPTEN_WEBGL_CONTEXT_HANDLE ctx) {
    constexpr GLenum UNMASKED_RENDERER_WEBGL = 0x9246;
    if (!emscripten_webgl_enable_extension(ctx, "WEBGL_debug_renderer_info")) return "";
    const auto* text = reinterpret_cast<const char*>(glGetString(UNMASKED_RENDERER_WEBGL));
    return text ? text : "";
}

bool is_software_gl(const std::string& renderer) {
    const std::string r = to_lower(renderer);
    for (const char* name : {"swiftshader", "llvmpipe", "softpipe", "software"})
        if (r.find(name) != std::string::npos) return true;
    return false;
}

// The canvas's size on the page in device pixels, at least 1 x 1.
void canvas_pixels(int& w, int& h) {
    double cw = 0, ch = 0;
    emscripten_get_element_css_size(CANVAS, &cw, &ch);
    double ratio = emscripten_get_device_pixel_ratio();
    w = std::max(1, int(std::lround(cw * ratio)));
    h = std::max(1, int(std::lround(ch * ratio)));
}

}  // namespace

std::unique_ptr<Display> Display::open_offscreen(int width, int height) {
    DisplayOptions o;
    o.width = width;
    o.height = height;
    return open(o);
}

std::unique_ptr<Display> Display::open(const DisplayOptions& options, Error* error) {
    EmscriptenWebGLContextAttributes attrs;
    emscripten_webgl_init_context_attributes(&attrs);
    attrs.majorVersion = 2;
    attrs.minorVersion = 0;
    attrs.alpha = EM_TRUE;  // an immersive AR session composites the camera view behind the page
    attrs.depth = EM_TRUE;
    attrs.antialias = EM_FALSE;  // the view target does its own multisampling
    // The browser may then swap rather than copy the frame; a page screenshot still shows it.
    attrs.preserveDrawingBuffer = EM_FALSE;
    EMSCRIPTEN_WEBGL_CONTEXT_HANDLE ctx = emscripten_webgl_create_context(CANVAS, &attrs);
    if (ctx <= 0) {
        log_warning("Display", "no WebGL 2 context on the page's canvas");
        if (error) *error = Error::UNAVAILABLE;
        return nullptr;
    }
    emscripten_webgl_make_context_current(ctx);
    int w = 0, h = 0;
    canvas_pixels(w, h);

    const std::string gl = unmasked_renderer(ctx);
    const bool software = is_software_gl(gl);
    const int samples = options.samples >= 0 ? options.samples : software ? 1 : 4;
    const float scale = options.render_scale > 0.0f ? std::clamp(options.render_scale, 0.25f, 1.0f)
                        : software                  ? SOFTWARE_RENDER_SCALE
                                                    : 1.0f;

    std::unique_ptr<Display> d(new Display());
    d->_render_scale = scale;
    d->_context = reinterpret_cast<void*>(intptr_t(ctx));
    d->_headless = false;
    d->_vsync = true;  // the browser's animation frame paces every frame
    d->_width = w;
    d->_height = h;
    d->_renderer = Renderer::create();
    if (d->_renderer) d->_view = RenderTarget::create(d->_scaled(w), d->_scaled(h), samples);
    if (!d->_renderer || !d->_view) {
        if (error) *error = Error::UNAVAILABLE;
        return nullptr;
    }
    d->_view->clear_color = Color(0.05f, 0.06f, 0.08f, 1.0f);
    emscripten_set_canvas_element_size(CANVAS, d->_view->width(), d->_view->height());
    static std::vector<InputEvent> queue;
    g_queue = &queue;
    emscripten_set_keydown_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, nullptr, EM_FALSE, on_key);
    emscripten_set_keyup_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, nullptr, EM_FALSE, on_key);
    emscripten_set_mousedown_callback(CANVAS, nullptr, EM_FALSE, on_mouse);
    emscripten_set_mouseup_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, nullptr, EM_FALSE, on_mouse);
    emscripten_set_mousemove_callback(CANVAS, nullptr, EM_FALSE, on_mouse);
    emscripten_set_wheel_callback(CANVAS, nullptr, EM_FALSE, on_wheel);
    log_info(strf("[varquel] display: page canvas %dx%d, %s%s; drawn at %dx%d, %d sample%s", w, h,
                  gl.empty() ? reinterpret_cast<const char*>(glGetString(GL_RENDERER)) : gl.c_str(),
                  software ? " (software GL)" : "", d->_view->width(), d->_view->height(),
                  d->_view->samples(), d->_view->samples() == 1 ? "" : "s"));
    if (error) *error = Error::OK;
    return d;
}

int Display::refresh_hz() const {
    return 0;
}

Display::~Display() {
    _view.reset();
    _renderer.reset();
    g_queue = nullptr;
    _window = nullptr;  // the page's canvas is the window
    if (_context) emscripten_webgl_destroy_context(EMSCRIPTEN_WEBGL_CONTEXT_HANDLE(intptr_t(_context)));
}

void Display::_resize(int w, int h) {
    if (w <= 0 || h <= 0 || (w == _width && h == _height)) return;
    _width = w;
    _height = h;
    _view->resize(_scaled(w), _scaled(h));
    emscripten_set_canvas_element_size(CANVAS, _view->width(), _view->height());
    resized.emit(w, h);
}

int Display::_scaled(int pixels) const {
    return std::max(1, int(std::lround(float(pixels) * _render_scale)));
}

std::vector<InputEvent> Display::poll_events() {
    std::vector<InputEvent> events;
    if (g_queue) events.swap(*g_queue);
    int w = 0, h = 0;
    canvas_pixels(w, h);
    if (w != _width || h != _height) {
        InputEvent ev;
        ev.type = InputEvent::Type::RESIZED;
        ev.width = w;
        ev.height = h;
        events.insert(events.begin(), ev);
    }
    for (const InputEvent& ev : events) {
        if (ev.type == InputEvent::Type::RESIZED) _resize(ev.width, ev.height);
        input_event.emit(ev);
    }
    return events;
}

void Display::render_frame(Node3D& root, const Camera3D* camera, std::string_view overlay,
                           const RenderEnvironment& env, Vec2 overlay_at) {
    _renderer->render(root, camera, *_view, env);
    if (!overlay.empty()) _renderer->draw_text(*_view, overlay_at.x, overlay_at.y, overlay, 2.0f);
    present();
}

void Display::present() {
    _view->resolve();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _view->resolved_framebuffer());
    int size[2] = {_width, _height};
    vq_js_bind_present_target(size);
    // The canvas is the view's size (the browser scales it up for less than a blit costs here);
    // an immersive session's layer has its own size.
    const bool same = size[0] == _view->width() && size[1] == _view->height();
    glBlitFramebuffer(0, 0, _view->width(), _view->height(), 0, 0, size[0], size[1], GL_COLOR_BUFFER_BIT,
                      same ? GL_NEAREST : GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The browser shows the canvas when control returns to it from the animation frame.
}

Error Display::save_screenshot(const std::string& path) {
    Image img = _view->read_pixels();
    if (img.empty()) return Error::UNAVAILABLE;
    Error e = save_png(path, img);
    if (e != Error::OK)
        log_warning("Display", strf("screenshot %s not written: %s", path.c_str(), error_text(e)));
    return e;
}

// The page's clipboard is read asynchronously (the virtual keyboard's paste asks the page), so
// there is no synchronous clipboard in a browser.
std::string clipboard_text() {
    return {};
}

}  // namespace vq
