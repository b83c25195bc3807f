/*
 * Turns OSC packets from a body-tracking server into hips, chest, feet, knee and elbow points in
 * the headset's space, and sends the headset's pose back. Each sample() first drains the socket,
 * where apply() stores the latest positions and rotations with arrival times, then feeds the head
 * pose out, corrects the yaw offset and builds the body from trackers still fresh. The offset
 * comes from comparing the server's idea of the head with the real one, so both must be current
 * for it to move. start() opens the socket that sample() needs; without it sample() returns an
 * empty body.
 */
#include "pose/slimevr_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

namespace {

constexpr std::string_view TRACKERS_PREFIX = "/tracking/trackers/";
// The largest UDP payload; SlimeVR's bundles are far smaller.
constexpr size_t DATAGRAM_MAX = 65536;

// A steady clock, because freshness is judged by subtracting stored times; a change of the
// system's wall time must not expire or revive trackers.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Vec3 flat(const Vec3& v) {
    return Vec3(v.x, 0.0f, v.z);
}

Basis yaw_basis(float yaw) {
    return Basis::from_axis_angle(Vec3(0, 1, 0), yaw);
}

// A position or rotation message's three numbers, when they are there and finite.
enum class Triple { OK, NOT_NUMBERS, NOT_FINITE };
// Magnitudes above a million count as NOT_FINITE too. On failure out may already hold the first
// numbers, so callers must use it only after OK.
Triple read_triple(const OscMessage& m, Vec3& out) {
    if (m.arg_count < 3) return Triple::NOT_NUMBERS;
    for (int i = 0; i < 3; ++i) {
        if (!m.args[i].floating()) return Triple::NOT_NUMBERS;
        if (!std::isfinite(m.args[i].number) || std::abs(m.args[i].number) > 1e6) return Triple::NOT_FINITE;
        out[i] = static_cast<float>(m.args[i].number);
    }
    return Triple::OK;
}

}  // namespace

// Mirroring the z axis reverses rotations about x and y but leaves those about z alone, hence the
// two sign changes at the end. A yaw of 90 degrees gives u = (0.707, 0, 0.707, 0) and returns
// (0.707, 0, -0.707, 0), which is -90 degrees about our +y.
Quat slimevr_euler_to_quat(const Vec3& e) {
    // u = Ry · Rx · Rz, composed from half angles (this runs for every rotation message).
    const Vec3 h = Vec3(deg_to_rad(e.x), deg_to_rad(e.y), deg_to_rad(e.z)) * 0.5f;
    const Quat qx(std::cos(h.x), std::sin(h.x), 0.0f, 0.0f);
    const Quat qy(std::cos(h.y), 0.0f, std::sin(h.y), 0.0f);
    const Quat qz(std::cos(h.z), 0.0f, 0.0f, std::sin(h.z));
    const Quat u = qy * qx * qz;
    return Quat(u.w, -u.x, -u.y, u.z);
}

// The sign flip is its own inverse, so applying it again restores the server's rotation before the
// angles are taken.
Vec3 quat_to_slimevr_euler(const Quat& q) {
    Quat u(q.w, -q.x, -q.y, q.z);
    Vec3 e = Basis(u).get_euler();
    return Vec3(rad_to_deg(e.x), rad_to_deg(e.y), rad_to_deg(e.z));
}

SlimeVRSource::SlimeVRSource() : _now(steady_seconds) {}

SlimeVRSource::~SlimeVRSource() {
    stop();
}

// Also serves as a restart: the old socket is closed and the alignment dropped before anything new
// is set. A pinned address that does not parse is not an error; the source falls back to following
// the sender.
Error SlimeVRSource::start(int port, int hmd_port, std::string_view server_ip) {
    stop();
    _hmd_port = hmd_port;
    std::string ip = trim(server_ip);
    _pinned = !ip.empty() && to_lower(ip) != "auto";
    // Only numeric addresses are pinned: a name lookup could stall the frame that starts the source.
    _server_ip = !_pinned ? "" : to_lower(ip) == "localhost" ? "127.0.0.1" : ip;
    if (_pinned) {
        in_addr a;
        if (inet_pton(AF_INET, _server_ip.c_str(), &a) != 1) {
            log_warning("SlimeVRSource",
                        strf("[varquel] slimevr: \"%s\" is not an IPv4 address; waiting for a sender",
                             _server_ip.c_str()));
            _pinned = false;
            _server_ip.clear();
        }
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The cast to 16 bits above would wrap, turning 70000 into 4464, so the range is checked on
    // the original int before bind can run.
    const bool port_ok = port >= 0 && port <= 65535;
    if (fd < 0 || !port_ok || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is copied first because close() may overwrite it before the log and the return
        // value use it.
        const int err = port_ok ? errno : EINVAL;
        if (fd >= 0) close(fd);
        log_warning("SlimeVRSource",
                    strf("[varquel] slimevr: UDP bind :%d failed (%s)", port, std::strerror(err)));
        return err == EADDRINUSE ? Error::ALREADY_EXISTS : Error::CANT_OPEN;
    }
    // With port 0 the system picks the port, so the real number has to be read back.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _fd = fd;
    _port = ntohs(addr.sin_port);
    return Error::OK;
}

// Can be called repeatedly or before start(). The log-once flags and the packet counters are kept,
// so a restart does not repeat warnings already given.
void SlimeVRSource::stop() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
    _trackers = {};
    _head_pos.reset();
    _head_rot.reset();
    _head_pos_t = _head_rot_t = 0.0;
    _aligned = false;
    _yaw = 0.0f;
    _summary.clear();
    _send_accum = 0.0;
    _fed_once = false;
}

