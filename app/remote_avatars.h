// RemoteAvatars: one avatar per peer whose media the transport made ready. It spawns the avatar
// (a humanoid rig built off the main thread; a placeholder of head sphere, capsule body and hand
// boxes with 25 finger dots when no rig can be set up), decodes received pose packets, places the
// peer face to face in front of the user (or at its own home pose for a peer in the same physical
// room), scales it, and moves every avatar toward its latest pose each frame: the rig is posed
// from the interpolated head, hands, fingers and body, its mouth follows the voice level, and
// the name tag floats above its head facing the viewer. The tag is the peer menu on its own world
// panel; the shell wires its events (wire_tag_menu) and this component feeds it the peer's state.
// The peer's voice plays on a positional player at the head. Owned by the main scene; main thread
// only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/signal.h"
#include "platform/core/task.h"
#include "platform/math/transform.h"
#include "platform/xr/xr_interface.h"
#include "pose/pose_codec.h"

namespace vq {

class AppSettings;
class AudioMixer;
class AvatarRig;
class ChatBubble;
class Renderer;
class AudioPlayer;
class Node3D;
class PeerMenu;
class PeerPrefs;
class SessionTransport;
class XRUiPanel;

struct PeerAvatar {
    std::string peer_id;
    Node3D* root = nullptr;    // under the home space
    AvatarRig* rig = nullptr;  // under the root; null for a placeholder
    Node3D* head = nullptr;
    Node3D* body = nullptr;
    Node3D* hand_l = nullptr;
    Node3D* hand_r = nullptr;
    std::vector<Node3D*> dots_hand_l, dots_hand_r;
    Node3D* marker = nullptr;        // under the home space
    XRUiPanel* tag_panel = nullptr;  // under the scene root
    PeerMenu* tag_menu = nullptr;    // the tag's content
    // Holds the menu when there is nothing to draw it with (no renderer): it still keeps the state.
    std::unique_ptr<PeerMenu> tag_menu_unhosted;
    std::vector<Connection> tag_connections;
    ChatBubble* bubble = nullptr;  // under the tag, made with the first chat message
    std::string tag_text;          // the name the tag shows
    std::unique_ptr<AudioPlayer> voice;
    std::string avatar_url;

    Transform t_head;
    std::optional<Transform> t_hand_l, t_hand_r;
    std::vector<Vec3> t_fingers_l, t_fingers_r;
    PoseBody t_body;
    PoseBody body_lerp;

    bool got_pose = false;
    double align_until = 0;
    int slot = -1;  // the place on the arc in front of the user while face to face; -1 when local
    Transform place;
    float fit_head_y = 0;
    // The eye height the peer announced rules over what its poses show; when the announcement is
    // withdrawn the poses teach it again until fit_until.
    bool height_override = false;
    double fit_until = 0;
    // A rig swap under way builds this URL; a newer swap replaces it and the older build is dropped.
    std::optional<std::string> swap_url;
    float mouth_env = 0;
    bool body_seen = false;
    bool speaking = false;  // as the tag last showed it
};

class RemoteAvatars : public Guarded {
public:
    struct Context {
        Node3D* home = nullptr;        // avatars and markers live here
        Node3D* scene_root = nullptr;  // name tags live here
        AudioMixer* mixer = nullptr;   // none: silent avatars
        AppSettings* settings = nullptr;
        PeerPrefs* peer_prefs = nullptr;
        std::function<void(const std::string&)> set_status;
        std::function<bool()> is_host;                        // the user hosts the room
        std::function<std::string()> host_id;                 // the room's host, "" outside a room
        std::function<bool(const std::string&)> uses_screen;  // the peer may operate the room screen
        // Connects the events of a new peer's tag menu; the connections live as long as the avatar.
        std::function<std::vector<Connection>(const std::string& peer_id, PeerMenu& menu)> wire_tag_menu;
        std::function<const Json*(const std::string&)> roster;  // a member's profile, or null
        // A rig for an avatar URL and node name, or null (then the avatar is a placeholder).
        std::function<Task<std::unique_ptr<AvatarRig>>(std::string url, std::string name)> build_rig;
        // Whether a rig for the URL can be its own model now (else a spawn builds the default).
        std::function<bool(const std::string& url)> has_model;
        bool flat_audio = false;
        Renderer* renderer = nullptr;  // draws name tags and chat bubbles; none: nothing is drawn
    };

