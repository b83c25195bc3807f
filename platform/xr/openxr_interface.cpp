/*
 * Runs an OpenXR session on an OpenGL context. Starting up builds the instance, session, spaces,
 * actions, trackers and swapchains in that order, as each needs the ones before it. Each frame
 * then has two halves: process() polls events, begins the frame, reads poses and input for the
 * predicted display time and acquires the eye images, and submit_frame() releases those images and
 * ends the frame, with eye_targets() describing them to the renderer in between. The runtime's
 * handles and the frame flags live in Impl, whose destroy() tears them down children first, after
 * a failed start as well as at the session's end.
 */
#include "platform/xr/openxr_interface.h"

#include "platform/xr/xr_anchor_manager.h"

#include <algorithm>
#include <optional>
#include <random>
#include <map>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/text.h"

// Window-system headers last: they define short macros (None, Bool, Status) that nothing of ours
// may meet.
#include <X11/Xlib.h>
#include <GL/glx.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define XR_USE_GRAPHICS_API_OPENGL
#define XR_USE_PLATFORM_XLIB
#define XR_USE_PLATFORM_EGL
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

namespace vq {

namespace {

// Held as int64_t because OpenXR lists swapchain formats in that type.
constexpr int64_t GL_SRGB8_ALPHA8_FORMAT = 0x8C43;
constexpr int64_t GL_RGBA8_FORMAT = 0x8058;
// Not in every header set we build against; enabled by name when the runtime offers it.
constexpr const char* HAND_INTERACTION_EXTENSION = "XR_EXT_hand_interaction";
// The body tracker of XR_FB_body_tracking, newer than the system's OpenXR headers: its types and
// values as the extension defines them, enabled only when the runtime lists it.
constexpr const char* FB_BODY_TRACKING_EXTENSION = "XR_FB_body_tracking";
constexpr XrStructureType TYPE_BODY_TRACKER_CREATE_INFO_FB = XrStructureType(1000076001);
constexpr XrStructureType TYPE_BODY_JOINTS_LOCATE_INFO_FB = XrStructureType(1000076002);
constexpr XrStructureType TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_FB = XrStructureType(1000076004);
constexpr XrStructureType TYPE_BODY_JOINT_LOCATIONS_FB = XrStructureType(1000076005);
// The length of the array handed to the runtime. The indices in the table below have to stay under
// it; the largest there is 16.
constexpr uint32_t BODY_JOINT_COUNT_FB = 70;
// The default joint set's index for each BodyJoint (hips, chest, lower arms); it has no legs.
constexpr int FB_JOINT_OF[BODY_JOINT_COUNT] = {1, 5, -1, -1, 11, 16, -1, -1};
using BodyTrackerFB = struct BodyTrackerFB_T*;
// The runtime reads and writes these structs through plain pointers, so the order and types of
// their fields are a binary contract and must not be changed.
struct BodyTrackerCreateInfoFB {
    XrStructureType type;
    const void* next;
    int32_t body_joint_set;  // 0: the default set
};
struct BodyJointsLocateInfoFB {
    XrStructureType type;
    const void* next;
    XrSpace base_space;
    XrTime time;
};
struct BodyJointLocationFB {
    XrSpaceLocationFlags location_flags;
    XrPosef pose;
};
// joint_locations points to an array of the caller's with room for joint_count entries, which has
// to live until the locate call returns.
struct BodyJointLocationsFB {
    XrStructureType type;
    void* next;
    XrBool32 is_active;
    float confidence;
    uint32_t joint_count;
    BodyJointLocationFB* joint_locations;
    uint32_t skeleton_changed_count;
    XrTime time;
};
// Chained behind XrSystemProperties in initialize(). The flag starts false there, so a runtime
// that leaves the struct alone counts as having no body tracking.
struct SystemBodyTrackingPropertiesFB {
    XrStructureType type;
    void* next;
    XrBool32 supports_body_tracking;
};
using PfnCreateBodyTrackerFB = XrResult(XRAPI_PTR*)(XrSession, const BodyTrackerCreateInfoFB*,
                                                    BodyTrackerFB*);
using PfnDestroyBodyTrackerFB = XrResult(XRAPI_PTR*)(BodyTrackerFB);
using PfnLocateBodyJointsFB = XrResult(XRAPI_PTR*)(BodyTrackerFB, const BodyJointsLocateInfoFB*,
                                                   BodyJointLocationsFB*);
// How long our quit waits for the runtime to walk the session through STOPPING to EXITING.
constexpr double EXIT_WAIT_S = 2.0;

// Used as the index into both ACTIONS and Impl::actions, so a new entry needs a row at the same
// place in the table, and A_COUNT has to stay last.
enum ActionId {
    A_TRIGGER,
    A_GRIP,
    A_TRIGGER_CLICK,
    A_GRIP_CLICK,
    A_AX,
    A_BY,
    A_MENU,
    A_STICK,
    A_STICK_CLICK,
    A_AX_TOUCH,
    A_BY_TOUCH,
    A_STICK_TOUCH,
    A_TRIGGER_TOUCH,
    A_AIM_POSE,
    A_GRIP_POSE,
    A_COUNT
};

// `name` is the identifier OpenXR sees, limited to lower-case path characters; `label` is text a
// runtime may show to the user. `type` has to fit the getter that process() uses, as reading a
// boolean action as a float fails.
struct ActionDef {
    const char* name;
    const char* label;
    XrActionType type;
};
// Rows are in ActionId order. A missing last row would still compile and leave null strings, so
// the table and the enum have to grow together.
constexpr ActionDef ACTIONS[A_COUNT] = {
    {"trigger", "Trigger", XR_ACTION_TYPE_FLOAT_INPUT},
    {"grip", "Grip", XR_ACTION_TYPE_FLOAT_INPUT},
    {"trigger_click", "Trigger click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"grip_click", "Grip click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"ax_button", "A or X button", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"by_button", "B or Y button", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"menu_button", "Menu button", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"primary", "Thumbstick", XR_ACTION_TYPE_VECTOR2F_INPUT},
    {"primary_click", "Thumbstick click", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"ax_touch", "A or X touch", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"by_touch", "B or Y touch", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"primary_touch", "Thumbstick touch", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"trigger_touch", "Trigger touch", XR_ACTION_TYPE_BOOLEAN_INPUT},
    {"aim_pose", "Aim pose", XR_ACTION_TYPE_POSE_INPUT},
    {"grip_pose", "Grip pose", XR_ACTION_TYPE_POSE_INPUT},
};

// One suggested binding: the input path below /user/hand/<side>, per side ("" where absent).
struct BindingDef {
    ActionId action;
    const char* left;
    const char* right;
};
// The bindings of one profile go to the runtime in a single call, because a second suggestion for
// the same profile replaces the first.
struct ProfileDef {
    const char* path;
    std::vector<BindingDef> bindings;
};

// Some click actions are bound to an analogue value, where the runtime applies its own threshold
// to get a boolean. An action a profile does not list, such as the menu button on the Index
// controller, stays inactive with it and reads as false.
const std::vector<ProfileDef>& profiles() {
    static const std::vector<ProfileDef> defs = {
        {"/interaction_profiles/oculus/touch_controller",
         {{A_TRIGGER, "/input/trigger/value", "/input/trigger/value"},
          {A_GRIP, "/input/squeeze/value", "/input/squeeze/value"},
          {A_TRIGGER_CLICK, "/input/trigger/value", "/input/trigger/value"},
          {A_GRIP_CLICK, "/input/squeeze/value", "/input/squeeze/value"},
          {A_AX, "/input/x/click", "/input/a/click"},
          {A_BY, "/input/y/click", "/input/b/click"},
          {A_MENU, "/input/menu/click", ""},
          {A_STICK, "/input/thumbstick", "/input/thumbstick"},
          {A_STICK_CLICK, "/input/thumbstick/click", "/input/thumbstick/click"},
          {A_AX_TOUCH, "/input/x/touch", "/input/a/touch"},
          {A_BY_TOUCH, "/input/y/touch", "/input/b/touch"},
          {A_STICK_TOUCH, "/input/thumbstick/touch", "/input/thumbstick/touch"},
          {A_TRIGGER_TOUCH, "/input/trigger/touch", "/input/trigger/touch"},
          {A_AIM_POSE, "/input/aim/pose", "/input/aim/pose"},
          {A_GRIP_POSE, "/input/grip/pose", "/input/grip/pose"}}},
        {"/interaction_profiles/valve/index_controller",
         {{A_TRIGGER, "/input/trigger/value", "/input/trigger/value"},
          {A_GRIP, "/input/squeeze/value", "/input/squeeze/value"},
          {A_TRIGGER_CLICK, "/input/trigger/click", "/input/trigger/click"},
          {A_GRIP_CLICK, "/input/squeeze/value", "/input/squeeze/value"},
          {A_AX, "/input/a/click", "/input/a/click"},
          {A_BY, "/input/b/click", "/input/b/click"},
          {A_STICK, "/input/thumbstick", "/input/thumbstick"},
          {A_STICK_CLICK, "/input/thumbstick/click", "/input/thumbstick/click"},
          {A_AX_TOUCH, "/input/a/touch", "/input/a/touch"},
          {A_BY_TOUCH, "/input/b/touch", "/input/b/touch"},
          {A_STICK_TOUCH, "/input/thumbstick/touch", "/input/thumbstick/touch"},
          {A_TRIGGER_TOUCH, "/input/trigger/touch", "/input/trigger/touch"},
          {A_AIM_POSE, "/input/aim/pose", "/input/aim/pose"},
          {A_GRIP_POSE, "/input/grip/pose", "/input/grip/pose"}}},
        {"/interaction_profiles/khr/simple_controller",
         {{A_TRIGGER_CLICK, "/input/select/click", "/input/select/click"},
          {A_MENU, "/input/menu/click", "/input/menu/click"},
          {A_AIM_POSE, "/input/aim/pose", "/input/aim/pose"},
          {A_GRIP_POSE, "/input/grip/pose", "/input/grip/pose"}}},
    };
    return defs;
}

// A tracked bare hand, offered only by runtimes with the hand-interaction extension.
const ProfileDef& hand_interaction_profile() {
    // The pinch feeds both the analogue trigger and its click. Sticks, buttons and the grip click
    // have no binding here, so they read as zero or false while a bare hand is in use.
    static const ProfileDef def = {XRInterface::HAND_INTERACTION_PROFILE,
                                   {{A_TRIGGER, "/input/pinch_ext/value", "/input/pinch_ext/value"},
                                    {A_TRIGGER_CLICK, "/input/pinch_ext/value", "/input/pinch_ext/value"},
                                    {A_GRIP, "/input/grasp_ext/value", "/input/grasp_ext/value"},
                                    {A_AIM_POSE, "/input/aim/pose", "/input/aim/pose"},
                                    {A_GRIP_POSE, "/input/grip/pose", "/input/grip/pose"}}};
    return def;
}

Transform to_transform(const XrPosef& p) {
    // OpenXR stores a quaternion as x, y, z, w, while the constructor takes w first.
    Quat q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
    // A joint the runtime did not fill in can hold an all-zero quaternion. Normalising that would
    // divide by zero, so it becomes no rotation.
    if (glm::dot(q, q) < 1e-12f) q = Quat(1, 0, 0, 0);
    return Transform(Basis(glm::normalize(q)), Vec3(p.position.x, p.position.y, p.position.z));
}

// An OpenGL projection from the four half-angles of an eye's field of view.
glm::mat4 projection_from_fov(const XrFovf& fov, float near_m, float far_m) {
    // The angles are signed, with left and down usually negative, and their tangents are the edges
    // of the view at distance 1, which is why the near distance does not appear in the first two
    // columns. With l = -1 and r = 0.5, m[0][0] is 2 / 1.5 = 1.33 and m[2][0] is -0.5 / 1.5 =
    // -0.33, the sideways shift of an off-centre eye.
    float l = std::tan(fov.angleLeft), r = std::tan(fov.angleRight);
    float d = std::tan(fov.angleDown), u = std::tan(fov.angleUp);
    glm::mat4 m(0.0f);
    m[0][0] = 2.0f / (r - l);
    m[1][1] = 2.0f / (u - d);
    m[2][0] = (r + l) / (r - l);
    m[2][1] = (u + d) / (u - d);
    // Depth runs from -1 to 1 as OpenGL expects. A point at z = -near_m gets clip z = -near_m and
    // w = near_m, hence -1; one at z = -far_m gets 1.
    m[2][2] = -(far_m + near_m) / (far_m - near_m);
    m[2][3] = -1.0f;
    m[3][2] = -2.0f * far_m * near_m / (far_m - near_m);
    return m;
}

// Modes other than the two tested, including ones a newer runtime might add, count as opaque.
XRBlendMode from_xr_blend(XrEnvironmentBlendMode m) {
    if (m == XR_ENVIRONMENT_BLEND_MODE_ADDITIVE) return XRBlendMode::ADDITIVE;
    if (m == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND) return XRBlendMode::ALPHA_BLEND;
    return XRBlendMode::OPAQUE;
}

XrEnvironmentBlendMode to_xr_blend(XRBlendMode m) {
    if (m == XRBlendMode::ADDITIVE) return XR_ENVIRONMENT_BLEND_MODE_ADDITIVE;
    if (m == XRBlendMode::ALPHA_BLEND) return XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND;
    return XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
}

// Spatial anchors through XR_MSFT_spatial_anchor, kept across runs by name when the runtime also
// has XR_MSFT_spatial_anchor_persistence. The anchor's name is the UUID the application stores.
// Requests are answered in the next frame's process(), where the frame's display time is known;
// every known anchor is located there too.
class MsftAnchors : public XRAnchorManager {
public:
    // The first three functions are needed for any anchor. The other four stay null when the
    // runtime has no persistence, and `connect` being null is what tells the constructor so.
    struct Fns {
        PFN_xrCreateSpatialAnchorMSFT create = nullptr;
        PFN_xrCreateSpatialAnchorSpaceMSFT create_space = nullptr;
        PFN_xrDestroySpatialAnchorMSFT destroy = nullptr;
        PFN_xrCreateSpatialAnchorStoreConnectionMSFT connect = nullptr;
        PFN_xrDestroySpatialAnchorStoreConnectionMSFT disconnect = nullptr;
        PFN_xrPersistSpatialAnchorMSFT persist = nullptr;
        PFN_xrCreateSpatialAnchorFromPersistedNameMSFT from_name = nullptr;
    };

