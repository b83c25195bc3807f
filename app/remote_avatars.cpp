/*
 * Keeps a scene avatar for each connected peer and turns the pose packets it sends into smooth
 * motion. A ready event starts a coroutine that builds the rig over several frames, checks the
 * peer again and only then stores the record in the map that the other methods search. Packets
 * write nothing but targets, placement and fitted height into that record; the per-frame step
 * moves the nodes toward those targets, poses the rig from the moved nodes and lays out the name
 * tags last. The frame step also stores the clock, the local head and the room scale, which packet
 * handling and the alignment windows read, so frame and packet times must come from the same
 * clock.
 */
#include "app/remote_avatars.h"

#include <algorithm>

#include "app/peer_motion.h"
#include "app/pose_sender.h"
#include "avatar/avatar_face.h"
#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "world_ui/chat_bubble.h"
#include "home/home_space.h"
#include "messages/app_messages.h"
#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_player.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "transport/session_transport.h"
#include "world_ui/peer_menu.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

namespace {
const Color HOME_COLOR_PEER(1.0f, 0.62f, 0.15f, 1.0f);
const Color PLACEHOLDER_COLOR(0.55f, 0.6f, 0.7f, 1.0f);
const Color HAND_COLOR(0.9f, 0.75f, 0.6f, 1.0f);
// Drop from head to body centre in metres, used at spawn and again in each frame, so the body node
// hangs under the interpolated head.
constexpr float BODY_BELOW_HEAD_M = 0.75f;
// Seconds during which each incoming pose computes a remote peer's placement anew. After that the
// placement stays frozen, so the peer's own walking shows as movement.
constexpr double ALIGN_WINDOW_S = 2.0;

// Builds the comma-separated list for the log, transforms before hints, or "none" when the packet
// carried no body points.
std::string body_keys(const PoseBody& b) {
    std::string out;
    for (size_t i = 0; i < b.xforms.size(); ++i)
        if (b.xforms[i]) out += (out.empty() ? "" : ",") + std::string(PoseBody::XFORM_KEYS[i]);
    for (size_t i = 0; i < b.hints.size(); ++i)
        if (b.hints[i]) out += (out.empty() ? "" : ",") + std::string(PoseBody::HINT_KEYS[i]);
    return out.empty() ? "none" : out;
}

// The parent owns the new node and the returned pointer only borrows it. Mesh and material are
// shared, so one dot mesh can serve all finger dots of both hands.
MeshInstance* add_mesh(Node3D& parent, const char* name, std::shared_ptr<Mesh> mesh,
                       std::shared_ptr<Material> mat) {
    auto* m = parent.make_child<MeshInstance>(name);
    m->set_mesh(std::move(mesh));
    m->set_material(std::move(mat));
    return m;
}
}  // namespace

std::string safe_node_name(const std::string& id) {
    std::string out = id;
    // Each byte outside letters, digits, '-' and '_' becomes '_', so "ab:c/1" gives "ab_c_1".
    // Different ids can give the same result, so it suits node names but not map keys. The cast is
    // needed because isalnum is undefined for negative char values.
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
    return out;
}

RemoteAvatars::RemoteAvatars(Context context) : _c(std::move(context)) {}

// The avatar nodes belong to the home and scene root, not to the records, so dropping the map
// alone would leave them in the scene.
RemoteAvatars::~RemoteAvatars() {
    free_all();
}

// Looks only at the text after the last slash, ignoring case: "a/Spectator_1.glb" matches, while
// "spectator/robot.glb" does not. A URL without a slash is searched whole.
bool RemoteAvatars::url_is_spectator(const std::string& url) {
    std::string file = url.substr(url.find_last_of('/') == std::string::npos ? 0 : url.find_last_of('/') + 1);
    return to_lower(file).find("spectator") != std::string::npos;
}

bool RemoteAvatars::is_spectator(const std::string& peer_id) const {
    const Json* profile = _c.roster ? _c.roster(peer_id) : nullptr;
    return profile && url_is_spectator(json_string(*profile, "avatar_url"));
}

