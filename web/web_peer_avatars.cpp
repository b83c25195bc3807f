/*
 * Draws each remote peer in the scene, first as a capsule and then as an avatar rig once a model
 * is ready. Profiles start coroutines that fetch a model and build the rig over several frames,
 * while incoming poses only store targets in the peer's record. The per-frame advance eases the
 * scene nodes toward those targets and solves the rigs. It also keeps the clock and the viewer's
 * pose that the next incoming pose is placed with.
 */
#include "web/web_peer_avatars.h"

#include <algorithm>

#include "app/avatar_models.h"
#include "app/peer_motion.h"
#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "platform/core/log.h"
#include "platform/core/signal.h"
#include "platform/core/text.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"

namespace vq {

namespace {
// Seconds after a peer's first pose in which its placement and measured height may still change.
constexpr double ALIGN_WINDOW_S = 2.0;
constexpr float START_EYE_Y = 1.6f;
constexpr float CAPSULE_BELOW_HEAD_M = 0.25f;
const Color CAPSULE_COLOR(0.95f, 0.55f, 0.25f, 1.0f);

// Different ids can give one name ("a.b" and "a/b" both become "a_b"), so peers are looked up by
// id, not by node name.
std::string node_safe(const std::string& id) {
    std::string out = id;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
    return out;
}
}  // namespace

// What is known of one peer. The node pointers do not own: the nodes belong to the scene tree
// under `root`, and `root` to the world. The t_ fields are targets, with the head, hands and body
// already moved by `place`.
struct WebPeerAvatars::Peer {
    std::string id;
    Node3D* root = nullptr;
    MeshInstance* capsule = nullptr;
    AvatarRig* rig = nullptr;
    Node3D* head = nullptr;
    Node3D* hand_l = nullptr;
    Node3D* hand_r = nullptr;
    std::string url;  // as the profile names it ("" for the default)
    std::string model;
    int build = 0;  // the newest build; an older one that returns is dropped
    Transform t_head;
    std::optional<Transform> t_hand_l, t_hand_r;
    std::vector<Vec3> t_fingers_l, t_fingers_r;
    // `body_lerp` is the eased copy of `t_body` that the rig is given.
    PoseBody t_body, body_lerp;
    bool got_pose = false;
    double align_until = 0;
    int slot = -1;
    // Maps the peer's own tracking space into the viewer's scene.
    Transform place;
    // Head height the rig is fitted to, from the profile or the highest head seen while aligning;
    // 0 when not known yet.
    float fit_head_y = 0;
    bool height_override = false;
    float mouth_env = 0;
};

WebPeerAvatars::WebPeerAvatars(Context context) : _c(std::move(context)) {
    _repo = std::make_unique<AvatarRepo>(_c.scheduler, _c.http, AvatarRepo::Options{});
    _models = std::make_unique<AvatarModels>("");
    _models->set_repo(_repo.get());
}

// Dropping removes nodes from `_c.world`, so the world must still exist here.
WebPeerAvatars::~WebPeerAvatars() {
    drop_all();
}

// A second spawn of a known id does nothing, even with another avatar or height: changes go
// through set_profile.
void WebPeerAvatars::spawn(const std::string& peer_id, const std::string& avatar_url, float height_m) {
    if (_peers.count(peer_id)) return;
    auto p = std::make_unique<Peer>();
    p->id = peer_id;
    p->root = _c.world.make_child<Node3D>("Avatar_" + node_safe(peer_id));
    p->head = p->root->make_child<Node3D>("HeadAnchor");
    p->hand_l = p->root->make_child<Node3D>("hand_l_anchor");
    p->hand_r = p->root->make_child<Node3D>("hand_r_anchor");
    p->capsule = p->root->add_child(std::make_unique<MeshInstance>("Capsule", make_capsule_mesh(0.18f, 0.5f),
                                                                   Material::lit(CAPSULE_COLOR)));
    p->head->set_position(Vec3(0, START_EYE_Y, -2.0f));
    // The target starts where the head is, so advance does not pull it away before the first pose
    // arrives.
    p->t_head = p->head->transform();
    std::vector<int> taken;
    // Collected before this peer enters the map, so its own unset slot of -1 is not among them.
    for (auto& [id, other] : _peers) taken.push_back(other->slot);
    p->slot = first_free_slot(taken);
    // set_profile finds the peer through the map, so the record goes in first.
    _peers[peer_id] = std::move(p);
    if (_c.drawn_changed) _c.drawn_changed(peer_id, "capsule");
    set_profile(peer_id, avatar_url, height_m);
}

void WebPeerAvatars::set_profile(const std::string& peer_id, const std::string& avatar_url, float height_m) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return;
    Peer& p = *it->second;
    // A height of 0.1 or less means none was given. The old fit then stays until poses measure a
    // new one.
    if (height_m > 0.1f) {
        p.height_override = true;
        p.fit_head_y = height_m;
        if (p.rig) p.rig->fit_height(height_m);
    } else {
        p.height_override = false;
    }
    // The build count lets the first call through even when both URLs are "". Afterwards the same
    // URL starts nothing, also when its earlier build failed.
    if (p.build > 0 && avatar_url == p.url) return;
    p.url = avatar_url;
    _c.scheduler.spawn(_build(peer_id, avatar_url));
}

