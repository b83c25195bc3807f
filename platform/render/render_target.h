// RenderTarget: an off-screen framebuffer that the renderer draws into (thumbnails, UI canvases,
// the window's view), with optional multisampling. Its resolved colour is a GL texture that
// materials can sample (texture()), and it reads back as an RGBA8 Image. Needs the GL context
// current when created, used and destroyed. Owned by whoever renders into it. Main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/scene/texture.h"

namespace vq {

class RenderTarget {
public:
    // samples <= 1: no multisampling. nullptr when the framebuffer cannot be made.
    static std::unique_ptr<RenderTarget> create(int width, int height, int samples = 1);
    // Draws into a colour texture owned elsewhere (an XR swapchain image), with a depth buffer of
    // its own. The texture is not deleted with the target.
    static std::unique_ptr<RenderTarget> for_texture(uint32_t gl_texture, int width, int height);
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    int width() const { return _width; }
    int height() const { return _height; }
    int samples() const { return _samples; }
    bool resize(int width, int height);

    // Clear colour used when the renderer clears this target (a zero alpha keeps it transparent).
    Color clear_color{0.0f, 0.0f, 0.0f, 0.0f};

    // The resolved colour texture (GL name) and the Texture through which materials sample it
    // (white once the target is destroyed).
    uint32_t color_texture_name() const { return _color_tex; }
    const std::shared_ptr<Texture>& texture() const { return _texture; }

    // Colour as drawn so far, top row first.
    Image read_pixels();

    // Resolves every multisampled target drawn since its last resolve, so that their textures
    // can be sampled. The renderer calls it before each render.
    static void resolve_all();

    // Renderer internals.
    void bind_for_drawing();
    void resolve();
    uint32_t resolved_framebuffer() const { return _fbo; }

private:
    RenderTarget() = default;
    bool _build();
    void _release();

    int _width = 0, _height = 0, _samples = 1;
    uint32_t _fbo = 0, _color_tex = 0, _depth_rb = 0;
    uint32_t _ms_fbo = 0, _ms_color_rb = 0, _ms_depth_rb = 0;
    bool _owns_color = true;
    bool _dirty = false;  // multisampled content not yet resolved
    std::shared_ptr<Texture> _texture;
};

}  // namespace vq
