// Headless rendering for the render tests: one offscreen Display per test program, a small
// multisample-free target and helpers to look at pixels of world points.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/node_3d.h"

namespace glm {
// Readable pixel values in assertion messages.
inline void PrintTo(const u8vec4& c, std::ostream* os) {
    *os << "(" << int(c.x) << ", " << int(c.y) << ", " << int(c.z) << ", " << int(c.w) << ")";
}
}  // namespace glm

namespace vq {

class RenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!display()) display() = Display::open_offscreen(320, 240);
    }
    static std::unique_ptr<Display>& display() {
        static std::unique_ptr<Display> d;
        return d;
    }
    void SetUp() override {
        ASSERT_TRUE(display()) << "no headless GL context";
        target = RenderTarget::create(W, H, 1);
        ASSERT_TRUE(target);
        target->clear_color = Color(0, 0, 0, 1);
        camera = root.make_child<Camera3D>("Camera");
        camera->fov_deg = 50;
        camera->set_transform(Transform::looking_at(Vec3(0, 1, 5), Vec3(0, 1, 0)));
    }
    Renderer& renderer() { return display()->renderer(); }
    Image render() {
        renderer().render(root, camera, *target, env);
        return target->read_pixels();
    }
    glm::u8vec4 at(const Image& img, const Vec3& world) {
        Vec2 p = camera->unproject_position(world, Vec2(W, H));
        return img.pixel(int(p.x), int(p.y));
    }
    static bool is_background(glm::u8vec4 c) { return c.x < 10 && c.y < 10 && c.z < 10; }

    static constexpr int W = 160, H = 120;
    Node3D root;
    Camera3D* camera = nullptr;
    std::unique_ptr<RenderTarget> target;
    RenderEnvironment env;
};

}  // namespace vq