void SlimeVRSource::_note(Trouble kind, std::string_view detail) {
    if (_noted[kind]) return;
    _noted[kind] = true;
    // Indexed by Trouble, so the order here must follow the enum.
    static constexpr const char* WHAT[TROUBLE_COUNT] = {"datagram that is not OSC",
                                                        "message of an unknown address",
                                                        "message without three numbers",
                                                        "message with a non-finite value",
                                                        "bundle cut short",
                                                        "bundle nested too deep",
                                                        "flood of datagrams"};
    // The detail comes off the wire: printable ASCII only, and not much of it.
    std::string shown(detail.substr(0, 64));
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Both end as '?'.
    for (char& c : shown)
        if (c < 0x20 || c > 0x7e) c = '?';
    log_info(
        strf("[varquel] slimevr: ignoring %s (%s); further ones go unlogged", WHAT[kind], shown.c_str()));
}

// Splits "/tracking/trackers/2/position" into who = "2" and what = "position". Everything is
// validated before any state is written, so a bad message leaves the last good values in place.
void SlimeVRSource::apply(const OscMessage& m) {
    std::string_view a = m.address;
    if (a.substr(0, TRACKERS_PREFIX.size()) != TRACKERS_PREFIX) return _note(UNKNOWN_ADDRESS, a);
    std::string_view rest = a.substr(TRACKERS_PREFIX.size());
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return _note(UNKNOWN_ADDRESS, a);
    std::string_view who = rest.substr(0, slash), what = rest.substr(slash + 1);
    const bool position = what == "position";
    if (!position && what != "rotation") return _note(UNKNOWN_ADDRESS, a);
    // -1 stands for the head; trackers use 1 to ROLE_COUNT, which keeps the _trackers index in
    // range and leaves slot 0 unused.
    int index = -1;
    if (who != "head") {
        int64_t n;
        if (!parse_int(who, n) || n < 1 || n > ROLE_COUNT) return _note(UNKNOWN_ADDRESS, a);
        index = static_cast<int>(n);
    }
    Vec3 v;
    Triple t = read_triple(m, v);
    if (t == Triple::NOT_NUMBERS) return _note(BAD_ARGS, a);
    if (t == Triple::NOT_FINITE) return _note(NOT_FINITE, a);
    const double now = _now();
    if (index < 0) {
        if (position) {
            _head_pos = slimevr_position(v);
            _head_pos_t = now;
        } else {
            _head_rot = slimevr_euler_to_quat(v);
            _head_rot_t = now;
        }
        return;
    }
    Tracker& tr = _trackers[index];
    if (position) {
        tr.position = slimevr_position(v);
        tr.position_t = now;
    } else {
        // Rotation carries no time of its own. sample() judges a tracker by its position's age, so
        // one that sends only rotations stays absent.
        tr.rotation = slimevr_euler_to_quat(v);
    }
}

void SlimeVRSource::_receive() {
    // Static to keep 64 KB off the stack. The next read overwrites it, so apply() must copy what
    // it keeps.
    static thread_local std::array<char, DATAGRAM_MAX> buf;
    for (int i = 0; i < _budget; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;  // nothing waiting (or a transient error): try again next frame
        ++_datagrams;
        // Only the sender's address is taken, not its port: replies go to _hmd_port.
        if (!_pinned) {
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) && _server_ip != text)
                _server_ip = text;
        }
        std::string_view packet(buf.data(), static_cast<size_t>(n));
        auto each = [this](const OscMessage& m) { apply(m); };
        OscParseStats s = osc_parse(packet, each);
        if (s.invalid) _note(NOT_OSC, strf("%zu bytes", packet.size()));
        if (s.cut) _note(CUT_BUNDLE, "element size");
        if (s.too_deep) _note(DEEP_BUNDLE, "depth");
    }
    // Reached only when every read in the budget returned a datagram; an emptied socket returns
    // from inside the loop.
    _note(FLOOD, strf("more than %d in a frame", _budget));
}