// Gives true once the repository holds the model, false when fetching fails or this object is
// gone. It looks again each frame until one of these happens.
Task<bool> WebPeerAvatars::_have_model(std::string url) {
    auto guard = lifetime_token();
    if (_repo->get_prototype(url)) co_return true;
    auto outcome = std::make_shared<std::optional<bool>>();
    // Connected before the request, so an answer given during the request itself is not missed.
    std::vector<Connection> links;
    links.push_back(_repo->avatar_ready.connect([url, outcome](const std::string& u) {
        if (u == url) *outcome = true;
    }));
    links.push_back(
        _repo->avatar_failed.connect([url, outcome](const std::string& u, const std::string& why) {
            if (u != url) return;
            log_warning("WebPeerAvatars", "avatar " + url + " unavailable: " + why);
            *outcome = false;
        }));
    _repo->request_avatar(url);
    while (!*outcome) {
        co_await next_frame();
        // Tested before `_repo` is touched again, since the owner may have been destroyed during
        // the wait.
        if (guard.expired()) co_return false;
        if (_repo->get_prototype(url)) co_return true;
    }
    co_return **outcome;
}

// The strings are taken by value because the coroutine outlives the call that started it.
Task<void> WebPeerAvatars::_build(std::string peer_id, std::string url) {
    auto guard = lifetime_token();
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) co_return;
    const int build = ++it->second->build;
    Peer* record = it->second.get();
    // While a build waits, its peer may be dropped or given a newer build. `record` is read only
    // after the map shows it still holds that record.
    auto current = [&] {
        auto now = _peers.find(peer_id);
        return !guard.expired() && now != _peers.end() && now->second.get() == record &&
               record->build == build;
    };
    std::string model = url.empty() ? _c.default_avatar_url : url;
    bool have = co_await _have_model(model);
    if (!current()) co_return;
    // One fallback only: a failed custom model tries the default, while a failed default is not
    // tried twice.
    if (!have && model != _c.default_avatar_url) {
        model = _c.default_avatar_url;
        have = co_await _have_model(model);
        if (!current()) co_return;
    }
    if (!have) co_return;  // it stays a capsule
    std::unique_ptr<AvatarRig> rig = co_await _models->build_rig(model, "Rig_" + node_safe(peer_id));
    // Without a rig, whatever is drawn now stays, be it the capsule or an earlier rig.
    if (!current() || !rig) co_return;
    record->model = model;
    _use_rig(*record, std::move(rig));
}

void WebPeerAvatars::_use_rig(Peer& p, std::unique_ptr<AvatarRig> rig) {
    if (p.capsule) p.root->delete_child(p.capsule);
    p.capsule = nullptr;
    if (p.rig) p.root->delete_child(p.rig);
    p.rig = p.root->add_child(std::move(rig));
    // Poses or a profile may have set the height while the rig was being built, so it is applied
    // here.
    if (p.fit_head_y > 0.05f) p.rig->fit_height(p.fit_head_y);
    log_info(strf("[varquel] peer %s drawn as its avatar", utf8_prefix(p.id, 8).c_str()));
    if (_c.drawn_changed) _c.drawn_changed(p.id, "rig");
}

void WebPeerAvatars::drop(const std::string& peer_id) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end()) return;
    // The root is reached through the record, so it goes before the record is erased. `peer_id`
    // may be the map's own key, as in drop_all, and must not be read after the erase.
    _c.world.delete_child(it->second->root);
    _peers.erase(it);
}

void WebPeerAvatars::drop_all() {
    while (!_peers.empty()) drop(_peers.begin()->first);
}

std::vector<std::string> WebPeerAvatars::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, p] : _peers) out.push_back(id);
    return out;
}

// Null for an unknown peer or one still drawn as a capsule. A later build or drop deletes the rig,
// so the pointer is not for keeping.
const AvatarRig* WebPeerAvatars::rig(const std::string& peer_id) const {
    auto it = _peers.find(peer_id);
    return it == _peers.end() ? nullptr : it->second->rig;
}

