/*
 * Opens an SDL window with an OpenGL 3.3 core context, or an offscreen one, and runs the frame
 * loop's input and output on it. Opening tries a real window first when a display server is
 * announced and falls back to headless; the renderer and the view target are created only once the
 * context is current. Each frame is drawn into the view target, resolved, then copied to the
 * window unless headless, so screenshots read the view and not the window. Polling empties SDL's
 * queue into events first and raises signals afterwards, and a resize found there also resizes the
 * view target.
 */
#include "platform/render/display.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/png.h"
#include "platform/scene/node_3d.h"

namespace vq {

namespace {

// A variable that is set but empty counts as absent, so DISPLAY="" with no WAYLAND_DISPLAY leads
// to headless.
bool display_server_present() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// try_open fills both handles or leaves both null, so callers need to test only the context.
struct Opened {
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
};

// One attempt at window and context. A failure undoes its own work, including the video subsystem,
// so a second attempt can initialise SDL again with another driver. Success leaves one subsystem
// reference held, which ~Display gives back.
Opened try_open(const DisplayOptions& o, bool headless) {
    Opened out;
    // SDL picks its video driver while initialising, so the variable has to be set before that
    // call.
    if (headless) setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return out;
    // SDL applies these attributes when it creates the window and context, so they must come
    // first.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    Uint32 flags = SDL_WINDOW_OPENGL | (headless ? 0 : SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    out.window = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, o.width,
                                  o.height, flags);
    if (out.window) out.context = SDL_GL_CreateContext(out.window);
    if (!out.context) {
        if (out.window) SDL_DestroyWindow(out.window);
        out.window = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    return out;
}

}  // namespace

// Forcing headless skips the display server check; a size of 0 or less still falls back to 1280 x
// 720 in open().
std::unique_ptr<Display> Display::open_offscreen(int width, int height) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    DisplayOptions o;
    o.force_headless = true;
    o.width = width;
    o.height = height;
    return open(o);
}

std::unique_ptr<Display> Display::open(const DisplayOptions& options, Error* error) {
    DisplayOptions o = options;
    if (o.width <= 0) o.width = 1280;
    if (o.height <= 0) o.height = 720;
    bool headless = o.force_headless || !display_server_present();
    Opened w = try_open(o, headless);
    if (!w.context && !headless) {
        log_warning("Display", strf("no window (%s), rendering headless", SDL_GetError()));
        headless = true;
        w = try_open(o, true);
    }
    if (!w.context) {
        log_warning("Display", strf("no OpenGL 3.3 context: %s", SDL_GetError()));
        if (error) *error = Error::UNAVAILABLE;
        return nullptr;
    }
    // An offscreen driver chosen from outside (SDL_VIDEODRIVER) is headless too.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::string_view(driver) == "offscreen") headless = true;
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<Display> d(new Display());
    d->_window = w.window;
    d->_context = w.context;
    d->_headless = headless;
    SDL_GL_MakeCurrent(w.window, w.context);
    // Vsync counts as on only if the driver accepts interval 1 and also reports it back; otherwise
    // the interval is set to 0 and swaps don't wait.
    d->_vsync = o.vsync && !headless && SDL_GL_SetSwapInterval(1) == 0 && SDL_GL_GetSwapInterval() == 1;
    if (!d->_vsync) SDL_GL_SetSwapInterval(0);
    int dw = o.width, dh = o.height;
    // On a high-DPI screen the drawable has more pixels than the window's nominal size: 1280 x 720
    // at a scale of 2 gives a 2560 x 1440 view.
    if (!headless) SDL_GL_GetDrawableSize(w.window, &dw, &dh);
    d->_width = dw;
    d->_height = dh;
    d->_renderer = Renderer::create();
    if (d->_renderer) d->_view = RenderTarget::create(dw, dh, o.samples);
    // Returning here destroys the half-built Display, whose destructor releases the context,
    // window and subsystem.
    if (!d->_renderer || !d->_view) {
        if (error) *error = Error::UNAVAILABLE;
        return nullptr;
    }
    d->_view->clear_color = Color(0.05f, 0.06f, 0.08f, 1.0f);
    log_info(strf(
        "[varquel] display: %s %dx%d, %s%s", headless ? "headless" : "window", dw, dh,
        reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
        headless ? ""
                 : strf(", vsync %s, refresh %d Hz", d->_vsync ? "on" : "off", d->refresh_hz()).c_str()));
    if (error) *error = Error::OK;
    return d;
}

int Display::refresh_hz() const {
    if (_headless || !_window) return 0;
    SDL_DisplayMode mode;
    const int index = SDL_GetWindowDisplayIndex(static_cast<SDL_Window*>(_window));
    if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0) return 0;
    return mode.refresh_rate;
}

