// Display: the program's one window and GL 3.3 core context (SDL2). With a display server
// (DISPLAY or WAYLAND_DISPLAY set, and SDL able to open a window) it is a resizable window;
// otherwise, or when asked, it is headless: SDL's offscreen driver gives a context with no window
// on screen, at the requested size (1280 x 720 by default). Frames are rendered into the view
// target (multisampled) and presented to the window, so the last frame can always be saved as a
// screenshot. Polls input events, and turns SIGTERM (SDL_QUIT) into quit_requested. One per
// process, owned by the application (or a test). Main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/signal.h"
#include "platform/render/render_target.h"
#include "platform/render/renderer.h"

namespace vq {

class Node3D;
class Camera3D;

struct DisplayOptions {
    std::string title = "Varquel";
    int width = 1280;
    int height = 720;
    bool force_headless = false;
    bool vsync = true;
    int samples = 4;  // browser build: below 0 chooses (4, or 1 on a software GL)
    // Browser build: the scene is drawn at this fraction of the canvas's pixels and scaled up;
    // 0 chooses (1, or SOFTWARE_RENDER_SCALE on a software GL).
    float render_scale = 0.0f;
};

struct InputEvent {
    enum class Type {
        QUIT,
        RESIZED,
        KEY_DOWN,
        KEY_UP,
        TEXT,
        MOUSE_MOTION,
        MOUSE_DOWN,
        MOUSE_UP,
        MOUSE_WHEEL
    };
    Type type = Type::QUIT;
    int key = 0;           // SDL keycode (printable keys are their lower-case ASCII code)
    std::string key_name;  // "Escape", "W", "Left", ...
    bool repeat = false;
    bool shift = false, ctrl = false, alt = false;
    std::string text;           // TEXT: UTF-8 typed text
    int button = 0;             // 1 left, 2 middle, 3 right
    float x = 0, y = 0;         // mouse position in pixels, top-left origin
    float dx = 0, dy = 0;       // motion, or wheel notches (dy > 0: away from the user)
    int width = 0, height = 0;  // RESIZED

    // A mouse event of `button` (left unless given) at window pixel (x, y).
    static InputEvent mouse(Type type, float x, float y, int button = 1) {
        InputEvent e;
        e.type = type;
        e.button = button;
        e.x = x;
        e.y = y;
        return e;
    }

    // A fresh press (no auto-repeat) of Return or either Enter key.
    bool is_enter_press() const {
        return type == Type::KEY_DOWN && !repeat &&
               (key_name == "Return" || key_name == "Enter" || key_name == "Keypad Enter");
    }
};

class Display {
public:
    // nullptr (with the reason in *error and a warning) when no GL 3.3 context can be made.
    static std::unique_ptr<Display> open(const DisplayOptions& options = {}, Error* error = nullptr);
    // A headless context with a view of width x height, on SDL's offscreen video driver unless
    // another is already asked for (tests, benchmarks, tools).
    static std::unique_ptr<Display> open_offscreen(int width = 64, int height = 64);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool headless() const { return _headless; }
    // Whether the swap waits for the display's refresh (the driver took a swap interval of 1).
    bool vsync() const { return _vsync; }
    // The refresh rate of the display the window is on, Hz; 0 when unknown or headless.
    int refresh_hz() const;
    int width() const { return _width; }
    int height() const { return _height; }
    Renderer& renderer() { return *_renderer; }
    RenderTarget& view_target() { return *_view; }

    // Drains SDL's queue: returns this frame's events and raises the signals below.
    std::vector<InputEvent> poll_events();
    bool quit() const { return _quit; }
    Signal<> quit_requested;
    Signal<int, int> resized;
    Signal<const InputEvent&> input_event;

    // One frame: render `root` from `camera` (nullptr: the current camera) into the view target,
    // draw `overlay` text with its top-left corner at `overlay_at` (window pixels), present.
    void render_frame(Node3D& root, const Camera3D* camera, std::string_view overlay = {},
                      const RenderEnvironment& env = {}, Vec2 overlay_at = Vec2(12.0f));
    // Shows the view target in the window and swaps buffers.
    void present();
    // The last rendered frame as PNG.
    Error save_screenshot(const std::string& path);
    Image last_frame() { return _view->read_pixels(); }

private:
    Display() = default;
    void _resize(int w, int h);
    int _scaled(int pixels) const;

    void* _window = nullptr;   // SDL_Window
    void* _context = nullptr;  // SDL_GLContext
    bool _headless = false;
    bool _vsync = false;
    bool _quit = false;
    int _width = 0, _height = 0;
    float _render_scale = 1.0f;
    std::unique_ptr<Renderer> _renderer;
    std::unique_ptr<RenderTarget> _view;
};

// The system clipboard's text ("" when it holds none or no video system is up).
std::string clipboard_text();

}  // namespace vq
