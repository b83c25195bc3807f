// The world the shell builds at start (home space, floor, marker, cameras, XR) and the per-frame
// loop: sampling the local pose, sending it, recentring, and advancing the remote avatars.
#include <chrono>
#include <cmath>

#include "app/main_scene.h"
#include "app/remote_avatars.h"
#include "app/user_args.h"
#include "control/session_controller.h"
#include "home/home_space.h"
#include "platform/audio/audio_mixer.h"
#include "platform/audio/audio_server.h"
#include "platform/audio/audio_stream_microphone.h"
#include "platform/audio/audio_stream_wav.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/floor.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/orbit_camera.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/xr/simulated_headset.h"
#include "pose/hand_capture.h"
#include "transport/session_transport.h"

namespace vq {

namespace {
// The colour of the user's own marker in the home space.
const Color SELF_COLOR(0.25f, 0.85f, 1.0f, 1.0f);
constexpr float ORBIT_RADIUS_M = 3.0f;
// At 0.4 rad/s a full circle takes 2π / 0.4, about 15.7 seconds.
constexpr double ORBIT_RAD_PER_S = 0.4;
// Stands in for the user's eye height wherever none is measured: the flat camera, the orbit
// camera, and the avatar fit when the settings hold no height.
constexpr float EYE_HEIGHT_M = 1.6f;

// Milliseconds since the first call, which itself returns 0. The steady clock doesn't jump when
// the system time is changed, but the value has no meaning as a time of day; only differences
// between two readings from this process do.
int64_t monotonic_ms() {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}
}  // namespace

// Picks the simulated headset from the arguments and leaves _xr unset when none is asked for or
// the option can't be used. _build_world reads _xr straight afterwards, so a failure here means
// the flat path plus a status message.
void MainScene::_setup_xr() {
    std::string sim = arg_text(_args, "xr-sim");
    // An explicit xr-sim wins over the bot default, even when its value is empty, because the test
    // is on presence and not on content.
    if (!_args.contains("xr-sim") && arg_flag(_args, "bot")) sim = "bot";
    if (sim.empty() && !_args.contains("xr-sim")) return;  // OpenXR is tried by the windowed view
    std::string message;
    auto headset = SimulatedHeadset::from_option(sim, message);
    if (!headset) {
        _set_status("xr-sim: " + message);
        return;
    }
    _xr = std::move(headset);
}

// Builds in dependency order: the root owns every node, the home must exist before the marker and
// floor hang from it, and the flat camera before XR is tried. The avatars come last because their
// context takes pointers to the home, the root and the mixer.
void MainScene::_build_world() {
    _root = std::make_unique<Node3D>("Main");
    _home = _root->add_child(std::make_unique<HomeSpace>());
    _xr_connections.push_back(_home->home_status.connect([this](const std::string& s) { _set_status(s); }));

    auto marker = HomeSpace::make_marker(SELF_COLOR);
    marker->hide();
    _self_marker = _home->add_child(std::move(marker));

    // The static floor: a 200 m square slab whose top face is the home floor (the shape that
    // pointer rays stop at), drawn as a grid plane at height 0.
    auto* collider = _home->make_child<MeshInstance>("FloorCollider");
    collider->set_mesh(make_box_mesh(Vec3(200.0f, 0.1f, 200.0f)));
    // The slab is 0.1 m thick and centred on its origin, so lowering it by 0.05 m puts the top
    // face at exactly 0.
    collider->set_position(Vec3(0, -0.05f, 0));
    collider->hide();
    _home->add_child(make_floor(200.0f));

    _flat_camera = _root->make_child<Camera3D>("FlatCamera");
    _flat_camera->current = true;
    _flat_camera->set_position(Vec3(0, EYE_HEIGHT_M, 0));

    _setup_xr();
    if (_xr && _xr->is_initialized()) {
        _xr_active = true;
        log_info("[varquel] XR active — using headset pose");
        // Wraps a session event in a log line and an optional extra step. The name is kept as a
        // bare pointer, so it must be a string literal.
        auto session_log = [](const char* name, std::function<void()> extra) {
            return [name, extra] {
                log_info(std::string("[varquel] xr session: ") + name);
                if (extra) extra();
            };
        };
        _xr_connections.push_back(_xr->session_begun.connect(session_log("begun", nullptr)));
        // Visible without focus means the session is shown but gets no input, so this clears the
        // flag; it is also the event that follows when focus is lost.
        _xr_connections.push_back(
            _xr->session_visible.connect(session_log("visible", [this] { _xr_focussed = false; })));
        _xr_connections.push_back(
            _xr->session_focussed.connect(session_log("focused", [this] { _xr_focussed = true; })));
        _xr_connections.push_back(
            _xr->session_stopping.connect(session_log("stopping", [this] { _xr_focussed = false; })));
        _xr_connections.push_back(_xr->session_loss_pending.connect(session_log("loss pending", nullptr)));
        _xr_connections.push_back(_xr->pose_recentered.connect(session_log("pose recentered", nullptr)));
        _hand_capture = std::make_unique<HandCapture>(*_xr);
    } else {
        // With no headset there is no tracked pose to wait for, so the home is established from
        // the settings at once.
        _home->establish(_settings);
        // A stored height of 0 or less counts as not set: 0 gives 1.6 m, 1.82 gives 1.82 m.
        _self_fit_y =
            _settings.avatar_height_m > 0 ? static_cast<float>(_settings.avatar_height_m) : EYE_HEIGHT_M;
        // Applied after establish so that the position and yaw from the option have the last word.
        // Height stays 0, which keeps the floor level.
        if (_home_option) {
            Transform t(Basis::from_axis_angle(Vec3(0, 1, 0), deg_to_rad(_home_option->yaw_deg)),
                        Vec3(_home_option->x, 0, _home_option->z));
            _home->set_global_transform(t);
        }
    }

    RemoteAvatars::Context c;
    c.home = _home;
    c.scene_root = _root.get();
    // Null when the shell runs without audio.
    c.mixer = _audio ? &_audio->mixer() : nullptr;
    c.settings = &_settings;
    c.peer_prefs = &_peer_prefs;
    c.set_status = [this](const std::string& s) { _set_status(s); };
    // Asked afresh at each call, since the session and the host role can change while the avatars
    // object lives on.
    c.is_host = [this] { return _session && _session->is_host(); };
    // The returned pointer leads into _roster itself, so a caller must not keep it across a roster
    // change. Null means the peer has no profile yet.
    c.roster = [this](const std::string& id) -> const Json* {
        auto it = _roster.find(id);
        return it == _roster.end() ? nullptr : &it->second;
    };
    c.flat_audio = _flat_audio;
    _avatars = std::make_unique<RemoteAvatars>(std::move(c));
    _avatars->set_identity(_identity);

    if (_speaks_voice_file()) {
        std::string voice = arg_text(_args, "voice", path_join(resource_dir(), "media/bot_voice.wav"));
        Error e = Error::OK;
        // A file that can't be loaded leaves _voice_file null. That costs only a warning here, and
        // _pump_voice_file then does nothing.
        _voice_file = AudioStreamWav::load(voice, &e);
        if (!_voice_file) log_warning("MainScene", strf("voice file %s: %s", voice.c_str(), error_text(e)));
    }
}

bool MainScene::_speaks_voice_file() const {
    return arg_flag(_args, "bot") || _args.contains("voice");
}

Camera3D* MainScene::active_camera() {
    return _flat_camera;
}

// Fills _local_pose for this frame, from the headset when XR is active and otherwise from the flat
// camera. Hands, fingers and body are emptied first, so a hand that is no longer tracked, or a
// flat client, doesn't go on sending old values.
void MainScene::_sample_local_pose(double dt) {
    PoseRecord& p = _local_pose;
    p.hand_l.reset();
    p.hand_r.reset();
    p.fingers_l.clear();
    p.fingers_r.clear();
    p.body.clear();
    if (_xr_active && _xr) {
        // The headset must advance before its head and hands are read, or the pose would be a
        // frame old.
        _xr->process(dt);
        p.head = _xr->head_pose();
        if (_hand_capture) {
            auto l = _hand_capture->hand_data(XRHand::LEFT, dt);
            auto r = _hand_capture->hand_data(XRHand::RIGHT, dt);
            p.hand_l = l.palm;
            p.fingers_l = std::move(l.fingers);
            p.hand_r = r.palm;
            p.fingers_r = std::move(r.fingers);
            // At most one line every 5 seconds of shell time, and only in chatty mode.
            if (_chatty && _t - _hand_dbg_t > 5.0) {
                _hand_dbg_t = _t;
                log_info(strf("[varquel] hand tx: l=%s fl=%zu | r=%s fr=%zu | JMAX=%d | prof l=%s r=%s",
                              p.hand_l ? "true" : "false", p.fingers_l.size(), p.hand_r ? "true" : "false",
                              p.fingers_r.size(), _xr->hand_joint_count(),
                              _hand_capture->tracker_profile(XRHand::LEFT).c_str(),
                              _hand_capture->tracker_profile(XRHand::RIGHT).c_str()));
            }
        }
        // Here the camera follows the head; in the flat path below it is the other way round, and
        // the camera supplies the head pose.
        if (_flat_camera) _flat_camera->set_global_transform(p.head);
        return;
    }
    if (!_display && _flat_camera) {
        // Without a display the camera circles the origin, so screenshots and bots see the room.
        place_orbit_camera(*_flat_camera, ORBIT_RADIUS_M, EYE_HEIGHT_M,
                           static_cast<float>(ORBIT_RAD_PER_S * _t));
    }
    if (_flat_camera) p.head = _flat_camera->global_transform();
}

// Sends the sampled pose at the pace _pose_sender sets, so it must run after _sample_local_pose in
// a frame.
void MainScene::_send_pose(double dt) {
    // In XR nothing goes out until the recentring countdown has run down and the head is more than
    // 0.5 m up. A head still reported at the origin, y = 0, is therefore held back; a flat client
    // is ready at once.
    bool ready = !_xr_active || (_recenter_countdown <= 0 && _local_pose.head.origin.y > 0.5f);
    bool connected = _transport && _transport->get_state() == TransportState::CONNECTED;
    // Advance is called on every frame, ready or not, so the sender sees all the elapsed time.
    // When it returns true the transport is connected, which is why _transport is used below
    // without a check.
    if (!_pose_sender.advance(dt, ready && connected)) return;
    // The pose is converted with the home's transform and the user's scale, since world
    // coordinates mean nothing to peers.
    PoseRecord packet = PoseSender::to_packet_pose(_local_pose, _home->global_transform(), _scale_s);
    packet.timestamp_ms = monotonic_ms();
    packet.seated = _seated;
    packet.crouch = _crouch_ratio;
    PoseCodec::encode_into(packet, _pose_buffer);
    _transport->send_pose(_pose_buffer);
    ++_poses_sent;
}

void MainScene::_pump_voice_file(double dt) {
    if (!_voice_file || !_audio || !_transport || _voice_file->frame_count() == 0) return;
    // The microphone of a bot (or of a client given --voice): the file in a loop at real-time pace.
    auto& mic = _audio->mixer().microphone_input();
    if (!mic) return;
    int out_rate = mic->sample_rate();
    // The number of output frames this tick covers: at 48000 Hz, a dt of 1/60 s gives 800.
    int frames = static_cast<int>(std::lround(dt * out_rate));
    if (frames <= 0) return;
    const auto& in = _voice_file->samples();
    int ch = _voice_file->channels();
    int n_in = _voice_file->frame_count();
    // Input frames per output frame: a 24000 Hz file into a 48000 Hz microphone advances by 0.5.
    double step = static_cast<double>(_voice_file->sample_rate()) / out_rate;
    std::vector<float> mono(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        int k = static_cast<int>(_voice_file_pos);
        float frac = static_cast<float>(_voice_file_pos - k);
        // Takes the first channel only and blends two neighbouring frames: position 2.25 gives
        // three quarters of frame 2 and one quarter of frame 3. The modulo joins the last frame to
        // the first, so the loop has no gap.
        float a = in[static_cast<size_t>(k % n_in) * ch], b = in[static_cast<size_t>((k + 1) % n_in) * ch];
        mono[static_cast<size_t>(i)] = a + (b - a) * frac;
        // The position is kept between calls, so each push continues where the last one stopped,
        // and wrapping it keeps k inside the file.
        _voice_file_pos = std::fmod(_voice_file_pos + step, n_in);
    }
    mic->push(mono.data(), frames);
}

// Setting up a peer is a coroutine, so it is handed to the scheduler instead of being awaited in
// the event.
void MainScene::_on_peer_ready(const std::string& peer_id) {
    if (_avatars) _scheduler.spawn(_avatars->on_peer_ready(peer_id));
}

}  // namespace vq
