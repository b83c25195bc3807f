/*
 * Checks how an avatar's face behaves over time on a rigged model: when it blinks, how far its
 * eyes turn and whom it looks at. FaceRig feeds the rig one fixed head pose and solves it frame by
 * frame; the tests then read the outcome from the mesh weights, the eye bone and the face object.
 * An expression or look target has to be set before the frames that should show it. The last test
 * needs no rig and calls the choice of target directly.
 */
#include "avatar/avatar_face.h"

#include <gtest/gtest.h>

#include <cmath>

#include "avatar/avatar_rig.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/vrm/vrm_importer.h"
#include "tests/support/vrm_fixtures.h"

namespace vq {
namespace {

// The default avatar with a "joy" expression that, like most emotions, keeps the eyes from blinking.
const VrmModel& face_model() {
    static std::unique_ptr<VrmModel> model = [] {
        auto r = import_vrm(testing::default_avatar_with([](Json& j) {
            // VRM 0.x gives bind weights in percent, so 100 drives the shape fully. The clip is
            // added as "joy" here, while the blink test sets it as "happy".
            j["extensions"]["VRM"]["blendShapeMaster"]["blendShapeGroups"].push_back(
                {{"name", "Joy"},
                 {"presetName", "joy"},
                 {"binds", {{{"mesh", 1}, {"index", 0}, {"weight", 100}}}}});
        }));
        EXPECT_TRUE(r.ok()) << r.message;
        return std::move(r.model);
    }();
    return *model;
}

const Transform HEAD(Basis(), Vec3(0, 1.55f, 0));

struct FaceRig {
    AvatarRig rig{"FaceRig"};
    FaceRig() { EXPECT_EQ(rig.setup(face_model()), Error::OK); }
    void frame(float dt = 1.0f / 60.0f) {
        rig.apply_pose(HEAD, std::nullopt, std::nullopt);
        rig.solve(dt);
    }
    // The largest weight the blink expression's first blend shape reaches over `seconds`.
    float blink_peak(float seconds) {
        const VrmExpression* blink = face_model().find_expression("blink");
        auto* mesh = dynamic_cast<MeshInstance*>(rig.model()->find_child(blink->binds[0].node));
        float peak = 0.0f;
        // Ten seconds make 600 frames of 1/60 s. The peak is kept because a blink is brief and the
        // last frame could easily miss it.
        for (int i = 0; i < int(seconds * 60); ++i) {
            frame();
            peak = std::max(peak, mesh->blend_shape_weight(blink->binds[0].blend_shape));
        }
        return peak;
    }
    // Where the left eye points, world space.
    Vec3 eye_forward() const {
        const Skeleton3D& sk = *rig.skeleton();
        int eye = sk.find_bone("LeftEye");
        Quat pose =
            (sk.global_transform().basis * sk.bone_global_pose(eye).basis).orthonormalized().get_quat();
        // Taking out the rest orientation leaves the turn away from rest, which then rotates the
        // model's +z forward, whatever axes the eye bone was built with.
        Quat rest = sk.bone_global_rest(eye).basis.orthonormalized().get_quat();
        return pose * glm::inverse(rest) * Vec3(0, 0, 1);
    }
};

TEST(AvatarFace, BlinksWithinTenSecondsButNotThroughJoy) {
    FaceRig f;
    ASSERT_NE(f.rig.face(), nullptr);
    EXPECT_GT(f.blink_peak(10.0f), 0.9f);
    f.rig.face()->set_expression("happy", 1.0f);
    EXPECT_LT(f.blink_peak(10.0f), 0.01f);
    f.rig.face()->set_expression("happy", 0.0f);
    EXPECT_GT(f.blink_peak(10.0f), 0.9f);
}

TEST(AvatarFace, EyesTurnTowardASpeakingThirdPeerWithinTheModelsRange) {
    FaceRig f;
    const Vec3 viewer(0.4f, 1.55f, -1.5f), third(-1.2f, 1.55f, -1.2f);
    LookCandidate people[] = {{viewer, false, true}, {third, false, false}};
    auto look_for = [&](float seconds) {
        for (int i = 0; i < int(seconds * 60); ++i) {
            // The target is picked anew each frame and `people` is captured by reference, so a
            // flag changed between two calls takes effect in the second.
            f.rig.face()->set_look_target(pick_look_target(HEAD, people));
            f.frame();
        }
    };
    auto toward = [&](const Vec3& p) { return glm::dot(f.eye_forward(), glm::normalize(p - HEAD.origin)); };
    look_for(1.0f);
    const float at_viewer = toward(viewer);
    const float before = toward(third);
    people[1].speaking = true;
    look_for(1.0f);
    EXPECT_GT(toward(third), before + 0.02f) << "the eyes did not turn to the speaker";
    EXPECT_LT(toward(viewer), at_viewer);
    // The default avatar's range maps turn the eyes at most 10 degrees.
    EXPECT_LE(std::abs(f.rig.face()->look_yaw()), 10.0f + 1e-3f);
    // Without this lower bound, eyes that did not move at all would pass the 10 degree limit.
    EXPECT_GT(std::abs(f.rig.face()->look_yaw()), 1.0f);
    f.rig.face()->set_look_at_enabled(false);
    // Targets still arrive during these frames, so the return to zero comes from the switch and
    // not from a missing target.
    look_for(1.0f);
    EXPECT_NEAR(f.rig.face()->look_yaw(), 0.0f, 0.1f);
}

TEST(AvatarFace, PicksTheNearestSpeakerInFrontElseANearViewer) {
    const Transform head(Basis(), Vec3(0, 1.6f, 0));  // facing -z
    struct Case {
        const char* name;
        std::vector<LookCandidate> people;
        std::optional<Vec3> expected;
    };
    const Vec3 near_front(0, 1.6f, -1), far_front(0, 1.6f, -4), behind(0, 1.6f, 2), very_far(0, 1.6f, -30);
    // The two-speaker case lists the farther one first, so taking the first match would fail it.
    const Case cases[] = {
        {"nobody", {}, std::nullopt},
        {"the viewer", {{near_front, false, true}}, near_front},
        {"a far viewer", {{far_front, false, true}}, std::nullopt},
        {"a speaker before the viewer", {{near_front, false, true}, {far_front, true, false}}, far_front},
        {"the nearer of two speakers", {{far_front, true, false}, {near_front, true, false}}, near_front},
        {"a speaker behind", {{behind, true, false}, {near_front, false, true}}, near_front},
        {"a speaker too far", {{very_far, true, false}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick_look_target(head, c.people), c.expected);
    }
}

}  // namespace
}  // namespace vq
