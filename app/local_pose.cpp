#include "app/local_pose.h"

#include <chrono>
#include <functional>

#include "app/body_tracking.h"
#include "app/media_link.h"
#include "app/shell_clock.h"
#include "home/home_space.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/camera_3d.h"
#include "platform/xr/xr_interface.h"
#include "pose/hand_capture.h"
#include "world_ui/nav_rose.h"

namespace vq {

namespace {
// A headset pose below this is not yet a person standing or sitting.
constexpr float MIN_READY_HEAD_Y_M = 0.5f;

// Pose time stamps count from the program's start (static initialisation), not the first packet.
const std::chrono::steady_clock::time_point PROGRAM_START = std::chrono::steady_clock::now();

int64_t ms_since_program_start() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - PROGRAM_START).count();
}
}  // namespace

LocalPose::LocalPose(Context context) : _c(std::move(context)) {
    if (!_c.xr) return;
    auto session_log = [](const char* name) {
        return [name] { log_info(std::string("[varquel] xr session: ") + name); };
    };
    XRInterface& xr = *_c.xr;
    _xr_connections.push_back(xr.session_begun.connect(session_log("begun")));
    _xr_connections.push_back(xr.session_visible.connect(session_log("visible")));
    _xr_connections.push_back(xr.session_focussed.connect(session_log("focused")));
    _xr_connections.push_back(xr.session_stopping.connect(session_log("stopping")));
    _xr_connections.push_back(xr.session_loss_pending.connect(session_log("loss pending")));
    _xr_connections.push_back(xr.pose_recentered.connect(session_log("pose recentered")));
    _hands = std::make_unique<HandCapture>(xr);
}

LocalPose::~LocalPose() = default;

void LocalPose::sample(double dt) {
    PoseRecord& p = _pose;
    p.hand_l.reset();
    p.hand_r.reset();
    p.fingers_l.clear();
    p.fingers_r.clear();
    p.body.clear();
    if (_c.xr) {
        _c.xr->process(dt);
        p.head = _c.xr->head_pose();
        auto l = _hands->hand_data(XRHand::LEFT, dt);
        auto r = _hands->hand_data(XRHand::RIGHT, dt);
        p.hand_l = l.palm;
        p.fingers_l = std::move(l.fingers);
        p.hand_r = r.palm;
        p.fingers_r = std::move(r.fingers);
        if (_c.chatty && _c.clock.t - _hand_log_t > HAND_LOG_EVERY_S) {
            _hand_log_t = _c.clock.t;
            log_info(strf("[varquel] hand tx: l=%s fl=%zu | r=%s fr=%zu | JMAX=%d | prof l=%s r=%s",
                          p.hand_l ? "true" : "false", p.fingers_l.size(), p.hand_r ? "true" : "false",
                          p.fingers_r.size(), _c.xr->hand_joint_count(),
                          _hands->tracker_profile(XRHand::LEFT).c_str(),
                          _hands->tracker_profile(XRHand::RIGHT).c_str()));
        }
        // The flat camera shows the head's view on a window or a screenshot: where it stands and
        // looks, but level, since a flat view never rolls.
        _c.flat_camera.set_global_transform(Transform(Basis::looking_at(-p.head.basis.z()), p.head.origin));
    } else {
        // Without a display the camera stays where the window's view starts, at the user's head
        // looking ahead: a screenshot shows the room as the user meets it, peers face to face.
        if (_c.nav) _steer_flat_camera(static_cast<float>(dt));
        p.head = _c.flat_camera.global_transform();
    }
    if (_c.body) p.body = _c.body->body_data(dt, p.head);
}

void LocalPose::_start_nav() {
    if (_nav_started) return;
    Vec3 e = _c.flat_camera.global_transform().basis.get_euler();
    _nav_pitch = e.x;
    _nav_yaw = e.y;
    _nav_started = true;
}

// Heading, then pitch about the heading's own side axis: the view never rolls.
void LocalPose::_place_flat_camera(const Vec3& position) {
    const Basis heading = Basis::from_axis_angle(Vec3(0, 1, 0), _nav_yaw);
    const Basis look = heading * Basis::from_axis_angle(Vec3(1, 0, 0), _nav_pitch);
    _c.flat_camera.set_global_transform(Transform(look, position));
}

void LocalPose::_steer_flat_camera(float dt) {
    _start_nav();
    NavInput in = _c.nav->nav_input();
    if (in.move == Vec2(0.0f) && in.turn == 0.0f) return;
    _nav_yaw += in.turn * deg_to_rad(NAV_TURN_DPS) * dt;
    const Basis heading = Basis::from_axis_angle(Vec3(0, 1, 0), _nav_yaw);
    _place_flat_camera(_c.flat_camera.global_position() +
                       (-heading.z() * in.move.y + heading.x() * in.move.x) * (NAV_MOVE_MPS * dt));
}

void LocalPose::look(float yaw_rad, float pitch_rad) {
    if (_c.xr || !_c.nav) return;  // a headset is the head; without a window the view circles
    _start_nav();
    const float max_pitch = deg_to_rad(LOOK_MAX_PITCH_DEG);
    _nav_yaw += yaw_rad;
    _nav_pitch = std::clamp(_nav_pitch + pitch_rad, -max_pitch, max_pitch);
    _place_flat_camera(_c.flat_camera.global_position());
    _pose.head = _c.flat_camera.global_transform();
}

void LocalPose::tick_recentre() {
    if (!_c.xr || _recentre_countdown <= 0 || --_recentre_countdown > 0) return;
    _c.xr->request_recentre();
    _c.home.establish(_c.settings, _c.xr);
}

Transform LocalPose::head_in_home() const {
    if (_c.xr) return _c.home.global_transform().affine_inverse() * _pose.head;
    return Transform::from_translation(Vec3(0, EYE_HEIGHT_M, 0));
}

void LocalPose::send(double dt) {
    bool ready = !_c.xr || (_recentre_countdown <= 0 && _pose.head.origin.y > MIN_READY_HEAD_Y_M);
    if (!_sender.advance(dt, ready && _c.media.connected())) return;
    PoseRecord packet = PoseSender::to_packet_pose(_pose, _c.home.global_transform(), _scale);
    packet.timestamp_ms = ms_since_program_start();
    PoseCodec::encode_into(packet, _packet);
    _c.media.transport()->send_pose(_packet);
    ++_sent;
}

}  // namespace vq
