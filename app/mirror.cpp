/*
 * Turns the user's own pose into that of a second avatar standing behind a glass panel. The free
 * functions do the geometry on plain values; the Mirror methods hold the scene nodes, decide when
 * they show and feed them each frame. The panel is built on first need, which also spawns the
 * clone's build; that may finish later, so a panel can be without a clone. Each step moves the
 * panel first and reflects through its new place, so glass and clone agree within the frame.
 */
#include "app/mirror.h"

#include <algorithm>

#include "app/peer_motion.h"
#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "transport/session_transport.h"
#include "world_ui/chat_bubble.h"

namespace vq {

namespace {
// Reflection through the glass plane (the mirror's local z), and the flip of the local x axis
// that turns a reflected orientation back into a rotation.
const Basis MIRROR_FLIP(Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, -1));
const Basis MIRROR_XFLIP(Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1));
const Color GLASS_COLOR(0.65f, 0.8f, 1.0f, 0.1f);
const Color FRAME_COLOR(0.15f, 0.15f, 0.17f, 1.0f);
constexpr float FRAME_BAR_M = 0.05f, FRAME_DEPTH_M = 0.04f;

Vec3 flat(const Vec3& v) {
    return Vec3(v.x, 0.0f, v.z);
}

// The rotation whose glass (-z) faces back along -dir, toward the user.
Basis facing_user(const Vec3& dir) {
    return Basis::looking_at(-dir);
}
}  // namespace

// Reflects in the mirror's own frame. Each flip alone has determinant -1; together they give +1,
// hence a rotation. With the mirror at the identity, a head at (0.3, 1.6, -1) facing +z goes to
// (0.3, 1.6, 1) facing -z, back at the user.
Transform mirror_reflect(const Transform& mirror, const Transform& t) {
    Transform l = mirror.inverse() * t;
    Transform m(MIRROR_FLIP * l.basis * MIRROR_XFLIP, Vec3(l.origin.x, l.origin.y, -l.origin.z));
    return mirror * m;
}

Vec3 mirror_reflect_point(const Transform& mirror, const Vec3& p) {
    Vec3 l = mirror.xform_inv(p);
    return mirror.xform(Vec3(l.x, l.y, -l.z));
}

// Matches the x flip in mirror_reflect: the reflected palm has its x axis turned round, so a joint
// needs its x negated to land on the reflected point. An empty hand gives an empty result.
std::vector<Vec3> mirror_fingers(std::span<const Vec3> joints) {
    std::vector<Vec3> out(joints.begin(), joints.end());
    for (Vec3& j : out) j.x = -j.x;
    return out;
}

PoseBody mirror_body(const Transform& mirror, const PoseBody& body) {
    // Left and right change places: the reflected left foot is where the clone's right one goes.
    auto other_side = [](std::string_view key) {
        std::string k(key);
        // The size test must come first: size() - 2 is unsigned, so a one-letter key would wrap
        // round and compare would throw. Keys with neither suffix, such as hips, keep their name.
        if (k.size() > 2 && k.compare(k.size() - 2, 2, "_l") == 0) return k.substr(0, k.size() - 2) + "_r";
        if (k.size() > 2 && k.compare(k.size() - 2, 2, "_r") == 0) return k.substr(0, k.size() - 2) + "_l";
        return k;
    };
    PoseBody out;
    for (size_t i = 0; i < body.xforms.size(); ++i)
        if (body.xforms[i])
            out.set_xform(other_side(PoseBody::XFORM_KEYS[i]), mirror_reflect(mirror, *body.xforms[i]));
    for (size_t i = 0; i < body.hints.size(); ++i)
        if (body.hints[i])
            out.set_hint(other_side(PoseBody::HINT_KEYS[i]), mirror_reflect_point(mirror, *body.hints[i]));
    return out;
}

