// The floor the application stands on: a large horizontal plane at height 0 drawn with a grid
// shader (lines every metre, stronger every 5 m), readable from any height. Returns a node for
// the caller to own. Any thread (no GL until drawn).
#pragma once

#include <memory>

#include "platform/scene/mesh_instance.h"

namespace vq {

std::unique_ptr<MeshInstance> make_floor(float size_m = 200.0f, Color base = Color(0.18f, 0.2f, 0.23f, 1.0f),
                                         Color lines = Color(0.42f, 0.46f, 0.52f, 1.0f));
// The material alone, for other flat surfaces.
std::shared_ptr<Material> make_grid_material(Color base, Color lines);

}  // namespace vq
