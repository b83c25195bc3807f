/*
 * Converts RGBA8 images to and from encoded bytes in memory with the stb libraries, adds file
 * versions of both, and resamples images into new ones.
 */
#include "platform/render/png.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "platform/core/files.h"

namespace vq {

std::string encode_png(const Image& image) {
    std::string out;
    if (image.empty()) return out;
    auto sink = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
    };
    if (!stbi_write_png_to_func(sink, &out, image.width, image.height, 4, image.pixels.data(),
                                image.width * 4))
        out.clear();
    return out;
}

std::optional<Image> decode_image(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > size_t(1) << 31) return std::nullopt;
    int w = 0, h = 0, n = 0;
    // The final 4 makes stb deliver RGBA whatever the source holds; n receives the source's
    // channel count and is not used.
    stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()),
                                          &w, &h, &n, 4);
    if (!data) return std::nullopt;
    Image img;
    img.width = w;
    img.height = h;
    // Widening w first keeps the product from overflowing int: 30000 x 30000 x 4 is 3.6 billion.
    img.pixels.assign(data, data + size_t(w) * h * 4);
    stbi_image_free(data);
    return img;
}

Error save_png(const std::string& path, const Image& image) {
    std::string bytes = encode_png(image);
    // No bytes means an empty image or a failed encode; either way nothing is written.
    if (bytes.empty()) return Error::INVALID_DATA;
    return write_file_atomic(path, bytes, 0644);
}

std::optional<Image> load_image(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return decode_image(*bytes);
}

Image resize_image(const Image& image, int width, int height) {
    if (image.empty() || width <= 0 || height <= 0) return Image();
    Image out(width, height);
    // Channel 3 is given as alpha with no flags, so colours are weighted by alpha and transparent
    // pixels do not bleed into edges. Linear colour space filters the stored values without an
    // sRGB conversion.
    stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, image.width * 4,
                               out.pixels.data(), width, height, width * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

}  // namespace vq
