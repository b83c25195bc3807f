// OscMotion: tracker motion as a SlimeVR server sends it (head and trackers 1..8, positions in
// metres and Euler angles in degrees, both in SlimeVR's convention), made up by a generator or read
// from a text file, sampled at any time and packed as one OSC bundle per frame. OscPlayer sends the
// bundles over UDP and hears the head pose sent back. Used by varquel-osc-play, tests and demos.
// Value types; one thread.
//
// File format: "#" starts a comment; one keyframe per line: t=SECONDS followed by WHO=x,y,z or
// WHO=x,y,z,ex,ey,ez, WHO being "head" or a tracker index 1..8 (1 hips, 2 left foot, 3 right
// foot, 4 left knee, 5 right knee, 6 chest, 7 left elbow, 8 right elbow). Times rise; between two
// keyframes that name a tracker its values are interpolated linearly; a tracker that a keyframe
// leaves out is silent at that time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/math/transform.h"

namespace vq {

struct OscTrackerPose {
    Vec3 position{0.0f};
    Vec3 euler_deg{0.0f};
};

struct OscMotionFrame {
    double t = 0.0;
    // Index 0 is the head, 1..8 the trackers.
    std::array<std::optional<OscTrackerPose>, 9> who;
};

class OscMotion {
public:
    // "walk" (marching on the spot, turning slowly), "stand" or "kick"; nullopt for another name.
    static std::optional<OscMotion> generate(std::string_view name, double seconds = 8.0,
                                             double rate_hz = 50.0);
    static Error parse(std::string_view text, OscMotion& out, std::string& message);
    std::string to_text() const;

    // The pose at `t` (looping over the motion's length when `loop`).
    OscMotionFrame sample(double t, bool loop = true) const;
    double duration() const { return _frames.empty() ? 0.0 : _frames.back().t; }
    const std::vector<OscMotionFrame>& frames() const { return _frames; }

    // One bundle of position and rotation messages for every tracker of `frame`; returns its size.
    static size_t encode_bundle(const OscMotionFrame& frame, std::string& out);

private:
    std::vector<OscMotionFrame> _frames;
};

class OscPlayer {
public:
    OscPlayer() = default;
    ~OscPlayer();
    OscPlayer(const OscPlayer&) = delete;
    OscPlayer& operator=(const OscPlayer&) = delete;

    // Sends to host:port from UDP `listen_port` (0: any), where the head pose comes back.
    Error open(const std::string& host, int port, int listen_port = 0);
    void set_target_port(int port) { _port = port; }
    bool send(const OscMotionFrame& frame);
    bool send_raw(std::string_view datagram);
    // Head poses heard since the last call: position and Euler angles as sent (SlimeVR's convention).
    std::vector<std::array<float, 6>> receive_head_poses();
    int listen_port() const { return _listen_port; }

private:
    int _fd = -1;
    std::string _host;
    int _port = 0;
    int _listen_port = 0;
    std::string _buf;
};

}  // namespace vq
