/*
 * Draws a video rectangle with hover controls, keeps its player near an externally supplied
 * position, and turns pointer rays into presses, drags and signals. Room facts enter through
 * apply_facts, which places the screen and then starts a new URL, switches between play and pause,
 * or corrects the position. Starting is deferred: a request sets _start_wanted, and update() calls
 * the player once the screen is visible and the cool-down is over; failures go back through the
 * same flag. Pointers share a single press that begins, drives and ends. Play and seek presses
 * only emit signals, and _playing changes when new facts arrive.
 */
#include "video/video_screen.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_player.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/text_mesh.h"
#include "platform/video/video_player.h"

namespace vq {

namespace {

// Depths rise in small steps so that no two layers coincide: picture 0, status text 0.01, controls
// 0.012, fill 0.013, knob 0.014, time label 0.02, cursor 0.022.
constexpr float OVERLAY_Z = 0.012f;
const Color HANDLE_COLOR{0.4f, 0.9f, 1.0f, 1.0f};
const Color ICON_COLOR{0.95f, 0.97f, 1.0f, 1.0f};
const Color LOCK_OPEN{0.5f, 0.95f, 0.55f, 1.0f};
const Color LOCK_CLOSED{1.0f, 0.72f, 0.2f, 1.0f};

Color cursor_color(const std::string& key) {
    if (key == "l") return {1.0f, 0.65f, 0.3f, 1.0f};
    if (key == "r") return {0.4f, 0.9f, 1.0f, 1.0f};
    if (key == "m") return {0.8f, 0.8f, 0.85f, 1.0f};
    return Color(1.0f);
}

MeshInstance* add_mesh(Node3D& parent, const char* name, std::shared_ptr<Mesh> mesh, Color color,
                       const Vec3& at = Vec3(0.0f)) {
    auto* m =
        parent.add_child(std::make_unique<MeshInstance>(name, std::move(mesh), Material::unshaded(color)));
    m->set_position(at);
    return m;
}

}  // namespace

// The overlay's pieces, hidden until hovered.
struct VideoScreen::Handles {
    // The raw pointers are borrowed: the scene tree under the screen owns the nodes.
    std::array<MeshInstance*, 4> corners{};
    Node3D* play = nullptr;
    Node3D* pause = nullptr;
    MeshInstance* bar = nullptr;
    MeshInstance* fill = nullptr;
    MeshInstance* knob = nullptr;
    Node3D* distance = nullptr;
    Node3D* lock = nullptr;
    MeshInstance* lock_body = nullptr;
    Node3D* shackle = nullptr;
    // Shared by the lock's body, legs and top, so one colour change in _layout() tints the whole
    // padlock.
    std::shared_ptr<Material> lock_material;
};

VideoScreen::VideoScreen(Options options)
    : Node3D("VideoScreen"), _options(options), _h(std::make_unique<Handles>()) {
    // With playback off, _request_start() shows the no-player notice and never asks for a start.
    if (!VideoPlayer::available()) _options.playback = false;
    _build();
}

VideoScreen::~VideoScreen() {
    // The child nodes still exist here, because the base class is destroyed after this body;
    // _stop_player() touches the picture and status nodes.
    _stop_player();
}

// ---- building and layout ----

void VideoScreen::_build() {
    _blank = Material::unshaded(Color(0.07f, 0.08f, 0.1f, 1.0f));
    _blank->double_sided = true;
    _quad = add_mesh(*this, "Picture", make_quad_mesh(Vec2(_width, _width * _aspect)), Color(1.0f));
    _quad->set_material(_blank);

    _status = add_child(std::make_unique<TextMesh>("Status", "", 40));
    _status->set_plate_color(Color(0.0f, 0.0f, 0.0f, 0.0f));
    _status->set_text_color(Color(1.0f, 1.0f, 1.0f, 0.85f));
    _status->set_position(Vec3(0.0f, 0.0f, 0.01f));
    _set_status(_options.playback ? "" : TEXT_NO_PLAYER);

    for (auto& c : _h->corners) {
        c = add_mesh(*this, "Corner", make_sphere_mesh(0.02f, 12, 6), HANDLE_COLOR);
        c->hide();
    }
    _h->play = make_child<Node3D>("Play");
    auto* tri = add_mesh(*_h->play, "Triangle", make_prism_mesh(Vec3(0.055f, 0.05f, 0.004f)), ICON_COLOR);
    // A quarter turn clockwise makes the upward triangle point right.
    tri->set_basis(Basis().rotated(Vec3(0, 0, 1), -float(M_PI) / 2));
    _h->pause = make_child<Node3D>("Pause");
    for (float dx : {-0.014f, 0.014f})
        add_mesh(*_h->pause, "Bar", make_box_mesh(Vec3(0.016f, 0.055f, 0.004f)), ICON_COLOR, Vec3(dx, 0, 0));
    // Bar and fill are built one metre long and stretched along x later, so moving the knob needs
    // no new mesh.
    _h->bar =
        add_mesh(*this, "ScrubBar", make_box_mesh(Vec3(1.0f, 0.008f, 0.002f)), Color(0.3f, 0.33f, 0.38f, 1));
    _h->fill =
        add_mesh(*this, "ScrubFill", make_box_mesh(Vec3(1.0f, 0.012f, 0.002f)), Color(0.3f, 0.62f, 0.95f, 1));
    _h->knob = add_mesh(*this, "ScrubKnob", make_sphere_mesh(0.018f, 12, 6), ICON_COLOR);
    _time_label = add_child(std::make_unique<TextMesh>("TimeLabel", "", 24));
    if (auto& m = _time_label->material()) {
        m->depth_test = false;
        m->render_priority = 9;
    }
    _h->distance = make_child<Node3D>("Distance");
    add_mesh(*_h->distance, "Shaft", make_box_mesh(Vec3(0.008f, 0.05f, 0.004f)), ICON_COLOR);
    for (float s : {1.0f, -1.0f}) {
        auto* head = add_mesh(*_h->distance, "Head", make_prism_mesh(Vec3(0.03f, 0.022f, 0.004f)), ICON_COLOR,
                              Vec3(0, s * 0.036f, 0));
        if (s < 0) head->set_basis(Basis().rotated(Vec3(0, 0, 1), float(M_PI)));
    }
    _h->lock = make_child<Node3D>("Lock");
    _h->lock_material = Material::unshaded(LOCK_OPEN);
    _h->lock_body = _h->lock->add_child(std::make_unique<MeshInstance>(
        "Body", make_box_mesh(Vec3(0.055f, 0.042f, 0.004f)), _h->lock_material));
    _h->shackle = _h->lock->make_child<Node3D>("Shackle");
    for (float dx : {-0.016f, 0.016f})
        _h->shackle
            ->add_child(std::make_unique<MeshInstance>("Leg", make_box_mesh(Vec3(0.007f, 0.03f, 0.004f)),
                                                       _h->lock_material))
            ->set_position(Vec3(dx, 0, 0));
    _h->shackle
        ->add_child(std::make_unique<MeshInstance>("Top", make_box_mesh(Vec3(0.039f, 0.007f, 0.004f)),
                                                   _h->lock_material))
        ->set_position(Vec3(0, 0.015f, 0));
    for (Node3D* n :
         {_h->play, _h->pause, static_cast<Node3D*>(_h->bar), static_cast<Node3D*>(_h->fill),
          static_cast<Node3D*>(_h->knob), static_cast<Node3D*>(_time_label), _h->distance, _h->lock})
        n->hide();
    _layout();
}

void VideoScreen::_layout() {
    // Everything that depends on the width, the aspect or the lock state is placed here, so a
    // change to any of them must be followed by this call. For a width of 1.6 and aspect 9/16, h
    // is 0.45 and the control row sits at y = -0.38, with play at x = -0.72, the bar from -0.64 to
    // 0.51, the distance handle at 0.59 and the lock at 0.7.
    const float w = _width, h = half_height();
    _quad->set_mesh(make_quad_mesh(Vec2(w, 2 * h)));
    const float xs[4] = {-w / 2, w / 2, -w / 2, w / 2}, ys[4] = {h, h, -h, -h};
    for (int i = 0; i < 4; ++i) _h->corners[i]->set_position(Vec3(xs[i], ys[i], OVERLAY_Z));
    const float yc = _control_y();
    _h->play->set_position(Vec3(-w / 2 + 0.08f, yc, OVERLAY_Z));
    _h->pause->set_position(Vec3(-w / 2 + 0.08f, yc, OVERLAY_Z));
    const float x0 = _bar_x0(), x1 = _bar_x1(), len = std::max(0.001f, x1 - x0);
    _h->bar->set_transform(Transform(Basis().scaled(Vec3(len, 1, 1)), Vec3((x0 + x1) / 2, yc, OVERLAY_Z)));
    _h->distance->set_position(Vec3(w / 2 - 0.21f, yc, OVERLAY_Z));
    _h->lock->set_position(Vec3(w / 2 - 0.1f, yc, OVERLAY_Z));
    _h->lock_material->set_albedo(placement_locked ? LOCK_CLOSED : LOCK_OPEN);
    // An open lock shows its shackle 13 mm higher than a closed one.
    _h->shackle->set_position(Vec3(0, placement_locked ? 0.021f : 0.034f, 0));
}

// Proportional between widths of about 0.83 and 2 m and constant outside them; a 1.6 m screen gets
// 0.096 m.
float VideoScreen::corner_radius(float w) {
    return std::clamp(0.06f * w, 0.05f, 0.12f);
}

// Fractions of a second are dropped and negative times read as 0:00. For example 3725900 ms
// becomes 3725 s and reads 1:02:05, while 65000 ms reads 1:05.
std::string VideoScreen::clock_text(double ms) {
    const long long t = static_cast<long long>(std::max(0.0, ms) / 1000.0);
    const long long h = t / 3600, m = (t % 3600) / 60, s = t % 60;
    return h > 0 ? strf("%lld:%02lld:%02lld", h, m, s) : strf("%lld:%02lld", m, s);
}

// A scrub in progress wins over the provider, so the knob follows the pointer. -1 means the
// position is unknown, which hides the bar and disables the scrub zones.
double VideoScreen::progress() const {
    if (_scrub_fraction >= 0) return _scrub_fraction;
    if (_duration_ms <= 0 || !_provider) return -1;
    return std::clamp(_provider() / _duration_ms, 0.0, 1.0);
}

float VideoScreen::_knob_x() const {
    return _bar_x0() + (_bar_x1() - _bar_x0()) * float(std::max(0.0, progress()));
}

bool VideoScreen::overlay_shown() const {
    // A drag keeps the controls up even while its ray misses the screen's plane and _hover runs
    // out.
    return _hover > 0 || dragging();
}

void VideoScreen::_update_overlay() {
    const bool hovered = overlay_shown() && visible();
    _h->lock->set_visible(hovered && may_place());
    const bool manip = hovered && can_manipulate();
    for (auto* c : _h->corners) c->set_visible(manip);
    _h->distance->set_visible(manip);
    const bool play_controls = hovered && can_transport();
    _h->play->set_visible(play_controls && !_playing);
    _h->pause->set_visible(play_controls && _playing);
    const double p = progress();
    const bool bar = play_controls && p >= 0 && _bar_x1() - _bar_x0() > 0.05f;
    _h->bar->set_visible(bar);
    _h->fill->set_visible(bar);
    _h->knob->set_visible(bar);
    const bool label = bar && (_scrub_hover > 0 || _scrub_fraction >= 0);
    _time_label->set_visible(label);
    if (!bar) return;
    const float x0 = _bar_x0(), yc = _control_y(), kx = _knob_x();
    // The fill mesh is centred on its own origin, so it is scaled to the played length and placed
    // halfway between the bar's start and the knob.
    _h->fill->set_transform(
        Transform(Basis().scaled(Vec3(std::max(0.0005f, kx - x0), 1, 1)), Vec3((x0 + kx) / 2, yc, 0.013f)));
    _h->knob->set_position(Vec3(kx, yc, 0.014f));
    if (label) {
        const double pos_ms =
            _scrub_fraction >= 0 ? _scrub_fraction * _duration_ms : (_provider ? _provider() : 0);
        _time_label->set_text(clock_text(pos_ms) + " / " + clock_text(_duration_ms));
        // Keeps the label's centre 0.16 m inside the side edges. Even at MIN_W the limit is 0.14,
        // so the clamp's bounds stay in order.
        const float lim = _width / 2 - 0.16f;
        _time_label->set_position(Vec3(std::clamp(kx, -lim, lim), yc + 0.075f, 0.02f));
    }
}

void VideoScreen::_set_status(const std::string& text) {
    _status_text = text;
    _status->set_text(text);
    _status->set_visible(!text.empty());
}

// ---- facts ----

void VideoScreen::apply_facts(const Json& v) {
    // Absent or disabled facts switch the screen off. Forgetting the URL makes the same video
    // start afresh when it is enabled again, and the dropped press emits no commit or seek.
    if (!v.is_object() || v.empty() || !json_bool(v, "enabled")) {
        hide();
        _stop_player();
        _url.clear();
        _press = Press{};
        _scrub_fraction = -1;
        return;
    }
    show();
    mode = json_number(v, "mode", MODE_HOST) == MODE_PLACE ? MODE_PLACE : MODE_HOST;
    // Facts do not pull the screen away from a pointer that is dragging it. A missing or
    // non-finite coordinate falls back to its own default, so one bad number does not discard the
    // other two.
    if (mode == MODE_HOST && !dragging()) {
        Vec3 pos(0.0f, 1.2f, 0.0f);
        if (auto it = v.find("pos"); it != v.end() && it->is_array() && it->size() == 3) {
            for (int k = 0; k < 3; ++k)
                if ((*it)[k].is_number() && std::isfinite((*it)[k].get<double>()))
                    pos[k] = (*it)[k].get<float>();
        }
        apply_live_transform(pos, float(json_number(v, "yaw", 0.0)), float(json_number(v, "w", 1.6)));
    }
    const std::string url = json_string(v, "url");
    const bool playing = json_bool(v, "playing");
    if (url != _url) {
        _url = url;
        // Stored before the start so that _on_prepared() can apply it once the stream is ready.
        _playing = playing;
        _request_start();
    } else if (playing != _playing) {
        _playing = playing;
        _apply_play_state(true);
    } else {
        // Facts that change neither the URL nor the play flag still force a position check,
        // because the room may have seeked.
        reconcile(true);
    }
}

void VideoScreen::apply_live_transform(const Vec3& pos, float yaw, float w) {
    // In MODE_PLACE the placement is this user's own, so room transforms are ignored. A non-finite
    // value further down rejects the whole update instead of half applying it.
    if (dragging() || mode == MODE_PLACE) return;
    if (!std::isfinite(pos.x) || !std::isfinite(pos.y) || !std::isfinite(pos.z) || !std::isfinite(yaw) ||
        !std::isfinite(w))
        return;
    set_transform(Transform(Basis().rotated(Vec3(0, 1, 0), yaw), pos));
    _width = std::clamp(w, MIN_W, MAX_W);
    _layout();
}

// ---- the player ----

void VideoScreen::_request_start() {
    // Must come first, since it clears _start_wanted, which is set again at the end. Resetting the
    // attempts gives each new URL the full number of tries.
    _stop_player();
    _attempts = 0;
    _cooldown = 0;
    _start_wanted = false;
    if (_url.empty()) return;
    if (!_options.playback) return _set_status(TEXT_NO_PLAYER);
    _set_status(TEXT_LOADING);
    _start_wanted = true;
}

// Creates the player on first use and keeps it for later attempts and URLs, so the signals are
// connected and the picture material is made just once. update() calls this again after a
// cool-down if creation or preparation fails.
void VideoScreen::_start_player() {
    ++_attempts;
    if (!_player) {
        VideoPlayerOptions o;
        o.mixer = _options.mixer;
        o.prepare_timeout_s = _options.prepare_timeout_s;
        o.stall_timeout_s = _options.stall_timeout_s;
        std::string why;
        _player = VideoPlayer::create(o, &why);
        if (!_player) {
            _set_status(std::string(TEXT_UNAVAILABLE) + (why.empty() ? "" : "\n" + why));
            // Earlier failures only change the status text; the signal waits until the last
            // attempt has failed.
            if (_attempts >= START_MAX_ATTEMPTS) {
                _start_wanted = false;
                playback_problem.emit("video unavailable: " + why);
            }
            _cooldown = START_RETRY_S;
            return;
        }
        _player_connections.push_back(
            _player->prepared.connect([this](const VideoPrepareResult& r) { _on_prepared(_generation, r); }));
        _player_connections.push_back(_player->failed.connect([this](const std::string& why) {
            log_info(strf("[video] playback failed: %s\n  url=%s", why.c_str(), mask_url(_url).c_str()));
            _fail_start(why);
        }));
        _player_connections.push_back(_player->ended.connect([this] { log_info("[video] stream ended"); }));
        _picture = Material::textured(_player->texture());
        _picture->double_sided = true;
    }
    _prepare_generation = ++_generation;
    _player->prepare(_url);
}

void VideoScreen::_on_prepared(uint64_t generation, const VideoPrepareResult& r) {
    // A result that arrives while no start is pending, as after _stop_player(), is dropped.
    if (generation != _generation || !_player || !_start_wanted) return;
    if (!r.ok) {
        log_info(strf("[video] prepare failed (attempt %d/%d): %s\n  url=%s", _attempts, START_MAX_ATTEMPTS,
                      r.error.c_str(), mask_url(_url).c_str()));
        return _fail_start(r.error);
    }
    // The order matters: _seek() and _apply_play_state() do nothing until _prepared is set, and
    // _seek() needs the duration for its upper limit. Clearing _start_wanted stops update() from
    // starting the stream again.
    _start_wanted = false;
    _prepared = true;
    _set_status("");
    _quad->set_material(_picture);
    _duration_ms = double(r.duration_ms);
    // A stream that reports no size keeps the previous aspect. 1920 by 1080 gives 0.5625.
    if (r.width > 0 && r.height > 0) {
        _aspect = float(r.height) / float(r.width);
        _layout();
    }
    // Seeking before playback begins makes the video start at the room's position, so no reconcile
    // is asked for afterwards.
    if (_provider) _seek(_provider());
    _apply_play_state(false);
}

// Serves both failed preparations and failures during playback. A successful start does not reset
// _attempts, so all failures of one start request share the same four tries, spaced by a 2.5 s
// cool-down.
void VideoScreen::_fail_start(const std::string& why) {
    ++_generation;
    _prepared = false;
    _sync_acc = 0;
    if (_player) _player->release();
    _quad->set_material(_blank);
    if (_attempts >= START_MAX_ATTEMPTS) {
        _start_wanted = false;
        // The screen shows at most 60 characters of the reason; the signal carries all of it.
        _set_status(std::string(TEXT_ERROR) + (why.empty() ? "" : "\n" + utf8_prefix(why, 60)));
        playback_problem.emit("video can't play: " + why);
        return;
    }
    _start_wanted = true;
    _set_status(TEXT_LOADING);
    _cooldown = START_RETRY_S;
}

// Releases the stream but keeps the player object and _url. A zero duration makes progress()
// return -1 when no scrub is active, which hides the scrub bar.
void VideoScreen::_stop_player() {
    ++_generation;
    _prepared = false;
    _sync_acc = 0;
    _skip_next_check = false;
    _start_wanted = false;
    _duration_ms = 0;
    if (_player) _player->release();
    if (_quad) _quad->set_material(_blank);
    // With playback off the status is left alone, so the no-player notice stays up.
    if (_options.playback && _status) _set_status("");
}

void VideoScreen::_apply_play_state(bool reconcile_after) {
    if (!_prepared) return;
    if (_playing) {
        _player->start();
        if (reconcile_after) reconcile(true);
    } else {
        _player->pause();
        // A player stops wherever it happened to be, so the paused picture is moved to the room's
        // position.
        if (_provider) _seek(_provider());
    }
}

// Seeks only when the drift exceeds a threshold, as each seek disturbs playback. While playing
// with precise seeking the limit is 850 ms: a drift of 800 is left alone and one of 900 is
// corrected. Coarse seeking allows 3500 ms, because a smaller correction could miss its target by
// more than it gains.
bool VideoScreen::reconcile(bool forced) {
    if (!_prepared || !_provider) return false;
    // The periodic check after a seek is skipped to let the player settle; a forced check ignores
    // the flag and leaves it set.
    if (_skip_next_check && !forced) {
        _skip_next_check = false;
        return false;
    }
    const double target = _provider();
    const double local = double(_player->position_ms());
    const double threshold = _playing ? sync_threshold_ms(_player->supports_precise_seek()) : SYNC_PAUSED_MS;
    if (std::fabs(local - target) <= threshold) return false;
    _seek(target);
    _skip_next_check = true;
    return true;
}

void VideoScreen::_seek(double ms) {
    if (!_prepared) return;
    double target = ms;
    // Stays half a second short of the end: with 60000 ms, a request for 60000 goes to 59500. The
    // lower limit is applied last because a clip shorter than 500 ms would otherwise give a
    // negative target.
    if (_duration_ms > 0) target = std::min(target, _duration_ms - 500.0);
    target = std::max(0.0, target);
    _player->seek(static_cast<int64_t>(target), _player->supports_precise_seek());
}

void VideoScreen::update(double delta) {
    _hover = std::max(0.0, _hover - delta);
    _scrub_hover = std::max(0.0, _scrub_hover - delta);
    _emit_cooldown = std::max(0.0, _emit_cooldown - delta);
    _update_overlay();
    if (_player) {
        _player->update();
        if (AudioPlayer* sound = _player->sound()) sound->set_position(global_position());
    }
    // A hidden screen still polls its player, but it starts nothing, checks no drift and does not
    // count down the retry cool-down.
    if (!visible()) return;
    _cooldown = std::max(0.0, _cooldown - delta);
    // The state test prevents a second prepare while one is running, since _start_wanted stays
    // true until the result arrives.
    if (_start_wanted && _cooldown <= 0 && _attempts < START_MAX_ATTEMPTS && !_url.empty() &&
        (!_player || _player->state() != VideoPlayer::State::PREPARING))
        _start_player();
    if (_prepared && _playing) {
        _sync_acc += delta;
        if (_sync_acc >= SYNC_CHECK_S) {
            _sync_acc = 0;
            reconcile(false);
        }
    }
}

// ---- pointers ----

std::string VideoScreen::zone_at(float x, float y) const {
    // The order of the tests is the priority, because zones overlap. On a 1.6 m screen the lock
    // and the lower right corner are 0.122 m apart, less than their radii of 0.05 and 0.096
    // together, and the lock wins. Corners also reach outside the picture, while the body does
    // not.
    const float w = _width, h = half_height(), yc = _control_y();
    auto near = [&](float cx, float cy, float r) { return std::hypot(x - cx, y - cy) <= r; };
    if (may_place() && near(w / 2 - 0.1f, yc, 0.05f)) return "lock";
    if (near(w / 2 - 0.21f, yc, 0.05f)) return "distance";
    const bool row = std::fabs(y - yc) <= 0.055f;
    if (can_transport() && row && std::fabs(x - (-w / 2 + 0.08f)) <= 0.055f) return "play";
    if (can_transport() && row && progress() >= 0) {
        // The knob is tested before the track because it lies on it, and only the knob can be
        // pressed.
        if (std::fabs(x - _knob_x()) <= KNOB_GRAB_M) return "scrub";
        if (x >= _bar_x0() - 0.03f && x <= _bar_x1() + 0.03f) return "scrub_track";
    }
    const float r = corner_radius(w);
    for (float cx : {-w / 2, w / 2})
        for (float cy : {-h, h})
            if (near(cx, cy, r)) return "corner";
    if (std::fabs(x) <= w / 2 && std::fabs(y) <= h) return "body";
    return "";
}

MeshInstance* VideoScreen::_cursor(const std::string& key) {
    // Cursors are made on a key's first use and then reused; the map holds borrowed pointers to
    // child nodes.
    auto it = _cursors.find(key);
    if (it != _cursors.end()) return it->second;
    auto mat = Material::unshaded(cursor_color(key));
    mat->depth_test = false;
    mat->set_transparent(true);
    mat->render_priority = 9;
    auto* c = add_child(std::make_unique<MeshInstance>("Cursor", make_sphere_mesh(0.007f, 10, 5), mat));
    auto halo_mat = Material::transparent_color(Color(0, 0, 0, 0.55f));
    halo_mat->depth_test = false;
    halo_mat->render_priority = 8;
    c->add_child(std::make_unique<MeshInstance>("Halo", make_sphere_mesh(0.0115f, 10, 5), halo_mat))
        ->set_position(Vec3(0, 0, -0.001f));
    c->hide();
    _cursors[key] = c;
    return c;
}

bool VideoScreen::process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir,
                                  bool click, float) {
    if (!visible()) return false;
    // The previous click state is recorded on each call while visible, so that a press starts only
    // when the click goes down. A click already held when the ray slides onto a control does
    // nothing.
    const bool was = _was_clicking[key];
    _was_clicking[key] = click;
    // The ray is taken into local space, where the screen is the plane z = 0. From o.z = 2 with
    // d.z = -0.8, t is 2.5. Rays nearly parallel to the plane and planes behind the origin count
    // as misses.
    const Transform inv = global_transform().affine_inverse();
    const Vec3 o = inv.xform(ray_origin);
    const Vec3 d = glm::normalize(inv.basis.xform(ray_dir));
    bool hit = false;
    float x = 0, y = 0;
    if (std::fabs(d.z) > 0.0001f) {
        const float t = -o.z / d.z;
        if (t > 0) {
            hit = true;
            x = o.x + d.x * t;
            y = o.y + d.y * t;
        }
    }
    const bool on_face = hit && std::fabs(x) <= _width / 2 && std::fabs(y) <= half_height();
    MeshInstance* cursor = _cursor(key);
    cursor->set_visible(on_face);
    if (on_face) cursor->set_position(Vec3(x, y, CURSOR_Z));

    // The pointer that owns the press skips the zone tests, so a drag goes on after leaving the
    // control it began on. If its ray misses the plane, the drag simply waits.
    if (_press.active && _press.key == key) {
        if (click) {
            if (hit) {
                _drive_press(ray_origin, glm::normalize(ray_dir), x, y);
                _hover = HOVER_LINGER_S;
            }
            return hit;
        }
        _end_press(hit, x, y);
        return hit;
    }
    if (!hit) return false;
    const std::string zone = zone_at(x, y);
    if (zone.empty()) return false;
    _hover = HOVER_LINGER_S;
    if (zone == "scrub" || zone == "scrub_track") _scrub_hover = HOVER_LINGER_S;
    // There is one press at a time: a second pointer can hover meanwhile, but its click is
    // ignored.
    if (click && !was && !_press.active) {
        const Vec3 hit_world = global_transform().xform(Vec3(x, y, 0));
        _begin_press(key, zone, ray_origin, glm::normalize(ray_dir), hit_world, x);
    }
    return true;
}