// The view and renderer go first, while the context they were created in still exists; left to
// member destruction, they would outlive it.
Display::~Display() {
    _view.reset();
    _renderer.reset();
    if (_context) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(_context));
    if (_window) SDL_DestroyWindow(static_cast<SDL_Window*>(_window));
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Zero sizes and repeats of the current size are ignored. The view is resized before the signal,
// so listeners already find the new size in place.
void Display::_resize(int w, int h) {
    if (w <= 0 || h <= 0 || (w == _width && h == _height)) return;
    _width = w;
    _height = h;
    _view->resize(w, h);
    resized.emit(w, h);
}

std::vector<InputEvent> Display::poll_events() {
    std::vector<InputEvent> events;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        InputEvent ev;
        switch (e.type) {
            case SDL_QUIT:
                ev.type = InputEvent::Type::QUIT;
                break;
            case SDL_WINDOWEVENT:
                // Here continue moves on to the next SDL event, so other window events are dropped
                // rather than returned.
                if (e.window.event != SDL_WINDOWEVENT_SIZE_CHANGED) continue;
                ev.type = InputEvent::Type::RESIZED;
                SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(_window), &ev.width, &ev.height);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP:
                ev.type = e.type == SDL_KEYDOWN ? InputEvent::Type::KEY_DOWN : InputEvent::Type::KEY_UP;
                ev.key = e.key.keysym.sym;
                ev.key_name = SDL_GetKeyName(e.key.keysym.sym);
                ev.repeat = e.key.repeat != 0;
                ev.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
                ev.ctrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
                ev.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
                break;
            case SDL_TEXTINPUT:
                ev.type = InputEvent::Type::TEXT;
                ev.text = e.text.text;
                break;
            case SDL_MOUSEMOTION:
                ev.type = InputEvent::Type::MOUSE_MOTION;
                ev.x = float(e.motion.x), ev.y = float(e.motion.y);
                ev.dx = float(e.motion.xrel), ev.dy = float(e.motion.yrel);
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                ev.type =
                    e.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Type::MOUSE_DOWN : InputEvent::Type::MOUSE_UP;
                ev.button = e.button.button;
                ev.x = float(e.button.x), ev.y = float(e.button.y);
                break;
            case SDL_MOUSEWHEEL: {
                ev.type = InputEvent::Type::MOUSE_WHEEL;
                ev.dx = float(e.wheel.x), ev.dy = float(e.wheel.y);
                // The pointer position is asked for as the wheel event is drained, since x and y
                // hold the mouse position while dx and dy hold the notches.
                int mx = 0, my = 0;
                SDL_GetMouseState(&mx, &my);
                ev.x = float(mx), ev.y = float(my);
                break;
            }
            default:
                continue;
        }
        events.push_back(ev);
    }
    // Signals wait until the queue is drained. quit_requested fires once in the display's
    // lifetime, though input_event still carries each QUIT; a resize takes effect before its
    // input_event.
    for (const InputEvent& ev : events) {
        if (ev.type == InputEvent::Type::QUIT && !_quit) {
            _quit = true;
            quit_requested.emit();
        }
        if (ev.type == InputEvent::Type::RESIZED) _resize(ev.width, ev.height);
        input_event.emit(ev);
    }
    return events;
}

void Display::render_frame(Node3D& root, const Camera3D* camera, std::string_view overlay,
                           const RenderEnvironment& env, Vec2 overlay_at) {
    _renderer->render(root, camera, *_view, env);
    // The overlay goes into the view after the scene, so it also appears in screenshots.
    if (!overlay.empty()) _renderer->draw_text(*_view, overlay_at.x, overlay_at.y, overlay, 2.0f);
    present();
}

void Display::present() {
    _view->resolve();
    if (_headless) return;  // nothing on screen to show it on
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(_window), &w, &h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _view->resolved_framebuffer());
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // Source and target sizes can differ until a resize has been polled; linear filtering then
    // stretches the frame to fit.
    glBlitFramebuffer(0, 0, _view->width(), _view->height(), 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    SDL_GL_SwapWindow(static_cast<SDL_Window*>(_window));
}

Error Display::save_screenshot(const std::string& path) {
    Image img = _view->read_pixels();
    // An empty read-back returns UNAVAILABLE without writing or logging; only a failed save_png
    // logs a warning.
    if (img.empty()) return Error::UNAVAILABLE;
    Error e = save_png(path, img);
    if (e != Error::OK)
        log_warning("Display", strf("screenshot %s not written: %s", path.c_str(), error_text(e)));
    return e;
}

std::string clipboard_text() {
    if (!SDL_WasInit(SDL_INIT_VIDEO) || !SDL_HasClipboardText()) return {};
    char* text = SDL_GetClipboardText();
    std::string out = text ? text : "";
    // SDL allocated this text, so it is copied into the string and then released with SDL's own
    // free.
    SDL_free(text);
    return out;
}

}  // namespace vq