// A peer's own preference wins; LOCAL_INHERIT, also assumed without a preference store, falls back
// to the global anchor setting. With no settings either, the peer counts as remote.
bool RemoteAvatars::is_local(const std::string& peer_id) const {
    int mode = _c.peer_prefs ? _c.peer_prefs->local_mode(peer_id) : LOCAL_INHERIT;
    if (mode == LOCAL_INHERIT) return _c.settings && _c.settings->anchor_placement;
    return mode == LOCAL_ON;
}

std::string RemoteAvatars::display_name(const std::string& peer_id) const {
    const Json* profile = _c.roster ? _c.roster(peer_id) : nullptr;
    std::string name = profile ? json_string(*profile, "display_name") : "";
    // A member without a profile or with an empty name is shown by the first part of its id.
    return name.empty() ? utf8_prefix(peer_id, 8) : name;
}

const PeerAvatar* RemoteAvatars::get(const std::string& peer_id) const {
    auto it = _avatars.find(peer_id);
    return it == _avatars.end() ? nullptr : it->second.get();
}

std::vector<std::string> RemoteAvatars::ids() const {
    std::vector<std::string> out;
    for (auto& [id, a] : _avatars) out.push_back(id);
    return out;
}

// Builds a complete record without storing it in the map, since the peer may be gone when the rig
// arrives. The id is taken by value because the coroutine outlives the caller's argument across
// the await.
Task<std::unique_ptr<PeerAvatar>> RemoteAvatars::_spawn_avatar(std::string peer_id) {
    auto a = std::make_unique<PeerAvatar>();
    a->peer_id = peer_id;
    std::string safe = safe_node_name(peer_id);
    const Json* profile = _c.roster ? _c.roster(peer_id) : nullptr;
    a->avatar_url = profile ? json_string(*profile, "avatar_url") : "";
    // Not loaded yet: the default stands in until the swap brings the peer's own.
    if (_c.has_model && !_c.has_model(a->avatar_url)) a->avatar_url.clear();

    std::unique_ptr<AvatarRig> rig;
    if (_c.build_rig) rig = co_await _c.build_rig(a->avatar_url, "Rig_" + safe);
    auto root = std::make_unique<Node3D>("Avatar_" + safe);
    Node3D *head = nullptr, *body = nullptr;
    if (rig) {
        a->rig = root->add_child(std::move(rig));
        // With a rig these are bare anchors: the frame step interpolates them and hands their
        // transforms to the rig, so smoothing works the same for rigs and placeholders.
        head = root->make_child<Node3D>("HeadAnchor");
        body = root->make_child<Node3D>("Body");
        a->hand_l = root->make_child<Node3D>("hand_l_anchor");
        a->hand_r = root->make_child<Node3D>("hand_r_anchor");
    } else {
        auto skin = Material::lit(PLACEHOLDER_COLOR);
        auto hand_mat = Material::lit(HAND_COLOR);
        head = root->make_child<Node3D>("Head");
        add_mesh(*head, "HeadMesh", make_sphere_mesh(0.12f), skin);
        body = root->make_child<Node3D>("Body");
        add_mesh(*body, "BodyMesh", make_capsule_mesh(0.18f, 1.2f), skin);
        auto box = make_box_mesh(Vec3(0.08f, 0.04f, 0.14f));
        auto dot = make_sphere_mesh(0.008f, 8, 4);
        for (int side = 0; side < 2; ++side) {
            auto* hand = add_mesh(*root, side == 0 ? "hand_l" : "hand_r", box, hand_mat);
            // Hands and dots stay hidden until a pose carries them; the frame step then sets their
            // visibility from the current targets.
            hand->hide();
            auto& dots = side == 0 ? a->dots_hand_l : a->dots_hand_r;
            for (int j = 0; j < PoseCodec::FINGER_JOINT_COUNT; ++j) {
                // Dots are children of the hand, so finger joints can be applied as hand-relative
                // positions without the peer's placement.
                auto* d = add_mesh(*hand, "Dot", dot, hand_mat);
                d->hide();
                dots.push_back(d);
            }
            (side == 0 ? a->hand_l : a->hand_r) = hand;
        }
    }
    head->set_position(Vec3(0, DEFAULT_EYE_HEIGHT_M, -2));
    body->set_position(Vec3(0, DEFAULT_EYE_HEIGHT_M - BODY_BELOW_HEAD_M, -2));
    a->head = head;
    a->body = body;
    // The first target equals the spawn position. With the default target the head would drift to
    // the home origin before any pose arrived.
    a->t_head = head->transform();

    if (_c.mixer) {
        a->voice = _c.mixer->create_positional_player();
        a->voice->set_unit_size(3.0f);
        if (_c.flat_audio) {
            a->voice->set_attenuation_enabled(false);
            a->voice->set_panning_strength(0.0f);
        }
    }
    auto marker = HomeSpace::make_marker(HOME_COLOR_PEER);
    marker->set_name("HomeMarker_" + safe);
    a->root = _c.home ? _c.home->add_child(std::move(root)) : nullptr;
    if (a->root) {
        a->marker = _c.home->add_child(std::move(marker));
        a->marker->set_scale(Vec3(0.9f));
        a->marker->hide();
    }
    auto panel = std::make_unique<XRUiPanel>("Nametag_" + safe);
    auto menu = std::make_unique<PeerMenu>();
    // The raw pointer is taken before the menu is moved into the panel, because the unique_ptr is
    // empty afterwards.
    PeerMenu* hosted = menu.get();
    if (_c.renderer && panel->setup(*_c.renderer, std::move(menu), PeerMenu::PANEL_PX)) {
        a->tag_menu = hosted;
    } else {
        // The first menu may already have been handed to a panel whose setup failed, so a fresh
        // one is made here and owned by the record.
        a->tag_menu_unhosted = std::make_unique<PeerMenu>();
        a->tag_menu = a->tag_menu_unhosted.get();
    }
    a->tag_panel = _c.scene_root ? _c.scene_root->add_child(std::move(panel)) : nullptr;
    if (_c.wire_tag_menu) a->tag_connections = _c.wire_tag_menu(peer_id, *a->tag_menu);
    co_return a;
}