    MsftAnchors(const XRInterface& xr, XrSession session, XrSpace base, const Fns& fns)
        : _xr(xr), _session(session), _base(base), _fns(fns) {
        // A failed connection is not an error: anchors can still be created, and persistent() then
        // says they last for this run only.
        if (_fns.connect && XR_FAILED(_fns.connect(_session, &_store))) _store = XR_NULL_HANDLE;
    }
    // Has to run while the session still exists, since the spaces, anchors and store all belong to
    // it. Impl::destroy() resets this object first for that reason.
    ~MsftAnchors() override {
        for (auto& [uuid, a] : _anchors) _release(a);
        if (_store && _fns.disconnect) _fns.disconnect(_store);
    }
    bool persistent() const { return _store != XR_NULL_HANDLE; }

    // The pose is in the base space, without the reference frame. The answer comes as a signal
    // from the next process(), not from this call.
    void create_anchor(const Transform& raw_pose, const std::string& custom_data) override {
        _requests.push_back({true, raw_pose, "", custom_data});
    }
    void load_anchor(const std::string& uuid, int storage_location, const std::string& custom_data) override {
        (void)storage_location;  // one store: the device's
        _requests.push_back({false, Transform(), uuid, custom_data});
    }
    // Releases the runtime's handles only. The persisted name stays in the store, so the same UUID
    // can be loaded again later. An unknown UUID is ignored without a signal.
    void untrack_anchor(const std::string& uuid) override {
        auto it = _anchors.find(uuid);
        if (it == _anchors.end()) return;
        _release(it->second);
        _anchors.erase(it);
        untracked.emit(uuid);
    }
    std::vector<std::string> anchor_uuids() const override {
        std::vector<std::string> out;
        for (const auto& [uuid, a] : _anchors) out.push_back(uuid);
        return out;
    }
    std::optional<Transform> anchor_pose(const std::string& uuid) const override {
        auto it = _anchors.find(uuid);
        // An anchor that is known but was not tracked in the last frame gives no pose, although
        // its last good one is still kept in `raw`.
        if (it == _anchors.end() || !it->second.tracked) return std::nullopt;
        // The reference frame is applied on reading, so moving it takes effect at once for every
        // anchor without locating them again.
        return _xr.reference_frame() * it->second.raw;
    }

    void process(XrTime when) {
        // Taken out of the member before any is answered, because a signal handler may queue
        // another request. That one lands in the fresh list and waits for the next frame instead
        // of disturbing this loop.
        std::vector<Request> requests = std::move(_requests);
        _requests.clear();
        for (const Request& r : requests) r.create ? _create(r, when) : _load(r);
        // Stricter than the pose check in OpenXRInterface::process(): the tracked bits are
        // required as well, so a pose the runtime only estimates or remembers does not move an
        // anchor.
        constexpr XrSpaceLocationFlags TRACKED =
            XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_VALID_BIT |
            XR_SPACE_LOCATION_POSITION_TRACKED_BIT | XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
        for (auto& [uuid, a] : _anchors) {
            XrSpaceLocation loc{XR_TYPE_SPACE_LOCATION};
            a.tracked = XR_SUCCEEDED(xrLocateSpace(a.space, _base, when, &loc)) &&
                        (loc.locationFlags & TRACKED) == TRACKED;
            // Left alone when tracking is lost, so `raw` keeps the last good pose.
            if (a.tracked) a.raw = to_transform(loc.pose);
        }
    }

private:
    // `create` decides which fields count: the pose for a new anchor, the UUID for a stored one.
    // custom_data goes back unchanged when the request fails.
    struct Request {
        bool create;
        Transform pose;
        std::string uuid, custom_data;
    };
    // A plain holder with no destructor. Copies share the handles, and the copy in the map is the
    // one that owns them, so _release() has to be called before an entry is erased or overwritten.
    struct Anchor {
        XrSpatialAnchorMSFT anchor = XR_NULL_HANDLE;
        XrSpace space = XR_NULL_HANDLE;
        Transform raw;
        bool tracked = false;
    };

