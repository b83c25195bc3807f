// What the tests against a real OpenXR runtime share: the runtime named by XR_RUNTIME_JSON (the
// tests skip, saying why, without one), a private configuration folder that selects the runtime's
// remote driver on a port of its own, and a client of that driver that scripts the head, both
// controllers and the finger curls. Test threads only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/math/transform.h"
#include "tests/support/server_process.h"

namespace vq::testing {

// Empty when a runtime is there; else why the test cannot run.
inline std::string openxr_runtime_missing() {
    const char* json = std::getenv("XR_RUNTIME_JSON");
    if (!json || !*json) return "no OpenXR runtime: XR_RUNTIME_JSON is not set";
    if (!std::ifstream(json)) return std::string("no OpenXR runtime: ") + json + " does not exist";
    return "";
}

// The state the runtime's remote driver reads from its socket, one whole struct per update.
struct RemotePose {
    float qx = 0, qy = 0, qz = 0, qw = 1;
    float px = 0, py = 0, pz = 0;
};
struct RemoteController {
    RemotePose pose;
    float linear_velocity[3] = {};
    float angular_velocity[3] = {};
    float curl[5] = {};  // thumb, index, middle, ring, little: 0 open, 1 fist
    float trigger = 0, squeeze = 0, squeeze_force = 0;
    float thumbstick[2] = {};
    float trackpad_force = 0;
    float trackpad[2] = {};
    bool hand_tracking_active = true, active = true;
    bool system_click = false, system_touch = false, a_click = false, a_touch = false;
    bool b_click = false, b_touch = false, trigger_click = false, trigger_touch = false;
    bool thumbstick_click = false, thumbstick_touch = false, trackpad_touch = false;
    bool pad[3] = {};
};
struct RemoteState {
    uint64_t header = 0x0032746d72646e6dULL;  // "mndrmt2\0"
    RemotePose head;
    RemoteController left, right;
};
static_assert(sizeof(RemoteState) == 280, "the driver reads exactly 280 bytes");

inline RemotePose remote_pose(const Vec3& p, float yaw_rad = 0.0f) {
    RemotePose r;
    r.qy = std::sin(yaw_rad / 2);
    r.qw = std::cos(yaw_rad / 2);
    r.px = p.x, r.py = p.y, r.pz = p.z;
    return r;
}

// Selects the remote driver on a free port, in a configuration folder of this object's own.
class RemoteDriver {
public:
    RemoteDriver() : _config("xr-config") {
        _port = free_port();
        std::string dir = _config.path + "/monado";
        std::system(("mkdir -p " + dir).c_str());
        std::ofstream(dir + "/config_v0.json")
            << "{\"active\":\"remote\",\"remote\":{\"version\":0,\"port\":" << _port << "}}";
        setenv("XDG_CONFIG_HOME", _config.path.c_str(), 1);
    }
    ~RemoteDriver() {
        if (_fd >= 0) ::close(_fd);
    }
    int port() const { return _port; }

    // After the instance exists (the runtime listens from then on); retries for a few seconds.
    bool connect() {
        for (int i = 0; i < 200 && _fd < 0; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                _fd = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        return _fd >= 0;
    }
    bool send(const RemoteState& s) {
        return _fd >= 0 && ::send(_fd, &s, sizeof(s), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(s));
    }

private:
    static int free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    TempFolder _config;
    int _port = 0;
    int _fd = -1;
};

// The runtime's quiet, windowless set-up: null compositor, warnings only, EGL without X.
inline void openxr_headless_environment() {
    setenv("XRT_COMPOSITOR_NULL", "1", 0);
    setenv("XRT_LOG", "warning", 0);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

}  // namespace vq::testing