// Takes the avatar apart from the outside in: the transport lets go of the voice player before it
// is freed, and the menu's connections are dropped before the panel holding the menu is deleted.
// It works for a record that never reached the map, but does not erase one that did; callers do
// that.
void RemoteAvatars::_destroy(PeerAvatar& a) {
    if (_transport) _transport->detach_peer_audio(a.peer_id);
    if (a.voice) a.voice->stop();
    a.voice.reset();
    a.tag_connections.clear();
    if (a.root && a.root->parent()) a.root->parent()->delete_child(a.root);
    if (a.marker && a.marker->parent()) a.marker->parent()->delete_child(a.marker);
    if (a.tag_panel && a.tag_panel->parent()) a.tag_panel->parent()->delete_child(a.tag_panel);
    a.root = a.marker = nullptr;
    a.tag_panel = nullptr;
    a.tag_menu = nullptr;
    a.tag_menu_unhosted.reset();
    a.rig = nullptr;
}

Task<void> RemoteAvatars::on_peer_ready(std::string peer_id) {
    auto avatar = co_await _spawn_avatar(peer_id);  // a rig is built over several frames
    // The peer may have left, or the transport been cleared, while the rig was being built, so the
    // connection is checked after the await and not before it.
    auto connected = _transport ? _transport->get_connected_peers() : std::vector<std::string>{};
    if (!_transport || std::find(connected.begin(), connected.end(), peer_id) == connected.end() ||
        _avatars.count(peer_id)) {
        _destroy(*avatar);
        co_return;
    }
    // The reference is taken before the move and stays valid, since moving the unique_ptr into the
    // map does not move the record itself.
    PeerAvatar& a = *avatar;
    _avatars[peer_id] = std::move(avatar);
    _update_slot(a);
    Error e = _transport->attach_peer_audio(peer_id, a.voice.get());
    log_info(strf("[varquel] peer %s ready; attach_peer_audio -> %s", peer_id.c_str(), error_text(e)));
    // Needs the record in the map, as it looks the peer up by id. The spawn signal comes after it
    // for the same reason: its listeners can then swap the rig or set the height at once.
    apply_prefs(peer_id);
    avatar_spawned.emit(peer_id);
    _show_peers_status();
    co_await _greet_later(peer_id);
}

