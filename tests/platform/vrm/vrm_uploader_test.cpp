#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    // A tiny budget still moves one item per call, apart from waits for work off the main thread.
    for (; !up.step(std::chrono::microseconds(1)) && calls < 5000; ++calls)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_TRUE(up.done());
    EXPECT_GE(calls, 1);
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

TEST_F(VrmUpload, AvatarUploadedInSlicesDrawsExactlyLikeOneUploadedAtOnce) {
    // A texture large enough for the GL worker's path (storage and smaller levels made off the
    // main thread), drawn near and far enough away that the smaller levels are sampled.
    const std::string bytes = test::make_vrm({.major = 1, .texture_size = 512});
    auto sliced = import_vrm(bytes), whole = import_vrm(bytes);
    ASSERT_TRUE(sliced.ok() && whole.ok()) << sliced.message << whole.message;
    VrmUploader up(renderer());
    up.add(*sliced.model);
    int steps = 0;
    for (; !up.step(std::chrono::microseconds(200)) && steps < 100000; ++steps)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    ASSERT_TRUE(up.done());
    EXPECT_GT(steps, 2);

    auto draw = [&](const VrmModel& model, float distance) {
        root.clear_children();
        camera = root.make_child<Camera3D>("Camera");
        camera->fov_deg = 50;
        camera->set_transform(Transform::looking_at(Vec3(0, 1.2f, distance), Vec3(0, 1.2f, 0)));
        root.add_child(model.instantiate());
        return render();
    };
    for (float distance : {0.6f, 8.0f}) {
        SCOPED_TRACE(distance);
        Image got = draw(*sliced.model, distance);
        EXPECT_EQ(renderer().stats().texture_uploads, 0) << "drawn before its upload was complete";
        Image want = draw(*whole.model, distance);
        EXPECT_EQ(got.pixels, want.pixels);
        EXPECT_FALSE(is_background(at(want, Vec3(0, 1.2f, 0.1f))));
    }
}

}  // namespace
}  // namespace vq
