/*
 * Turns script text into channels of timed keys and samples them into one frame for a play time.
 * The parser reads line by line: a line that starts with t= adds keys to channels and entries to
 * the event, key and profile lists, and any other line changes settings. Sampling folds the time
 * into the loop, reads each channel with a fallback for what the script leaves out, and places the
 * hands relative to the head when asked. Lookups search by time, so they depend on the parser
 * refusing times that go backwards.
 */
#include "platform/xr/xr_sim_script.h"

#include "platform/xr/xr_interface.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/core/text.h"

namespace vq {

namespace {

// Channel layout: head position and rotation, then one block per hand.
enum : int { HEAD_POS = 0, HEAD_ROT = 1, HAND_BASE = 2 };
// Offsets inside one hand's block. H_AX to H_TRACK must stay together in one run, because run()
// makes that whole range STEP; a blended value placed among them would jump from key to key
// instead.
enum : int {
    H_POS = 0,
    H_ROT,
    H_TRIGGER,
    H_GRIP,
    H_CURL,
    H_PINCH,
    H_RING_PINCH,
    H_LITTLE_PINCH,
    H_STICK,
    H_AX,
    H_BY,
    H_MENU,
    H_AX_TOUCH,
    H_BY_TOUCH,
    H_STICK_TOUCH,
    H_STICK_CLICK,
    H_TRACK,
    H_COUNT
};
// Body joints: a position channel each (in BodyJoint order), then rotations of the four
// transform joints.
constexpr int BODY_BASE = HAND_BASE + 2 * H_COUNT;
// With 17 channels per hand the body positions take 36 to 43 and the rotations 44 to 47, which
// makes 48 channels in all.
constexpr int BODY_ROT_BASE = BODY_BASE + 8;
constexpr int CHANNEL_COUNT = BODY_ROT_BASE + 4;
// The index is the BodyJoint value, and the first four are the joints that also take a "_rot" key,
// so the order matters twice.
constexpr const char* BODY_KEYS[8] = {"hips",    "chest",   "foot_l", "foot_r",
                                      "elbow_l", "elbow_r", "knee_l", "knee_r"};
// The body loops and tables use a plain 8, so a changed joint count stops the build here.
static_assert(BODY_JOINT_COUNT == 8);

// The right hand's trigger, for example, is 2 + 1 * 17 + 2 = 21.
int hand_channel(int side, int c) {
    return HAND_BASE + side * H_COUNT + c;
}

// Selects how keyed_hand() parses a value and which range it accepts.
enum class ValueKind { VEC3, EULER, UNIT, STICK, FLAG, TRACK };

struct HandKey {
    const char* name;
    int channel;
    ValueKind kind;
};
// Names are given without the _l or _r ending, which keyed_hand() strips before it searches here.
constexpr HandKey HAND_KEYS[] = {
    {"hand", H_POS, ValueKind::VEC3},
    {"rot", H_ROT, ValueKind::EULER},
    {"trigger", H_TRIGGER, ValueKind::UNIT},
    {"grip", H_GRIP, ValueKind::UNIT},
    {"curl", H_CURL, ValueKind::UNIT},
    {"pinch", H_PINCH, ValueKind::UNIT},
    {"ring_pinch", H_RING_PINCH, ValueKind::UNIT},
    {"little_pinch", H_LITTLE_PINCH, ValueKind::UNIT},
    {"stick", H_STICK, ValueKind::STICK},
    {"ax", H_AX, ValueKind::FLAG},
    {"by", H_BY, ValueKind::FLAG},
    {"menu", H_MENU, ValueKind::FLAG},
    {"ax_touch", H_AX_TOUCH, ValueKind::FLAG},
    {"by_touch", H_BY_TOUCH, ValueKind::FLAG},
    {"stick_touch", H_STICK_TOUCH, ValueKind::FLAG},
    {"stick_click", H_STICK_CLICK, ValueKind::FLAG},
    {"track", H_TRACK, ValueKind::TRACK},
};

// Events that are a bare name. anchor_move is not among them because it carries an offset and so
// is a key of its own.
const std::set<std::string> EVENT_NAMES = {
    "begun",      "visible",      "focussed",      "stopping",       "loss_pending",
    "recentered", "anchors_lost", "anchors_found", "anchor_at_head", "anchors_dropped"};
// A flag added here also needs its assignment in settings_line(); without it the name would be
// accepted and have no effect.
const std::set<std::string> SETTING_FLAGS = {"loop",    "follow_head",    "passthrough",
                                             "anchors", "anchor_persist", "body"};

bool is_setting(const std::string& k) {
    return SETTING_FLAGS.count(k) || k == "anchor_store" || k == "anchor_create_fails";
}

bool parse_number(std::string_view s, float& out) {
    double d = 0.0;
    if (!parse_double(trim_view(s), d) || !std::isfinite(d)) return false;
    out = static_cast<float>(d);
    return true;
}

// Needs exactly n parts, and n may be at most 4, the size of out. On failure out may already hold
// the first parts, so callers drop it.
bool parse_numbers(std::string_view s, size_t n, glm::vec4& out) {
    auto parts = split(s, ',');
    if (parts.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (!parse_number(parts[i], out[static_cast<int>(i)])) return false;
    return true;
}

bool parse_flag(std::string_view s, bool& out) {
    // The comma operator assigns out first and then returns true for "understood"; out is left
    // alone when the text is not a flag.
    if (s == "1" || s == "true" || s == "on") return out = true, true;
    if (s == "0" || s == "false" || s == "off") return out = false, true;
    return false;
}

// Every channel stores a vec4, so rotations are packed as x, y, z, w. The Quat constructor takes w
// first, which is why the way back reorders them.
glm::vec4 quat_vec(const Quat& q) {
    return glm::vec4(q.x, q.y, q.z, q.w);
}
Quat vec_quat(const glm::vec4& v) {
    return glm::normalize(Quat(v.w, v.x, v.y, v.z));
}

// The head's place on the floor plan: at the head, turned by its yaw only.
Transform heading_of(const Transform& head) {
    // The origin keeps the head's height, so a hand offset of y = -0.45 under a head at 1.6 lands
    // at 1.15. Nodding or tilting the head leaves the hands in place, and a vertical view
    // direction counts as yaw 0.
    Vec3 fwd = -head.basis.z();
    float yaw = (fwd.x * fwd.x + fwd.z * fwd.z) > 1e-8f ? std::atan2(-fwd.x, -fwd.z) : 0.0f;
    return Transform(Basis::from_axis_angle(Vec3(0, 1, 0), yaw), head.origin);
}

Quat euler_quat(float pitch_deg, float yaw_deg, float roll_deg) {
    return Basis::from_euler(Vec3(deg_to_rad(pitch_deg), deg_to_rad(yaw_deg), deg_to_rad(roll_deg)))
        .get_quat();
}

}  // namespace

// State of one parse. The script is built up in here and handed over only at the end, so a line
// that fails halfway may leave partial entries behind without harm to the caller's script.
struct XRSimParser {
    XRSimScript script;
    std::string message;
    int line_no = 0;
    double last_t = 0.0;
    bool have_keyframe = false;