Task<void> RemoteAvatars::_greet_later(std::string peer_id) {
    co_await delay(1.0);
    // The transport may have been cleared or have disconnected during the one-second delay. The
    // greeting goes to this one peer only.
    if (!_transport || _transport->get_state() != TransportState::CONNECTED) co_return;
    _transport->send_data(Channel::BULK, encode_greeting(_identity), peer_id);
}

// Lists the transport's connected peers and not the avatars, so a peer whose rig is still being
// built already appears.
void RemoteAvatars::_show_peers_status() {
    if (!_c.set_status || !_transport) return;
    std::string list;
    for (auto& id : _transport->get_connected_peers()) list += (list.empty() ? "" : ", ") + display_name(id);
    _c.set_status("peers: " + list);
}

void RemoteAvatars::on_peer_lost(const std::string& peer_id) {
    free_avatar(peer_id);
    _show_peers_status();
}

void RemoteAvatars::show_chat(const std::string& peer_id, const std::string& text, double seconds,
                              int font_px) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end() || !it->second->tag_panel) return;
    PeerAvatar& a = *it->second;
    if (!a.bubble && _c.renderer) {
        auto bubble = std::make_unique<ChatBubble>("Bubble");
        if (!bubble->setup(*_c.renderer)) return;
        // Its bottom edge BUBBLE_RISE_M above the head's clearance point, to the viewer's right of
        // the tag and a little nearer, so the tail points down toward the name.
        bubble->set_position(Vec3(BUBBLE_OFF_X_M,
                                  BUBBLE_RISE_M + ChatBubble::SIZE_M.y * 0.5f - TAG_GAP_M - TAG_HALF_H_M,
                                  BUBBLE_OFF_Z_M));
        a.bubble = a.tag_panel->add_child(std::move(bubble));
    }
    if (a.bubble) a.bubble->show_message(text, seconds, font_px);
}

// An empty result has two meanings: the peer has no avatar, or its URL was cleared at spawn
// because its model was not available yet.
std::string RemoteAvatars::pending_url(const std::string& peer_id) const {
    const PeerAvatar* a = get(peer_id);
    if (!a) return {};
    return a->swap_url ? *a->swap_url : a->avatar_url;
}

Task<void> RemoteAvatars::swap_peer_rig(std::string peer_id, std::string url) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end() || !it->second->rig || !_c.build_rig) co_return;
    PeerAvatar* record = it->second.get();
    // Marks this build as the current one; the check after the await compares against it. If the
    // same URL is requested twice, the first build to finish clears the mark and the second is
    // dropped.
    record->swap_url = url;
    std::unique_ptr<AvatarRig> rig = co_await _c.build_rig(url, "Rig_" + safe_node_name(peer_id));
    it = _avatars.find(peer_id);
    // Gone, replaced by a new record, or overtaken by a newer swap: this rig is never shown.
    if (it == _avatars.end() || it->second.get() != record || record->swap_url != url) co_return;
    record->swap_url.reset();
    // A failed build leaves the old rig and avatar_url in place; the mark is already cleared, so
    // pending_url reports the old URL again.
    if (!rig || !record->root) co_return;
    record->root->delete_child(record->rig);
    record->rig = record->root->add_child(std::move(rig));
    record->avatar_url = url;
    // A new rig knows nothing of the height learned so far, so it is fitted at once. Heights up to
    // 0.05 m mean none has been learned.
    if (record->fit_head_y > 0.05f)
        record->rig->fit_height(record->fit_head_y / (_scale > 0.0f ? _scale : 1.0f));
    log_info(strf("[varquel] peer avatar swapped in (%s)", record->root->name().c_str()));
}

void RemoteAvatars::set_announced_height(const std::string& peer_id, float height_m) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    PeerAvatar& a = *it->second;
    if (height_m > 0.1f) {
        a.height_override = true;
        a.fit_head_y = height_m;
        // The room scale is divided out because poses are unscaled the same way: an eye height of
        // 1.6 m at scale 2 fits the rig to 0.8 m. A scale of zero or less counts as 1.
        if (a.rig) a.rig->fit_height(height_m / (_scale > 0.0f ? _scale : 1.0f));
    } else if (a.height_override) {
        // Runs only when an announcement was in force, so repeated withdrawals do not restart
        // learning. Setting the height to 0 lets the next pose above 0.02 m be taken; until then
        // the rig keeps its old fit.
        a.height_override = false;
        a.fit_head_y = 0;
        a.fit_until = _t + FIT_RELEARN_S;
    }
}

