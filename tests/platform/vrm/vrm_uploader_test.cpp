#include <gtest/gtest.h>

#include "platform/vrm/vrm_importer.h"
#include "platform/vrm/vrm_uploader.h"
#include "tests/platform/render/render_fixture.h"
#include "tests/platform/vrm/vrm_fixture.h"

namespace vq {
namespace {

using VrmUpload = RenderTest;

TEST_F(VrmUpload, WarmUpLeavesNothingForTheFirstDraw) {
    auto r = import_vrm(test::make_vrm({.major = 1}));
    ASSERT_TRUE(r.ok()) << r.message;
    RenderResources before = renderer().resources();
    VrmUploader up(renderer());
    up.add(*r.model);
    EXPECT_GT(up.pending(), 0u);
    int calls = 0;
    while (!up.step(std::chrono::microseconds(1)) && calls < 100) ++calls;
    EXPECT_TRUE(up.done());
    EXPECT_GE(calls, 1);  // a tiny budget still moves one item per call
    RenderResources after = renderer().resources();
    EXPECT_GT(after.meshes, before.meshes);
    EXPECT_GT(after.textures, before.textures);

    // The first draw of the warmed model uploads no texture and compiles no program, and shows the
    // textured quad in front of the camera.
    int compiled = renderer().stats().programs_compiled;
    Node3D* avatar = root.add_child(r.model->instantiate());
    ASSERT_TRUE(avatar);
    Image img = render();
    EXPECT_EQ(renderer().stats().texture_uploads, 0);
    EXPECT_EQ(renderer().stats().programs_compiled, compiled);
    EXPECT_EQ(renderer().stats().skinned_draws, 2);  // the MToon surface and its outline pass
    EXPECT_FALSE(is_background(at(img, Vec3(0, 1.2f, 0.1f))));
}

}  // namespace
}  // namespace vq
