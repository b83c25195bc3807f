// OpenXRInterface: the XRInterface of a real headset through the system's OpenXR loader. It owns
// the instance, system, session (OpenGL through Xlib/GLX or EGL), reference spaces, the action
// set (trigger, grip, buttons, touches, thumbstick, aim and grip poses), hand trackers when the
// runtime has XR_EXT_hand_tracking, a body tracker when it has XR_FB_body_tracking (hips, chest and
// elbows: its default joint set has no legs), and one swapchain per eye. Created by the main scene object
// at start; when initialize() fails (no runtime answers) the application keeps the flat view.
// Main thread; the GL context of the binding must be current in process() and submit_frame().
//
// Implements of XRInterface: name, is_initialized, process (required); eye_targets and
// submit_frame, supported_blend_modes (as the runtime lists them), is_passthrough_supported and
// start_passthrough (the alpha-blend mode, where the runtime offers it), anchor_manager (spatial
// anchors through XR_MSFT_spatial_anchor and its persistence extension where the runtime offers
// them; nullptr otherwise). Keeps the defaults of: set_blend_mode, request_recentre.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xr/xr_interface.h"

namespace vq {

// The renderer's GL context, handed over as plain handles so that no window-system header leaks.
struct OpenXRGraphics {
    enum class Kind { NONE, XLIB, EGL };
    Kind kind = Kind::NONE;
    // Xlib / GLX
    void* x_display = nullptr;  // Display*
    uint32_t visual_id = 0;
    void* glx_fb_config = nullptr;   // GLXFBConfig
    unsigned long glx_drawable = 0;  // GLXDrawable
    void* glx_context = nullptr;     // GLXContext
    // EGL
    void* egl_display = nullptr;  // EGLDisplay
    void* egl_config = nullptr;   // EGLConfig
    void* egl_context = nullptr;  // EGLContext
    void* (*egl_get_proc_address)(const char*) = nullptr;

    // The GL context current on this thread: EGL when one is current (a headless view), else
    // GLX; kind NONE when neither is.
    static OpenXRGraphics from_current_context();
};

class OpenXRInterface : public XRInterface {
public:
    static constexpr float NEAR_M = 0.05f;
    static constexpr float FAR_M = 1000.0f;

    OpenXRInterface();
    ~OpenXRInterface() override;

    // Creates the instance and, with a graphics binding, the session and everything in it.
    // UNAVAILABLE when no runtime answers (the usual case on a desktop), INVALID_PARAMETER
    // without a binding, FAILED for any later refusal. Safe to call again after a failure.
    Error initialize(const OpenXRGraphics& graphics, std::string_view app_name = "Varquel");
    // Our quit: asks the runtime to end a running session, steps it through STOPPING to EXITING
    // (a bounded wait), then destroys everything. Also run by the destructor.
    void shutdown();
    // The session's state as the runtime last reported it ("IDLE", "READY", ..., "FOCUSED",
    // "EXITING"); "" without a session.
    std::string session_state() const;
    // True once the session is over (the runtime ended or lost it, or shutdown() ran after a
    // successful initialize()); is_initialized() is then false and the frame loop samples nothing.
    bool session_ended() const { return _ended; }
    // The extensions enabled on the instance.
    const std::vector<std::string>& extensions() const { return _extensions; }
    // The runtime's name once the instance exists; the failing call's result text otherwise.
    const std::string& runtime_name() const { return _runtime_name; }
    const std::string& last_error() const { return _last_error; }
    // What the runtime offers for spatial anchors, in words ("unavailable (...)" when nothing).
    const std::string& anchor_support() const { return _anchor_support; }

    std::string name() const override { return "OpenXR"; }
    bool is_initialized() const override;
    bool paces_frames() const override { return is_initialized(); }
    void process(double delta) override;
    std::vector<XREyeTarget> eye_targets() const override;
    void submit_frame() override;
    std::vector<XRBlendMode> supported_blend_modes() const override;
    bool is_passthrough_supported() const override;
    bool start_passthrough() override;
    XRAnchorManager* anchor_manager() override;

private:
    struct Impl;
    // Drains the runtime's events; false once the session is gone.
    bool _poll_events();
    void _end(const std::string& why);
    void _setup_anchors();

    std::unique_ptr<Impl> _impl;
    std::string _runtime_name;
    std::string _last_error;
    std::string _anchor_support;
    std::vector<std::string> _extensions;
    bool _ended = false;
};

}  // namespace vq
