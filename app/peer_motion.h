// The arithmetic of remote avatars: face-to-face placement of a remote peer in front of the user,
// the per-frame interpolation weight, the mouth envelope from the voice level, and the name
// tags' poses. Pure functions; any thread.
#pragma once

#include <vector>

#include "platform/math/transform.h"
#include "pose/pose_codec.h"
#include "platform/ui/ui_canvas.h"
#include "world_ui/peer_menu.h"

namespace vq {

constexpr float POSE_LERP_S = 0.1f;
constexpr float PLACE_DISTANCE_M = 2.0f;
// Face-to-face peers stand on an arc around the user, one slot each: slot 0 straight ahead, then
// alternately right and left, this many degrees apart, so that neither avatars nor tags overlap.
constexpr float PLACE_SLOT_STEP_DEG = 28.0f;
constexpr float TAG_GAP_M = 0.06f;
constexpr float TAG_FALLBACK_CLEAR_M = 0.25f;
constexpr float TAG_HALF_H_M = PeerMenu::PANEL_PX.y / UiCanvas::PX_PER_M * 0.5f;  // the tag panel's
// A chat bubble over a name tag: its bottom this far above the head's clearance point, and
// offset to the viewer's right and toward the viewer.
constexpr float BUBBLE_RISE_M = 0.09f;
constexpr float BUBBLE_OFF_X_M = 0.24f;
constexpr float BUBBLE_OFF_Z_M = 0.012f;

// A head's forward direction (-z) without its vertical part, normalised; (0, 0, -1) if it vanishes.
Vec3 flat_forward(const Basis& head);

// The bearing of a placement slot from the user's forward direction, degrees, right positive:
// 0, +step, -step, +2 step, -2 step, ...
float place_slot_bearing_deg(int slot);
// The lowest slot not in `taken`.
int first_free_slot(const std::vector<int>& taken);

// The transform from the peer's home frame to the local home frame that puts the peer's head
// PLACE_DISTANCE_M from the local head on the bearing of `slot`, facing it, at the peer's own
// height.
Transform face_to_face_placement(const Transform& local_head, const Transform& remote_head, int slot = 0);

// delta / POSE_LERP_S clamped to 0..1.
float pose_lerp_weight(double delta_s);
// Moves `from` the fraction w toward `to`: rotation by spherical interpolation, position linearly.
Transform approach(const Transform& from, const Transform& to, float w);
// Eases each body point toward its target by `w`: a point the target no longer has goes at once,
// a new one starts where it is sent.
void approach_body(PoseBody& current, const PoseBody& target, float w);

// The mouth opening the voice level (linear 0..1) asks for.
float mouth_target(float level);
// The envelope after dt: rises by at most 18 per second, falls by at most 7 per second.
float mouth_step(float env, float target, double dt);

// Beyond this distance a name tag grows with it, up to TAG_MAX_SCALE times its size, so that it
// reads as it does from here.
constexpr float TAG_TRUE_SIZE_M = 1.0f;
constexpr float TAG_MAX_SCALE = 3.0f;

// How much the tag above `head` is enlarged for a viewer at `viewer`.
float name_tag_scale(const Vec3& head, const Vec3& viewer);
// The name tag above a head, turned to face away from the viewer, upright, enlarged `scale`
// times (its lower edge stays TAG_GAP_M over the head).
Transform name_tag_pose(const Vec3& head, const Vec3& viewer, float head_clearance, float scale = 1.0f);

// Lifts name tags (upright rectangles facing the viewer, centred on `centres`, of half extents
// `half_sizes`) so that none covers another as the viewer sees them: the nearest stays, a farther
// one that would cover a nearer one rises above it. Returns the centres.
std::vector<Vec3> unclutter_tags(const std::vector<Vec3>& centres, const std::vector<Vec2>& half_sizes,
                                 const Vec3& viewer);

}  // namespace vq
