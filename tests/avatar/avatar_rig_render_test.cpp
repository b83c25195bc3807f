// The packaged avatar on a rig, drawn by the real renderer: its silhouette has a head, two arms
// and two legs where the posed bones are, and a raised tracked hand raises the drawn hand.
#include <cstdlib>

#include "avatar/avatar_rig.h"
#include "platform/scene/directional_light_3d.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/platform/render/render_fixture.h"

namespace vq {
namespace {

class AvatarRigRender : public RenderTest {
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
        rig->fit_height(1.5f);
        root.make_child<DirectionalLight3D>("Sun")->look_at(Vec3(0.3f, -1, -1));
        camera->set_transform(Transform::looking_at(Vec3(0, 0.9f, 3.2f), Vec3(0, 0.9f, 0)));
    }
    // Facing the camera (+z), eyes at 1.5 m.
    void pose(std::optional<Transform> hand_r = {}) {
        Transform head(Basis::from_axis_angle(Vec3(0, 1, 0), PI), Vec3(0, 1.5f, 0));
        for (int i = 0; i < 20; ++i) {
            rig->apply_pose(head, std::nullopt, hand_r);
            rig->solve(1.0f / 60.0f);
        }
    }
    Vec3 bone(const char* name) {
        const Skeleton3D& sk = *rig->skeleton();
        return sk.global_transform().xform(sk.bone_global_pose(sk.find_bone(name)).origin);
    }
    Vec3 mid(const char* a, const char* b) { return 0.5f * (bone(a) + bone(b)); }

    std::unique_ptr<VrmModel> model;
    AvatarRig* rig = nullptr;
};

TEST_F(AvatarRigRender, DrawsAHeadTwoArmsAndTwoLegs) {
    pose();
    Image img = render();
    struct Spot {
        const char* what;
        Vec3 at;
    };
    const Spot body[] = {
        {"head", bone("Head") + Vec3(0, 0.08f, 0)},
        {"left upper arm", mid("LeftUpperArm", "LeftLowerArm")},
        {"right upper arm", mid("RightUpperArm", "RightLowerArm")},
        {"left forearm", mid("LeftLowerArm", "LeftHand")},
        {"right forearm", mid("RightLowerArm", "RightHand")},
        {"left thigh", mid("LeftUpperLeg", "LeftLowerLeg")},
        {"right thigh", mid("RightUpperLeg", "RightLowerLeg")},
        {"left shin", mid("LeftLowerLeg", "LeftFoot")},
        {"right shin", mid("RightLowerLeg", "RightFoot")},
    };
    for (const Spot& s : body) EXPECT_FALSE(is_background(at(img, s.at))) << s.what;
    // Facing the camera, the avatar's left side is on the image's right; the arms hang at the sides.
    EXPECT_GT(bone("LeftHand").x, 0.1f);
    EXPECT_LT(bone("RightHand").x, -0.1f);
    EXPECT_LT(bone("LeftHand").y, bone("Hips").y + 0.1f);
    // Air between the legs, beside the head, and above it.
    const Spot air[] = {
        {"between the knees", mid("LeftLowerLeg", "RightLowerLeg") + Vec3(0, -0.05f, 0)},
        {"beside the head", bone("Head") + Vec3(0.35f, 0.05f, 0)},
        {"above the head", Vec3(0, 1.5f + rig->head_clearance_m() + 0.08f, 0)},
    };
    for (const Spot& s : air) EXPECT_TRUE(is_background(at(img, s.at))) << s.what;
    // Feet on the floor.
    EXPECT_NEAR(bone("LeftFoot").y, bone("RightFoot").y, 0.02f);
    EXPECT_LT(bone("LeftFoot").y, 0.15f);
}

TEST_F(AvatarRigRender, ARaisedTrackedHandRaisesTheDrawnHand) {
    // The user's right hand (the image's left), raised above the head, palm forward.
    const Vec3 raised(-0.25f, 1.75f, 0.1f);
    pose();
    Image before = render();
    EXPECT_TRUE(is_background(at(before, raised)));
    pose(Transform(Basis::from_axis_angle(Vec3(0, 1, 0), PI), raised));
    Image after = render();
    EXPECT_NEAR(glm::length(bone("RightHand") - raised), 0.0f, 0.03f);
    EXPECT_GT(bone("RightHand").y, bone("Head").y);
    EXPECT_FALSE(is_background(at(after, mid("RightLowerArm", "RightHand"))));
    EXPECT_FALSE(is_background(at(after, bone("RightHand") + Vec3(0, 0.04f, 0))));
    // The hand no longer hangs at the hip.
    EXPECT_GT(bone("RightHand").y, bone("Hips").y + 0.5f);
}

}  // namespace
}  // namespace vq
