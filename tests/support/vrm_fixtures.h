// Avatar files for tests and benchmarks, made from the packaged default avatar by editing its glTF:
// other bytes of the same person, a texture bomb, a file with no humanoid, one that points outside
// itself, and one grown to a given size with real textures. Test code only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/core/json.h"

namespace vq::testing {

// The packaged default avatar's bytes (VARQUEL_SOURCE_DIR/media).
std::string default_avatar_bytes();
// The default avatar under another title: a valid avatar with a digest of its own.
std::string avatar_variant(int n);
// Small images whose decoded textures need far more memory than an avatar may use.
std::string texture_bomb_avatar();
// The VRM extension keeps its meta but maps no humanoid bones.
std::string non_humanoid_avatar();
// An image that names an outside address instead of carrying its bytes.
std::string external_uri_avatar();
// The default avatar with incompressible textures added until it is about `bytes` long.
std::string avatar_of_size(size_t bytes);
// The default avatar with a three-bone hair chain at the back of its head that springs, and a
// sphere collider around the head (radius 0.1 m at 0.06 m above the head bone). `secondary`
// replaces the secondary animation's JSON when given.
std::string spring_hair_avatar(const std::string& secondary = "");
// The default avatar with its glTF JSON changed by `edit`.
std::string default_avatar_with(const std::function<void(Json&)>& edit);
// An RGBA PNG; `seed` 0 gives a flat picture, any other value noise.
std::string png_image(int width, int height, unsigned seed);

}  // namespace vq::testing
