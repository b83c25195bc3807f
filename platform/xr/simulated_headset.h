// SimulatedHeadset: an XRInterface that plays an XRSimScript instead of reading a runtime, so
// tests, bots and demos run the XR paths of the application without a headset. The app creates
// it from the option --xr-sim=SCRIPT (a script file, or "bot" / a bare flag for the built-in bot
// script). Owned by the main scene object; main thread.
//
// Session: the first process() raises session_begun, session_visible and session_focussed;
// script events follow as their times pass. The simulated runtime offers a hand tracker for
// each hand, and a body tracker when the script asks for one; controllers report the touch controller profile
// unless the script names another. Tracked-hand joints are laid out from the script's palm pose, curl and
// pinch: +y of each joint runs along the fingers and +z out of the palm. Keys named by the script are pressed
// and released through the interface's key state and event queue. Nothing is rendered (no eye targets).
//
// Implements of XRInterface: name, is_initialized, process (required); supported_blend_modes,
// is_passthrough_supported and start_passthrough (as the script allows), anchor_manager (anchors
// kept in memory). Keeps the defaults of: eye_targets and submit_frame (nothing to draw),
// set_blend_mode, request_recentre.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/xr/xr_anchor_manager.h"
#include "platform/xr/xr_interface.h"
#include "platform/xr/xr_sim_script.h"

namespace vq {

// The anchors of a simulated runtime (script setting anchors=1). Anchors that are created are
// stored on the simulated device at once (unless the script says anchor_persist=0); a later run
// loads them from the same store, which is a file when the script names one (anchor_store=PATH).
// Answers arrive on the headset's next process(). The script and the test hooks lose tracking,
// move anchors (runtime drift), put them at the head (a bogus pose), drop them or refuse creations.
class SimAnchorManager : public XRAnchorManager {
public:
    // `store_path`: the file of the device's anchors ("" keeps them in memory).
    explicit SimAnchorManager(const XRInterface& xr, std::string store_path = {}, bool persist = true);

    void create_anchor(const Transform& raw_pose, const std::string& custom_data) override;
    void load_anchor(const std::string& uuid, int storage_location, const std::string& custom_data) override;
    void untrack_anchor(const std::string& uuid) override;
    std::vector<std::string> anchor_uuids() const override;
    std::optional<Transform> anchor_pose(const std::string& uuid) const override;

    // The simulated device storage: uuid to raw pose.
    const std::map<std::string, Transform>& stored() const { return _stored; }
    void set_stored(std::map<std::string, Transform> stored);
    void set_tracking(bool tracking) { _tracking = tracking; }
    // The anchor is (and is stored) at this place from now on.
    void move_anchor(const std::string& uuid, const Transform& raw_pose);
    // Every tracked anchor moves by `offset` (raw space), or jumps to `raw_spot`; what the device
    // stored stays.
    void shift_all(const Vec3& offset);
    void put_all_at(const Vec3& raw_spot);
    // The runtime forgets every tracked anchor without telling (a session restart).
    void drop_all() { _known.clear(); }
    void fail_creates(int count) { _fail_creates = count; }

    // Delivers the answers to earlier requests.
    void process();

private:
    struct Request {
        bool create;
        Transform pose;
        std::string uuid, custom_data;
        int location;
    };
    void _write_store() const;

    const XRInterface& _xr;
    std::string _store_path;
    bool _persist = true;
    std::vector<Request> _requests;
    std::map<std::string, Transform> _stored;
    std::map<std::string, Transform> _known;
    bool _tracking = true;
    int _fail_creates = 0;
    int _next_id = 1;
};

class SimulatedHeadset : public XRInterface {
public:
    static constexpr const char* CONTROLLER_PROFILE = "/interaction_profiles/oculus/touch_controller";
    static constexpr float TRIGGER_CLICK_AT = 0.75f;

    // Plays the built-in bot script.
    SimulatedHeadset();
    explicit SimulatedHeadset(XRSimScript script);

    // The value of --xr-sim: "", "1", "true" or "bot" give the built-in bot; anything else is a
    // script file. Returns nullptr and a message naming the file (and line) when it cannot be used.
    static std::unique_ptr<SimulatedHeadset> from_option(std::string_view value, std::string& message);
    static Error load_script_file(const std::string& path, XRSimScript& out, std::string& message);

    std::string name() const override { return "simulated"; }
    bool is_initialized() const override { return true; }
    void process(double delta) override;

    std::vector<XRBlendMode> supported_blend_modes() const override;
    bool is_passthrough_supported() const override { return _script.passthrough(); }
    bool start_passthrough() override;
    bool passthrough_started() const { return _passthrough_on; }
    XRAnchorManager* anchor_manager() override { return _anchors.get(); }
    SimAnchorManager* sim_anchors() { return _anchors.get(); }

    // Jumps to a play time without raising the events in between (tests).
    void seek(double t);
    double time() const { return _t; }
    const XRSimScript& script() const { return _script; }

private:
    void sample();
    void fire_events(double from, double to);

    XRSimScript _script;
    double _t = 0.0;
    bool _started = false;
    bool _passthrough_on = false;
    std::unique_ptr<SimAnchorManager> _anchors;
    std::vector<std::string> _tap_release;  // keys tapped in the last frame
};

}  // namespace vq