std::array<char, SlimeVRSource::HEAD_POSE_MESSAGE_BYTES> SlimeVRSource::head_pose_message(
    const Transform& head) {
    Vec3 p = slimevr_position(head.origin);
    Vec3 e = quat_to_slimevr_euler(head.basis.get_quat());
    const float values[6] = {p.x, p.y, p.z, e.x, e.y, e.z};
    // The 64 bytes are the 28-character address padded to 32, the type tags ",ffffff" padded to 8,
    // and six 4-byte floats. A different address length may change the size.
    std::array<char, HEAD_POSE_MESSAGE_BYTES> out{};
    osc_encode_floats(out, HEAD_POSE_ADDRESS, values);
    return out;
}

void SlimeVRSource::_send_head(const Transform& head) {
    auto msg = head_pose_message(head);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(_hmd_port));
    if (inet_pton(AF_INET, _server_ip.c_str(), &to.sin_addr) != 1) return;
    sendto(_fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ++_head_sent;
    if (!_fed_once) {
        _fed_once = true;
        log_info(strf("[varquel] slimevr: feeding head pose -> %s:%d", _server_ip.c_str(), _hmd_port));
    }
}

PoseBody SlimeVRSource::sample(double delta, const Transform& head) {
    PoseBody out;
    if (_fd < 0) return out;
    _receive();

    _send_accum += delta;
    // The small tolerance absorbs rounding: three frames of 1/60 s should reach 0.05 s and send on
    // the third, not the fourth.
    if (!_server_ip.empty() && _send_accum + 1e-9 >= 1.0 / HEAD_SEND_HZ) {
        _send_accum = 0.0;
        _send_head(head);
    }

    const double now = _now();
    const bool have_head = _head_pos && now - _head_pos_t <= HEAD_FRESH_S;
    if (have_head && _head_rot && now - _head_rot_t <= HEAD_FRESH_S) {
        Vec3 fs = flat(-(Basis(*_head_rot).z()));
        Vec3 fo = flat(-head.basis.z());
        // Looking almost straight up or down, within about 6 degrees of vertical, leaves too
        // little horizontal direction to give a heading, so the yaw is left as it was.
        if (glm::length(fs) > 0.1f && glm::length(fo) > 0.1f) {
            // The server's heading is compared after the present correction, so err is only what
            // remains. With cur = (0, 0, -1) and fo = (-1, 0, 0) it is atan2(1, 0), a quarter turn
            // to the left.
            Vec3 cur = glm::normalize(yaw_basis(_yaw).xform(fs));
            fo = glm::normalize(fo);
            // Signed angle about +y from cur to fo.
            float err = std::atan2(cur.z * fo.x - cur.x * fo.z, glm::dot(cur, fo));
            // The first comparison is taken whole so the body starts out facing the right way.
            // Later ones are blended in, about 0.6% of the error per frame at 90 fps, which hides
            // jitter and follows slow drift. The clamp stops a long frame from overshooting.
            if (!_aligned) {
                _yaw += err;
                _aligned = true;
            } else {
                _yaw += err * static_cast<float>(std::clamp(delta / ALIGN_TAU_S, 0.0, 1.0));
            }
            _yaw = std::remainder(_yaw, 2.0f * float(M_PI));
        }
    }

    const Basis fix = yaw_basis(_yaw);
    for (int i = 1; i <= ROLE_COUNT; ++i) {
        const Tracker& tr = _trackers[i];
        if (!tr.position || now - tr.position_t > TRACKER_FRESH_S) continue;
        Vec3 p = *tr.position;
        Basis r = tr.rotation ? Basis(*tr.rotation) : Basis();
        // Measuring from the server's head cancels the difference between the two origins. With
        // its head at height 1.7, hips at 1.0 and ours at 1.6, the hips land at 0.9. Without a
        // fresh head, points stay in the server's space.
        if (have_head) {
            p = head.origin + fix.xform(p - *_head_pos);
            r = fix * r;
        }
        // set_xform refuses knees and elbows, which are not among its keys; they go in as hints
        // and lose their rotation.
        if (!out.set_xform(ROLE[i], Transform(r, p))) out.set_hint(ROLE[i], p);
    }
    _log_summary(out, have_head);
    return out;
}

// Logs only when the set of points, the head's presence or the aligned state changes. Yaw is left
// out of the comparison, since it moves nearly every frame and would flood the log.
void SlimeVRSource::_log_summary(const PoseBody& body, bool have_head) {
    std::string keys;
    for (int i = 1; i <= ROLE_COUNT; ++i)
        if (body.xform(ROLE[i]) || body.hint(ROLE[i]))
            keys += (keys.empty() ? "" : ",") + std::string(ROLE[i]);
    std::string summary = keys + (have_head ? "|head" : "") + (_aligned ? "|aligned" : "");
    if (summary == _summary) return;
    _summary = summary;
    log_info(strf("[varquel] slimevr rx: points=%s head=%s yaw=%.0f server=%s:%d", keys.c_str(),
                  have_head ? "true" : "false", rad_to_deg(_yaw),
                  _server_ip.empty() ? "(auto: no sender yet)" : _server_ip.c_str(), _hmd_port));
}

}  // namespace vq
