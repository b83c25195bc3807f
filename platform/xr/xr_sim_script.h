// XRSimScript: head and hand poses, finger curls and controller inputs over time, read from a
// small text format, sampled at any time with linear (positions, values) and slerp (rotations)
// interpolation. The simulated headset plays it; tests, bots and demos write it. Value type; main
// thread (any thread once parsed).
//
// Format: one statement per line; "#" starts a comment; blank lines are skipped. A line is either
// settings or a keyframe. Settings lines hold only these keys:
//   loop=1            play the script again from t=0 after its last keyframe (default 0)
//   follow_head=1     hand poses are given in the head's heading frame (at the head, turned by
//                     its yaw only), so hands move along when the head walks (default 0)
//   passthrough=1     the simulated runtime offers alpha-blend passthrough (default 0)
//   anchors=1         the simulated runtime offers spatial anchors (default 0)
//   anchor_store=PATH the simulated device keeps its anchors in this file, so that a later run
//                     finds them (default: in memory, for this run only)
//   anchor_persist=0  created anchors track but are never stored (default 1)
//   anchor_create_fails=N   the first N anchor creations fail (default 0)
//   body=1            the simulated runtime offers a body tracker (default 0)
// A keyframe line starts with t=SECONDS (not below the previous keyframe's time) followed by any
// of these keys, written key=value and separated by blanks:
//   head=x,y,z              head position, metres, raw tracking space
//   yaw=D pitch=D roll=D    head rotation in degrees; a line that names any of the three sets the
//                           whole rotation (the missing ones are 0)
//   hand_l=x,y,z  hand_r=   controller aim pose position (or the palm joint for tracked hands);
//                           the pointer ray runs along the aim pose's -z
//   rot_l=P,Y,R   rot_r=    that hand's rotation: pitch, yaw, roll in degrees
//   trigger_l=V  grip_l=V   analogue inputs 0..1 (and _r); trigger_click is trigger >= 0.75
//   stick_l=x,y             thumbstick, -1..1 per axis
//   ax_l= by_l= menu_l= ax_touch_l= by_touch_l= stick_touch_l= stick_click_l=   0 or 1
//   curl_l=V  pinch_l=V     tracked hand: finger curl 0..1, and thumb tip drawn onto the index tip
//                           (the pinch is also the controller's "pinch" value, and a click at 0.75)
//   ring_pinch_l=V  little_pinch_l=V   tracked hand: thumb tip drawn onto the ring (little) tip
//   key=NAME[,NAME...]      keys that go down as the time passes t and up on the next frame
//   key_down=NAME[,...]  key_up=NAME[,...]   keys that go down (up) as the time passes t and stay
//                           so; names as xr_key_name takes them (W, a, Escape, Up, F1). The three
//                           key kinds may be repeated on a line; a loop presses them again each pass
//   track_l=MODE            controller | hands | both | none (default controller)
//   profile_l=PATH          interaction profile; default the touch controller profile while a
//                           controller is tracked, "" for bare hands
//   hips=x,y,z chest= foot_l= foot_r= knee_l= knee_r= elbow_l= elbow_r=
//                           body joint positions, raw tracking space; a joint never set has no
//                           valid position. hips_rot=P,Y,R (chest_rot, foot_l_rot, foot_r_rot):
//                           that joint's rotation in the head's convention (0,0,0 faces -z); the
//                           headset reports it in the body tracker's reference convention
//   event=NAME              raised once as the time passes t: begun, visible, focussed, stopping,
//                           loss_pending, recentered (this one also recentres the view);
//                           anchors_lost / anchors_found (anchors lose or regain tracking),
//                           anchor_at_head (every tracked anchor jumps to the head: a bogus
//                           pose), anchors_dropped (the runtime forgets its tracked anchors)
//   anchor_move=x,y,z       raised once: every tracked anchor moves by this much (raw space)
// Every key is its own channel: between two keyframes that set it, a value is interpolated;
// before the first it holds the first value, after the last the last. On/off inputs, modes and
// profiles hold the last value set at or before the time, and their default before that.
// Example:  t=0.5 head=0,1.6,0 yaw=30 hand_l=-0.2,1.2,-0.3 trigger_r=1 curl_l=0.8
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/math/transform.h"

namespace vq {

enum class XRSimTrack { CONTROLLER, HANDS, BOTH, NONE };

struct XRSimHand {
    XRSimTrack track = XRSimTrack::CONTROLLER;
    std::string profile;  // as written, "" when the script never named one
    bool profile_set = false;
    Transform pose;
    float trigger = 0.0f, grip = 0.0f, curl = 0.0f, pinch = 0.0f, ring_pinch = 0.0f, little_pinch = 0.0f;
    Vec2 stick{0.0f};
    bool ax = false, by = false, menu = false, ax_touch = false, by_touch = false, stick_touch = false;
    bool stick_click = false;
};

enum class XRSimKeyAction { TAP, DOWN, UP };

struct XRSimBodyJoint {
    Transform pose;  // raw tracking space; rotation in the head's convention
    bool position = false, orientation = false;
};

struct XRSimFrame {
    Transform head;
    std::array<XRSimHand, 2> hands;      // left, right; poses in raw tracking space
    std::array<XRSimBodyJoint, 8> body;  // in BodyJoint order
};

class XRSimScript {
public:
    struct Event {
        double t;
        std::string name;
        Vec3 value{0.0f};  // anchor_move's offset
    };
    struct KeyEvent {
        double t;
        std::string key;  // as xr_key_name spells it
        XRSimKeyAction action;
    };

    static const char* const DEFAULT_BOT_SCRIPT;

    // Parses a script; on failure returns INVALID_DATA and puts "line N: what is wrong" into
    // `message`, leaving `out` untouched.
    static Error parse(std::string_view text, XRSimScript& out, std::string& message);
    static XRSimScript default_bot();

    XRSimFrame sample(double t) const;
    // The script time that a play time maps to (wrapped when looping).
    double script_time(double t) const;
    double duration() const { return _duration; }
    bool loops() const { return _loop; }
    bool passthrough() const { return _passthrough; }
    bool anchors() const { return _anchors; }
    const std::string& anchor_store() const { return _anchor_store; }
    bool anchor_persist() const { return _anchor_persist; }
    int anchor_create_fails() const { return _anchor_create_fails; }
    bool body() const { return _body; }
    const std::vector<Event>& events() const { return _events; }
    const std::vector<KeyEvent>& key_events() const { return _key_events; }

private:
    enum Interp { LINEAR, SLERP, STEP };
    struct Key {
        double t;
        glm::vec4 v;
    };
    struct Channel {
        Interp interp = LINEAR;
        std::vector<Key> keys;
    };
    struct TextKey {
        double t;
        std::string v;
    };

    glm::vec4 value(int channel, const glm::vec4& fallback, double t) const;
    std::string text_value(int side, double t, bool& set) const;
    friend struct XRSimParser;

    std::vector<Channel> _channels;
    std::array<std::vector<TextKey>, 2> _profiles;
    std::vector<Event> _events;
    std::vector<KeyEvent> _key_events;
    double _duration = 0.0;
    bool _loop = false;
    bool _follow_head = false;
    bool _passthrough = false;
    bool _anchors = false;
    std::string _anchor_store;
    bool _anchor_persist = true;
    int _anchor_create_fails = 0;
    bool _body = false;
};

}  // namespace vq