    // Returns false so that a caller can report and stop in one statement.
    bool fail(const std::string& what) {
        message = strf("line %d: %s", line_no, what.c_str());
        return false;
    }

    // Settings may stand on any line, before or after keyframes, and a later one overrides an
    // earlier one. A line whose t= is not its first token also ends up here, hence the hint about
    // keyframes in the messages.
    bool settings_line(const std::vector<std::pair<std::string, std::string>>& kv) {
        for (auto& [k, v] : kv) {
            bool on = false;
            if (!is_setting(k)) {
                if (k == "t" || k.empty()) return fail("a keyframe starts with t=SECONDS");
                return fail(strf("unknown setting \"%s\" (a keyframe starts with t=SECONDS)", k.c_str()));
            }
            if (k == "anchor_store") {
                if (v.empty()) return fail("anchor_store takes a file path");
                script._anchor_store = v;
                continue;
            }
            if (k == "anchor_create_fails") {
                float n = 0;
                // Only whole counts from 0 to 1000 pass, so the conversion to int below neither
                // cuts off a fraction nor overflows.
                if (!parse_number(v, n) || n < 0 || n > 1000 || n != std::floor(n))
                    return fail(strf("anchor_create_fails takes a count, not \"%s\"", v.c_str()));
                script._anchor_create_fails = int(n);
                continue;
            }
            if (!parse_flag(v, on))
                return fail(strf("\"%s\" takes 0 or 1, not \"%s\"", k.c_str(), v.c_str()));
            if (k == "loop") script._loop = on;
            if (k == "follow_head") script._follow_head = on;
            if (k == "passthrough") script._passthrough = on;
            if (k == "anchors") script._anchors = on;
            if (k == "anchor_persist") script._anchor_persist = on;
            if (k == "body") script._body = on;
        }
        return true;
    }

