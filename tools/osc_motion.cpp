/*
 * Moves tracker motion between keyframes in memory, a text format and OSC bundles, and carries the
 * bundles over UDP. Keyframes come from generate() or parse(); sample() blends the two around a
 * time, and OscPlayer::send() packs the result into a buffer it reuses and passes it to the
 * socket. The same socket receives the head poses sent back, so open() has to come first: without
 * a socket, sending returns false and receiving gives an empty list. A tracker without data stays
 * an empty optional all the way and is left out of text and bundle alike.
 */
#include "tools/osc_motion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/core/text.h"
#include "pose/osc.h"

namespace vq {

namespace {

// Serves as key in the text format and as part of the OSC address, so the order has to match the
// indices of OscMotionFrame::who.
const char* const ROLE_NAMES[9] = {"head", "1", "2", "3", "4", "5", "6", "7", "8"};

OscTrackerPose tracker(float x, float y, float z, float yaw = 0.0f) {
    return {Vec3(x, y, z), Vec3(0.0f, yaw, 0.0f)};
}

// Big-endian, as OSC wants its sizes: 56 becomes 0, 0, 0, 56. The four bytes must already exist in
// the string.
void put_u32(std::string& out, size_t at, uint32_t v) {
    out[at] = char(v >> 24);
    out[at + 1] = char(v >> 16);
    out[at + 2] = char(v >> 8);
    out[at + 3] = char(v);
}

}  // namespace

std::optional<OscMotion> OscMotion::generate(std::string_view name, double seconds, double rate_hz) {
    if (name != "walk" && name != "stand" && name != "kick") return std::nullopt;
    OscMotion m;
    // The extra frame closes the span: 8 s at 50 Hz gives 401 frames, the last at t = 8.0. Two is
    // the least, so that there is a length to loop over. rate_hz must be above zero, as it divides
    // the index.
    const int n = std::max(2, int(std::lround(seconds * rate_hz)) + 1);
    for (int i = 0; i < n; ++i) {
        const double t = i / rate_hz;
        const float ph = float(t * 2.0 * PI * 0.8);  // a step of each foot every 1.25 s
        float lift_l = 0.0f, lift_r = 0.0f, yaw = 0.0f, kick = 0.0f;
        if (name == "walk") {
            // Each foot owns one half of the sine, so one is on the ground whenever the other is
            // up.
            lift_l = 0.15f * std::max(0.0f, std::sin(ph));
            lift_r = 0.15f * std::max(0.0f, -std::sin(ph));
            yaw = float(std::sin(t * 0.5) * 30.0);
        } else if (name == "kick") {
            // Half the step's frequency: the leg swings out and back for 1.25 s, then rests for
            // 1.25 s.
            kick = 0.35f * std::max(0.0f, std::sin(ph * 0.5f));
        }
        const float sway = name == "stand" ? 0.01f * std::sin(ph) : 0.02f * std::sin(ph);
        OscMotionFrame f;
        f.t = t;
        // SlimeVR's frame: +y up, +z forward (left-handed); the user stands at the origin.
        f.who[0] = tracker(sway, 1.62f, 0.0f, yaw);
        f.who[1] = tracker(sway, 0.95f, -0.02f, yaw);
        f.who[2] = tracker(-0.1f, 0.08f + lift_l, 0.05f + lift_l * 0.5f, yaw);
        // Only the right leg kicks. At the peak of 0.35 the foot is 0.21 m higher and 0.35 m
        // further forward, and the knee follows with about half of that.
        f.who[3] = tracker(0.1f, 0.08f + lift_r + kick * 0.6f, 0.05f + lift_r * 0.5f + kick, yaw);
        f.who[4] = tracker(-0.1f, 0.5f + lift_l * 0.6f, 0.06f + lift_l);
        f.who[5] = tracker(0.1f, 0.5f + lift_r * 0.6f + kick * 0.3f, 0.06f + lift_r + kick * 0.5f);
        f.who[6] = tracker(sway, 1.3f, 0.0f, yaw);
        f.who[7] = tracker(-0.25f, 1.1f, 0.0f);
        f.who[8] = tracker(0.25f, 1.1f, 0.0f);
        m._frames.push_back(f);
    }
    return m;
}

// Fills a local motion and moves it to `out` at the very end, so a failed parse leaves `out`
// untouched. The message then names the line and what was wrong with it.
Error OscMotion::parse(std::string_view text, OscMotion& out, std::string& message) {
    OscMotion m;
    int line_no = 0;
    for (const std::string& raw : split(text, '\n')) {
        // Counted before blank and comment lines are skipped, so the number matches the file.
        ++line_no;
        std::string_view line = raw;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim_view(line);
        if (line.empty()) continue;
        OscMotionFrame f;
        bool have_t = false;
        for (const std::string& tok : split(line, ' ')) {
            if (tok.empty()) continue;
            const size_t eq = tok.find('=');
            if (eq == std::string::npos) {
                message = strf("line %d: expected key=value, found \"%s\"", line_no, tok.c_str());
                return Error::PARSE_ERROR;
            }
            const std::string key = tok.substr(0, eq), value = tok.substr(eq + 1);
            if (key == "t") {
                // A time equal to the previous one is accepted. sample() then uses the later of
                // the two keyframes for what follows.
                if (!parse_double(value, f.t) || !std::isfinite(f.t) ||
                    (!m._frames.empty() && f.t < m._frames.back().t)) {
                    message = strf("line %d: bad time \"%s\" (seconds, rising)", line_no, value.c_str());
                    return Error::PARSE_ERROR;
                }
                have_t = true;
                continue;
            }
            // An unknown key leaves -1, which fails the check below together with a wrong count of
            // numbers.
            int who = -1;
            for (int i = 0; i < 9; ++i)
                if (key == ROLE_NAMES[i]) who = i;
            auto parts = split(value, ',');
            // The zeros remain as Euler angles when a value gives only a position.
            double v[6] = {0, 0, 0, 0, 0, 0};
            bool ok = who >= 0 && (parts.size() == 3 || parts.size() == 6);
            for (size_t i = 0; ok && i < parts.size(); ++i)
                ok = parse_double(trim_view(parts[i]), v[i]) && std::isfinite(v[i]);
            if (!ok) {
                message = strf("line %d: bad \"%s\" (head or 1..8 = x,y,z[,ex,ey,ez])", line_no, tok.c_str());
                return Error::PARSE_ERROR;
            }
            f.who[who] = OscTrackerPose{Vec3(v[0], v[1], v[2]), Vec3(v[3], v[4], v[5])};
        }
        if (!have_t) {
            message = strf("line %d: a keyframe starts with t=SECONDS", line_no);
            return Error::PARSE_ERROR;
        }
        m._frames.push_back(f);
    }
    if (m._frames.empty()) {
        message = "no keyframes";
        return Error::PARSE_ERROR;
    }
    out = std::move(m);
    return Error::OK;
}

// Times and positions are rounded to three decimals and angles to one, so parse() reads back
// nearly, not exactly, the same motion.
std::string OscMotion::to_text() const {
    std::string out = "# SlimeVR tracker motion: t=SECONDS, then head or 1..8 = x,y,z,ex,ey,ez\n";
    for (const OscMotionFrame& f : _frames) {
        out += strf("t=%.3f", f.t);
        for (int i = 0; i < 9; ++i)
            if (const auto& p = f.who[i])
                out += strf(" %s=%.3f,%.3f,%.3f,%.1f,%.1f,%.1f", ROLE_NAMES[i], p->position.x, p->position.y,
                            p->position.z, p->euler_deg.x, p->euler_deg.y, p->euler_deg.z);
        out += "\n";
    }
    return out;
}

OscMotionFrame OscMotion::sample(double t, bool loop) const {
    if (_frames.empty()) return {};
    const double d = duration();
    // An 8 s motion asked for t = 19 gives the pose at 3, and negative times give the start. A
    // motion of zero length is not wrapped, since fmod by zero yields NaN.
    if (loop && d > 0.0) t = std::fmod(std::max(0.0, t), d);
    // Finds the first keyframe later than t, so the one before it is at or before t. Outside the
    // span the nearest end frame is returned with its own time.
    auto it = std::upper_bound(_frames.begin(), _frames.end(), t,
                               [](double tt, const OscMotionFrame& f) { return tt < f.t; });
    if (it == _frames.begin()) return _frames.front();
    if (it == _frames.end()) return _frames.back();
    const OscMotionFrame &a = *(it - 1), &b = *it;
    // Between keyframes at 1.0 and 1.5 s, t = 1.2 gives 0.4.
    const float k = b.t > a.t ? float((t - a.t) / (b.t - a.t)) : 0.0f;
    OscMotionFrame out;
    out.t = t;
    for (int i = 0; i < 9; ++i) {
        // The earlier keyframe decides. A tracker missing there is silent until the next one, and
        // a tracker missing only in the later one holds its last values.
        if (!a.who[i]) continue;
        if (!b.who[i]) {
            out.who[i] = a.who[i];
            continue;
        }
        out.who[i] = OscTrackerPose{glm::mix(a.who[i]->position, b.who[i]->position, k),
                                    glm::mix(a.who[i]->euler_deg, b.who[i]->euler_deg, k)};
    }
    return out;
}

size_t OscMotion::encode_bundle(const OscMotionFrame& frame, std::string& out) {
    // The length is given because the text contains zero bytes: 8 for the name with its
    // terminator, 8 for the time tag.
    out.assign("#bundle\0\0\0\0\0\0\0\0\1", 16);  // time tag 1: "immediately"
    // The head has the longest address: 32 characters padded to 36, then 8 for the type tags and
    // 12 for three floats, 56 bytes in all.
    char msg[96];
    for (int i = 0; i < 9; ++i) {
        const auto& p = frame.who[i];
        if (!p) continue;
        const std::string base = std::string("/tracking/trackers/") + ROLE_NAMES[i];
        const float pos[3] = {p->position.x, p->position.y, p->position.z};
        const float rot[3] = {p->euler_deg.x, p->euler_deg.y, p->euler_deg.z};
        for (int k = 0; k < 2; ++k) {
            const size_t n =
                osc_encode_floats(msg, base + (k == 0 ? "/position" : "/rotation"), k == 0 ? pos : rot);
            // Each message in a bundle is preceded by its size, written into the four bytes added
            // here.
            const size_t at = out.size();
            out.append(4, '\0');
            put_u32(out, at, uint32_t(n));
            out.append(msg, n);
        }
    }
    return out.size();
}

OscPlayer::~OscPlayer() {
    if (_fd >= 0) close(_fd);
}

Error OscPlayer::open(const std::string& host, int port, int listen_port) {
    in_addr a;
    // Takes a numeric IPv4 address or "localhost"; no other name is looked up.
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a) != 1)
        return Error::INVALID_PARAMETER;
    _host = host == "localhost" ? "127.0.0.1" : host;
    _port = port;
    // Non-blocking, so that receive_head_poses() can empty the queue and return instead of waiting
    // for the next datagram.
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) return Error::CANT_OPEN;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(listen_port));
    if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error::ALREADY_EXISTS;
    socklen_t len = sizeof addr;
    // With listen_port 0 the system picks the port, so the real one is read back.
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _listen_port = ntohs(addr.sin_port);
    return Error::OK;
}

