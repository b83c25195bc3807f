// SlimeVRSource: body trackers from a SlimeVR server. The server sends its solved tracker poses as
// OSC over UDP (left-handed, Unity style); this source receives them without blocking, converts
// them into our frame (right-handed, +y up, forward -z), aligns SlimeVR's yaw with the headset's by
// comparing the two head poses, and returns hips, chest, feet, knees and elbows once per frame. In
// return it sends the headset's head pose to the server 20 times a second. Input is bounded per
// frame and bad packets are dropped with one log line per kind. Owned by the body assembly; main
// thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/math/transform.h"
#include "pose/osc.h"
#include "pose/pose_codec.h"

namespace vq {

// SlimeVR's Euler angles (degrees, applied z, then x, then y) and positions, to ours and back.
Quat slimevr_euler_to_quat(const Vec3& euler_deg);
Vec3 quat_to_slimevr_euler(const Quat& q);
inline Vec3 slimevr_position(const Vec3& p) {
    return Vec3(p.x, p.y, -p.z);
}

class SlimeVRSource {
public:
    static constexpr int LISTEN_PORT_DEFAULT = 9000;
    static constexpr int HMD_PORT_DEFAULT = 9001;
    static constexpr double TRACKER_FRESH_S = 0.5;
    static constexpr double HEAD_FRESH_S = 1.0;
    static constexpr double ALIGN_TAU_S = 2.0;
    static constexpr double HEAD_SEND_HZ = 20.0;
    // Work per frame: datagrams read (the rest wait in the socket for the next frame).
    static constexpr int MAX_DATAGRAMS_PER_SAMPLE = 256;
    static constexpr size_t HEAD_POSE_MESSAGE_BYTES = 64;
    static constexpr const char* HEAD_POSE_ADDRESS = "/tracking/vrsystem/head/pose";
    static constexpr int ROLE_COUNT = 8;
    // Tracker index (1..8) to body key.
    static constexpr std::array<const char*, ROLE_COUNT + 1> ROLE = {
        "", "hips", "foot_l", "foot_r", "knee_l", "knee_r", "chest", "elbow_l", "elbow_r"};

    SlimeVRSource();
    ~SlimeVRSource();
    SlimeVRSource(const SlimeVRSource&) = delete;
    SlimeVRSource& operator=(const SlimeVRSource&) = delete;

    // Binds UDP `port` on all interfaces (0 picks a free one, see port()). `server_ip` pins the
    // server's address unless it is empty or "auto"; otherwise the last sender is the server.
    Error start(int port = LISTEN_PORT_DEFAULT, int hmd_port = HMD_PORT_DEFAULT,
                std::string_view server_ip = "auto");
    void stop();
    bool bound() const { return _fd >= 0; }
    int port() const { return _port; }

    // Once per frame: the body points of the trackers heard recently, in the head's space.
    PoseBody sample(double delta, const Transform& head);

    // Applies one message as if it had arrived now (tests, the fuzz target).
    void apply(const OscMessage& m);
    // Datagrams read per sample (tests; MAX_DATAGRAMS_PER_SAMPLE otherwise).
    void set_datagram_budget(int n) { _budget = n; }
    // The monotonic clock in seconds (tests drive it by hand).
    void set_clock(std::function<double()> now) { _now = std::move(now); }

    // Read-outs.
    const std::string& server_address() const { return _server_ip; }
    float alignment_yaw() const { return _yaw; }
    bool aligned() const { return _aligned; }
    uint64_t head_poses_sent() const { return _head_sent; }
    uint64_t datagrams_received() const { return _datagrams; }
    // The head-pose message for `head` (64 bytes).
    static std::array<char, HEAD_POSE_MESSAGE_BYTES> head_pose_message(const Transform& head);

private:
    struct Tracker {
        std::optional<Vec3> position;
        std::optional<Quat> rotation;
        double position_t = 0.0;
    };
    enum Trouble {
        NOT_OSC,
        UNKNOWN_ADDRESS,
        BAD_ARGS,
        NOT_FINITE,
        CUT_BUNDLE,
        DEEP_BUNDLE,
        FLOOD,
        TROUBLE_COUNT
    };

    void _receive();
    void _send_head(const Transform& head);
    void _note(Trouble kind, std::string_view detail);
    void _log_summary(const PoseBody& body, bool have_head);

    std::function<double()> _now;
    int _fd = -1;
    int _budget = MAX_DATAGRAMS_PER_SAMPLE;
    int _port = 0;
    int _hmd_port = HMD_PORT_DEFAULT;
    bool _pinned = false;
    std::string _server_ip;  // "" until known
    double _send_accum = 0.0;
    bool _fed_once = false;
    std::array<Tracker, ROLE_COUNT + 1> _trackers;
    std::optional<Vec3> _head_pos;
    std::optional<Quat> _head_rot;
    double _head_pos_t = 0.0, _head_rot_t = 0.0;
    float _yaw = 0.0f;
    bool _aligned = false;
    std::string _summary;
    std::array<bool, TROUBLE_COUNT> _noted{};
    uint64_t _head_sent = 0, _datagrams = 0;
};

}  // namespace vq