    // Appending keeps a channel sorted by time, because keyframe_line() has already refused a time
    // before the last one.
    void add(int channel, double t, const glm::vec4& v) { script._channels[channel].keys.push_back({t, v}); }

    bool keyframe_line(const std::vector<std::pair<std::string, std::string>>& kv) {
        double t = 0.0;
        if (!parse_double(kv[0].second, t) || !std::isfinite(t) || t < 0.0)
            return fail(strf("bad time \"%s\": expected seconds, 0 or more", kv[0].second.c_str()));
        // An equal time is allowed. Two lines with the same t make a jump, since value() takes the
        // later of two keys at one time, and they are also the way to raise two events at once.
        if (have_keyframe && t < last_t)
            return fail(strf("time goes backwards (t=%g after t=%g)", t, last_t));
        last_t = t;
        have_keyframe = true;

        std::set<std::string> seen;
        bool head_rot = false;
        float angles[3] = {0, 0, 0};  // pitch, yaw, roll
        for (size_t i = 1; i < kv.size(); ++i) {
            const std::string& k = kv[i].first;
            const std::string& v = kv[i].second;
            // Handled before the check for duplicates, so one line may hold several key, key_down
            // and key_up entries.
            if (k == "key" || k == "key_down" || k == "key_up") {
                if (!key_events(k, v, t)) return false;
                continue;
            }
            if (!seen.insert(k).second) return fail(strf("\"%s\" given twice", k.c_str()));
            glm::vec4 val(0.0f);
            // The loop starts after the leading t=, so seen does not know it and a second one has
            // to be caught here.
            if (k == "t") return fail("\"t\" given twice");
            if (is_setting(k)) return fail(strf("\"%s\" belongs on a settings line of its own", k.c_str()));
            if (k == "head") {
                if (!parse_numbers(v, 3, val))
                    return fail(strf("bad head \"%s\": expected x,y,z", v.c_str()));
                add(HEAD_POS, t, val);
                continue;
            }
            if (k == "yaw" || k == "pitch" || k == "roll") {
                float a = 0.0f;
                if (!parse_number(v, a))
                    return fail(strf("bad %s \"%s\": expected degrees", k.c_str(), v.c_str()));
                // The three angles become one rotation key after the loop. An angle left out
                // counts as 0 and is not carried over: yaw=5 roll=2 followed by a line with yaw=-5
                // alone turns the roll back to 0.
                angles[k == "pitch" ? 0 : k == "yaw" ? 1 : 2] = a;
                head_rot = true;
                continue;
            }
            if (k == "event") {
                if (!EVENT_NAMES.count(v)) return fail(strf("unknown event \"%s\"", v.c_str()));
                script._events.push_back({t, v});
                continue;
            }
            if (k == "anchor_move") {
                if (!parse_numbers(v, 3, val))
                    return fail(strf("bad anchor_move \"%s\": expected x,y,z", v.c_str()));
                script._events.push_back({t, k, Vec3(val)});
                continue;
            }
            // Must come before keyed_hand(): "foot_l" also ends in _l and would be refused there
            // as an unknown hand key.
            if (int r = keyed_body(k, v, t); r >= 0) {
                if (r == 0) return false;
                continue;
            }
            if (!keyed_hand(k, v, t)) return false;
        }
        if (head_rot) add(HEAD_ROT, t, quat_vec(euler_quat(angles[0], angles[1], angles[2])));
        // The last keyframe sets the length and so the loop period. A line with nothing but t= is
        // enough to lengthen the script.
        script._duration = t;
        return true;
    }

