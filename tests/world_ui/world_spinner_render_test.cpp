#include <gtest/gtest.h>

#include "platform/core/log.h"
#include "tests/platform/render/render_fixture.h"
#include "world_ui/world_spinner.h"

namespace vq {
namespace {

class WorldSpinnerRenderTest : public RenderTest {};

// Its own material links: the ring shows in its colour, not the renderer's fallback.
TEST_F(WorldSpinnerRenderTest, DrawsItsRingInFrontOfTheCamera) {
    LogCapture log;
    auto* spinner = camera->make_child<WorldSpinner>();
    spinner->update(true, camera);
    spinner->set_position(Vec3(0.0f, 0.0f, WorldSpinner::OFFSET.z));
    camera->fov_deg = 10;  // straight ahead, the 5 cm square fills half the view
    const Image img = render();
    EXPECT_FALSE(log.contains("Renderer")) << log.text();
    int ring = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const glm::u8vec4 c = img.pixel(x, y);
            ring += c.z > 150 && c.y > 100 && c.x < c.y && c.y < c.z;
        }
    EXPECT_GT(ring, 200);
}

}  // namespace
}  // namespace vq