    // The space goes before the anchor it was made from. Resetting the entry afterwards makes a
    // second release do nothing.
    void _release(Anchor& a) {
        if (a.space) xrDestroySpace(a.space);
        if (a.anchor) _fns.destroy(a.anchor);
        a = Anchor{};
    }
    // On failure it releases the anchor as well, so callers have nothing left to clean up.
    bool _make_space(Anchor& a) {
        XrSpatialAnchorSpaceCreateInfoMSFT sci{XR_TYPE_SPATIAL_ANCHOR_SPACE_CREATE_INFO_MSFT};
        sci.anchor = a.anchor;
        // The struct starts zeroed, and a zero quaternion is not a valid orientation; w = 1 makes
        // the pose the identity.
        sci.poseInAnchorSpace.orientation.w = 1.0f;
        if (XR_SUCCEEDED(_fns.create_space(_session, &sci, &a.space))) return true;
        _release(a);
        return false;
    }
    // Builds a random UUID, version 4, from four 32-bit words. The fourth group must start with
    // binary 10: c >> 18 leaves 14 bits, so the result lies between 8000 and bfff, and c =
    // 0xffffffff gives bfff. The text is 36 characters long.
    static std::string new_uuid() {
        std::random_device rd;
        auto word = [&] { return unsigned(rd()); };
        const unsigned a = word(), b = word(), c = word(), d = word();
        return strf("%08x-%04x-4%03x-%04x-%04x%08x", a, b >> 16, b & 0xfff, 0x8000 | (c >> 18), c & 0xffff,
                    d);
    }

    void _create(const Request& r, XrTime when) {
        const Quat q = r.pose.basis.get_quat();
        XrSpatialAnchorCreateInfoMSFT ci{XR_TYPE_SPATIAL_ANCHOR_CREATE_INFO_MSFT};
        ci.space = _base;
        ci.pose.orientation = {q.x, q.y, q.z, q.w};
        ci.pose.position = {r.pose.origin.x, r.pose.origin.y, r.pose.origin.z};
        // The pose is meant relative to the base space at this moment, which is why creating an
        // anchor waits for a frame's display time.
        ci.time = when;
        Anchor a;
        // The second call runs only if the first succeeded. Either failure leaves no handle behind
        // and nothing in the map, and the requester gets its pose and data back.
        if (XR_FAILED(_fns.create(_session, &ci, &a.anchor)) || !_make_space(a)) {
            create_failed.emit(r.pose, r.custom_data);
            return;
        }
        const std::string uuid = new_uuid();
        if (_store) {
            XrSpatialAnchorPersistenceInfoMSFT pi{XR_TYPE_SPATIAL_ANCHOR_PERSISTENCE_INFO_MSFT};
            std::snprintf(pi.spatialAnchorPersistenceName.name, XR_MAX_SPATIAL_ANCHOR_NAME_SIZE_MSFT, "%s",
                          uuid.c_str());
            pi.spatialAnchor = a.anchor;
            // A warning only: the anchor works for the rest of this run but cannot be found by
            // name in the next one.
            if (XR_FAILED(_fns.persist(_store, &pi)))
                log_warning("OpenXRInterface",
                            "the runtime did not keep the new anchor " + uuid.substr(0, 8));
        }
        a.raw = r.pose;
        _anchors[uuid] = a;
        // The anchor has not been located yet, so a handler that asks for its pose at once gets
        // none; the loop in process() supplies it later in the same call. True marks a new anchor,
        // and _load() passes false.
        anchor_tracked.emit(uuid, true);
    }

    void _load(const Request& r) {
        Anchor a;
        XrSpatialAnchorFromPersistedAnchorCreateInfoMSFT ci{
            XR_TYPE_SPATIAL_ANCHOR_FROM_PERSISTED_ANCHOR_CREATE_INFO_MSFT};
        ci.spatialAnchorStore = _store;
        std::snprintf(ci.spatialAnchorPersistenceName.name, XR_MAX_SPATIAL_ANCHOR_NAME_SIZE_MSFT, "%s",
                      r.uuid.c_str());
        // A longer name would have been cut short by snprintf and could match another anchor, so
        // it is refused. The store test comes first because from_name is null without persistence.
        if (!_store || r.uuid.size() >= XR_MAX_SPATIAL_ANCHOR_NAME_SIZE_MSFT ||
            XR_FAILED(_fns.from_name(_session, &ci, &a.anchor)) || !_make_space(a)) {
            load_failed.emit(r.uuid, r.custom_data, STORAGE_LOCAL);
            return;
        }
        // The old handles are released only after the new ones exist, so a failed reload leaves
        // the tracked anchor as it was.
        if (auto old = _anchors.find(r.uuid); old != _anchors.end()) _release(old->second);
        _anchors[r.uuid] = a;
        anchor_tracked.emit(r.uuid, false);
    }

    // This object is owned by the interface it refers to, which keeps the reference valid.
    const XRInterface& _xr;
    XrSession _session;
    XrSpace _base;
    Fns _fns;
    XrSpatialAnchorStoreConnectionMSFT _store = XR_NULL_HANDLE;
    std::vector<Request> _requests;
    std::map<std::string, Anchor> _anchors;
};

}  // namespace

struct OpenXRInterface::Impl {
    // `acquired` indexes `images` and means something only while has_image is true, that is, from
    // the acquire in process() to the release in submit_frame().
    struct Swapchain {
        XrSwapchain handle = XR_NULL_HANDLE;
        int32_t width = 0, height = 0;
        std::vector<XrSwapchainImageOpenGLKHR> images;
        uint32_t acquired = 0;
        bool has_image = false;
    };

