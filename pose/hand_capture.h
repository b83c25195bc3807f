// HandCapture: each frame in XR, one hand's palm pose (recentred play space) and its 25
// palm-relative finger joints, from the hand tracker when it has data, else synthesised from the
// held controller's trigger, grip and thumb touches. Owned by the main scene object next to the
// XR interface; main thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/math/transform.h"
#include "platform/xr/xr_interface.h"

namespace vq {

class HandCapture {
public:
    // How fast the synthetic thumb follows a touch: a full swing takes 1/8 s.
    static constexpr float THUMB_CURL_RATE = 8.0f;

    struct HandSample {
        std::optional<Transform> palm;  // none when the hand is not available
        std::vector<Vec3> fingers;      // 25 joints in the palm frame, or empty
    };

    explicit HandCapture(XRInterface& xr) : _xr(xr) {}

    // The controller's orientation times this gives the palm orientation, per side.
    static Basis ctrl_palm_fix(XRHand side);

    // One hand for this frame; `delta` is the frame time (the thumb curl eases in with it).
    HandSample hand_data(XRHand side, double delta);
    // The palm joint as the hand tracker reports it, raw tracking space.
    Transform palm_joint(XRHand side) const;
    // Updates the side's thumb curl and synthesises the hand from the controller's inputs.
    std::vector<Vec3> controller_fingers(const XRControllerState& controller, XRHand side, double delta);
    // The interaction profile bound to that hand's controller, "" when none.
    std::string tracker_profile(XRHand side) const;
    float thumb_curl(XRHand side) const { return _thumb_curl[static_cast<int>(side)]; }

    // Camera orbit of a run without XR and without a display: 3 m around the origin at 1.6 m.
    static Vec3 orbit_pos(double t);

private:
    XRInterface& _xr;
    std::array<float, 2> _thumb_curl{0.0f, 0.0f};
};

}  // namespace vq
