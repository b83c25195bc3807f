/*
 * Turns one hand's XR input into a palm pose and palm-relative joints. Tracked joints win;
 * otherwise a tracked controller supplies the palm and its inputs drive FingerSynth. The only
 * state kept between calls is a thumb curl per side, which moves only on controller frames.
 */
#include "pose/hand_capture.h"

#include <algorithm>
#include <cmath>

#include "pose/finger_synth.h"

namespace vq {

Basis HandCapture::ctrl_palm_fix(XRHand side) {
    // Columns are the palm axes written in the controller's frame.
    if (side == XRHand::LEFT) return Basis(Vec3(0, -1, 0), Vec3(0, 0, -1), Vec3(1, 0, 0));
    // Right hand: the fingers (+y) run along the controller's -z, the thumb side (+x) points up
    // its +y, and the palm faces its -x.
    return Basis(Vec3(0, 1, 0), Vec3(0, 0, -1), Vec3(-1, 0, 0));
}

Transform HandCapture::palm_joint(XRHand side) const {
    return _xr.hand_joints(side)[HandJoint::PALM].pose;
}

std::string HandCapture::tracker_profile(XRHand side) const {
    return _xr.controller(side).profile;
}

HandCapture::HandSample HandCapture::hand_data(XRHand side, double delta) {
    HandSample out;
    if (_xr.has_hand_tracker(side) && _xr.hand_joints(side).tracked) {
        const XRHandJoints& joints = _xr.hand_joints(side);
        Transform palm = joints[HandJoint::PALM].pose;
        Transform inv = palm.inverse();
        out.fingers.reserve(HAND_JOINT_COUNT - 1);
        // Starts at 1 to leave out the palm. Both poses are in raw tracking space here, so the
        // reference frame is needed only for the palm below.
        for (int j = 1; j < HAND_JOINT_COUNT; ++j)
            out.fingers.push_back(inv.xform(joints.joints[j].pose.origin));
        out.palm = _xr.reference_frame() * palm;
        return out;
    }
    XRControllerState c = _xr.controller(side);
    if (c.tracked && !c.profile.empty() && c.profile != XRInterface::HAND_INTERACTION_PROFILE) {
        out.palm = Transform(c.pose.basis * ctrl_palm_fix(side), c.pose.origin);
        out.fingers = controller_fingers(c, side, delta);
    }
    return out;
}

std::vector<Vec3> HandCapture::controller_fingers(const XRControllerState& controller, XRHand side,
                                                  double delta) {
    bool touching = controller.is_pressed("ax_touch") || controller.is_pressed("by_touch") ||
                    controller.is_pressed("primary_touch");
    float& curl = _thumb_curl[static_cast<int>(side)];
    float target = touching ? 1.0f : 0.0f;
    float step = THUMB_CURL_RATE * static_cast<float>(std::max(0.0, delta));
    // Moves by at most one step and stops at the target, so it can't overshoot: at 90 frames a
    // second a step is about 0.089, and a full swing takes 12 frames.
    curl = target > curl ? std::min(target, curl + step) : std::max(target, curl - step);
    return FingerSynth::synth(xr_hand_name(side), curl, controller.get_float("trigger"),
                              controller.get_float("grip"));
}

Vec3 HandCapture::orbit_pos(double t) {
    return Vec3(3.0f * static_cast<float>(std::sin(0.4 * t)), 1.6f,
                3.0f * static_cast<float>(std::cos(0.4 * t)));
}

}  // namespace vq