    XrInstance instance = XR_NULL_HANDLE;
    XrSystemId system = XR_NULL_SYSTEM_ID;
    XrSession session = XR_NULL_HANDLE;
    XrSpace base_space = XR_NULL_HANDLE;
    XrSpace view_space = XR_NULL_HANDLE;
    XrActionSet action_set = XR_NULL_HANDLE;
    XrAction actions[A_COUNT] = {};
    // In all the two-element arrays here, index 0 is the left hand and 1 the right.
    XrPath hand_paths[2] = {XR_NULL_PATH, XR_NULL_PATH};
    XrSpace aim_spaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
    XrSpace grip_spaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
    bool hand_tracking_ext = false;
    bool hand_interaction_ext = false;
    bool anchor_ext = false, anchor_persistence_ext = false;
    std::unique_ptr<MsftAnchors> anchors;
    XrHandTrackerEXT hand_trackers[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
    PFN_xrCreateHandTrackerEXT create_hand_tracker = nullptr;
    PFN_xrDestroyHandTrackerEXT destroy_hand_tracker = nullptr;
    PFN_xrLocateHandJointsEXT locate_hand_joints = nullptr;
    bool body_tracking_ext = false;
    BodyTrackerFB body_tracker = XR_NULL_HANDLE;
    PfnDestroyBodyTrackerFB destroy_body_tracker = nullptr;
    PfnLocateBodyJointsFB locate_body_joints = nullptr;
    std::vector<Swapchain> swapchains;
    std::vector<XrView> views;
    // In the runtime's order of preference; initialize() starts with the first.
    std::vector<XrEnvironmentBlendMode> blend_modes;
    XrSessionState state = XR_SESSION_STATE_UNKNOWN;
    // True from a successful xrBeginSession until the session is ended. Frame calls are allowed
    // only in between, which is a shorter time than the session handle exists.
    bool running = false;
    // Set once xrBeginFrame succeeds: from then on exactly one xrEndFrame is owed.
    bool frame_begun = false;
    XrFrameState frame_state{XR_TYPE_FRAME_STATE};
    // The current interaction profile path per hand, refreshed by events rather than asked for
    // each frame. Empty when none is active.
    std::string profiles[2];

    // Writes `err` only on failure, so an earlier text survives a success. XR_SUCCEEDED also
    // accepts the positive codes, such as XR_SESSION_LOSS_PENDING, as success.
    bool ok(XrResult r, const char* what, std::string& err) const {
        if (XR_SUCCEEDED(r)) return true;
        char text[XR_MAX_RESULT_STRING_SIZE] = {};
        // Without an instance the loader cannot name a result: name the ones met before it.
        if (instance == XR_NULL_HANDLE || XR_FAILED(xrResultToString(instance, r, text))) {
            if (r == XR_ERROR_RUNTIME_UNAVAILABLE)
                std::snprintf(text, sizeof(text), "XR_ERROR_RUNTIME_UNAVAILABLE");
            else if (r == XR_ERROR_RUNTIME_FAILURE)
                std::snprintf(text, sizeof(text), "XR_ERROR_RUNTIME_FAILURE");
            else
                std::snprintf(text, sizeof(text), "XrResult %d", static_cast<int>(r));
        }
        err = strf("%s failed: %s", what, text);
        return false;
    }

    // Needs a live instance, since path values belong to it and cannot be carried over to the next
    // one.
    XrPath path(const char* s) const {
        XrPath p = XR_NULL_PATH;
        xrStringToPath(instance, s, &p);
        return p;
    }

    // Children go before their parents: trackers, swapchains and spaces before the session, the
    // session before the instance. Each handle is nulled once gone, so the function can run on a
    // half-built state after a failed start, and again after _end().
    void destroy() {
        anchors.reset();  // its spaces and store go before the session
        for (auto& sc : swapchains)
            if (sc.handle) xrDestroySwapchain(sc.handle);
        swapchains.clear();
        if (body_tracker && destroy_body_tracker) destroy_body_tracker(body_tracker);
        body_tracker = XR_NULL_HANDLE;
        for (int s = 0; s < 2; ++s) {
            if (hand_trackers[s] && destroy_hand_tracker) destroy_hand_tracker(hand_trackers[s]);
            hand_trackers[s] = XR_NULL_HANDLE;
            if (aim_spaces[s]) xrDestroySpace(aim_spaces[s]);
            if (grip_spaces[s]) xrDestroySpace(grip_spaces[s]);
            aim_spaces[s] = grip_spaces[s] = XR_NULL_HANDLE;
        }
        if (view_space) xrDestroySpace(view_space);
        if (base_space) xrDestroySpace(base_space);
        view_space = base_space = XR_NULL_HANDLE;
        if (session) xrDestroySession(session);
        session = XR_NULL_HANDLE;
        if (action_set) xrDestroyActionSet(action_set);
        action_set = XR_NULL_HANDLE;
        if (instance) xrDestroyInstance(instance);
        instance = XR_NULL_HANDLE;
        running = frame_begun = false;
        state = XR_SESSION_STATE_UNKNOWN;
    }
};

// Reads the handles of whatever context is current on the calling thread, so it has to be called
// there after the context is made current. EGL is asked first, then GLX; with neither, the result
// is returned as constructed.
OpenXRGraphics OpenXRGraphics::from_current_context() {
    OpenXRGraphics g;
    if (EGLContext ctx = eglGetCurrentContext(); ctx != EGL_NO_CONTEXT) {
        EGLDisplay dpy = eglGetCurrentDisplay();
        EGLint id = 0, n = 0;
        EGLConfig config = nullptr;
        // A context reveals only the number of its config, so the config handle itself is found by
        // searching for that number.
        eglQueryContext(dpy, ctx, EGL_CONFIG_ID, &id);
        const EGLint attrs[] = {EGL_CONFIG_ID, id, EGL_NONE};
        if (!eglChooseConfig(dpy, attrs, &config, 1, &n) || n < 1) return g;
        g.kind = Kind::EGL;
        g.egl_display = dpy;
        g.egl_config = config;
        g.egl_context = ctx;
        g.egl_get_proc_address = reinterpret_cast<void* (*)(const char*)>(&eglGetProcAddress);
        return g;
    }
    if (GLXContext ctx = glXGetCurrentContext()) {
        ::Display* dpy = glXGetCurrentDisplay();
        int id = 0, n = 0;
        glXQueryContext(dpy, ctx, GLX_FBCONFIG_ID, &id);
        const int attrs[] = {GLX_FBCONFIG_ID, id, 0};
        GLXFBConfig* configs = glXChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
        if (!configs || n < 1) return g;
        XVisualInfo* vi = glXGetVisualFromFBConfig(dpy, configs[0]);
        g.kind = Kind::XLIB;
        g.x_display = dpy;
        g.glx_fb_config = configs[0];
        // A config without an X visual gives 0.
        g.visual_id = vi ? static_cast<uint32_t>(vi->visualid) : 0;
        g.glx_drawable = glXGetCurrentDrawable();
        g.glx_context = ctx;
        if (vi) XFree(vi);
        // Frees only the array Xlib returned; the config handle copied out of it stays valid.
        XFree(configs);
    }
    return g;
}

OpenXRInterface::OpenXRInterface() : _impl(std::make_unique<Impl>()) {}

// With a session running this goes through the exit exchange, so destruction may wait about
// EXIT_WAIT_S seconds.
OpenXRInterface::~OpenXRInterface() {
    shutdown();
}

// Anchors are optional: trouble here leaves only a text in _anchor_support, and initialize()
// carries on. It has to run after the base space is made, because anchors are placed and located
// relative to it.
void OpenXRInterface::_setup_anchors() {
    Impl& x = *_impl;
    x.anchors.reset();
    if (!x.anchor_ext) {
        _anchor_support =
            "unavailable (the runtime offers no spatial-anchor extension; the home keeps its saved pose)";
        return;
    }
    MsftAnchors::Fns f;
    // Extension functions are not exported by the loader and have to be looked up per instance.
    // Chained with &&, the look-ups stop at the first missing one.
    auto get = [&](const char* name, auto& fn) {
        xrGetInstanceProcAddr(x.instance, name, reinterpret_cast<PFN_xrVoidFunction*>(&fn));
        return fn != nullptr;
    };
    bool ok = get("xrCreateSpatialAnchorMSFT", f.create) &&
              get("xrCreateSpatialAnchorSpaceMSFT", f.create_space) &&
              get("xrDestroySpatialAnchorMSFT", f.destroy);
    // When persistence is offered its four functions become required too, so MsftAnchors can rely
    // on either all of them or none.
    if (ok && x.anchor_persistence_ext)
        ok = get("xrCreateSpatialAnchorStoreConnectionMSFT", f.connect) &&
             get("xrDestroySpatialAnchorStoreConnectionMSFT", f.disconnect) &&
             get("xrPersistSpatialAnchorMSFT", f.persist) &&
             get("xrCreateSpatialAnchorFromPersistedNameMSFT", f.from_name);
    if (!ok) {
        _anchor_support = "unavailable (the runtime's spatial-anchor functions are missing)";
        return;
    }
    x.anchors = std::make_unique<MsftAnchors>(*this, x.session, x.base_space, f);
    _anchor_support = x.anchors->persistent() ? "XR_MSFT_spatial_anchor, kept across runs"
                                              : "XR_MSFT_spatial_anchor, for this run only (no anchor store)";
}

// Null when the runtime has no anchors. The manager dies with the session, so the pointer should
// be asked for again rather than kept across a restart.
XRAnchorManager* OpenXRInterface::anchor_manager() {
    return _impl ? _impl->anchors.get() : nullptr;
}

void OpenXRInterface::shutdown() {
    if (!_impl) return;
    Impl& x = *_impl;
    // An open frame has to be ended first, because the loop below starts frames of its own.
    if (x.frame_begun) submit_frame();
    if (x.session && x.running && XR_SUCCEEDED(xrRequestExitSession(x.session))) {
        // The runtime moves the session on only while frames run: run empty ones until EXITING.
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(EXIT_WAIT_S);
        while (x.session && std::chrono::steady_clock::now() < until) {
            // A false return means _end() has already destroyed the session and the instance, so
            // no further call may be made with them.
            if (!_poll_events()) break;
            // After STOPPING the session takes no more frames, but the EXITING event is still to
            // come; a short sleep keeps the wait from spinning.
            if (!x.running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            XrFrameState fs{XR_TYPE_FRAME_STATE};
            XrFrameWaitInfo wi{XR_TYPE_FRAME_WAIT_INFO};
            XrFrameBeginInfo bi{XR_TYPE_FRAME_BEGIN_INFO};
            if (XR_FAILED(xrWaitFrame(x.session, &wi, &fs)) || XR_FAILED(xrBeginFrame(x.session, &bi))) break;
            // With no layers set, the frame shows nothing of ours.
            XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
            ei.displayTime = fs.predictedDisplayTime;
            ei.environmentBlendMode = to_xr_blend(_blend_mode);
            xrEndFrame(x.session, &ei);
        }
    }
    // Reached with a live session when the wait ran out or the exit request failed. The empty
    // reason leaves _last_error as it is.
    if (x.session) _end("");
    // Needed when an instance exists without a session; after _end() it finds only null handles.
    x.destroy();
    _has_hand_tracker = {false, false};
}

// Destroys the instance along with the session, so callers must return at once and not touch the
// runtime's handles again. Starting anew takes a full initialize().
void OpenXRInterface::_end(const std::string& why) {
    Impl& x = *_impl;
    if (x.running && x.session) xrEndSession(x.session);
    x.running = x.frame_begun = false;
    x.destroy();
    _has_hand_tracker = {false, false};
    // Cleared so that readers do not go on treating the last poses as live. The poses themselves
    // are kept.
    _head_tracked = false;
    for (auto& c : _raw_controllers) c.tracked = false;
    for (auto& h : _hands) h.tracked = false;
    _ended = true;
    if (!why.empty()) {
        _last_error = why;
        log_info("[varquel] OpenXR: " + why);
    }
}

std::string OpenXRInterface::session_state() const {
    // Empty text means there is no session at all; UNKNOWN also covers a new session before its
    // first state event.
    if (!_impl->session) return "";
    switch (_impl->state) {
        case XR_SESSION_STATE_IDLE:
            return "IDLE";
        case XR_SESSION_STATE_READY:
            return "READY";
        case XR_SESSION_STATE_SYNCHRONIZED:
            return "SYNCHRONIZED";
        case XR_SESSION_STATE_VISIBLE:
            return "VISIBLE";
        case XR_SESSION_STATE_FOCUSED:
            return "FOCUSED";
        case XR_SESSION_STATE_STOPPING:
            return "STOPPING";
        case XR_SESSION_STATE_LOSS_PENDING:
            return "LOSS_PENDING";
        case XR_SESSION_STATE_EXITING:
            return "EXITING";
        default:
            return "UNKNOWN";
    }
}

// True as soon as the session is created, which is before the runtime lets it begin; it does not
// mean that frames are running.
bool OpenXRInterface::is_initialized() const {
    return _impl->session != XR_NULL_HANDLE;
}

Error OpenXRInterface::initialize(const OpenXRGraphics& graphics, std::string_view app_name) {
    // Makes a second call a restart. It comes before _ended is cleared, because ending the old
    // session sets that flag.
    shutdown();
    _ended = false;
    _extensions.clear();
    Impl& x = *_impl;
    std::string& err = _last_error;
    err.clear();

    // Debian's loader writes its own error lines to standard error whenever no runtime answers,
    // which is the usual case on a desktop; the caller reports that in one line of its own.
    // XR_LOADER_DEBUG set by the user (to "all", say) still wins.
    setenv("XR_LOADER_DEBUG", "none", 0);
    uint32_t ext_count = 0;
    // The first call asks for the count and the second fills the array, a pattern repeated for
    // spaces, views, formats and blend modes below. Each element needs its `type` set beforehand
    // or the runtime may reject it.
    XrResult r = xrEnumerateInstanceExtensionProperties(nullptr, 0, &ext_count, nullptr);
    if (XR_FAILED(r)) {
        x.ok(r, "xrEnumerateInstanceExtensionProperties", err);
        return Error::UNAVAILABLE;
    }
    std::vector<XrExtensionProperties> exts(ext_count, {XR_TYPE_EXTENSION_PROPERTIES});
    xrEnumerateInstanceExtensionProperties(nullptr, ext_count, &ext_count, exts.data());
    auto has_ext = [&](const char* name) {
        return std::any_of(exts.begin(), exts.end(), [&](const XrExtensionProperties& e) {
            return std::strcmp(e.extensionName, name) == 0;
        });
    };
    // Needed: OpenGL, and for a context without a window EGL. Used when offered: hand tracking
    // and the bare-hand interaction profile.
    std::vector<const char*> enable;
    // With no context given, start-up still goes on far enough to learn the runtime's name and
    // find a headset, and then stops with INVALID_PARAMETER.
    if (graphics.kind != OpenXRGraphics::Kind::NONE) enable.push_back(XR_KHR_OPENGL_ENABLE_EXTENSION_NAME);
    if (graphics.kind == OpenXRGraphics::Kind::EGL) enable.push_back(XR_MNDX_EGL_ENABLE_EXTENSION_NAME);
    // Checked while the list holds only the required extensions. The optional ones are added later
    // and only when offered, as naming an absent one would make xrCreateInstance fail.
    for (const char* e : enable)
        if (!has_ext(e)) {
            err = strf("the OpenXR runtime lacks %s", e);
            return Error::UNAVAILABLE;
        }
    x.hand_tracking_ext = has_ext(XR_EXT_HAND_TRACKING_EXTENSION_NAME);
    if (x.hand_tracking_ext) enable.push_back(XR_EXT_HAND_TRACKING_EXTENSION_NAME);
    x.hand_interaction_ext = has_ext(HAND_INTERACTION_EXTENSION);
    if (x.hand_interaction_ext) enable.push_back(HAND_INTERACTION_EXTENSION);
    x.anchor_ext = has_ext(XR_MSFT_SPATIAL_ANCHOR_EXTENSION_NAME);
    if (x.anchor_ext) enable.push_back(XR_MSFT_SPATIAL_ANCHOR_EXTENSION_NAME);
    // Persistence builds on the anchor extension, so it is not enabled alone.
    x.anchor_persistence_ext = x.anchor_ext && has_ext(XR_MSFT_SPATIAL_ANCHOR_PERSISTENCE_EXTENSION_NAME);
    if (x.anchor_persistence_ext) enable.push_back(XR_MSFT_SPATIAL_ANCHOR_PERSISTENCE_EXTENSION_NAME);
    x.body_tracking_ext = has_ext(FB_BODY_TRACKING_EXTENSION);
    if (x.body_tracking_ext) enable.push_back(FB_BODY_TRACKING_EXTENSION);
    _extensions.assign(enable.begin(), enable.end());

    XrInstanceCreateInfo ici{XR_TYPE_INSTANCE_CREATE_INFO};
    // A string_view need not end in a null, hence the explicit length. A name that is too long is
    // cut to the field.
    std::snprintf(ici.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "%.*s",
                  static_cast<int>(app_name.size()), app_name.data());
    ici.applicationInfo.applicationVersion = 1;
    std::snprintf(ici.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "varquel");
    ici.applicationInfo.apiVersion = XR_CURRENT_API_VERSION;
    ici.enabledExtensionCount = static_cast<uint32_t>(enable.size());
    ici.enabledExtensionNames = enable.data();
    r = xrCreateInstance(&ici, &x.instance);
    if (XR_FAILED(r)) {
        // Cleared before ok() runs, so that it uses its own names for the result instead of asking
        // a missing instance.
        x.instance = XR_NULL_HANDLE;
        x.ok(r, "xrCreateInstance", err);
        _runtime_name.clear();
        // These codes mean there is no runtime that can serve us, a normal state on a desktop, so
        // the caller can tell it from a real failure.
        return r == XR_ERROR_RUNTIME_UNAVAILABLE || r == XR_ERROR_RUNTIME_FAILURE ||
                       r == XR_ERROR_EXTENSION_NOT_PRESENT || r == XR_ERROR_INITIALIZATION_FAILED
                   ? Error::UNAVAILABLE
                   : Error::FAILED;
    }
    XrInstanceProperties props{XR_TYPE_INSTANCE_PROPERTIES};
    if (XR_SUCCEEDED(xrGetInstanceProperties(x.instance, &props))) _runtime_name = props.runtimeName;

    // For use once the instance exists. `err` has to be filled in first, as it is logged here;
    // whatever was built so far is then destroyed.
    auto fail = [&](Error e) {
        log_warning("OpenXRInterface", err);
        x.destroy();
        return e;
    };

    XrSystemGetInfo sgi{XR_TYPE_SYSTEM_GET_INFO};
    sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
    if (!x.ok(xrGetSystem(x.instance, &sgi, &x.system), "xrGetSystem", err)) return fail(Error::UNAVAILABLE);
    if (graphics.kind == OpenXRGraphics::Kind::NONE) {
        err = "no graphics binding given";
        return fail(Error::INVALID_PARAMETER);
    }

    // The runtime insists on being asked for its GL requirements before a session is created.
    PFN_xrGetOpenGLGraphicsRequirementsKHR get_reqs = nullptr;
    xrGetInstanceProcAddr(x.instance, "xrGetOpenGLGraphicsRequirementsKHR",
                          reinterpret_cast<PFN_xrVoidFunction*>(&get_reqs));
    XrGraphicsRequirementsOpenGLKHR reqs{XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
    if (!get_reqs || !x.ok(get_reqs(x.instance, x.system, &reqs), "xrGetOpenGLGraphicsRequirementsKHR", err))
        return fail(Error::FAILED);

    // Both bindings are declared out here because sci.next points at one of them until
    // xrCreateSession returns.
    XrGraphicsBindingOpenGLXlibKHR xlib{XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR};
    XrGraphicsBindingEGLMNDX egl{XR_TYPE_GRAPHICS_BINDING_EGL_MNDX};
    XrSessionCreateInfo sci{XR_TYPE_SESSION_CREATE_INFO};
    sci.systemId = x.system;
    if (graphics.kind == OpenXRGraphics::Kind::XLIB) {
        xlib.xDisplay = static_cast<Display*>(graphics.x_display);
        xlib.visualid = graphics.visual_id;
        xlib.glxFBConfig = static_cast<GLXFBConfig>(graphics.glx_fb_config);
        xlib.glxDrawable = static_cast<GLXDrawable>(graphics.glx_drawable);
        xlib.glxContext = static_cast<GLXContext>(graphics.glx_context);
        sci.next = &xlib;
    } else {
        egl.getProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(graphics.egl_get_proc_address);
        egl.display = static_cast<EGLDisplay>(graphics.egl_display);
        egl.config = static_cast<EGLConfig>(graphics.egl_config);
        egl.context = static_cast<EGLContext>(graphics.egl_context);
        sci.next = &egl;
    }
    if (!x.ok(xrCreateSession(x.instance, &sci, &x.session), "xrCreateSession", err)) {
        // Keeps destroy() from being handed a session that was never made.
        x.session = XR_NULL_HANDLE;
        return fail(Error::FAILED);
    }

    // Spaces: the stage when the runtime has one (floor-level origin), else the local space.
    uint32_t space_count = 0;
    xrEnumerateReferenceSpaces(x.session, 0, &space_count, nullptr);
    std::vector<XrReferenceSpaceType> spaces(space_count);
    xrEnumerateReferenceSpaces(x.session, space_count, &space_count, spaces.data());
    XrReferenceSpaceCreateInfo rsci{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
    // The identity pose, so each space sits exactly at the runtime's own origin. It is reused for
    // the view space below.
    rsci.poseInReferenceSpace.orientation.w = 1.0f;
    rsci.referenceSpaceType =
        std::find(spaces.begin(), spaces.end(), XR_REFERENCE_SPACE_TYPE_STAGE) != spaces.end()
            ? XR_REFERENCE_SPACE_TYPE_STAGE
            : XR_REFERENCE_SPACE_TYPE_LOCAL;
    if (!x.ok(xrCreateReferenceSpace(x.session, &rsci, &x.base_space), "xrCreateReferenceSpace", err))
        return fail(Error::FAILED);
    // The view space follows the head: locating it in the base space gives the head pose each
    // frame.
    rsci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
    if (!x.ok(xrCreateReferenceSpace(x.session, &rsci, &x.view_space), "xrCreateReferenceSpace(view)", err))
        return fail(Error::FAILED);
    _setup_anchors();

    // Actions.
    XrActionSetCreateInfo asci{XR_TYPE_ACTION_SET_CREATE_INFO};
    std::snprintf(asci.actionSetName, XR_MAX_ACTION_SET_NAME_SIZE, "varquel");
    std::snprintf(asci.localizedActionSetName, XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE, "Varquel");
    if (!x.ok(xrCreateActionSet(x.instance, &asci, &x.action_set), "xrCreateActionSet", err))
        return fail(Error::FAILED);
    // Filled in before the actions, which are created with these paths as their subaction paths.
    x.hand_paths[0] = x.path("/user/hand/left");
    x.hand_paths[1] = x.path("/user/hand/right");
    for (int a = 0; a < A_COUNT; ++a) {
        XrActionCreateInfo aci{XR_TYPE_ACTION_CREATE_INFO};
        std::snprintf(aci.actionName, XR_MAX_ACTION_NAME_SIZE, "%s", ACTIONS[a].name);
        std::snprintf(aci.localizedActionName, XR_MAX_LOCALIZED_ACTION_NAME_SIZE, "%s", ACTIONS[a].label);
        aci.actionType = ACTIONS[a].type;
        // One action serves both hands, and the two subaction paths let process() read each hand's
        // state separately.
        aci.countSubactionPaths = 2;
        aci.subactionPaths = x.hand_paths;
        if (!x.ok(xrCreateAction(x.action_set, &aci, &x.actions[a]), "xrCreateAction", err))
            return fail(Error::FAILED);
    }
    std::vector<const ProfileDef*> suggest;
    for (const ProfileDef& prof : profiles()) suggest.push_back(&prof);
    // Without the extension the runtime does not know this path and would reject the suggestion.
    if (x.hand_interaction_ext) suggest.push_back(&hand_interaction_profile());
    for (const ProfileDef* def : suggest) {
        const ProfileDef& prof = *def;
        std::vector<XrActionSuggestedBinding> b;
        for (const BindingDef& d : prof.bindings) {
            const char* sub[2] = {d.left, d.right};
            for (int s = 0; s < 2; ++s) {
                // Empty text marks an input this side does not have, such as the menu button on
                // the right Touch controller.
                if (!*sub[s]) continue;
                // A_AX on the left Touch controller becomes /user/hand/left/input/x/click.
                std::string p = strf("/user/hand/%s%s", s == 0 ? "left" : "right", sub[s]);
                b.push_back({x.actions[d.action], x.path(p.c_str())});
            }
        }
        XrInteractionProfileSuggestedBinding sb{XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
        sb.interactionProfile = x.path(prof.path);
        sb.countSuggestedBindings = static_cast<uint32_t>(b.size());
        sb.suggestedBindings = b.data();
        std::string why;
        // One rejected profile costs only its own bindings; the others still count, so this warns
        // and goes on.
        if (!x.ok(xrSuggestInteractionProfileBindings(x.instance, &sb), prof.path, why))
            log_warning("OpenXRInterface", why);
    }
    // Attaching closes the action set: actions and suggested bindings must be complete by now, as
    // the runtime refuses later changes.
    XrSessionActionSetsAttachInfo attach{XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
    attach.countActionSets = 1;
    attach.actionSets = &x.action_set;
    if (!x.ok(xrAttachSessionActionSets(x.session, &attach), "xrAttachSessionActionSets", err))
        return fail(Error::FAILED);
    // A space that could not be made is not fatal: process() tests the handle and reports that
    // pose as absent.
    for (int s = 0; s < 2; ++s) {
        XrActionSpaceCreateInfo ci{XR_TYPE_ACTION_SPACE_CREATE_INFO};
        ci.subactionPath = x.hand_paths[s];
        ci.poseInActionSpace.orientation.w = 1.0f;
        ci.action = x.actions[A_AIM_POSE];
        xrCreateActionSpace(x.session, &ci, &x.aim_spaces[s]);
        ci.action = x.actions[A_GRIP_POSE];
        xrCreateActionSpace(x.session, &ci, &x.grip_spaces[s]);
    }

    // Hand trackers, when the runtime has them.
    if (x.hand_tracking_ext) {
        xrGetInstanceProcAddr(x.instance, "xrCreateHandTrackerEXT",
                              reinterpret_cast<PFN_xrVoidFunction*>(&x.create_hand_tracker));
        xrGetInstanceProcAddr(x.instance, "xrDestroyHandTrackerEXT",
                              reinterpret_cast<PFN_xrVoidFunction*>(&x.destroy_hand_tracker));
        xrGetInstanceProcAddr(x.instance, "xrLocateHandJointsEXT",
                              reinterpret_cast<PFN_xrVoidFunction*>(&x.locate_hand_joints));
        XrSystemHandTrackingPropertiesEXT htp{XR_TYPE_SYSTEM_HAND_TRACKING_PROPERTIES_EXT};
        XrSystemProperties sp{XR_TYPE_SYSTEM_PROPERTIES};
        // The runtime fills in the chained struct along with the system's properties. Having the
        // extension is not enough, as the headset itself may lack hand tracking.
        sp.next = &htp;
        xrGetSystemProperties(x.instance, x.system, &sp);
        // The destroy function is not required here, because destroy() tests it before use.
        if (htp.supportsHandTracking && x.create_hand_tracker && x.locate_hand_joints) {
            for (int s = 0; s < 2; ++s) {
                XrHandTrackerCreateInfoEXT hci{XR_TYPE_HAND_TRACKER_CREATE_INFO_EXT};
                hci.hand = s == 0 ? XR_HAND_LEFT_EXT : XR_HAND_RIGHT_EXT;
                hci.handJointSet = XR_HAND_JOINT_SET_DEFAULT_EXT;
                _has_hand_tracker[s] =
                    XR_SUCCEEDED(x.create_hand_tracker(x.session, &hci, &x.hand_trackers[s]));
            }
        }
    }

    // The body tracker, when the runtime has one.
    if (x.body_tracking_ext) {
        PfnCreateBodyTrackerFB create = nullptr;
        xrGetInstanceProcAddr(x.instance, "xrCreateBodyTrackerFB",
                              reinterpret_cast<PFN_xrVoidFunction*>(&create));
        xrGetInstanceProcAddr(x.instance, "xrDestroyBodyTrackerFB",
                              reinterpret_cast<PFN_xrVoidFunction*>(&x.destroy_body_tracker));
        xrGetInstanceProcAddr(x.instance, "xrLocateBodyJointsFB",
                              reinterpret_cast<PFN_xrVoidFunction*>(&x.locate_body_joints));
        SystemBodyTrackingPropertiesFB btp{TYPE_SYSTEM_BODY_TRACKING_PROPERTIES_FB, nullptr, XR_FALSE};
        XrSystemProperties sp{XR_TYPE_SYSTEM_PROPERTIES};
        sp.next = &btp;
        xrGetSystemProperties(x.instance, x.system, &sp);
        if (btp.supports_body_tracking && create && x.locate_body_joints) {
            BodyTrackerCreateInfoFB bci{TYPE_BODY_TRACKER_CREATE_INFO_FB, nullptr, 0};
            _has_body_tracker = XR_SUCCEEDED(create(x.session, &bci, &x.body_tracker));
        }
    }

    // One swapchain per view of the stereo configuration.
    uint32_t view_count = 0;
    xrEnumerateViewConfigurationViews(x.instance, x.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                      &view_count, nullptr);
    // One entry per eye, in the same order as the views located each frame; swapchain i therefore
    // belongs to view i.
    std::vector<XrViewConfigurationView> vcv(view_count, {XR_TYPE_VIEW_CONFIGURATION_VIEW});
    xrEnumerateViewConfigurationViews(x.instance, x.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                      view_count, &view_count, vcv.data());
    uint32_t fmt_count = 0;
    xrEnumerateSwapchainFormats(x.session, 0, &fmt_count, nullptr);
    std::vector<int64_t> formats(fmt_count);
    xrEnumerateSwapchainFormats(x.session, fmt_count, &fmt_count, formats.data());
    // Tries sRGB first, then plain RGBA8, and otherwise takes the runtime's own first choice. A
    // list with RGBA8 in third place and no sRGB gives RGBA8, not the first entry.
    int64_t format = formats.empty() ? GL_RGBA8_FORMAT : formats[0];
    for (int64_t want : {GL_SRGB8_ALPHA8_FORMAT, GL_RGBA8_FORMAT})
        if (std::find(formats.begin(), formats.end(), want) != formats.end()) {
            format = want;
            break;
        }
    for (const XrViewConfigurationView& v : vcv) {
        Impl::Swapchain sc;
        XrSwapchainCreateInfo ci{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        ci.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
        ci.format = format;
        ci.sampleCount = 1;
        // The size the runtime recommends for this eye; eye_targets() reports it to the renderer
        // and submit_frame() shows the full image.
        ci.width = v.recommendedImageRectWidth;
        ci.height = v.recommendedImageRectHeight;
        ci.faceCount = 1;
        ci.arraySize = 1;
        ci.mipCount = 1;
        // Swapchains made for earlier views are already in the list, so fail() releases them too.
        if (!x.ok(xrCreateSwapchain(x.session, &ci, &sc.handle), "xrCreateSwapchain", err))
            return fail(Error::FAILED);
        sc.width = static_cast<int32_t>(ci.width);
        sc.height = static_cast<int32_t>(ci.height);
        uint32_t n = 0;
        xrEnumerateSwapchainImages(sc.handle, 0, &n, nullptr);
        sc.images.assign(n, {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR});
        xrEnumerateSwapchainImages(sc.handle, n, &n,
                                   reinterpret_cast<XrSwapchainImageBaseHeader*>(sc.images.data()));
        x.swapchains.push_back(std::move(sc));
    }
    x.views.assign(view_count, {XR_TYPE_VIEW});

    uint32_t blend_count = 0;
    xrEnumerateEnvironmentBlendModes(x.instance, x.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                     &blend_count, nullptr);
    x.blend_modes.resize(blend_count);
    xrEnumerateEnvironmentBlendModes(x.instance, x.system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                     blend_count, &blend_count, x.blend_modes.data());
    // The runtime lists its preferred mode first.
    _blend_mode = x.blend_modes.empty() ? XRBlendMode::OPAQUE : from_xr_blend(x.blend_modes[0]);
    log_info(strf("[varquel] OpenXR: runtime %s, %u views, hand tracking %s, body tracking %s",
                  _runtime_name.c_str(), view_count, _has_hand_tracker[0] ? "yes" : "no",
                  _has_body_tracker ? "yes" : "no"));
    return Error::OK;
}

// Handles everything waiting and returns false when no session is left. A caller that gets false
// must stop using the session, since _end() may have destroyed it on the way.
bool OpenXRInterface::_poll_events() {
    Impl& x = *_impl;
    if (!x.session) return false;
    XrEventDataBuffer ev{XR_TYPE_EVENT_DATA_BUFFER};
    // An empty queue is reported as XR_EVENT_UNAVAILABLE, which counts as a success, so the test
    // is for XR_SUCCESS itself; XR_SUCCEEDED would loop forever.
    while (xrPollEvent(x.instance, &ev) == XR_SUCCESS) {
        switch (ev.type) {
            case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
                auto* sc = reinterpret_cast<XrEventDataSessionStateChanged*>(&ev);
                x.state = sc->state;
                // The session may begin only after the runtime says READY. `running` is set before
                // the signal so that handlers already see a running session.
                if (x.state == XR_SESSION_STATE_READY) {
                    XrSessionBeginInfo bi{XR_TYPE_SESSION_BEGIN_INFO};
                    bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
                    std::string why;
                    if (x.ok(xrBeginSession(x.session, &bi), "xrBeginSession", why)) {
                        x.running = true;
                        session_begun.emit();
                    } else {
                        log_warning("OpenXRInterface", why);
                    }
                } else if (x.state == XR_SESSION_STATE_VISIBLE) {
                    session_visible.emit();
                } else if (x.state == XR_SESSION_STATE_FOCUSED) {
                    session_focussed.emit();
                } else if (x.state == XR_SESSION_STATE_STOPPING) {
                    // The runtime waits for this call before it moves on. Clearing `running` keeps
                    // process() from starting a frame and _end() from ending the session a second
                    // time.
                    xrEndSession(x.session);
                    x.running = false;
                    session_stopping.emit();
                } else if (x.state == XR_SESSION_STATE_LOSS_PENDING) {
                    session_loss_pending.emit();
                    _end("the OpenXR runtime lost the session");
                    return false;
                } else if (x.state == XR_SESSION_STATE_EXITING) {
                    _end("the OpenXR session ended");
                    return false;
                }
                break;
            }
            case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING:
                session_loss_pending.emit();
                _end("the OpenXR runtime is going away");
                return false;
            case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING:
                pose_recentered.emit();
                break;
            case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED:
                // The event does not say which hand changed, so both are read again. Each text is
                // cleared first and stays empty if the look-up fails or no profile is active.
                for (int s = 0; s < 2; ++s) {
                    XrInteractionProfileState ps{XR_TYPE_INTERACTION_PROFILE_STATE};
                    x.profiles[s].clear();
                    if (XR_SUCCEEDED(xrGetCurrentInteractionProfile(x.session, x.hand_paths[s], &ps)) &&
                        ps.interactionProfile != XR_NULL_PATH) {
                        char buf[XR_MAX_PATH_LENGTH] = {};
                        uint32_t len = 0;
                        if (XR_SUCCEEDED(
                                xrPathToString(x.instance, ps.interactionProfile, sizeof(buf), &len, buf)))
                            x.profiles[s] = buf;
                    }
                }
                break;
            default:
                break;
        }
        // The runtime overwrote the buffer with the event, type included, and the next poll needs
        // the type set again.
        ev = XrEventDataBuffer{XR_TYPE_EVENT_DATA_BUFFER};
    }
    return true;
}

void OpenXRInterface::process(double delta) {
    Impl& x = *_impl;
    if (!x.session) return;
    if (x.frame_begun) submit_frame();  // the renderer skipped a frame: close it empty

    // Events come first because they start and end the session. While it is idle or stopping, the
    // frame calls below are not allowed.
    if (!_poll_events() || !x.running) return;

    x.frame_state = XrFrameState{XR_TYPE_FRAME_STATE};
    XrFrameWaitInfo wi{XR_TYPE_FRAME_WAIT_INFO};
    // Blocks until the runtime wants the next frame, which sets the pace of the caller's loop.
    XrResult r = xrWaitFrame(x.session, &wi, &x.frame_state);
    if (r == XR_ERROR_SESSION_LOST || r == XR_ERROR_INSTANCE_LOST) {
        _end("the OpenXR runtime lost the session");
        return;
    }
    if (XR_FAILED(r)) return;
    XrFrameBeginInfo bi{XR_TYPE_FRAME_BEGIN_INFO};
    if (XR_FAILED(xrBeginFrame(x.session, &bi))) return;
    // Every way out of this function from here on leaves a frame that submit_frame() has to end.
    x.frame_begun = true;
    // Head, hands, controllers, eyes and anchors are all located for this one time, so they agree
    // with each other and with the moment the image is shown.
    const XrTime when = x.frame_state.predictedDisplayTime;

    // The null path means both hands.
    XrActiveActionSet active{x.action_set, XR_NULL_PATH};
    XrActionsSyncInfo sync{XR_TYPE_ACTIONS_SYNC_INFO};
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    // Has to come before the reads below, which return the state as of the last sync. Without
    // input focus the actions turn inactive, and the getters then give zero or false.
    xrSyncActions(x.session, &sync);

    XrSpaceLocation loc{XR_TYPE_SPACE_LOCATION};
    // Valid is enough here: a pose the runtime estimates while tracking is poor still counts, so
    // the view does not freeze.
    constexpr XrSpaceLocationFlags POSE_VALID =
        XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
    _head_tracked = XR_SUCCEEDED(xrLocateSpace(x.view_space, x.base_space, when, &loc)) &&
                    (loc.locationFlags & POSE_VALID) == POSE_VALID;
    // On failure the previous head pose stays, with _head_tracked telling that it is old.
    if (_head_tracked) _raw_head = to_transform(loc.pose);
    if (x.anchors) x.anchors->process(when);

    XrViewLocateInfo vli{XR_TYPE_VIEW_LOCATE_INFO};
    vli.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    vli.displayTime = when;
    vli.space = x.base_space;
    XrViewState vs{XR_TYPE_VIEW_STATE};
    uint32_t n = 0;
    // Kept in `views` for the whole frame: eye_targets() renders with these poses and
    // submit_frame() reports the same ones to the runtime.
    xrLocateViews(x.session, &vli, &vs, static_cast<uint32_t>(x.views.size()), &n, x.views.data());

    for (int s = 0; s < 2; ++s) {
        XRControllerState& c = _raw_controllers[s];
        c.profile = x.profiles[s];
        auto get_float = [&](ActionId a) {
            XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
            gi.action = x.actions[a];
            gi.subactionPath = x.hand_paths[s];
            XrActionStateFloat st{XR_TYPE_ACTION_STATE_FLOAT};
            // An action with no bound or active device reads as zero, so a controller that is
            // switched off cannot leave a trigger held down.
            return XR_SUCCEEDED(xrGetActionStateFloat(x.session, &gi, &st)) && st.isActive ? st.currentState
                                                                                           : 0.0f;
        };
        auto get_bool = [&](ActionId a) {
            XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
            gi.action = x.actions[a];
            gi.subactionPath = x.hand_paths[s];
            XrActionStateBoolean st{XR_TYPE_ACTION_STATE_BOOLEAN};
            return XR_SUCCEEDED(xrGetActionStateBoolean(x.session, &gi, &st)) && st.isActive &&
                   st.currentState;
        };
        c.trigger = get_float(A_TRIGGER);
        c.grip = get_float(A_GRIP);
        c.trigger_click = get_bool(A_TRIGGER_CLICK);
        // The hand-interaction profile binds the trigger to the pinch.
        c.pinch = c.profile == HAND_INTERACTION_PROFILE ? c.trigger : 0.0f;
        c.grip_click = get_bool(A_GRIP_CLICK);
        c.ax_button = get_bool(A_AX);
        c.by_button = get_bool(A_BY);
        c.menu_button = get_bool(A_MENU);
        c.thumbstick_click = get_bool(A_STICK_CLICK);
        c.ax_touch = get_bool(A_AX_TOUCH);
        c.by_touch = get_bool(A_BY_TOUCH);
        c.primary_touch = get_bool(A_STICK_TOUCH);
        c.trigger_touch = get_bool(A_TRIGGER_TOUCH);
        {
            XrActionStateGetInfo gi{XR_TYPE_ACTION_STATE_GET_INFO};
            gi.action = x.actions[A_STICK];
            gi.subactionPath = x.hand_paths[s];
            XrActionStateVector2f st{XR_TYPE_ACTION_STATE_VECTOR2F};
            bool okv = XR_SUCCEEDED(xrGetActionStateVector2f(x.session, &gi, &st)) && st.isActive;
            c.thumbstick = okv ? Vec2(st.currentState.x, st.currentState.y) : Vec2(0.0f);
        }
        XrSpaceLocation aim{XR_TYPE_SPACE_LOCATION}, grip{XR_TYPE_SPACE_LOCATION};
        bool aim_ok = x.aim_spaces[s] &&
                      XR_SUCCEEDED(xrLocateSpace(x.aim_spaces[s], x.base_space, when, &aim)) &&
                      (aim.locationFlags & POSE_VALID) == POSE_VALID;
        bool grip_ok = x.grip_spaces[s] &&
                       XR_SUCCEEDED(xrLocateSpace(x.grip_spaces[s], x.base_space, when, &grip)) &&
                       (grip.locationFlags & POSE_VALID) == POSE_VALID;
        // The aim pose alone decides whether the controller counts as tracked. A grip pose that
        // cannot be located keeps its last value and has no flag of its own.
        c.tracked = aim_ok;
        if (aim_ok) c.pose = to_transform(aim.pose);
        if (grip_ok) c.grip_pose = to_transform(grip.pose);

        XRHandJoints& hj = _hands[s];
        // Cleared each frame so that a missing tracker or a failed call cannot leave last frame's
        // hand marked as tracked.
        hj.tracked = false;
        if (x.hand_trackers[s]) {
            // The runtime writes one entry for each joint of its default set into this array.
            XrHandJointLocationEXT jl[XR_HAND_JOINT_COUNT_EXT];
            XrHandJointLocationsEXT locs{XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
            locs.jointCount = XR_HAND_JOINT_COUNT_EXT;
            locs.jointLocations = jl;
            XrHandJointsLocateInfoEXT li{XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
            li.baseSpace = x.base_space;
            li.time = when;
            if (XR_SUCCEEDED(x.locate_hand_joints(x.hand_trackers[s], &li, &locs)) && locs.isActive) {
                hj.tracked = true;
                // Joint j is copied from entry j, so our joint numbering has to follow OpenXR's
                // and must not be longer. A single joint may be invalid while the hand is tracked.
                for (int j = 0; j < HAND_JOINT_COUNT; ++j) {
                    hj.joints[j].valid = (jl[j].locationFlags & POSE_VALID) == POSE_VALID;
                    hj.joints[j].pose = to_transform(jl[j].pose);
                    hj.joints[j].radius = jl[j].radius;
                }
            }
        }
    }

    // Starts from an empty body, so joints the tracker does not supply stay at their defaults.
    _body = XRBodyJoints{};
    if (x.body_tracker) {
        BodyJointLocationFB jl[BODY_JOINT_COUNT_FB] = {};
        BodyJointLocationsFB locs{TYPE_BODY_JOINT_LOCATIONS_FB, nullptr, XR_FALSE, 0.0f,
                                  BODY_JOINT_COUNT_FB,          jl,      0,        0};
        BodyJointsLocateInfoFB li{TYPE_BODY_JOINTS_LOCATE_INFO_FB, nullptr, x.base_space, when};
        if (XR_SUCCEEDED(x.locate_body_joints(x.body_tracker, &li, &locs)) && locs.is_active) {
            _body.tracked = true;
            for (int j = 0; j < BODY_JOINT_COUNT; ++j) {
                // Legs have no source joint and are passed over. For the others, position and
                // orientation are flagged apart, since one may be known without the other.
                if (FB_JOINT_OF[j] < 0) continue;
                const BodyJointLocationFB& l = jl[FB_JOINT_OF[j]];
                _body.joints[j].position_valid = l.location_flags & XR_SPACE_LOCATION_POSITION_VALID_BIT;
                _body.joints[j].orientation_valid =
                    l.location_flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT;
                _body.joints[j].pose = to_transform(l.pose);
            }
        }
    }

    // When the runtime says the frame will not be seen, no image is taken and eye_targets() is
    // empty, but the frame still has to be submitted.
    if (x.frame_state.shouldRender) {
        for (auto& sc : x.swapchains) {
            XrSwapchainImageAcquireInfo ai{XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
            sc.has_image = XR_SUCCEEDED(xrAcquireSwapchainImage(sc.handle, &ai, &sc.acquired));
            if (!sc.has_image) continue;
            XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
            // The image must not be drawn to until the compositor has finished with it, so there
            // is no time limit.
            wait.timeout = XR_INFINITE_DURATION;
            xrWaitSwapchainImage(sc.handle, &wait);
        }
    }
}

std::vector<XREyeTarget> OpenXRInterface::eye_targets() const {
    const Impl& x = *_impl;
    std::vector<XREyeTarget> out;
    // Only between process() and submit_frame() is there anything to draw to; outside that span
    // the list is empty.
    if (!x.frame_begun || !x.frame_state.shouldRender) return out;
    for (size_t i = 0; i < x.swapchains.size() && i < x.views.size(); ++i) {
        const auto& sc = x.swapchains[i];
        if (!sc.has_image) continue;
        XREyeTarget t;
        t.eye = static_cast<int>(i);
        // The eye's pose in the reference frame, not its inverse.
        t.view = _reference * to_transform(x.views[i].pose);
        t.projection = projection_from_fov(x.views[i].fov, NEAR_M, FAR_M);
        // This texture is ours only until submit_frame() releases it, and the next frame usually
        // has another one.
        t.gl_texture = sc.images[sc.acquired].image;
        t.width = sc.width;
        t.height = sc.height;
        out.push_back(t);
    }
    return out;
}

void OpenXRInterface::submit_frame() {
    Impl& x = *_impl;
    // Calling it without an open frame does nothing, so process() and shutdown() can use it to
    // close whatever was left open.
    if (!x.frame_begun) return;
    x.frame_begun = false;
    std::vector<XrCompositionLayerProjectionView> pviews;
    // One eye without an image drops the whole layer, so the viewer does not get a picture in one
    // eye only.
    bool all_images = x.frame_state.shouldRender && !x.swapchains.empty();
    for (size_t i = 0; i < x.swapchains.size(); ++i) {
        auto& sc = x.swapchains[i];
        if (!sc.has_image) {
            all_images = false;
            continue;
        }
        XrSwapchainImageReleaseInfo ri{XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
        // Done for each image held, even if the layer is dropped later, because an image must be
        // released before its swapchain can go on to the next.
        xrReleaseSwapchainImage(sc.handle, &ri);
        sc.has_image = false;
        if (i >= x.views.size()) continue;
        XrCompositionLayerProjectionView pv{XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
        // The pose as the runtime gave it, without our reference frame, because the layer is
        // placed in the base space. The runtime uses it to correct for head movement since the
        // image was drawn.
        pv.pose = x.views[i].pose;
        pv.fov = x.views[i].fov;
        pv.subImage.swapchain = sc.handle;
        pv.subImage.imageRect.extent = {sc.width, sc.height};
        pviews.push_back(pv);
    }
    XrCompositionLayerProjection layer{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
    layer.space = x.base_space;
    // In alpha-blend mode the image's alpha decides how much of the surroundings shows through;
    // without this flag the runtime would treat the image as opaque.
    layer.layerFlags =
        _blend_mode == XRBlendMode::ALPHA_BLEND ? XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT : 0;
    layer.viewCount = static_cast<uint32_t>(pviews.size());
    layer.views = pviews.data();
    const XrCompositionLayerBaseHeader* layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader*>(&layer)};
    XrFrameEndInfo ei{XR_TYPE_FRAME_END_INFO};
    // Has to be the time xrWaitFrame predicted for this same frame.
    ei.displayTime = x.frame_state.predictedDisplayTime;
    ei.environmentBlendMode = to_xr_blend(_blend_mode);
    // A frame without layers is still valid and keeps the session's frame loop going.
    ei.layerCount = all_images && !pviews.empty() ? 1 : 0;
    ei.layers = layers;
    xrEndFrame(x.session, &ei);
}

std::vector<XRBlendMode> OpenXRInterface::supported_blend_modes() const {
    std::vector<XRBlendMode> out;
    for (XrEnvironmentBlendMode m : _impl->blend_modes) out.push_back(from_xr_blend(m));
    // The list is never empty, so callers can take its first entry.
    if (out.empty()) out.push_back(XRBlendMode::OPAQUE);
    return out;
}

// Passthrough here is the runtime's alpha-blend mode; vendor passthrough layers are not used.
bool OpenXRInterface::is_passthrough_supported() const {
    auto m = supported_blend_modes();
    return std::find(m.begin(), m.end(), XRBlendMode::ALPHA_BLEND) != m.end();
}

bool OpenXRInterface::start_passthrough() {
    // Gives back whatever set_blend_mode() reports; the new mode goes to the runtime with the next
    // submitted frame.
    return set_blend_mode(XRBlendMode::ALPHA_BLEND);
}

}  // namespace vq