// Looking up or down does not change the spot. A head above the origin facing -z, with distance
// 1.5, puts the mirror at about (1.06, floor_y, -1.06).
Transform mirror_placement(const Transform& head, float floor_y, float distance) {
    const Vec3 fwd = flat_forward(head.basis);
    const Vec3 dir = Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(MIRROR_OFFSET_DEG)).xform(fwd);
    Vec3 at = head.origin + dir * distance;
    at.y = floor_y;
    return Transform(facing_user(dir), at);
}

// Covers a fraction of the remaining way. With the mirror 2.5 m off, a distance of 1.5 and a delta
// of 1/60 s, k is about 0.067 and the mirror comes in to about 2.43 m; from 0.25 s on, k is
// clamped to 1, so it arrives without overshooting.
Transform mirror_follow(const Transform& mirror, const Vec3& head, float floor_y, float distance,
                        double delta) {
    const Vec3 h(head.x, floor_y, head.z);
    const Vec3 offset = flat(mirror.origin - h);
    const float len = glm::length(offset);
    if (len < MIRROR_MIN_OFFSET_M) return mirror;
    const Vec3 target = h + offset / len * distance;
    const float k = std::clamp(float(delta) * MIRROR_FOLLOW_RATE, 0.0f, 1.0f);
    Transform out = mirror;
    out.origin = glm::mix(mirror.origin, Vec3(target.x, mirror.origin.y, target.z), k);
    // Taken from the eased position, not the target, so the glass faces the head during the move
    // too. A vanishing direction cannot be normalised, so the old basis stays.
    const Vec3 dir = flat(out.origin - h);
    if (glm::length(dir) > 1e-6f) out.basis = facing_user(glm::normalize(dir));
    return out;
}

// The monitor takes the mixer from _c, since the argument has been moved from by then. This relies
// on _c being declared before _monitor in the class.
Mirror::Mirror(Context context) : _c(std::move(context)), _monitor(_c.mixer) {}

Mirror::~Mirror() {
    _monitor.stop();
    if (_clone && _clone->parent()) _clone->parent()->delete_child(_clone);
    if (_bubble && _bubble->parent()) _bubble->parent()->delete_child(_bubble);
    if (_node && _node->parent()) _node->parent()->delete_child(_node);
}

float Mirror::distance_m() const {
    return float(_c.settings.mirror_dist_m);
}

bool Mirror::shown() const {
    return _node && _node->visible();
}

void Mirror::set_switch(bool on) {
    _switch = on;
    update_visibility();
}

void Mirror::update_visibility() {
    const bool wanted = _switch || (_c.menu_visible && _c.menu_visible());
    if (!wanted) {
        if (_node) _node->hide();
        if (_clone) _clone->hide();
        if (_bubble) _bubble->hide();
        update_mic_monitor();
        return;
    }
    _ensure();
    // Only a hidden panel is placed afresh; one already showing must not jump when this is called
    // again. _ensure leaves a new panel hidden, so its first showing is placed too.
    if (!_node->visible()) place(_last_head);
    _node->show();
    if (_clone) _clone->show();
    update_mic_monitor();
}