    explicit RemoteAvatars(Context context);
    ~RemoteAvatars();

    void set_transport(SessionTransport* transport) { _transport = transport; }
    void set_identity(std::string id) { _identity = std::move(id); }

    // Transport events.
    Task<void> on_peer_ready(std::string peer_id);
    void on_peer_lost(const std::string& peer_id);
    void on_pose(const std::string& peer_id, const std::string& data, double t);

    // One frame: `local_head` is the user's head in the home frame (for placement), `viewer` the
    // camera's world position (for the name tags), `scale` the room-scaling factor.
    void advance(double delta, double t, const Transform& local_head, const Vec3& viewer, float scale = 1.0f);

    // A chat message over the peer's name tag (nothing for a peer without an avatar).
    void show_chat(const std::string& peer_id, const std::string& text, double seconds, int font_px);

    // The peer's rig rebuilt for `url`; a placeholder never changes. When the build returns after
    // the avatar went or a newer swap began, the new rig is dropped unseen.
    Task<void> swap_peer_rig(std::string peer_id, std::string url);
    // The URL the peer's rig is built from, or is being built from.
    std::string pending_url(const std::string& peer_id) const;
    // An announced eye height (above 0.1 m) fits the rig to it; none (0) lets the poses teach the
    // height again for FIT_RELEARN_S.
    void set_announced_height(const std::string& peer_id, float height_m);
    static constexpr double FIT_RELEARN_S = 2.0;
    // Raised when a peer's avatar has been stored, ready to take its announced avatar and height.
    Signal<const std::string& /*peer_id*/> avatar_spawned;

    void free_avatar(const std::string& peer_id);
    void free_all();
    void apply_prefs(const std::string& peer_id);
    void apply_nametag(const std::string& peer_id);
    // Each tag shows whether its peer speaks now, as `speaking(peer_id)` says.
    void show_speaking(const std::function<bool(const std::string&)>& speaking);
    // Local: the peer stands where it is relative to its own home; remote: placed face to face
    // again during a new alignment window.
    void set_local_placement(const std::string& peer_id, bool local);
    // The home moved by `fix` (new home from old): face-to-face peers keep their place in the room,
    // local ones move with the home.
    void keep_in_room(const Transform& fix);
    // Opens a new alignment window: a remote peer is placed in front of the user again, a local
    // one relearns its height. False for a peer without an avatar.
    bool bring(const std::string& peer_id);
    // Refits every peer rig to its announced eye height unscaled by the room-scaling factor.
    void refit_peers(float scale);
    // Home markers: shown for peers that sent a pose and are not blocked, while `shown`.
    void show_markers(bool shown);
    // The name-tag panels, for the pointer router; only the shown ones with `shown_only`.
    std::vector<XRUiPanel*> tag_panels(bool shown_only) const;

    const PeerAvatar* get(const std::string& peer_id) const;
    size_t count() const { return _avatars.size(); }
    std::vector<std::string> ids() const;

    std::string display_name(const std::string& peer_id) const;
    bool is_spectator(const std::string& peer_id) const;
    bool is_local(const std::string& peer_id) const;
    static bool url_is_spectator(const std::string& avatar_url);

private:
    Task<std::unique_ptr<PeerAvatar>> _spawn_avatar(std::string peer_id);
    void _destroy(PeerAvatar& a);
    // Gives a face-to-face peer the lowest free slot, in join order; a local peer gives its up.
    void _update_slot(PeerAvatar& a);
    void _place_tags(const Vec3& viewer);
    void _show_peers_status();
    Task<void> _greet_later(std::string peer_id);

    Context _c;
    SessionTransport* _transport = nullptr;
    std::string _identity;
    std::map<std::string, std::unique_ptr<PeerAvatar>> _avatars;
    double _t = 0;
    Transform _local_head = Transform::from_translation(Vec3(0, DEFAULT_EYE_HEIGHT_M, 0));
    float _scale = 1.0f;
    PoseRecord _decoded, _target;  // reused per packet
};

// A node-name-safe form of a peer id.
std::string safe_node_name(const std::string& id);

}  // namespace vq