void VideoScreen::clear_pointer(const std::string& key) {
    _was_clicking.erase(key);
    if (auto it = _cursors.find(key); it != _cursors.end()) it->second->hide();
    // Losing the pointer cancels the press without a commit, a toggle or a seek request.
    if (_press.active && _press.key == key) {
        if (_press.zone == "scrub") _scrub_fraction = -1;
        _press = Press{};
    }
}

void VideoScreen::_begin_press(const std::string& key, const std::string& zone, const Vec3& origin,
                               const Vec3& dir, const Vec3& hit_world, float hit_x) {
    // Filled locally and stored only at the end, so a refused zone or a missing permission leaves
    // no active press.
    Press p;
    p.key = key;
    p.zone = zone;
    if (zone == "lock") {
        if (!may_place()) return;
    } else if (zone == "play") {
        if (!can_transport()) return;
    } else if (zone == "scrub") {
        if (!can_transport()) return;
        _scrub_fraction =
            std::clamp((hit_x - _bar_x0()) / std::max(0.001f, _bar_x1() - _bar_x0()), 0.0f, 1.0f);
    } else if (zone == "distance" || zone == "corner" || zone == "body") {
        if (!can_manipulate()) return;
        p.drag = true;
        const Vec3 centre = global_position();
        if (zone == "distance") {
            const Vec3 ref = centre - origin;
            // Remembers the line from the pointer to the screen's centre, its length and the ray's
            // starting height; _drive_press() turns later changes in height into distance along
            // that line.
            p.ref_len = std::max(0.05f, glm::length(ref));
            p.ref_dir = glm::length(ref) > 0 ? glm::normalize(ref) : dir;
            p.ref_vertical = glm::normalize(hit_world - origin).y;
        } else {
            // Renamed to the actions that _drive_press() looks for. The grab distance is measured
            // to the centre, so the centre follows the ray.
            p.zone = zone == "corner" ? "resize" : "move";
            p.grab_dist = glm::length(centre - origin);
        }
    } else {
        return;  // the scrub track itself is not clickable
    }
    p.active = true;
    _press = p;
}