void RemoteAvatars::free_avatar(const std::string& peer_id) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    _destroy(*it->second);
    _avatars.erase(it);
    log_info("[varquel] avatar freed: " + utf8_prefix(peer_id, 8));
}

void RemoteAvatars::free_all() {
    for (auto& [id, a] : _avatars) _destroy(*a);
    _avatars.clear();
}

// Applies everything that follows from the preferences and the profile: volume, visibility,
// placement, slot and tag. Blocked peers and spectators are both silent and hidden, while a muted
// peer stays visible.
void RemoteAvatars::apply_prefs(const std::string& peer_id) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    PeerAvatar& a = *it->second;
    bool blocked = _c.peer_prefs && _c.peer_prefs->is_blocked(peer_id);
    bool muted = _c.peer_prefs && _c.peer_prefs->is_muted(peer_id);
    bool spectator = is_spectator(peer_id);
    const float volume = _c.peer_prefs ? float(_c.peer_prefs->volume(peer_id)) : 1.0f;
    if (_transport) _transport->set_peer_volume(peer_id, muted || blocked || spectator ? 0.0f : volume);
    if (a.root) a.root->set_visible(!blocked && !spectator);
    if (is_local(peer_id)) a.place = Transform();
    _update_slot(a);
    apply_nametag(peer_id);
}

void RemoteAvatars::_update_slot(PeerAvatar& a) {
    if (is_local(a.peer_id)) {
        a.slot = -1;
        return;
    }
    // A peer keeps its slot while it stays remote, so others joining or leaving do not shift it.
    // With slots 0 and 2 taken by others, a newcomer gets 1.
    if (a.slot >= 0) return;
    std::vector<int> taken;
    for (auto& [id, other] : _avatars)
        if (other.get() != &a && other->slot >= 0) taken.push_back(other->slot);
    a.slot = first_free_slot(taken);
}

// Recomputes the whole tag state from roster, preferences and host status, so it can be called
// after a change to any of them. A spectator's tag shows only to the host. A blocked peer's tag
// stays, which keeps its menu within reach.
void RemoteAvatars::apply_nametag(const std::string& peer_id) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    PeerAvatar& a = *it->second;
    bool spectator = is_spectator(peer_id);
    bool host = _c.is_host && _c.is_host();
    if (a.tag_panel) a.tag_panel->set_visible(!spectator || host);
    a.tag_text = display_name(peer_id) + (spectator ? "  (spectator)" : "");
    if (!a.tag_menu) return;
    PeerMenu& m = *a.tag_menu;
    m.set_display_name(a.tag_text);
    const PeerPrefs* prefs = _c.peer_prefs;
    m.set_state(prefs && prefs->is_muted(peer_id), prefs && prefs->is_blocked(peer_id),
                prefs && prefs->is_friend(peer_id), is_local(peer_id));
    m.set_volume(prefs ? prefs->volume(peer_id) : PEER_VOLUME_DEFAULT);
    m.set_can_kick(host);
    m.set_screen_grant(host, host && _c.uses_screen && _c.uses_screen(peer_id));
    // Outside a room the host id is empty, so an empty peer id must not count as a match.
    m.set_block_leaves(_c.host_id && !peer_id.empty() && _c.host_id() == peer_id);
}

void RemoteAvatars::show_speaking(const std::function<bool(const std::string&)>& speaking) {
    for (auto& [id, a] : _avatars) {
        // Kept in the record as well as on the tag, because the frame step passes it on when
        // choosing whom the avatars look at.
        a->speaking = speaking(id);
        if (a->tag_menu) a->tag_menu->set_speaking(a->speaking);
    }
}

// Does not store the preference itself. The slot and tag steps read it through is_local, so the
// caller must have saved it first.
void RemoteAvatars::set_local_placement(const std::string& peer_id, bool local) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    PeerAvatar& a = *it->second;
    if (local)
        a.place = Transform();
    else
        a.align_until = _t + ALIGN_WINDOW_S;
    _update_slot(a);
    if (a.marker) a.marker->set_transform(a.place);
    apply_nametag(peer_id);
}

