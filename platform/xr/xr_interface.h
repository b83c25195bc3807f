// XRInterface: the one view of a headset that the shell samples every frame: head pose, two
// controllers with their interaction profiles and inputs, hand-tracker joints, recentring,
// session events, blend modes and passthrough, and the eye targets a renderer draws into.
// Backends: OpenXRInterface (a real runtime through the system loader) and SimulatedHeadset
// (a script of poses over time, for tests, bots and demos). The main scene object owns the
// interface; everything runs on the main thread.
//
// Spaces. "Raw tracking space" is the runtime's own play space. The reference frame is the
// recentring transform from raw tracking space into the recentred play space of the XR origin.
// head_pose() and controller() poses are already recentred; hand-tracker joints are given raw,
// as the tracker reports them, and reference_frame() carries them over when needed.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/signal.h"
#include "platform/math/transform.h"

namespace vq {

class XRAnchorManager;

enum class XRHand { LEFT = 0, RIGHT = 1 };

inline const char* xr_hand_name(XRHand h) {
    return h == XRHand::LEFT ? "left" : "right";
}

// OpenXR hand-joint order (XR_EXT_hand_tracking): palm first, then wrist, thumb and the fingers.
enum class HandJoint {
    PALM = 0,
    WRIST,
    THUMB_METACARPAL,
    THUMB_PROXIMAL,
    THUMB_DISTAL,
    THUMB_TIP,
    INDEX_METACARPAL,
    INDEX_PROXIMAL,
    INDEX_INTERMEDIATE,
    INDEX_DISTAL,
    INDEX_TIP,
    MIDDLE_METACARPAL,
    MIDDLE_PROXIMAL,
    MIDDLE_INTERMEDIATE,
    MIDDLE_DISTAL,
    MIDDLE_TIP,
    RING_METACARPAL,
    RING_PROXIMAL,
    RING_INTERMEDIATE,
    RING_DISTAL,
    RING_TIP,
    LITTLE_METACARPAL,
    LITTLE_PROXIMAL,
    LITTLE_INTERMEDIATE,
    LITTLE_DISTAL,
    LITTLE_TIP,
};
constexpr int HAND_JOINT_COUNT = 26;
// Where a standing user's eyes are when nothing measured them: the flat view's camera, the
// simulated headset's default head, a peer before its first pose.
constexpr float DEFAULT_EYE_HEIGHT_M = 1.6f;

struct XRHandJoint {
    Transform pose;  // raw tracking space
    float radius = 0.0f;
    bool valid = false;
};

struct XRHandJoints {
    bool tracked = false;  // the tracker has data this frame
    std::array<XRHandJoint, HAND_JOINT_COUNT> joints;

    const XRHandJoint& operator[](HandJoint j) const { return joints[static_cast<int>(j)]; }
    XRHandJoint& operator[](HandJoint j) { return joints[static_cast<int>(j)]; }
};

// The body tracker's joints that the body pose reads; each backend maps its runtime's joint set
// onto these. A lower arm's (lower leg's) position is the elbow (knee).
enum class BodyJoint {
    HIPS = 0,
    CHEST,
    LEFT_FOOT,
    RIGHT_FOOT,
    LEFT_LOWER_ARM,
    RIGHT_LOWER_ARM,
    LEFT_LOWER_LEG,
    RIGHT_LOWER_LEG
};
constexpr int BODY_JOINT_COUNT = 8;

struct XRBodyJoint {
    Transform pose;  // raw tracking space
    bool position_valid = false;
    bool orientation_valid = false;
};

struct XRBodyJoints {
    bool tracked = false;  // the tracker has data this frame
    int flags = -1;        // the runtime's body flags, -1 when it reports none
    std::array<XRBodyJoint, BODY_JOINT_COUNT> joints;

    const XRBodyJoint& operator[](BodyJoint j) const { return joints[static_cast<int>(j)]; }
    XRBodyJoint& operator[](BodyJoint j) { return joints[static_cast<int>(j)]; }
};

// One hand's controller tracker. Inputs are read by the action names the shell uses.
struct XRControllerState {
    bool tracked = false;  // the controller has tracking data this frame
    std::string profile;   // bound interaction profile path; "" while none is bound
    Transform pose;        // aim pose, recentred; rays run along its -z
    Transform grip_pose;   // grip pose, recentred
    float trigger = 0.0f;
    float grip = 0.0f;
    float pinch = 0.0f;  // thumb onto index of a tracked hand, 0..1; 0 for a controller
    Vec2 thumbstick{0.0f};
    bool trigger_click = false;
    bool grip_click = false;
    bool ax_button = false;
    bool by_button = false;
    bool menu_button = false;
    bool thumbstick_click = false;
    bool ax_touch = false;
    bool by_touch = false;
    bool primary_touch = false;  // thumb on the stick or touchpad
    bool trigger_touch = false;

