// PNG encoding and decoding of RGBA8 images (stb_image / stb_image_write), plus a resize for
// scaling renders down. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/scene/texture.h"

namespace vq {

// PNG bytes of an image; empty for an empty image.
std::string encode_png(const Image& image);
// Decodes PNG (or any other format stb_image reads) into RGBA8; nullopt for bad data.
std::optional<Image> decode_image(std::string_view bytes);
Error save_png(const std::string& path, const Image& image);
std::optional<Image> load_image(const std::string& path);
// Resampled copy (a Mitchell filter on downscaling, alpha-aware); empty on bad sizes.
Image resize_image(const Image& image, int width, int height);

}  // namespace vq