// Left-multiplying by fix re-expresses home-frame values in the new home frame. If the home moves
// 1 m along +x, fix subtracts 1 from x: a peer at x = 3 becomes x = 2 and stays on the same spot
// in the room. Local peers are skipped, as their poses already belong to the home.
void RemoteAvatars::keep_in_room(const Transform& fix) {
    for (auto& [id, a] : _avatars) {
        if (is_local(id)) continue;
        a->place = fix * a->place;
        if (a->marker) a->marker->set_transform(a->place);
        // The interpolation targets move with it, so the avatar does not glide back.
        a->t_head = fix * a->t_head;
        if (a->t_hand_l) a->t_hand_l = fix * *a->t_hand_l;
        if (a->t_hand_r) a->t_hand_r = fix * *a->t_hand_r;
        for (auto& x : a->t_body.xforms)
            if (x) x = fix * *x;
        for (auto& h : a->t_body.hints)
            if (h) h = fix.xform(*h);
        // The displayed nodes and the interpolated body move along with the targets; if only one
        // side moved, the next frames would glide between the two.
        if (a->head) a->head->set_transform(fix * a->head->transform());
        for (Node3D* hand : {a->hand_l, a->hand_r})
            if (hand) hand->set_transform(fix * hand->transform());
        for (auto& x : a->body_lerp.xforms)
            if (x) x = fix * *x;
        for (auto& h : a->body_lerp.hints)
            if (h) h = fix.xform(*h);
    }
}

bool RemoteAvatars::bring(const std::string& peer_id) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return false;
    // Only opens the window; the placement itself changes when the next pose arrives.
    it->second->align_until = _t + ALIGN_WINDOW_S;
    return true;
}

void RemoteAvatars::refit_peers(float scale) {
    _scale = scale;
    for (auto& [id, a] : _avatars)
        if (a->rig && a->fit_head_y > 0.05f)
            a->rig->fit_height(a->fit_head_y / (scale > 0.0f ? scale : 1.0f));
}

// Visibility is worked out only at the moment of the call. Call it again after a first pose or a
// change of blocking, or the markers keep their old state.
void RemoteAvatars::show_markers(bool shown) {
    for (auto& [id, a] : _avatars)
        if (a->marker)
            a->marker->set_visible(shown && a->got_pose && !(_c.peer_prefs && _c.peer_prefs->is_blocked(id)));
}

std::vector<XRUiPanel*> RemoteAvatars::tag_panels(bool shown_only) const {
    std::vector<XRUiPanel*> out;
    // A panel without a canvas is left out even when all tags are asked for.
    for (auto& [id, a] : _avatars)
        if (a->tag_panel && a->tag_panel->canvas() && (!shown_only || a->tag_panel->is_visible_in_tree()))
            out.push_back(a->tag_panel);
    return out;
}

