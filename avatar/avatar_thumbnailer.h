// AvatarThumbnailer: a square head-and-shoulders portrait of an imported avatar, as PNG, for the
// upload gate. The model is drawn off screen against a transparent background, framed from its
// mesh bounds (and from its hips and head when it has a humanoid skeleton), and the portrait is
// cut around the head from what was drawn. Stateless between calls: each snapshot makes and frees
// its own render target. One instance for the run, made with the menu. Main thread, with the GL
// context current; the crop and the encoding run on a worker.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/task.h"
#include "platform/scene/mesh.h"
#include "platform/scene/texture.h"

namespace vq {

class Node3D;
class Renderer;

class AvatarThumbnailer : public Guarded {
public:
    static constexpr int RENDER_PX = 1024;
    static constexpr int OUT_PX = 512;
    static constexpr float FOV_DEG = 30.0f;
    static constexpr float WIDE_MARGIN = 1.2f;
    static constexpr float HEAD_SLICE = 0.22f;
    static constexpr float BUST_KEEP = 0.62f;
    static constexpr float HEADROOM = 0.05f;

    struct Extent {
        float half_h = 0, half_w = 0;  // half height; half of the larger of width and depth
        Vec3 center{0.0f};
        float depth = 0;  // half depth
    };

    // Null renderer: there is nothing to draw with, and every snapshot is empty.
    explicit AvatarThumbnailer(Renderer* renderer) : _renderer(renderer) {}
    void set_renderer(Renderer* renderer) { _renderer = renderer; }

    // The portrait as PNG bytes, OUT_PX square; empty on failure. Takes the scene and frees it
    // with the render target. Suspends while two frames are drawn.
    Task<std::string> snapshot(std::unique_ptr<Node3D> scene);

    // What snapshot uses, for tools and tests.
    static std::optional<Extent> extent(Node3D& scene);
    static Aabb merged_aabb(Node3D& scene);
    // The portrait cut from a render; empty (with a warning) when the render holds too little.
    static std::string crop_bust(const Image& image);
    // Where crop_bust cuts: the square's left, top and side; nullopt when the render is empty.
    struct Square {
        int x = 0, top = 0, side = 0;
    };
    static std::optional<Square> bust_square(const Image& image);

private:
    Renderer* _renderer = nullptr;
};

}  // namespace vq
