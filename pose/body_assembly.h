// BodyAssembly: the user's body points each frame (hips, chest and feet as transforms, elbows and
// knees as bend hints), from the XR runtime's body tracker and from SlimeVR trackers (which win
// where both give a key). It spreads the feet by the foot-spacing setting and stands the lowest
// recent foot on the home floor with a slowly relaxing ground estimate. The result poses the own
// avatar, is mirrored for the mirror, and travels in every pose packet. Owned by the shell's body
// tracking component; main thread only.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/math/transform.h"
#include "pose/pose_codec.h"

namespace vq {

class SlimeVRSource;
class XRInterface;

class BodyAssembly {
public:
    static constexpr float BODY_FOOT_ROLL_DEG = 20.0f;
    static constexpr float BODY_FOOT_YAW_DEG = 20.0f;
    static constexpr float BODY_GROUND_NEAR_M = 0.12f;
    static constexpr float BODY_GROUND_RELAX_M_S = 0.015f;
    // A home that moves by more than this re-measures the floor.
    static constexpr float HOME_MOVED_M = 0.05f;
    static constexpr float MAX_SHIFT_M = 0.75f;

    struct Frame {
        const XRInterface* xr = nullptr;  // the active headset, or null
        float home_y = 0.0f;              // the home floor's height in the world
        float foot_spacing = 1.0f;
    };

    BodyAssembly();
    ~BodyAssembly();

    // This frame's body, in the head's space; empty when no source gives anything.
    PoseBody body_data(double delta, const Transform& head, const Frame& frame);

    // The headset's body tracker on or off; forgets the logged keys and the ground.
    void set_body_tracking(bool on);
    bool body_tracking() const { return _body_tracking; }
    // The SlimeVR switch; forgets the logged keys and the ground (the source is started and
    // stopped on its own, below).
    void set_slimevr(bool on);
    bool slimevr() const { return _slimevr; }
    // Starts the SlimeVR source when there is none, or stops it; the error of a failed start.
    Error set_slimevr_active(bool on, int port, int hmd_port, const std::string& server_ip);
    SlimeVRSource* slimevr_source() const { return _source.get(); }
    // Forgets the measured floor: the next foot seen re-anchors it.
    void reset_ground() { _ground = INF; }
    float ground() const { return _ground; }

    // The orientation fix that turns a tracker joint's orientation (humanoid reference
    // convention) into a tracked orientation (forward -z); index as PoseBody::XFORM_KEYS.
    static const Basis& body_fix(int xform_index);
    // The body as a mirror shows it: left and right swapped, every entry reflected by `reflect`
    // (a point as a transform with no rotation, keeping the reflected position).
    static PoseBody mirror_body(const PoseBody& body,
                                const std::function<Transform(const Transform&)>& reflect);

    // Test hook: the source's clock for new SlimeVR sources.
    void set_slimevr_clock(std::function<double()> now) { _slimevr_clock = std::move(now); }

private:
    static constexpr float INF = std::numeric_limits<float>::infinity();
    void _diagnose(const PoseBody& body, const Transform& head, const XRInterface* xr);

    bool _body_tracking = false;
    bool _slimevr = false;
    std::unique_ptr<SlimeVRSource> _source;
    std::function<double()> _slimevr_clock;
    float _ground = INF;
    float _last_home_y = std::numeric_limits<float>::quiet_NaN();
    std::string _logged_keys;
    bool _keys_logged = false;
    bool _hip_opposed = false;
};

}  // namespace vq
