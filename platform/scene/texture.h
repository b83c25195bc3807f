// Image and Texture. An Image is RGBA8 pixels in memory, top row first. A Texture is what a
// material samples: either an image that the renderer uploads on first use and again after each
// change (streaming textures are images whose pixels the CPU replaces often: video frames, canvases
// drawn on the CPU), or the colour of an off-screen render target (UI canvases, thumbnails), which
// platform/render attaches. The texture holds only data and the renderer's handle: the GPU texture
// is the renderer's. Shared by materials through std::shared_ptr. Built on any thread; drawn from
// the main thread.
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
    enum class Kind { IMAGE, RENDER_TARGET };

    static std::shared_ptr<Texture> from_image(Image image, bool mipmaps = true);
    // An image texture meant for frequent updates: no mipmaps, clamped at the edges. While its
    // size stays the same, an update rewrites the GPU texture in place.
    static std::shared_ptr<Texture> streaming(int width, int height, Color fill = Color(0, 0, 0, 0));
    // A texture for a render target's colour, not yet attached to one. Until a target is attached
    // (and after it is destroyed) it samples as white.
    static std::shared_ptr<Texture> render_target_color();

    Kind kind() const { return _kind; }
    const Image& image() const { return _image; }
    // Makes it an image texture with these pixels.
    void set_image(Image image);
    int width() const { return _kind == Kind::IMAGE ? _image.width : _target_w; }
    int height() const { return _kind == Kind::IMAGE ? _image.height : _target_h; }

    Filter filter = Filter::LINEAR;
    bool mipmaps = true;
    bool repeat = true;

    // Call after editing the image's pixels in place.
    void mark_changed() { ++_version; }
    uint64_t version() const { return _version; }

    // platform/render only: a render target attaches its colour here (binding `gpu`) and detaches it.
    void set_render_target_size(int width, int height);

    mutable GpuHandle gpu;  // renderer only

private:
    Image _image;
    Kind _kind = Kind::IMAGE;
    int _target_w = 0, _target_h = 0;
    uint64_t _version = 1;
};

}  // namespace vq