void Mirror::_ensure() {
    if (_node) return;
    auto node = std::make_unique<Node3D>("Mirror");
    auto glass_mat = Material::lit(GLASS_COLOR);
    glass_mat->set_transparent(true);
    glass_mat->double_sided = true;
    glass_mat->set_param("metallic", 0.8f);
    glass_mat->set_param("roughness", 0.1f);
    auto* glass =
        node->make_child<MeshInstance>("Glass", make_quad_mesh(Vec2(MIRROR_W, MIRROR_H)), glass_mat);
    glass->set_position(Vec3(0, MIRROR_GLASS_CENTRE_Y, 0));
    auto frame_mat = Material::lit(FRAME_COLOR);
    const float side_x = MIRROR_W * 0.5f + FRAME_BAR_M * 0.5f;
    const float bar_w = MIRROR_W + 2 * FRAME_BAR_M;
    struct Bar {
        const char* name;
        Vec3 size, at;
    };
    // The panel's origin is on the floor and the glass spans 0 to 2.4 m. The side bars are 2.5 m
    // high about 1.2, so they run from -0.05 to 2.45, flush with the top and bottom bars.
    const Bar bars[] = {
        {"FrameLeft", Vec3(FRAME_BAR_M, MIRROR_H + 2 * FRAME_BAR_M, FRAME_DEPTH_M), Vec3(-side_x, 1.2f, 0)},
        {"FrameRight", Vec3(FRAME_BAR_M, MIRROR_H + 2 * FRAME_BAR_M, FRAME_DEPTH_M), Vec3(side_x, 1.2f, 0)},
        {"FrameTop", Vec3(bar_w, FRAME_BAR_M, FRAME_DEPTH_M),
         Vec3(0, MIRROR_GLASS_CENTRE_Y + MIRROR_H * 0.5f + 0.025f, 0)},
        {"FrameBottom", Vec3(bar_w, FRAME_BAR_M, FRAME_DEPTH_M), Vec3(0, -0.025f, 0)},
    };
    for (const Bar& b : bars)
        node->make_child<MeshInstance>(b.name, make_box_mesh(b.size), frame_mat)->set_position(b.at);
    node->hide();
    _node = _c.root.add_child(std::move(node));
    rebuild_rig();
}

void Mirror::place(const Transform& head) {
    if (_node) _node->set_global_transform(mirror_placement(head, _c.home.global_position().y, distance_m()));
}

void Mirror::rebuild_rig() {
    if (!_node) return;  // the clone is built with the mirror
    _c.scheduler.spawn(_rebuild_rig());
}

// The old clone goes at once, so there is none while the new one is built. Of two overlapping
// rebuilds the first holds 1 and finds _clone_seq at 2 on return, so its rig is dropped, whichever
// build ends first. A failed build leaves no clone until the next rebuild.
Task<void> Mirror::_rebuild_rig() {
    const uint64_t seq = ++_clone_seq;
    if (_clone && _clone->parent()) _clone->parent()->delete_child(_clone);
    _clone = nullptr;
    if (!_c.build_rig) co_return;
    std::unique_ptr<AvatarRig> rig = co_await _c.build_rig(_c.settings.avatar_url, "MirrorClone");
    // A newer rebuild started meanwhile: only its clone is ever shown.
    if (!rig || seq != _clone_seq || !_node) co_return;
    // The mirror may have been shown or hidden during the wait, so the clone takes the visibility
    // of now.
    rig->set_visible(_node->visible());
    _clone = _c.root.add_child(std::move(rig));
    refit();
    if (_c.tune) _c.tune(*_clone);
    log_info("[varquel] mirror clone in scene — first draw next frame");
}

void Mirror::refit() {
    const float fit = _c.fit_y ? _c.fit_y() : 0.0f;
    if (_clone && fit > 0.05f) _clone->fit_height(fit);
}

// Compares the wanted state with the running one, so a call each frame starts or stops the monitor
// only on a change. A missing transport callback counts as outside a room.
void Mirror::update_mic_monitor() {
    const bool wanted = shown() && !(_c.transport && _c.transport());
    if (wanted && !_monitor.running())
        _monitor.start();
    else if (!wanted && _monitor.running())
        _monitor.stop();
}

void Mirror::show_own_chat(const std::string& text, double seconds, int font_px) {
    if (!_bubble && _c.renderer) {
        auto bubble = std::make_unique<ChatBubble>("SelfBubble");
        if (!bubble->setup(*_c.renderer)) return;
        _bubble = _c.root.add_child(std::move(bubble));
    }
    if (!_bubble) return;
    _bubble->show_message(text, seconds, font_px);
    if (!shown()) _bubble->hide();
}