    bool key_events(const std::string& k, const std::string& v, double t) {
        XRSimKeyAction action = k == "key"        ? XRSimKeyAction::TAP
                                : k == "key_down" ? XRSimKeyAction::DOWN
                                                  : XRSimKeyAction::UP;
        // "key=Shift,W" gives one entry per name, all at the same time and in the order written.
        for (const std::string& raw : split(v, ',')) {
            std::string name = xr_key_name(trim_view(raw));
            if (name.empty())
                return fail(
                    strf("unknown key name \"%s\" in %s (W, Escape, Up, F1, ...)", raw.c_str(), k.c_str()));
            script._key_events.push_back({t, name, action});
        }
        return true;
    }

    // 1 when `k` is a body key and its value was taken, 0 when its value is bad, -1 when it is not one.
    int keyed_body(const std::string& k, const std::string& v, double t) {
        for (int j = 0; j < 8; ++j) {
            glm::vec4 val(0.0f);
            if (k == BODY_KEYS[j]) {
                // The false from fail() converts to 0, which keyframe_line() reads as an error
                // whose message is already set.
                if (!parse_numbers(v, 3, val))
                    return fail(strf("bad %s \"%s\": expected x,y,z", k.c_str(), v.c_str()));
                add(BODY_BASE + j, t, val);
                return 1;
            }
            if (j < 4 && k == std::string(BODY_KEYS[j]) + "_rot") {
                if (!parse_numbers(v, 3, val))
                    return fail(
                        strf("bad %s \"%s\": expected pitch,yaw,roll in degrees", k.c_str(), v.c_str()));
                add(BODY_ROT_BASE + j, t, quat_vec(euler_quat(val.x, val.y, val.z)));
                return 1;
            }
        }
        return -1;
    }

    bool keyed_hand(const std::string& k, const std::string& v, double t) {
        int side = -1;
        std::string base;
        // "stick_click_r" gives side 1 and base "stick_click". A key without such an ending
        // belongs to no hand and is refused.
        if (k.size() > 2 && k[k.size() - 2] == '_' && (k.back() == 'l' || k.back() == 'r')) {
            side = k.back() == 'l' ? 0 : 1;
            base = k.substr(0, k.size() - 2);
        }
        if (side < 0) return fail(strf("unknown key \"%s\"", k.c_str()));
        // Profiles are text, so they go to a list per hand instead of a number channel. The text
        // is taken as it is, even when empty.
        if (base == "profile") {
            script._profiles[side].push_back({t, v});
            return true;
        }
        for (const HandKey& hk : HAND_KEYS) {
            if (base != hk.name) continue;
            glm::vec4 val(0.0f);
            bool flag = false;
            switch (hk.kind) {
                case ValueKind::VEC3:
                    if (!parse_numbers(v, 3, val))
                        return fail(strf("bad %s \"%s\": expected x,y,z", k.c_str(), v.c_str()));
                    break;
                case ValueKind::EULER:
                    if (!parse_numbers(v, 3, val))
                        return fail(
                            strf("bad %s \"%s\": expected pitch,yaw,roll in degrees", k.c_str(), v.c_str()));
                    val = quat_vec(euler_quat(val.x, val.y, val.z));
                    break;
                case ValueKind::UNIT:
                    if (!parse_number(v, val.x) || val.x < 0.0f || val.x > 1.0f)
                        return fail(
                            strf("bad %s \"%s\": expected a value from 0 to 1", k.c_str(), v.c_str()));
                    break;
                case ValueKind::STICK:
                    if (!parse_numbers(v, 2, val) || std::abs(val.x) > 1.0f || std::abs(val.y) > 1.0f)
                        return fail(strf("bad %s \"%s\": expected x,y from -1 to 1", k.c_str(), v.c_str()));
                    break;
                case ValueKind::FLAG:
                    if (!parse_flag(v, flag))
                        return fail(strf("bad %s \"%s\": expected 0 or 1", k.c_str(), v.c_str()));
                    val.x = flag ? 1.0f : 0.0f;
                    break;
                case ValueKind::TRACK: {
                    static const std::map<std::string, XRSimTrack> modes = {
                        {"controller", XRSimTrack::CONTROLLER},
                        {"hands", XRSimTrack::HANDS},
                        {"both", XRSimTrack::BOTH},
                        {"none", XRSimTrack::NONE}};
                    auto it = modes.find(v);
                    if (it == modes.end())
                        return fail(strf("bad %s \"%s\": expected controller, hands, both or none", k.c_str(),
                                         v.c_str()));
                    // The mode is stored as its enum number. That works only because the channel
                    // is STEP; blending two modes could produce a third one between them.
                    val.x = static_cast<float>(it->second);
                    break;
                }
            }
            add(hand_channel(side, hk.channel), t, val);
            return true;
        }
        return fail(strf("unknown key \"%s\"", k.c_str()));
    }

