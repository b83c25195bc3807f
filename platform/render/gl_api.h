// Internal to platform/render: the one place that picks the GL headers. Native builds load
// desktop GL 3.3 core through libepoxy; browser builds draw on WebGL 2, whose API is GLES 3.0.
// GLSL_HEADER opens every shader the renderer compiles, in the dialect the context speaks.
#pragma once

#ifdef __EMSCRIPTEN__
#include <GLES3/gl3.h>
#define VQ_GLES 1
#else
#include <epoxy/gl.h>
#endif

namespace vq {

#ifdef VQ_GLES
inline constexpr const char* GLSL_HEADER =
    "#version 300 es\nprecision highp float;\nprecision highp int;\nprecision highp sampler2D;\n";
#else
inline constexpr const char* GLSL_HEADER = "#version 330 core\n";
#endif

}  // namespace vq
