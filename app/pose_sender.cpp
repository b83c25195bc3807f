/*
 * Decides when the next pose packet is due and converts a world pose into the form that is sent.
 * advance collects frame time, while to_packet_pose moves the pose into the home frame and then
 * scales it about the floor.
 */
#include "app/pose_sender.h"

namespace vq {

bool PoseSender::advance(double dt, bool ready_and_connected) {
    if (!ready_and_connected) return false;
    _accum += dt;
    // The tolerance keeps 60 fps at two frames per packet despite rounding of the deltas.
    if (_accum + 1e-9 < 1.0 / POSE_HZ) return false;
    // Set to zero instead of reduced by one interval, so a long frame yields one packet and no
    // burst to catch up.
    _accum = 0.0;
    return true;
}

PoseRecord PoseSender::to_packet_pose(const PoseRecord& world, const Transform& home_world, float scale) {
    PoseRecord out = world;
    Transform to_home = home_world.affine_inverse();
    out.head = to_home * world.head;
    if (world.hand_l) out.hand_l = to_home * *world.hand_l;
    if (world.hand_r) out.hand_r = to_home * *world.hand_r;
    for (size_t i = 0; i < out.body.xforms.size(); ++i)
        if (world.body.xforms[i]) out.body.xforms[i] = to_home * *world.body.xforms[i];
    for (size_t i = 0; i < out.body.hints.size(); ++i)
        if (world.body.hints[i]) out.body.hints[i] = to_home.xform(*world.body.hints[i]);
    // Scaling comes after the move into the home frame, because the pivot takes the floor to be at
    // y = 0.
    if (scale != 1.0f) scale_pose_about_floor(out, scale);
    return out;
}

void scale_pose_about_floor(PoseRecord& pose, float factor) {
    const Transform* hips = pose.body.xform("hips");
    // Copied before anything is scaled, since the hips are among the transforms changed below.
    // With hips over x = 1, z = 2 and factor 0.5, a head at (1, 1.6, 2) moves to (1, 0.8, 2).
    Vec3 over = hips ? hips->origin : pose.head.origin;
    Vec3 pivot(over.x, 0.0f, over.z);
    auto scaled = [&](const Vec3& p) { return pivot + (p - pivot) * factor; };
    pose.head.origin = scaled(pose.head.origin);
    if (pose.hand_l) pose.hand_l->origin = scaled(pose.hand_l->origin);
    if (pose.hand_r) pose.hand_r->origin = scaled(pose.hand_r->origin);
    for (auto& x : pose.body.xforms)
        if (x) x->origin = scaled(x->origin);
    for (auto& h : pose.body.hints)
        if (h) *h = scaled(*h);
    for (auto& f : pose.fingers_l) f *= factor;
    for (auto& f : pose.fingers_r) f *= factor;
}

}  // namespace vq