// Turns the screen's +z side towards the viewer about the vertical axis only, so it stays upright.
// A viewer offset by (1, 0, 1) gives a yaw of 45 degrees. The result is then converted to the
// parent's space, because set_transform() is relative to the parent.
void VideoScreen::_face(const Vec3& world_centre, const Vec3& viewer) {
    const Vec3 to = viewer - world_centre;
    const float world_yaw = std::atan2(to.x, to.z);
    Transform world(Basis().rotated(Vec3(0, 1, 0), world_yaw), world_centre);
    const Node3D* p = parent();
    Transform local = p ? p->global_transform().affine_inverse() * world : world;
    // Only the yaw about the vertical axis is kept relative to the parent.
    const Vec3 z = local.basis.z();
    set_transform(Transform(Basis().rotated(Vec3(0, 1, 0), std::atan2(z.x, z.z)), local.origin));
}

void VideoScreen::_drive_press(const Vec3& origin, const Vec3& dir, float x, float y) {
    const std::string& z = _press.zone;
    if (z == "move") {
        _face(origin + dir * _press.grab_dist, origin);
        _emit_live();
    } else if (z == "resize") {
        // The centre stays put, so the width is twice the pointer's offset, taken from x or from y
        // through the aspect, whichever is larger. With aspect 0.5625, the point (1.0, 0.45) asks
        // for 2.0 and 1.6, and 2.0 is used.
        _width =
            std::clamp(std::max(2 * std::fabs(x), 2 * std::fabs(y) / std::max(_aspect, 0.01f)), MIN_W, MAX_W);
        _layout();
        _emit_live();
    } else if (z == "distance") {
        // Tilting the ray up pushes the screen away: a rise of 0.2 in dir.y adds 0.7 m, so 2 m
        // becomes 2.7 m, within the 0.4 to 12 m limits.
        const float reach = std::clamp(_press.ref_len + (dir.y - _press.ref_vertical) * DIST_DRAG_SCALE,
                                       DIST_MIN_M, DIST_MAX_M);
        _face(origin + _press.ref_dir * reach, origin);
        _emit_live();
    } else if (z == "scrub") {
        // Only a local preview; the seek is requested on release.
        _scrub_fraction = std::clamp((x - _bar_x0()) / std::max(0.001f, _bar_x1() - _bar_x0()), 0.0f, 1.0f);
    }
    (void)y;
}

