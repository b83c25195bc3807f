// Mirror: lets users see their own avatar. Not a rendered reflection: a tinted glass panel with a
// frame standing on the home floor beside the user, and a second rig of the user's avatar (the
// clone) posed each frame from the user's own tracking reflected through the glass, so that it
// stands behind the glass as a reflection would. The clone's mouth follows the voice: the
// transport's microphone level in a room, else a muted monitoring bus (MicMonitor). The user's
// own chat bubble floats over the clone. The mirror shows while the menu is open or the menu's
// mirror switch is on, and keeps its bearing and distance from the user as the user walks.
// Created on first showing and then only hidden. Owned by the main scene; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/mic_monitor.h"
#include "platform/core/task.h"
#include "platform/math/transform.h"
#include "pose/pose_codec.h"

namespace vq {

class AppSettings;
class AudioMixer;
class AvatarRig;
class ChatBubble;
class Node3D;
class Renderer;
class SessionTransport;

constexpr float MIRROR_W = 1.0f;
constexpr float MIRROR_H = 2.4f;
constexpr float MIRROR_GLASS_CENTRE_Y = 1.2f;
constexpr float MIRROR_BEHIND_MENU_M = 1.5f;
constexpr float MIRROR_OFFSET_DEG = -45.0f;  // negative: to the user's right
constexpr float MIRROR_FOLLOW_RATE = 4.0f;   // per second
constexpr float MIRROR_MIN_OFFSET_M = 0.05f;

// `t` reflected through the glass plane (the mirror's local z = 0): the position mirrored, the
// orientation mirrored and its own x axis flipped, which keeps it a rotation and turns a right
// hand's frame into a left hand's.
Transform mirror_reflect(const Transform& mirror, const Transform& t);
Vec3 mirror_reflect_point(const Transform& mirror, const Vec3& p);
// Palm-frame joints of one hand as those of the other: every x negated.
std::vector<Vec3> mirror_fingers(std::span<const Vec3> joints);
// The body reflected, left and right keys swapped.
PoseBody mirror_body(const Transform& mirror, const PoseBody& body);
// Where the mirror stands for a user at `head`: `distance` away on the bearing MIRROR_OFFSET_DEG
// from the head's flat facing, on the floor at `floor_y`, its glass (local -z) facing the user.
Transform mirror_placement(const Transform& head, float floor_y, float distance);
// One frame of following: eases back to `distance` from the head on the same bearing and turns
// to face the head; unchanged when the head stands (horizontally) on the mirror.
Transform mirror_follow(const Transform& mirror, const Vec3& head, float floor_y, float distance,
                        double delta);

class Mirror : public Guarded {
public:
    struct Context {
        Scheduler& scheduler;
        Node3D& root;                  // the mirror and the clone live here (world space)
        const Node3D& home;            // its height is the floor's
        const AppSettings& settings;   // the avatar worn and mirror_dist_m
        AudioMixer* mixer = nullptr;   // none: no monitor
        Renderer* renderer = nullptr;  // draws the own chat bubble; none: no bubble
        std::function<Task<std::unique_ptr<AvatarRig>>(std::string url, std::string name)> build_rig;
        std::function<void(AvatarRig&)> tune;  // the rig tuning of the own avatar
        std::function<bool()> menu_visible;
        std::function<SessionTransport*()> transport;
        std::function<float()> fit_y;  // the eye height the clone shows
        std::function<float()> scale;  // the room-scaling factor (1: none)
    };

    explicit Mirror(Context context);
    ~Mirror();

    // The menu's "Mirror always on" switch.
    void set_switch(bool on);
    bool switch_on() const { return _switch; }
    // After the menu was shown or hidden, the switch changed or the Avatars tab opened or closed.
    void update_visibility();
    // A new clone for the avatar worn (after the own rig or the avatar changed).
    void rebuild_rig();
    // Fits the clone to the height it shows, after the own rig's fit, the heights or the factor
    // changed.
    void refit();
    // One frame of the frame loop: follow, pose the clone from this frame's own samples (world
    // space), move its mouth and place the own bubble over it. Also keeps the monitor in step.
    void step(const PoseRecord& own, double delta);
    // The user's own chat message, shown over the clone while the mirror shows.
    void show_own_chat(const std::string& text, double seconds, int font_px);
    // The monitor runs while the mirror shows outside a room.
    void update_mic_monitor();
    float mic_monitor_level() { return _monitor.level(); }

    bool shown() const;
    Node3D* node() const { return _node; }
    AvatarRig* clone() const { return _clone; }
    ChatBubble* own_bubble() const { return _bubble; }
    const MicMonitor& monitor() const { return _monitor; }
    float mouth_env() const { return _mouth_env; }
    float distance_m() const;
    // Places the mirror before a user at `head` (each time it is shown after being hidden).
    void place(const Transform& head);

private:
    void _ensure();
    Task<void> _rebuild_rig();
    void _place_bubble(const Vec3& user_head, const Transform& clone_head, double delta);

    Context _c;
    Node3D* _node = nullptr;
    AvatarRig* _clone = nullptr;
    ChatBubble* _bubble = nullptr;
    uint64_t _clone_seq = 0;
    bool _switch = false;
    bool _menu_was_visible = false;
    float _mouth_env = 0.0f;
    Transform _last_head = Transform::from_translation(Vec3(0, 1.6f, 0));
    MicMonitor _monitor;
};

}  // namespace vq
