// Image and Texture. An Image is RGBA8 pixels in memory, top row first. A Texture is what a
// material samples: either an image that the renderer uploads on first use (and again after
// mark_changed()), or a GL texture name that someone else owns and fills (video frames, UI
// canvases, render targets). Shared by materials through std::shared_ptr. Built on any thread;
// drawn from the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/scene/mesh.h"

namespace vq {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes, RGBA, top row first

    Image() = default;
    Image(int w, int h, Color fill = Color(0, 0, 0, 0));
    bool empty() const { return width <= 0 || height <= 0 || pixels.size() < size_t(width) * height * 4; }
    // Pixel (x, y) from the top-left corner, as 0..255 values; out of range gives zeros.
    glm::u8vec4 pixel(int x, int y) const;
    void set_pixel(int x, int y, glm::u8vec4 v);
};

class Texture {
public:
    enum class Filter { NEAREST, LINEAR };

    static std::shared_ptr<Texture> from_image(Image image, bool mipmaps = true);
    // A texture owned elsewhere: the caller keeps the GL name alive while materials use it.
    static std::shared_ptr<Texture> external(uint32_t gl_name, int width = 0, int height = 0);

    const Image& image() const { return _image; }
    void set_image(Image image);
    uint32_t external_name() const { return _external; }
    void set_external(uint32_t gl_name, int width = 0, int height = 0) {
        _is_external = true;
        _external = gl_name;
        _ext_w = width;
        _ext_h = height;
    }
    bool is_external() const { return _is_external; }
    int width() const { return _is_external ? _ext_w : _image.width; }
    int height() const { return _is_external ? _ext_h : _image.height; }

    Filter filter = Filter::LINEAR;
    bool mipmaps = true;
    bool repeat = true;

    void mark_changed() { ++_version; }
    uint64_t version() const { return _version; }

    mutable std::unique_ptr<GpuSlot> gpu;  // renderer only
    mutable uint64_t gpu_version = 0;      // renderer only

private:
    Image _image;
    bool _is_external = false;
    uint32_t _external = 0;
    int _ext_w = 0, _ext_h = 0;
    uint64_t _version = 1;
};

}  // namespace vq
