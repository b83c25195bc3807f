/*
 * Holds pixels on the CPU side as four bytes each, row by row, and lets a Texture be either such
 * an image or a render target. Switching kind drops the GPU handle, while a change within the same
 * kind keeps it and only marks the texture changed.
 */
#include "platform/scene/texture.h"

#include <algorithm>

namespace vq {

Image::Image(int w, int h, Color fill) : width(std::max(w, 0)), height(std::max(h, 0)) {
    // Widening to size_t first keeps the product from overflowing int.
    pixels.resize(size_t(width) * height * 4);
    uint8_t c[4];
    // Adding 0.5 rounds to the nearest byte: 0.5 becomes 128, not 127.
    for (int i = 0; i < 4; ++i) c[i] = uint8_t(std::clamp(fill[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    for (size_t i = 0; i < pixels.size(); i += 4) std::copy(c, c + 4, pixels.begin() + i);
}

glm::u8vec4 Image::pixel(int x, int y) const {
    // Coordinates outside the image read as transparent black, and set_pixel ignores them.
    if (x < 0 || y < 0 || x >= width || y >= height || empty()) return glm::u8vec4(0);
    const uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
    return glm::u8vec4(p[0], p[1], p[2], p[3]);
}

void Image::set_pixel(int x, int y, glm::u8vec4 v) {
    if (x < 0 || y < 0 || x >= width || y >= height || empty()) return;
    uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
    p[0] = v.r, p[1] = v.g, p[2] = v.b, p[3] = v.a;
}

std::shared_ptr<Texture> Texture::from_image(Image image, bool mipmaps) {
    auto t = std::make_shared<Texture>();
    t->_image = std::move(image);
    t->mipmaps = mipmaps;
    return t;
}

std::shared_ptr<Texture> Texture::streaming(int width, int height, Color fill) {
    auto t = from_image(Image(width, height, fill), false);
    t->repeat = false;
    return t;
}

// No size is given here; set_render_target_size supplies it.
std::shared_ptr<Texture> Texture::render_target_color() {
    auto t = std::make_shared<Texture>();
    t->_kind = Kind::RENDER_TARGET;
    t->mipmaps = false;
    t->repeat = false;
    return t;
}

void Texture::set_image(Image image) {
    if (_kind != Kind::IMAGE) gpu.reset();  // that handle named a target's texture
    _kind = Kind::IMAGE;
    _image = std::move(image);
    mark_changed();
}

void Texture::set_render_target_size(int width, int height) {
    if (_kind != Kind::RENDER_TARGET) gpu.reset();
    _kind = Kind::RENDER_TARGET;
    // A target keeps no CPU pixels, so any earlier image is released.
    _image = Image();
    _target_w = width;
    _target_h = height;
    mark_changed();
}

}  // namespace vq
