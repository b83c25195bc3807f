// HomePlacement: the shell's glue around the home space and the user's heights. It places the
// home by two taps of a pointer on the floor (the spot, then the heading) with a placement ray and
// the home markers as preview, drives the home with the menu's direction pads, keeps face-to-face
// peers where they stand in the room when the home moves, marks peers local or remote, brings a
// peer in front of the user, and owns the heights and the room-scaling factor of "Scale Height":
// outgoing poses are scaled up by it and incoming ones down, feet on the floor. Owned by the main
// scene; main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/signal.h"
#include "platform/math/transform.h"
#include "platform/scene/material.h"

namespace vq {

class AppSettings;
class ControlPlaneClient;
class HomeSpace;
class MeshInstance;
class Node3D;
class PeerPrefs;
class RemoteAvatars;
class SelfAvatar;
class SessionController;
class StatusLine;
class VarquelMenu;
class XRInterface;
struct ShellClock;

class HomePlacement {
public:
    static const Color HOME_COLOR_SELF;
    static constexpr float PLACE_MIN_BASELINE_M = 0.3f;
    static constexpr float PLACE_MAX_REACH_M = 8.0f;
    static constexpr float RAY_IDLE_LENGTH_M = 2.0f;
    static constexpr double ANNOUNCE_DELAY_S = 0.6;
    static constexpr float SCALE_MIN = 0.1f, SCALE_MAX = 10.0f;
    // Heights outside this range are no eye height anyone can have, avatar or real.
    static constexpr float HEIGHT_MIN_M = 0.05f, HEIGHT_MAX_M = 5.0f;

    struct Context {
        Node3D& scene_root;  // the placement ray lives here, in world space
        HomeSpace& home;
        AppSettings& settings;
        PeerPrefs& peer_prefs;
        StatusLine& status;
        RemoteAvatars& avatars;
        const ShellClock& clock;
        XRInterface* xr = nullptr;  // an initialised headset, or null for the flat view
        std::function<SessionController*()> session;
        std::function<ControlPlaneClient*()> control;
        std::function<SelfAvatar*()> self;
        std::function<bool()> recentred;  // the headset's view has been recentred
    };

    explicit HomePlacement(Context context);
    ~HomePlacement();

    // The menu is hosted: its home group works from now on and its events reach the handlers.
    void attach_menu(VarquelMenu& menu);
    // One frame: the home follows its anchor, the pads drive it, the factor follows the room.
    void update(double dt);
    // Every pointer ray of the frame, with whether a panel took it.
    void pointer(const std::string& key, const Vec3& origin, const Vec3& dir, bool clicked, bool on_panel);
    // The pointer a panel is handling now ("" when none): a press of it may start placing.
    void set_pointer_processing_key(std::string key) { _pointer_processing_key = std::move(key); }

    // Menu handlers.
    void on_height_changed(float height_m);
    void on_height_reset();
    void on_anchor_feet_toggled(bool on);
    void on_room_scaling_toggled(bool allow);
    void on_home_adjust_toggled(bool active);
    void on_home_place_toggled(bool active);
    void on_anchor_placement_toggled(bool anchored);
    void set_peer_local_placement(const std::string& peer_id, bool local);
    void bring_peer_to_me(const std::string& peer_id);
    void on_home_adjusted(const Transform& before, const Transform& after);

    float measure_real_height() const;
    void update_scale_mode();
    void update_home_marker_visibility();

    float scale() const { return _scale_s; }
    float self_fit_y() const { return _self_fit_y; }
    // The eye height the mirror's clone shows: with a factor, the chosen avatar height (as others
    // see the user); else the own rig's. 0 while neither is known.
    float mirror_fit_y() const;
    float peer_fit_y(float wire_eye_y) const { return wire_eye_y / _scale_s; }
    int placing() const { return _home_placing; }
    const std::string& place_hand() const { return _place_hand; }
    Node3D* place_ray() const { return _place_ray; }

    static Transform scale_target(const Transform& t, float k, const Vec3& pivot);
    static std::vector<Vec3> scale_fingers(const std::vector<Vec3>& joints, float k);

    // The factor or the heights were looked at again: the mirror's clone is refitted.
    Signal<> heights_updated;

private:
    bool _in_room() const;
    void _finish_home_place(const std::string& msg);
    void _draw_ray(const Vec3& origin, const Vec3& dir, float length);
    Node3D* _self_marker() const;

    Context _c;
    VarquelMenu* _menu = nullptr;
    std::vector<Connection> _connections;
    bool _home_adjusting = false;
    int _home_placing = 0;
    Vec3 _place_spot{0.0f};
    std::map<std::string, bool> _place_click_prev;
    std::string _place_hand = "r";
    Node3D* _place_ray = nullptr;
    std::string _pointer_processing_key;
    float _self_fit_y = 0.0f;
    float _scale_s = 1.0f;
    bool _height_announce_pending = false;
    double _announce_at = 0.0;
    // What the factor last saw of the room: in one, and whether it allows scaling.
    bool _seen_in_room = false, _seen_allowed = true;
};

}  // namespace vq