// The model in use, which is the default one after a fallback; "" until the first rig.
std::string WebPeerAvatars::model_url(const std::string& peer_id) const {
    auto it = _peers.find(peer_id);
    return it == _peers.end() ? "" : it->second->model;
}

// Data that does not decode leaves the earlier targets standing. `_decoded` is shared by all peers
// and overwritten by the next call, so what is needed later is copied into the record.
void WebPeerAvatars::on_pose(const std::string& peer_id, const std::string& data) {
    auto it = _peers.find(peer_id);
    if (it == _peers.end() || !PoseCodec::decode_into(data, _decoded)) return;
    Peer& a = *it->second;
    const PoseRecord& p = _decoded;
    if (!a.got_pose) {
        a.got_pose = true;
        a.align_until = _t + ALIGN_WINDOW_S;
        // Clears a height left from a withdrawn profile, which would otherwise hide a lower
        // measured one.
        if (!a.height_override) a.fit_head_y = 0;
    }
    // With a first pose at 10 s the placement follows the viewer until 12 s. After that it is
    // frozen, and the peer's own steps show as movement.
    if (_t < a.align_until) a.place = face_to_face_placement(_viewer, p.head, a.slot);
    // The fit only grows, so crouching does not shrink the avatar, and the 2 cm margin avoids
    // refits over jitter: after 1.50 m, 1.51 is ignored and 1.60 refits. The height is read before
    // `place` is applied.
    if (_t < a.align_until && !a.height_override && p.head.origin.y > a.fit_head_y + 0.02f) {
        a.fit_head_y = p.head.origin.y;
        if (a.rig) a.rig->fit_height(a.fit_head_y);
    }
    a.t_head = a.place * p.head;
    a.t_hand_l = p.hand_l ? std::optional<Transform>(a.place * *p.hand_l) : std::nullopt;
    a.t_hand_r = p.hand_r ? std::optional<Transform>(a.place * *p.hand_r) : std::nullopt;
    a.t_fingers_l = p.fingers_l;
    a.t_fingers_r = p.fingers_r;
    a.t_body = p.body;
    for (auto& x : a.t_body.xforms)
        if (x) x = a.place * *x;
    for (auto& h : a.t_body.hints)
        if (h) h = a.place.xform(*h);
    if (a.rig) {
        if (p.crouch > 0.0f) a.rig->set_crouch_ratio(p.crouch);
        // A body transform for the hips takes precedence over the seated flag.
        a.rig->set_seated(p.seated && !p.body.xform("hips"));
    }
}

void WebPeerAvatars::advance(double delta, const Transform& viewer) {
    _t += delta;
    _viewer = viewer;
    // One weight per frame, shared by every peer's head, hands and body.
    const float w = pose_lerp_weight(delta);
    for (auto& [id, ap] : _peers) {
        Peer& a = *ap;
        a.head->set_transform(approach(a.head->transform(), a.t_head, w));
        const Vec3 head_pos = a.head->position();
        if (a.capsule) a.capsule->set_position(head_pos - Vec3(0, CAPSULE_BELOW_HEAD_M, 0));
        if (!a.rig) continue;
        approach_body(a.body_lerp, a.t_body, w);
        for (int side = 0; side < 2; ++side) {
            Node3D* hand = side == 0 ? a.hand_l : a.hand_r;
            const auto& target = side == 0 ? a.t_hand_l : a.t_hand_r;
            // A hand with no target keeps its anchor where it was, and eases on from there when it
            // returns.
            if (target) hand->set_transform(approach(hand->transform(), *target, w));
        }
        // Passes the eased anchor, or nothing when the hand has no target, so the rig is not posed
        // from a stale anchor.
        auto hand_pose = [](Node3D* n, const std::optional<Transform>& t) {
            return t ? std::optional<Transform>(n->transform()) : std::nullopt;
        };
        if (_c.voice_level) {
            a.mouth_env = mouth_step(a.mouth_env, mouth_target(_c.voice_level(id)), delta);
            a.rig->set_mouth_open(a.mouth_env);
        }
        a.rig->apply_pose(a.head->transform(), hand_pose(a.hand_l, a.t_hand_l),
                          hand_pose(a.hand_r, a.t_hand_r), a.t_fingers_l, a.t_fingers_r, a.body_lerp);
        // Distance is taken from the eased head to the viewer, and the rate is set before the
        // solve of this frame.
        a.rig->set_spring_rate_hz(SpringBones::rate_for_distance(glm::length(head_pos - viewer.origin)));
        a.rig->solve(float(delta));
    }
}

}  // namespace vq