void VideoScreen::_end_press(bool hit, float x, float y) {
    // The press is cleared before any signal goes out, so a handler that sends a transform back is
    // not turned away by the dragging() test.
    Press p = _press;
    _press = Press{};
    const std::string zone = hit ? zone_at(x, y) : "";
    if (p.zone == "lock") {
        // Lock and play act only if released over the same control, so sliding off cancels them. A
        // scrub or a drag ends properly wherever the ray points.
        if (zone == "lock") {
            placement_locked = !placement_locked;
            _layout();
        }
    } else if (p.zone == "play") {
        if (zone == "play") play_toggle_requested.emit(!_playing);
    } else if (p.zone == "scrub") {
        const float f = _scrub_fraction;
        _scrub_fraction = -1;
        // A release at a fraction of 0.25 in a 120000 ms video asks for 30000 ms.
        if (f >= 0 && _duration_ms > 0) seek_requested.emit(double(f) * _duration_ms);
    } else if (p.drag && mode == MODE_HOST) {
        // Sent without the rate limit, so the final placement goes out even if the last live
        // update was held back.
        drag_committed.emit(position(), yaw_in_parent(), _width);
    }
}

float VideoScreen::yaw_in_parent() const {
    // Recovers the angle from the local z axis, the same way _face() sets it.
    const Vec3 z = transform().basis.z();
    return std::atan2(z.x, z.z);
}

void VideoScreen::_emit_live() {
    // Own placement is not shared, so MODE_PLACE emits nothing. The small tolerance keeps a
    // rounding remainder in the timer from delaying an update by a frame.
    if (mode != MODE_HOST || _emit_cooldown > 1e-6) return;
    _emit_cooldown = DRAG_EMIT_INTERVAL_S;
    drag_transform.emit(position(), yaw_in_parent(), _width);
}

}  // namespace vq