    bool run(std::string_view text) {
        // Creates all the channels before any line is read, since add() indexes them without a
        // check.
        script._channels.assign(CHANNEL_COUNT, {});
        // Rotations need SLERP, as a plain mix of quaternion parts would not turn at an even rate.
        script._channels[HEAD_ROT].interp = XRSimScript::SLERP;
        for (int j = 0; j < 4; ++j) script._channels[BODY_ROT_BASE + j].interp = XRSimScript::SLERP;
        for (int s = 0; s < 2; ++s) {
            script._channels[hand_channel(s, H_ROT)].interp = XRSimScript::SLERP;
            for (int c = H_AX; c <= H_TRACK; ++c)
                script._channels[hand_channel(s, c)].interp = XRSimScript::STEP;
        }
        for (const std::string& raw : split(text, '\n')) {
            // Blank and comment lines count too, so the number in a message matches the line in
            // the script.
            ++line_no;
            std::string_view line = raw;
            // The cut is made wherever the # stands, so no value can contain one.
            if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
            line = trim_view(line);
            if (line.empty()) continue;
            std::vector<std::pair<std::string, std::string>> kv;
            size_t i = 0;
            // Tokens end at blanks, so a value cannot contain any: "head=0, 1.6, 0" fails at
            // "1.6," for want of an equals sign. Only the first = of a token separates, and later
            // ones belong to the value.
            while (i < line.size()) {
                while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
                size_t j = i;
                while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
                if (j == i) break;
                std::string_view tok = line.substr(i, j - i);
                size_t eq = tok.find('=');
                if (eq == std::string_view::npos || eq == 0)
                    return fail(
                        strf("expected key=value, found \"%.*s\"", static_cast<int>(tok.size()), tok.data()));
                kv.emplace_back(std::string(tok.substr(0, eq)), std::string(tok.substr(eq + 1)));
                i = j;
            }
            bool ok = kv[0].first == "t" ? keyframe_line(kv) : settings_line(kv);
            if (!ok) return false;
        }
        if (!have_keyframe) {
            message = "the script has no keyframes (lines starting with t=SECONDS)";
            return false;
        }
        return true;
    }
};

// On failure out keeps what it had and message names the line; on success message is not touched.
Error XRSimScript::parse(std::string_view text, XRSimScript& out, std::string& message) {
    XRSimParser p;
    if (!p.run(text)) {
        message = p.message;
        return Error::INVALID_DATA;
    }
    out = std::move(p.script);
    return Error::OK;
}

// Slerp takes the shorter way round, so the yaw keys are at most 90 degrees apart; a single step
// from 0 to 270 would turn backwards. Yaw 360 and yaw 0 are the same orientation, so the last half
// second stands still and the loop closes without a jump. The repeated rot_r=0,0,0 at t=3 holds
// the hand level until the wave; without it the hand would start turning at t=0.
const char* const XRSimScript::DEFAULT_BOT_SCRIPT =
    R"(# Bot: idle sway, a wave of the right hand, then a walk around a circle of 0.8 m that begins and
# ends at home and stays in front of it, so that a bot placed face to face never walks into the
# person it faces. Loops every 16 s.
loop=1
follow_head=1
t=0    head=0,1.6,0 yaw=0 hand_l=-0.2,-0.45,-0.15 hand_r=0.2,-0.45,-0.15 rot_l=0,0,0 rot_r=0,0,0 grip_l=0.6 grip_r=0.6
t=1    head=0.02,1.6,0 yaw=5 roll=2 ax_touch_r=1
t=2    head=-0.02,1.6,0 yaw=-5 roll=-2 ax_touch_r=0
t=3    head=0,1.6,0 yaw=0 hand_r=0.2,-0.45,-0.15 rot_r=0,0,0 grip_r=0.6
t=3.5  hand_r=0.3,0.1,-0.2 rot_r=60,0,25 grip_r=0
t=4    rot_r=60,0,-25
t=4.5  rot_r=60,0,25
t=5    hand_r=0.3,0.1,-0.2 rot_r=60,0,-25
t=5.5  hand_r=0.2,-0.45,-0.15 rot_r=0,0,0 grip_r=0.6
t=6    head=0,1.6,0 yaw=0
t=6.5  head=0,1.6,0 yaw=-90
t=7.5  head=0.2828,1.6,-0.1172 yaw=-45
t=8.5  head=0.4,1.6,-0.4 yaw=0
t=9.5  head=0.2828,1.6,-0.6828 yaw=45
t=10.5 head=0,1.6,-0.8 yaw=90
t=11.5 head=-0.2828,1.6,-0.6828 yaw=135
t=12.5 head=-0.4,1.6,-0.4 yaw=180
t=13.5 head=-0.2828,1.6,-0.1172 yaw=225
t=14.5 head=0,1.6,0 yaw=270
t=15.5 head=0,1.6,0 yaw=360
t=16   head=0,1.6,0 yaw=0
)";

// The built-in text has to parse, since the result is not checked here: after an error s would
// still be a default-constructed script.
XRSimScript XRSimScript::default_bot() {
    XRSimScript s;
    std::string msg;
    parse(DEFAULT_BOT_SCRIPT, s, msg);
    return s;
}

// With a duration of 16, a time of 18.5 gives 2.5, 16 gives 0 and -1 gives 15. Without a loop the
// time runs on, and value() then holds the last keys.
double XRSimScript::script_time(double t) const {
    if (!_loop || _duration <= 0.0) return t;
    double w = std::fmod(t, _duration);
    return w < 0.0 ? w + _duration : w;
}

glm::vec4 XRSimScript::value(int channel, const glm::vec4& fallback, double t) const {
    // A script that was never parsed may have no channels, and then reads as all fallbacks.
    if (channel >= static_cast<int>(_channels.size())) return fallback;
    const Channel& ch = _channels[channel];
    if (ch.keys.empty()) return fallback;
    // Finds the first key later than t, so the key before it is the one in force, including a key
    // exactly at t.
    auto it =
        std::upper_bound(ch.keys.begin(), ch.keys.end(), t, [](double tt, const Key& k) { return tt < k.t; });
    // Before its first key a blended channel already holds that key's value, while a STEP channel
    // keeps the fallback: a button first keyed at t=1 is up until then.
    if (it == ch.keys.begin()) return ch.interp == STEP ? fallback : it->v;
    if (it == ch.keys.end()) return ch.keys.back().v;
    const Key& a = *(it - 1);
    const Key& b = *it;
    if (ch.interp == STEP) return a.v;
    // The search guarantees a.t <= t < b.t, so the divisor cannot be 0 even when keys share a
    // time. At 3.25, between keys at 3 and 3.5, f is 0.5.
    float f = static_cast<float>((t - a.t) / (b.t - a.t));
    if (ch.interp == SLERP) return quat_vec(glm::slerp(vec_quat(a.v), vec_quat(b.v), f));
    return glm::mix(a.v, b.v, f);
}

// The last entry at or before t wins. The flag set tells a profile keyed as empty text from a hand
// whose profile the script has not named yet.
std::string XRSimScript::text_value(int side, double t, bool& set) const {
    std::string v;
    set = false;
    for (const TextKey& k : _profiles[side]) {
        if (k.t > t) break;
        v = k.v;
        set = true;
    }
    return v;
}

XRSimFrame XRSimScript::sample(double play_t) const {
    const double t = script_time(play_t);
    XRSimFrame f;
    Vec3 head_pos(value(HEAD_POS, glm::vec4(0, DEFAULT_EYE_HEIGHT_M, 0, 0), t));
    Quat head_rot = vec_quat(value(HEAD_ROT, glm::vec4(0, 0, 0, 1), t));
    f.head = Transform(Basis(head_rot), head_pos);
    // The identity leaves hand poses in raw tracking space. With follow_head they are offsets from
    // the head's place and heading instead, so the same numbers mean different spots in the two
    // modes.
    Transform heading = _follow_head ? heading_of(f.head) : Transform();
    for (int s = 0; s < 2; ++s) {
        XRSimHand& h = f.hands[s];
        auto ch = [&](int c, glm::vec4 fb = glm::vec4(0.0f)) { return value(hand_channel(s, c), fb, t); };
        float x = s == 0 ? -0.2f : 0.2f;
        // Both fallbacks agree for the default head: 0.4 below eyes at 1.6 m is the 1.2 used
        // without follow_head.
        Vec3 pos(ch(H_POS, _follow_head ? glm::vec4(x, -0.4f, -0.3f, 0) : glm::vec4(x, 1.2f, -0.3f, 0)));
        Quat rot = vec_quat(ch(H_ROT, glm::vec4(0, 0, 0, 1)));
        h.pose = heading * Transform(Basis(rot), pos);
        h.trigger = ch(H_TRIGGER).x;
        h.grip = ch(H_GRIP).x;
        h.curl = ch(H_CURL).x;
        h.pinch = ch(H_PINCH).x;
        h.ring_pinch = ch(H_RING_PINCH).x;
        h.little_pinch = ch(H_LITTLE_PINCH).x;
        glm::vec4 st = ch(H_STICK);
        h.stick = Vec2(st.x, st.y);
        h.ax = ch(H_AX).x > 0.5f;
        h.by = ch(H_BY).x > 0.5f;
        h.menu = ch(H_MENU).x > 0.5f;
        h.ax_touch = ch(H_AX_TOUCH).x > 0.5f;
        h.by_touch = ch(H_BY_TOUCH).x > 0.5f;
        h.stick_touch = ch(H_STICK_TOUCH).x > 0.5f;
        h.stick_click = ch(H_STICK_CLICK).x > 0.5f;
        // Turns the stored number back into the mode. Without a track key the fallback 0 selects
        // the enumerator with that value.
        h.track = static_cast<XRSimTrack>(static_cast<int>(std::lround(ch(H_TRACK).x)));
        h.profile = text_value(s, t, h.profile_set);
    }
    for (int j = 0; j < 8; ++j) {
        XRSimBodyJoint& b = f.body[j];
        // Tells a joint the script keys from one that merely reads as the fallback. It looks at
        // the whole script and not at t, so a joint is valid from the start even when its first
        // key comes later.
        auto keyed = [this](int c) { return c < int(_channels.size()) && !_channels[c].keys.empty(); };
        b.position = keyed(BODY_BASE + j);
        b.orientation = j < 4 && keyed(BODY_ROT_BASE + j);
        Vec3 pos(value(BODY_BASE + j, glm::vec4(0.0f), t));
        Quat rot = j < 4 ? vec_quat(value(BODY_ROT_BASE + j, glm::vec4(0, 0, 0, 1), t)) : Quat(1, 0, 0, 0);
        // The heading is not applied here, so body joints stay in raw tracking space even with
        // follow_head.
        b.pose = Transform(Basis(rot), pos);
    }
    return f;
}

}  // namespace vq