void RemoteAvatars::on_pose(const std::string& peer_id, const std::string& data, double t) {
    auto it = _avatars.find(peer_id);
    if (it == _avatars.end()) return;
    // A packet that fails to decode is dropped before the avatar's state changes, so the last good
    // targets stay in force.
    if (!PoseCodec::decode_into(data, _decoded)) return;
    PeerAvatar& a = *it->second;
    const PoseRecord& p = _decoded;
    if (!a.got_pose) {
        a.got_pose = true;
        a.align_until = t + ALIGN_WINDOW_S;
        a.place = Transform();
        // An announced height can arrive before the first pose and must survive it; otherwise
        // learning starts from nothing.
        if (!a.height_override) a.fit_head_y = 0;
        log_info(strf("[varquel] first pose from %s (%zu bytes, ts=%lld, hands=%s, fingers=%zu/%zu, body=%s)",
                      peer_id.c_str(), data.size() + 1, static_cast<long long>(p.timestamp_ms),
                      p.hand_l || p.hand_r ? "true" : "false", p.fingers_l.size(), p.fingers_r.size(),
                      body_keys(p.body).c_str()));
    }
    if (!is_local(peer_id) && t < a.align_until) {
        // Checked on each packet of the window, because the placement needs a slot and a change of
        // the global setting may have turned a local peer remote.
        _update_slot(a);
        a.place = face_to_face_placement(_local_head, p.head, a.slot);
    }
    // The fitted height only grows within a window, in steps above 2 cm: after 1.60 m, a head at
    // 1.61 m is ignored and one at 1.63 m refits the rig. A peer that starts crouched is thus
    // corrected when it stands up, while small bobbing does not refit it.
    if ((t < a.align_until || t < a.fit_until) && !a.height_override &&
        p.head.origin.y > a.fit_head_y + 0.02f) {
        a.fit_head_y = p.head.origin.y;
        if (a.rig) a.rig->fit_height(a.fit_head_y / (_scale > 0.0f ? _scale : 1.0f));
    }
    if (a.marker) a.marker->set_transform(a.place);

    // Targets: the received pose carried into the local home frame, then unscaled by the room scale.
    PoseRecord& target = _target;
    // Copying the whole record first clears what the previous packet left in the reused buffer and
    // carries over the fields that need no placement, such as the hand-relative fingers.
    target = p;
    target.head = a.place * p.head;
    if (p.hand_l) target.hand_l = a.place * *p.hand_l;
    if (p.hand_r) target.hand_r = a.place * *p.hand_r;
    for (size_t i = 0; i < p.body.xforms.size(); ++i)
        if (p.body.xforms[i]) target.body.xforms[i] = a.place * *p.body.xforms[i];
    // Hints are bare points, so they are transformed as positions and have no rotation to combine.
    for (size_t i = 0; i < p.body.hints.size(); ++i)
        if (p.body.hints[i]) target.body.hints[i] = a.place.xform(*p.body.hints[i]);
    if (_scale != 1.0f && _scale > 0.0f) scale_pose_about_floor(target, 1.0f / _scale);
    a.t_head = target.head;
    a.t_hand_l = target.hand_l;
    a.t_hand_r = target.hand_r;
    a.t_fingers_l = target.fingers_l;
    a.t_fingers_r = target.fingers_r;
    a.t_body = target.body;
    bool has_body = !a.t_body.empty();
    if (has_body && !a.body_seen)
        log_info(
            strf("[varquel] body points flowing from %s: %s", peer_id.c_str(), body_keys(a.t_body).c_str()));
    if (!has_body && a.body_seen) log_info(strf("[varquel] body points from %s stopped", peer_id.c_str()));
    a.body_seen = has_body;
    if (a.rig) {
        // A ratio of zero leaves the rig's last value untouched.
        if (p.crouch > 0.0f) a.rig->set_crouch_ratio(p.crouch);
        // With tracked hips the real hip position decides, so the seated flag is passed on only
        // without them.
        a.rig->set_seated(p.seated && !p.body.xform("hips"));
    }
}