    // "trigger", "grip", "pinch"; 0 for an unknown name.
    float get_float(std::string_view name) const;
    // "trigger_click", "grip_click", "ax_button", "by_button", "menu_button", "primary_click",
    // "ax_touch", "by_touch", "primary_touch", "trigger_touch"; false for an unknown name.
    bool is_pressed(std::string_view name) const;
    // "primary", "thumbstick"; zero for an unknown name.
    Vec2 get_vector2(std::string_view name) const;
};

// Keys a headset backend can press on its own (the simulated one from its script; a real runtime
// has none): "A".."Z", "0".."9", "Escape", "Enter", "Space", "Tab", "Backspace", "Delete", "Up",
// "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown", "Shift", "Ctrl", "Alt", "F1".."F12".
// Returns the name in that spelling for any letter case ("escape", "w"), or "" for an unknown key.
std::string xr_key_name(std::string_view name);

struct XRKeyEvent {
    std::string key;       // as xr_key_name spells it
    bool pressed = false;  // down, or up
};

enum class XRBlendMode { OPAQUE, ADDITIVE, ALPHA_BLEND };
const char* xr_blend_mode_name(XRBlendMode m);  // "opaque", "additive", "alpha_blend"

// One eye of this frame: where it is, how it projects, and the GL texture to draw it into.
struct XREyeTarget {
    int eye = 0;     // 0 left, 1 right
    Transform view;  // eye pose, recentred play space
    glm::mat4 projection{1.0f};
    unsigned gl_texture = 0;  // colour texture of the swapchain image for this frame
    int width = 0, height = 0;
};

class XRInterface {
public:
    static constexpr const char* HAND_INTERACTION_PROFILE = "/interaction_profiles/ext/hand_interaction_ext";

    virtual ~XRInterface() = default;
    XRInterface(const XRInterface&) = delete;
    XRInterface& operator=(const XRInterface&) = delete;

    virtual std::string name() const = 0;
    // True once a session exists and the headset drives the view.
    virtual bool is_initialized() const = 0;
    // Once per frame, before sampling: handles session events and reads this frame's poses.
    virtual void process(double delta) = 0;
    // Whether process() waits for the headset's next frame, so the loop needs no pacing of its own.
    virtual bool paces_frames() const { return false; }

    // Eye targets of this frame (empty when nothing is to be drawn), then submit_frame() once
    // the renderer has drawn into them.
    virtual std::vector<XREyeTarget> eye_targets() const { return {}; }
    virtual void submit_frame() {}

    // Environment blend modes and passthrough.
    virtual std::vector<XRBlendMode> supported_blend_modes() const { return {XRBlendMode::OPAQUE}; }
    virtual bool set_blend_mode(XRBlendMode mode);
    XRBlendMode blend_mode() const { return _blend_mode; }
    virtual bool is_passthrough_supported() const { return false; }
    virtual bool start_passthrough() { return false; }
    // Spatial anchors, or nullptr when the runtime has none.
    virtual XRAnchorManager* anchor_manager() { return nullptr; }

    // Poses of the current frame.
    bool head_tracked() const { return _head_tracked; }
    Transform head_pose() const { return _reference * _raw_head; }
    // Recentred poses; the profile and inputs as the runtime reports them.
    XRControllerState controller(XRHand hand) const;
    bool has_hand_tracker(XRHand hand) const { return _has_hand_tracker[index(hand)]; }
    const XRHandJoints& hand_joints(XRHand hand) const { return _hands[index(hand)]; }
    int hand_joint_count() const { return HAND_JOINT_COUNT; }
    // The body tracker, when the runtime offers one; joints in raw tracking space. Joint
    // orientations follow the humanoid reference pose: a body standing at rest facing +z has the
    // orientations of body_reference_basis().
    bool has_body_tracker() const { return _has_body_tracker; }
    const XRBodyJoints& body_joints() const { return _body; }
    // The humanoid reference orientation of a joint (hips and chest upright; a foot's +y runs
    // along the foot toward the toes, its +z up).
    static Basis body_reference_basis(BodyJoint joint);

    // Keys the backend pressed: which are down now, and every change since the last drain, oldest
    // first (at most MAX_KEY_EVENTS; older ones are dropped when nobody drains).
    static constexpr size_t MAX_KEY_EVENTS = 256;
    bool is_key_down(std::string_view key) const { return _keys_down.count(std::string(key)) > 0; }
    std::vector<XRKeyEvent> drain_key_events();

    // Recentring: the transform from raw tracking space into the recentred play space.
    const Transform& reference_frame() const { return _reference; }
    // Resets yaw and horizontal position to the headset's current ones, keeping tilt and height.
    virtual void request_recentre();
    // The reference frame that puts `raw_head` at the horizontal origin facing -z.
    static Transform recentre_transform(const Transform& raw_head);

    // Session events, each raised on the main thread from process().
    Signal<> session_begun;
    Signal<> session_visible;
    Signal<> session_focussed;
    Signal<> session_stopping;
    Signal<> session_loss_pending;
    // The runtime (or the user through the system) recentred the view.
    Signal<> pose_recentered;

protected:
    XRInterface() = default;
    static int index(XRHand h) { return static_cast<int>(h); }
    // Presses or releases a key, queueing an event only when its state changes.
    void _set_key(const std::string& key, bool down);

    // This frame's samples in raw tracking space, filled by the backend's process().
    bool _head_tracked = false;
    Transform _raw_head;
    std::array<XRControllerState, 2> _raw_controllers;
    std::array<bool, 2> _has_hand_tracker{false, false};
    std::array<XRHandJoints, 2> _hands;
    bool _has_body_tracker = false;
    XRBodyJoints _body;
    Transform _reference;
    XRBlendMode _blend_mode = XRBlendMode::OPAQUE;
    std::set<std::string> _keys_down;
    std::vector<XRKeyEvent> _key_events;
};

}  // namespace vq
