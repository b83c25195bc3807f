// Reads the spring-bone data of a VRM file (VRMC_springBone for 1.0, the secondary animation of the
// VRM extension for 0.x) onto the bones of the skeleton the importer built. Bad values are clamped,
// bad references skipped, and each kind of fault is told once in `problems`. Any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/vrm/vrm_model.h"

namespace vq {

// `spring_ext` is the VRMC_springBone object (1.0) or the VRM extension object (0.x); `node_bone`
// maps glTF nodes to bones of `skeleton`.
VrmSpringBones read_spring_bones(const Json& spring_ext, int vrm_major, std::span<const int> node_bone,
                                 const Skeleton3D& skeleton, std::vector<std::string>& problems);

}  // namespace vq