// Order matters: the head and hands are interpolated first, then the rig is posed from them, and
// its solve comes after the springs and face have their inputs.
void RemoteAvatars::advance(double delta, double t, const Transform& local_head, const Vec3& viewer,
                            float scale) {
    _t = t;
    _local_head = local_head;
    _scale = scale;
    // One weight for all avatars and parts, so head, hands and body close the same share of their
    // distance in this frame.
    float w = pose_lerp_weight(delta);
    // Whom each avatar's eyes may follow: the viewer and every other peer, in the heads' space.
    std::vector<LookCandidate> people;
    people.push_back({viewer, false, true});
    for (auto& [id, ap] : _avatars)
        if (ap->head) people.push_back({ap->head->position(), ap->speaking, false});
    for (auto& [id, ap] : _avatars) {
        PeerAvatar& a = *ap;
        if (!a.head) continue;
        a.head->set_transform(approach(a.head->transform(), a.t_head, w));
        if (a.rig && _transport) {
            a.mouth_env = mouth_step(a.mouth_env, mouth_target(_transport->get_peer_audio_level(id)), delta);
            a.rig->set_mouth_open(a.mouth_env);
        }
        Vec3 head_pos = a.head->position();
        if (a.tag_panel) a.tag_panel->update(float(delta));
        if (a.body) a.body->set_position(head_pos - Vec3(0, BODY_BELOW_HEAD_M, 0));
        approach_body(a.body_lerp, a.t_body, w);
        for (int side = 0; side < 2; ++side) {
            Node3D* hand = side == 0 ? a.hand_l : a.hand_r;
            const auto& target = side == 0 ? a.t_hand_l : a.t_hand_r;
            const auto& fingers = side == 0 ? a.t_fingers_l : a.t_fingers_r;
            auto& dots = side == 0 ? a.dots_hand_l : a.dots_hand_r;
            if (!hand) continue;
            hand->set_visible(target.has_value());
            // A lost hand keeps its last transform while hidden, so on its return it glides from
            // there to the new target.
            if (target) hand->set_transform(approach(hand->transform(), *target, w));
            for (size_t j = 0; j < dots.size(); ++j) {
                bool on = target && j < fingers.size();
                dots[j]->set_visible(on);
                if (on) dots[j]->set_position(fingers[j]);
            }
        }
        if (a.rig) {
            auto hand_pose = [](Node3D* n, const std::optional<Transform>& t) {
                // Gives the interpolated transform, not the target, and nothing when the latest
                // pose had no such hand.
                return n && t ? std::optional<Transform>(n->transform()) : std::nullopt;
            };
            a.rig->apply_pose(a.head->transform(), hand_pose(a.hand_l, a.t_hand_l),
                              hand_pose(a.hand_r, a.t_hand_r), a.t_fingers_l, a.t_fingers_r, a.body_lerp);
            const bool springs_on = !_c.settings || _c.settings->avatar_spring_bones;
            a.rig->set_spring_rate_hz(
                springs_on ? SpringBones::rate_for_distance(glm::length(head_pos - viewer)) : 0.0f);
            if (AvatarFace* face = a.rig->face()) {
                std::vector<LookCandidate> others;
                for (const LookCandidate& p : people)
                    if (p.viewer || p.position != head_pos) others.push_back(p);
                auto target = pick_look_target(a.head->transform(), others);
                // Visemes are fetched only for a face that can show them; otherwise the face is
                // told there are none.
                face->set_visemes(_transport && face->has_visemes() ? _transport->get_peer_visemes(id)
                                                                    : std::nullopt);
                face->set_look_at_enabled(!_c.settings || _c.settings->avatar_look_at);
                face->set_look_target(target ? std::optional<Vec3>(a.root->global_transform().xform(*target))
                                             : std::nullopt);
            }
            a.rig->solve(float(delta));
        }
        if (a.bubble) a.bubble->update(float(delta));
        if (a.voice) a.voice->set_position(a.head->global_position());
    }
    // Runs after the loop because separating the tags needs all heads at their final positions for
    // this frame.
    _place_tags(viewer);
}

// Works in two passes: each tag is first put above its own head, then the visible ones are moved
// apart together.
void RemoteAvatars::_place_tags(const Vec3& viewer) {
    std::vector<PeerAvatar*> shown;
    std::vector<Vec3> centres;
    std::vector<Vec2> halves;
    for (auto& [id, a] : _avatars) {
        if (!a->tag_panel || !a->head) continue;
        float clearance = a->rig ? std::max(a->rig->head_clearance_m(), 0.05f) : TAG_FALLBACK_CLEAR_M;
        const Vec3 head = a->head->global_position();
        const float scale = name_tag_scale(head, viewer);
        Transform pose = name_tag_pose(head, viewer, clearance, scale);
        a->tag_panel->set_global_transform(pose);
        // Hidden tags are still positioned, but they must not push visible ones aside.
        if (!a->tag_panel->is_visible_in_tree()) continue;
        shown.push_back(a.get());
        centres.push_back(pose.origin);
        // Half extents at the drawn size: a panel 0.4 m wide at tag scale 2 counts as 0.4 m to
        // each side of its centre.
        halves.push_back(a->tag_panel->size_m() * (0.5f * scale));
    }
    if (shown.size() < 2) return;
    std::vector<Vec3> lifted = unclutter_tags(centres, halves, viewer);
    for (size_t i = 0; i < shown.size(); ++i) {
        // Only the origin is replaced, so the facing and scale from the first pass remain.
        Transform pose = shown[i]->tag_panel->global_transform();
        pose.origin = lifted[i];
        shown[i]->tag_panel->set_global_transform(pose);
    }
}

}  // namespace vq
