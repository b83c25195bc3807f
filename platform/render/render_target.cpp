/*
 * Builds framebuffers that draw into a colour texture, directly or through multisampled
 * renderbuffers. bind_for_drawing() puts a multisampled target on a shared list of unresolved
 * ones; resolve() copies its samples into the texture and takes it off again. The texture's GL
 * name is published in target_textures(), where the renderer finds it through the Texture's
 * handle. resize() drops the GL objects with _release() and makes new ones with _build().
 */
#include "platform/render/render_target.h"

#include "platform/render/gl_api.h"

#include <algorithm>
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/gl_resources.h"

namespace vq {

GpuPool<TargetTexture>& target_textures() {
    static GpuPool<TargetTexture> pool;
    return pool;
}

namespace {
// Multisampled targets with unresolved drawing (main thread only).
std::vector<RenderTarget*>& unresolved() {
    // Holds plain pointers, so a target must leave the list before it dies; _release() sees to
    // that.
    static std::vector<RenderTarget*> v;
    return v;
}
}  // namespace

void RenderTarget::resolve_all() {
    std::vector<RenderTarget*> pending;
    // resolve() erases from the list, so the loop walks a swapped-out copy whose iterators stay
    // valid.
    pending.swap(unresolved());
    for (RenderTarget* t : pending) t->resolve();
}

std::unique_ptr<RenderTarget> RenderTarget::create(int width, int height, int samples) {
    std::unique_ptr<RenderTarget> t(new RenderTarget());
    t->_width = std::max(width, 1);
    t->_height = std::max(height, 1);
    GLint max_samples = 1;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    // Asking for 16 samples where the driver allows 4 gives 4; zero or less gives 1.
    t->_samples = std::clamp(samples, 1, std::max(1, int(max_samples)));
    if (!t->_build()) return nullptr;
    return t;
}

std::unique_ptr<RenderTarget> RenderTarget::for_texture(uint32_t gl_texture, int width, int height) {
    if (!gl_texture || width <= 0 || height <= 0) return nullptr;
    std::unique_ptr<RenderTarget> t(new RenderTarget());
    t->_width = width;
    t->_height = height;
    // Must be cleared before _build(), which would otherwise generate a texture over the given
    // name. _samples stays 1, so drawing goes straight into that texture.
    t->_owns_color = false;
    t->_color_tex = gl_texture;
    if (!t->_build()) return nullptr;
    return t;
}

RenderTarget::~RenderTarget() {
    _release();
}

bool RenderTarget::resize(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width == _width && height == _height) return true;
    if (!_owns_color) return false;  // the texture's owner sizes it
    _release();
    _width = width;
    _height = height;
    return _build();
}

bool RenderTarget::_build() {
    // The draw framebuffer is saved here and bound again below, so that making a target does not
    // redirect drawing already under way.
    GLint prev_fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fbo);
    if (_owns_color) {
        glGenTextures(1, &_color_tex);
        glBindTexture(GL_TEXTURE_2D, _color_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, _width, _height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // The texture has one level, and the default minifying filter expects mipmaps, without
        // which it would be incomplete for sampling.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    glGenFramebuffers(1, &_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _color_tex, 0);
    bool ok = true;
    // With multisampling, _fbo only receives the resolved colour and needs no depth.
    if (_samples <= 1) {
        glGenRenderbuffers(1, &_depth_rb);
        glBindRenderbuffer(GL_RENDERBUFFER, _depth_rb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, _width, _height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, _depth_rb);
    }
    ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok && _samples > 1) {
        glGenFramebuffers(1, &_ms_fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, _ms_fbo);
        glGenRenderbuffers(1, &_ms_color_rb);
        glBindRenderbuffer(GL_RENDERBUFFER, _ms_color_rb);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, _samples, GL_RGBA8, _width, _height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _ms_color_rb);
        glGenRenderbuffers(1, &_ms_depth_rb);
        glBindRenderbuffer(GL_RENDERBUFFER, _ms_depth_rb);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, _samples, GL_DEPTH24_STENCIL8, _width, _height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, _ms_depth_rb);
        ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(prev_fbo));
    if (!ok) {
        log_warning("RenderTarget",
                    strf("framebuffer %dx%d (%d samples) is incomplete", _width, _height, _samples));
        _release();
        return false;
    }
    // The Texture object is kept across a resize, so materials holding it find the new GL name
    // through its handle.
    if (!_texture) _texture = Texture::render_target_color();
    _texture->set_render_target_size(_width, _height);
    target_textures().drain([](TargetTexture&) {});  // the names are ours, deleted in _release
    target_textures().bind(_texture->gpu).name = _color_tex;
    return true;
}

// Serves the destructor, resize() and a failed _build(), so it copes with partly made targets;
// zeroing the names keeps a second call from deleting them again.
void RenderTarget::_release() {
    if (_ms_fbo) glDeleteFramebuffers(1, &_ms_fbo);
    if (_ms_color_rb) glDeleteRenderbuffers(1, &_ms_color_rb);
    if (_ms_depth_rb) glDeleteRenderbuffers(1, &_ms_depth_rb);
    if (_fbo) glDeleteFramebuffers(1, &_fbo);
    if (_depth_rb) glDeleteRenderbuffers(1, &_depth_rb);
    if (_color_tex && _owns_color) glDeleteTextures(1, &_color_tex);
    _ms_fbo = _ms_color_rb = _ms_depth_rb = _fbo = _depth_rb = _color_tex = 0;
    _dirty = false;
    std::erase(unresolved(), this);
    if (_texture) _texture->gpu.reset();  // materials sampling it see white from now on
}

void RenderTarget::bind_for_drawing() {
    glBindFramebuffer(GL_FRAMEBUFFER, _ms_fbo ? _ms_fbo : _fbo);
    glViewport(0, 0, _width, _height);
    // Checking _dirty keeps the target on the list once, however often it is bound before a
    // resolve.
    if (_ms_fbo && !_dirty) unresolved().push_back(this);
    _dirty = true;
}

void RenderTarget::resolve() {
    if (!_ms_fbo || !_dirty) return;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _ms_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _fbo);
    glBlitFramebuffer(0, 0, _width, _height, 0, 0, _width, _height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Framebuffer 0 is left bound, so a caller that goes on drawing must bind its target again.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    _dirty = false;
    std::erase(unresolved(), this);
}

Image RenderTarget::read_pixels() {
    Image img;
    if (!_fbo) return img;
    resolve();
    img = Image(_width, _height);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, _fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, _width, _height, GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // GL rows start at the bottom.
    size_t row = size_t(_width) * 4;
    std::vector<uint8_t> tmp(row);
    // Swaps rows from the outside in: with height 5, rows 0 and 4, then 1 and 3, while row 2
    // stays.
    for (int y = 0; y < _height / 2; ++y) {
        uint8_t* a = img.pixels.data() + y * row;
        uint8_t* b = img.pixels.data() + (_height - 1 - y) * row;
        std::memcpy(tmp.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp.data(), row);
    }
    return img;
}

}  // namespace vq