bool OscPlayer::send_raw(std::string_view datagram) {
    // Built anew for each datagram, so set_target_port() takes effect with the next one. True
    // means that the socket took the whole datagram, not that it arrived.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(_port));
    inet_pton(AF_INET, _host.c_str(), &to.sin_addr);
    return _fd >= 0 && sendto(_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof to) == ssize_t(datagram.size());
}

bool OscPlayer::send(const OscMotionFrame& frame) {
    OscMotion::encode_bundle(frame, _buf);
    return send_raw(_buf);
}

std::vector<std::array<float, 6>> OscPlayer::receive_head_poses() {
    std::vector<std::array<float, 6>> out;
    char buf[1500];
    for (;;) {
        ssize_t n = _fd >= 0 ? recv(_fd, buf, sizeof buf, 0) : -1;
        // An empty queue shows up as an error on a non-blocking socket and is the normal way out.
        // Datagrams that are not a head pose are skipped without ending the loop.
        if (n < 0) break;
        OscMessage m;
        if (!osc_parse_message(std::string_view(buf, size_t(n)), m) ||
            m.address != "/tracking/vrsystem/head/pose" || m.arg_count < 6)
            continue;
        std::array<float, 6> v;
        for (int i = 0; i < 6; ++i) v[i] = float(m.args[i].number);
        out.push_back(v);
    }
    return out;
}

}  // namespace vq