void Mirror::step(const PoseRecord& own, double delta) {
    // Kept before the early return below, so that a hidden mirror still knows where to appear.
    _last_head = own.head;
    const bool menu = _c.menu_visible && _c.menu_visible();
    if (menu != _menu_was_visible) {
        _menu_was_visible = menu;
        update_visibility();
    }
    update_mic_monitor();
    if (!shown() || !_clone) {
        if (_bubble) _bubble->hide();
        return;
    }
    _node->set_global_transform(mirror_follow(_node->global_transform(), own.head.origin,
                                              _c.home.global_position().y, distance_m(), delta));
    const Transform m = _node->global_transform();
    PoseRecord clone;
    clone.head = mirror_reflect(m, own.head);
    if (own.hand_r) clone.hand_l = mirror_reflect(m, *own.hand_r);
    if (own.hand_l) clone.hand_r = mirror_reflect(m, *own.hand_l);
    clone.fingers_l = mirror_fingers(own.fingers_r);
    clone.fingers_r = mirror_fingers(own.fingers_l);
    clone.body = mirror_body(m, own.body);
    const float scale = _c.scale ? _c.scale() : 1.0f;
    // The clone is scaled about the floor point under its hips, or under its head without hips, so
    // it keeps its footing. With a scale of 1.2 a head 1.6 m above the floor goes to 1.92.
    // Rotations need no change.
    if (scale != 1.0f && scale > 0.0f) {
        const float floor_y = _c.home.global_position().y;
        const Transform* hips = clone.body.xform("hips");
        const Vec3 over = hips ? hips->origin : clone.head.origin;
        const Vec3 pivot(over.x, floor_y, over.z);
        auto scaled = [&](const Vec3& p) { return pivot + (p - pivot) * scale; };
        clone.head.origin = scaled(clone.head.origin);
        if (clone.hand_l) clone.hand_l->origin = scaled(clone.hand_l->origin);
        if (clone.hand_r) clone.hand_r->origin = scaled(clone.hand_r->origin);
        for (auto& x : clone.body.xforms)
            if (x) x->origin = scaled(x->origin);
        for (auto& h : clone.body.hints)
            if (h) *h = scaled(*h);
        // Joints are relative to the palm, so they scale without the pivot.
        for (auto& f : clone.fingers_l) f *= scale;
        for (auto& f : clone.fingers_r) f *= scale;
    }
    _clone->apply_pose(clone.head, clone.hand_l, clone.hand_r, clone.fingers_l, clone.fingers_r, clone.body);
    _clone->set_spring_rate_hz(_c.settings.avatar_spring_bones ? SpringBones::STEP_HZ : 0.0f);
    _clone->solve(float(delta));

    SessionTransport* transport = _c.transport ? _c.transport() : nullptr;
    // The monitor's level() gives the peak since its last call, so another reader, such as one
    // using mic_monitor_level(), takes that part of the signal from the mouth.
    const float level = transport ? transport->get_local_audio_level() : _monitor.level();
    _mouth_env = mouth_step(_mouth_env, mouth_target(level), delta);
    _clone->set_mouth_open(_mouth_env);
    _place_bubble(own.head.origin, clone.head, delta);
}

// Needs a clone, which step has checked. With a head clearance of 0.2 the bubble's lower edge is
// 0.29 m above the clone's head; half the bubble's height more reaches its centre. The sideways
// shift is to the user's right.
void Mirror::_place_bubble(const Vec3& user_head, const Transform& clone_head, double delta) {
    if (!_bubble || !_bubble->showing()) return;
    Vec3 dir = flat(clone_head.origin - user_head);
    dir = glm::length(dir) > 1e-6f ? glm::normalize(dir) : Vec3(0, 0, -1);
    // Its front (+z) toward the user.
    const Basis facing = Basis::looking_at(dir);
    const float clearance = std::max(_clone->head_clearance_m(), 0.05f);
    const Vec3 at = clone_head.origin + Vec3(0, clearance + BUBBLE_RISE_M + ChatBubble::SIZE_M.y * 0.5f, 0) +
                    facing.x() * BUBBLE_OFF_X_M;
    _bubble->set_global_transform(Transform(facing, at));
    _bubble->update(float(delta));
}

}  // namespace vq
