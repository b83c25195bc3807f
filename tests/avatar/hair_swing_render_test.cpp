// The packaged avatar's ponytail on a rig, drawn by the real renderer: held still it hangs at rest;
// a quick turn of the head leaves the tail behind for a few frames, and drawn hair pixels move.
#include <cstdlib>
#include <filesystem>

#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "platform/render/png.h"
#include "platform/scene/directional_light_3d.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
constexpr float FRAME = 1.0f / 60.0f;

class HairSwingRender : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        const char* bin = std::getenv("VARQUEL_BIN_DIR");
        ASSERT_TRUE(bin);
        auto r = import_vrm_file(std::string(bin) + "/resources/media/Vadaderuvura Vev.vrm");
        ASSERT_TRUE(r.ok()) << r.message;
        model = std::move(r.model);
        rig = root.add_child(std::make_unique<AvatarRig>());
        ASSERT_EQ(rig->setup(*model), Error::OK);
        ASSERT_TRUE(rig->springs()) << "the generated avatar carries hair springs";
        rig->fit_height(1.5f);
        root.make_child<DirectionalLight3D>("Sun")->look_at(Vec3(0.3f, -1, -1));
        // From the avatar's left, close on the head, so the tail hangs in profile.
        camera->set_transform(Transform::looking_at(Vec3(1.2f, 1.45f, 0), Vec3(0, 1.42f, 0)));
    }
    // Head at eye height turned `yaw` from facing +z, for `frames` frames.
    void hold(float yaw, int frames) {
        Transform head(Basis::from_axis_angle(Vec3(0, 1, 0), PI + yaw), Vec3(0, 1.5f, 0));
        for (int i = 0; i < frames; ++i) {
            rig->apply_pose(head, std::nullopt, std::nullopt);
            rig->solve(FRAME);
        }
    }
    // A quick turn: `yaw` radians over `frames` frames.
    void turn(float yaw, int frames) {
        for (int i = 1; i <= frames; ++i) hold(yaw * float(i) / float(frames), 1);
    }
    Transform global(const char* name) {
        const Skeleton3D& sk = *rig->skeleton();
        int b = sk.find_bone(name);
        EXPECT_GE(b, 0) << name;
        return sk.global_transform() * sk.bone_global_pose(b);
    }
    // The tail's last bone as the head sees it: constant while the hair moves rigidly with the head.
    Vec3 tail_in_head() { return global("Head").affine_inverse().xform(global("HairTail4").origin); }
    void save(const Image& img, const char* name) {
        const char* out = std::getenv("VARQUEL_TEST_OUTPUT");
        fs::path dir = fs::path(out ? out : std::getenv("VARQUEL_BIN_DIR")) / "hair-shots";
        fs::create_directories(dir);
        EXPECT_EQ(save_png((dir / name).string(), img), Error::OK);
    }
    static int pixels_differing(const Image& a, const Image& b) {
        int n = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) n += a.pixel(x, y) != b.pixel(x, y);
        return n;
    }

    std::unique_ptr<VrmModel> model;
    AvatarRig* rig = nullptr;
};

TEST_F(HairSwingRender, AQuickHeadTurnSwingsTheTail) {
    hold(0, 120);
    Image still = render();
    save(still, "hair-still.png");
    const Vec3 rest = tail_in_head();
    // Held still, the tail stays where it hangs.
    hold(0, 30);
    EXPECT_LT(glm::length(tail_in_head() - rest), 0.005f);
    EXPECT_FALSE(is_background(at(still, global("HairTail4").origin)));

    turn(1.2f, 6);
    Image turned = render();
    save(turned, "hair-turned.png");
    const float swing = glm::length(tail_in_head() - rest);
    EXPECT_GT(swing, 0.02f) << "the tail lags behind the turn";

    // The same head with the tail snapped to rest: only the hair differs from the swung shot.
    const float rate = rig->springs()->rate_hz();
    rig->set_spring_rate_hz(0);
    hold(1.2f, 1);
    EXPECT_LT(glm::length(tail_in_head() - rest), 0.01f) << "back where it hung, less the sag under gravity";
    Image rigid = render();
    save(rigid, "hair-turned-rigid.png");
    EXPECT_GT(pixels_differing(turned, rigid), 30) << "the swung tail is drawn elsewhere";

    // With springs back on, it settles where it hangs once the head is still again.
    rig->set_spring_rate_hz(rate);
    hold(1.2f, 240);
    EXPECT_LT(glm::length(tail_in_head() - rest), 0.01f);
}

TEST_F(HairSwingRender, WithoutSpringStepsTheTailTurnsRigidly) {
    rig->set_spring_rate_hz(0);
    hold(0, 30);
    const Vec3 rest = tail_in_head();
    turn(1.2f, 6);
    EXPECT_LT(glm::length(tail_in_head() - rest), 0.002f);
}

}  // namespace
}  // namespace vq
