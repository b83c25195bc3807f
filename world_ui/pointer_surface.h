// PointerSurface: the pointer protocol every pointable surface in the world speaks (menu panels,
// the chat keyboard, the navigation rose, the video screen, name tags). Each frame the router
// offers each live pointer, by key ("l" left hand, "r" right hand, "m" the mouse ray), to the
// surfaces in a fixed order until one takes it; the surface keeps its own per-pointer state and
// finds press and release edges itself from the click level. clear_pointer withdraws a pointer:
// its cursor hides, a press it holds is cancelled, and its click state is forgotten.
#pragma once

#include <string>

#include "platform/math/transform.h"

namespace vq {

class PointerSurface {
public:
    virtual ~PointerSurface() = default;
    // The ray is in world space; `click` is the level of the pointer's select input (held =
    // true); `delta` the frame time. True when this surface takes the ray this frame.
    virtual bool process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir,
                                 bool click, float delta) = 0;
    virtual void clear_pointer(const std::string& key) = 0;
};

}  // namespace vq
