// PoseSender: the outgoing half of the pose stream. It paces packets at up to POSE_HZ from the
// frame deltas, and turns the local pose sampled in world space into the packet's home-relative,
// room-scaled pose record. Owned by the main scene; main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "pose/pose_codec.h"

namespace vq {

constexpr double POSE_HZ = 30.0;

// Moves every position of the pose (head, hands, body) away from the floor point under the head,
// or under the hips when present, by `factor`, keeping rotations; finger joints scale too.
void scale_pose_about_floor(PoseRecord& pose, float factor);

class PoseSender {
public:
    // Adds dt while the pose is ready and a transport is connected; true when a packet is due.
    // The accumulator restarts at 0 after each packet, so the rate is at most POSE_HZ.
    bool advance(double dt, bool ready_and_connected);
    double accumulated() const { return _accum; }

    // The local pose (world space) expressed in the home frame and scaled about the floor point
    // under the head (or under the hips when present) by `scale`; finger joints scale too.
    static PoseRecord to_packet_pose(const PoseRecord& world_pose, const Transform& home_world, float scale);

private:
    double _accum = 0.0;
};

}  // namespace vq
