/*
 * Turns held keys and panel buttons into one steering value, and builds, places and hit-tests the
 * panel with those buttons. build_panel makes each button from the shape table and connects it to
 * set_pressed, while handle_key fills a second set of flags. nav_input adds both sets up on demand
 * and moves nothing itself. action_at reuses the drawn petals and arrow heads but tests the bands
 * by radius and angle.
 */
#include "world_ui/nav_rose.h"

#include <algorithm>
#include <cmath>

#include "platform/render/display.h"
#include "platform/scene/camera_3d.h"
#include "platform/ui/widgets.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {

namespace {

struct ActionShape {
    Vec2 dir;          // petals
    float a0, a1;      // bands, degrees from +x toward +y
    float head, sign;  // the band's arrow head
};
// Indexed by Action, so the rows must keep the enum's order. With y down, growing angles run
// clockwise on screen: the left band goes from 205 to 155 degrees, top to bottom, and has its head
// there.
constexpr ActionShape SHAPES[NavRose::ACTION_COUNT] = {
    {{0, -1}, 0, 0, 0, 0}, {{0, 1}, 0, 0, 0, 0},        {{-1, 0}, 0, 0, 0, 0},
    {{1, 0}, 0, 0, 0, 0},  {{0, 0}, 205, 155, 155, -1}, {{0, 0}, -25, 25, 25, 1},
};

float cross2(Vec2 a, Vec2 b) {
    return a.x * b.y - a.y * b.x;
}

// Each cross product tells on which side of an edge the point lies. Mixed signs mean outside, so
// either winding works and a point on an edge counts as inside.
bool in_triangle(Vec2 p, const std::array<Vec2, 3>& t) {
    float d0 = cross2(t[1] - t[0], p - t[0]), d1 = cross2(t[2] - t[1], p - t[1]),
          d2 = cross2(t[0] - t[2], p - t[2]);
    bool neg = d0 < 0 || d1 < 0 || d2<0, pos = d0> 0 || d1 > 0 || d2 > 0;
    return !(neg && pos);
}

Vec2 polar(float r, float a_deg) {
    float a = deg_to_rad(a_deg);
    return NavRose::CENTER + Vec2(std::cos(a), std::sin(a)) * r;
}

}  // namespace

NavRose::~NavRose() = default;

bool NavRose::build_panel(Renderer& renderer) {
    if (_panel) return true;
    auto content = std::make_unique<Box>(Box::Axis::VERTICAL, "Rose");
    // The centre ring, drawn only.
    std::vector<Vec2> ring;
    for (int i = 0; i < 48; ++i) {
        float a = 2.0f * PI * float(i) / 48.0f;
        ring.push_back(CENTER + Vec2(std::cos(a), std::sin(a)) * CLEAR_R);
    }
    auto* deco = content->make_child<ShapeButton>("Ring");
    ShapeButton::Look ring_look;
    ring_look.normal = Color(0.0f);
    ring_look.outline = Color(0.55f, 0.7f, 0.85f, 0.25f);
    deco->set_look(ring_look);
    deco->set_shapes({}, {ring});
    deco->set_interactive(false);
    deco->set_covers_box(true);
    for (int a = 0; a < ACTION_COUNT; ++a) {
        const ActionShape& sh = SHAPES[a];
        std::vector<std::vector<Vec2>> fill, outline;
        if (a <= RIGHT) {
            auto t = petal(sh.dir);
            fill.push_back({t[0], t[1], t[2]});
            outline.push_back(fill.back());
        } else {
            // The band as convex quads between its outer and inner arcs, outlined whole, and its head.
            auto band = arc_band(sh.a0, sh.a1);
            // The band holds n outer points, then n inner ones backwards, so outer i faces inner
            // 2n - 1 - i. With 20 steps n is 21 and the first quad is 0, 1, 40, 41.
            const size_t n = band.size() / 2;
            for (size_t i = 0; i + 1 < n; ++i)
                fill.push_back({band[i], band[i + 1], band[2 * n - 2 - i], band[2 * n - 1 - i]});
            outline.push_back(band);
            auto h = arc_head(sh.head, sh.sign);
            fill.push_back({h[0], h[1], h[2]});
            outline.push_back(fill.back());
        }
        auto* b = content->make_child<ShapeButton>(ACTION_NAMES[size_t(a)]);
        b->set_shapes(std::move(fill), std::move(outline));
        b->set_covers_box(true);
        _connections.push_back(
            b->held_changed.connect([this, a](bool held) { set_pressed(Action(a), held); }));
    }
    auto panel = std::make_unique<XRUiPanel>("RosePanel");
    if (!panel->setup(renderer, std::move(content), glm::ivec2(int(PANEL_PX.x), int(PANEL_PX.y))))
        return false;
    _panel = add_child(std::move(panel));
    return true;
}

void NavRose::update(float delta) {
    if (_panel && is_visible_in_tree()) _panel->update(delta);
}

bool NavRose::process_pointer(const std::string& key, const Vec3& ray_origin, const Vec3& ray_dir, bool click,
                              float delta) {
    return _panel && _panel->process_pointer(key, ray_origin, ray_dir, click, delta);
}

void NavRose::clear_pointer(const std::string& key) {
    if (_panel) _panel->clear_pointer(key);
}

// tn and tf are how far below the view axis the near and far edges lie per metre of depth; r is
// half the panel's length. The edges sit at depths d - r*c and d + r*c and heights drop - r*s and
// drop + r*s; putting both on their rays gives d and drop. At 60 degrees d is about 1.10 and drop
// about -0.39. The angle must lie strictly between 0 and 180, or tn - tf is not positive.
Transform NavRose::pose_for_fov(float fov_deg) {
    const float h = std::tan(deg_to_rad(fov_deg) * 0.5f);
    const float tn = (1.0f - 2.0f * BOTTOM_FRAC) * h;
    const float tf = (1.0f - 2.0f * (BOTTOM_FRAC + SCREEN_FRAC)) * h;
    const float s = std::sin(deg_to_rad(TILT_DEG)), c = std::cos(deg_to_rad(TILT_DEG));
    const float r = PANEL_PX.y / PX_PER_M * 0.5f;
    const float d = r * (2.0f * s + c * (tn + tf)) / (tn - tf);
    const float drop = r * s - tn * (d - r * c);
    return Transform(Basis::from_axis_angle(Vec3(1, 0, 0), deg_to_rad(TILT_DEG - 90.0f)), Vec3(0, drop, -d));
}

void NavRose::fit_to_camera(const Camera3D& camera) {
    set_transform(pose_for_fov(camera.fov_deg));
}

void NavRose::handle_key(const InputEvent& event) {
    if (event.type != InputEvent::Type::KEY_DOWN && event.type != InputEvent::Type::KEY_UP) return;
    // The order must match Key, because the position found here is the index into _keys.
    static constexpr std::array<std::string_view, KEY_COUNT> NAMES = {"W",  "A",    "S",    "D",
                                                                      "Up", "Down", "Left", "Right"};
    auto it = std::find(NAMES.begin(), NAMES.end(), event.key_name);
    if (it != NAMES.end()) _keys[size_t(it - NAMES.begin())] = event.type == InputEvent::Type::KEY_DOWN;
}

NavInput NavRose::nav_input() const {
    NavInput in;
    if (is_visible_in_tree()) {
        auto p = [&](Action a) { return _pressed[size_t(a)] ? 1.0f : 0.0f; };
        in.move = Vec2(p(RIGHT) - p(LEFT), p(FORWARD) - p(BACK));
        in.turn = p(TURN_LEFT) - p(TURN_RIGHT);
    }
    if (keys_enabled) {
        auto k = [&](Key key) { return _keys[size_t(key)] ? 1.0f : 0.0f; };
        in.move.y += k(KEY_W) + k(KEY_UP) - k(KEY_S) - k(KEY_DOWN);
        in.move.x += k(KEY_D) - k(KEY_A);
        in.turn += k(KEY_LEFT) - k(KEY_RIGHT);
    }
    // Sources add up, such as W, Up and the forward petal to 3, so each axis is cut back to 1. A
    // diagonal keeps its length of 1.41.
    in.move = glm::clamp(in.move, Vec2(-1.0f), Vec2(1.0f));
    in.turn = std::clamp(in.turn, -1.0f, 1.0f);
    return in;
}

// u must be a unit vector. For FORWARD, (0, -1), the base lies 88 px above the centre, from x 258
// to 402, and the tip is at (330, 19).
std::array<Vec2, 3> NavRose::petal(Vec2 u) {
    const Vec2 p(-u.y, u.x);
    const Vec2 b = CENTER + u * (CLEAR_R + TRI_GAP);
    return {b + u * TRI_LEN, b + p * TRI_HALF_W, b - p * TRI_HALF_W};
}

std::vector<Vec2> NavRose::arc_band(float a0, float a1, int steps) {
    std::vector<Vec2> out;
    out.reserve(size_t(2 * (steps + 1)));
    for (int i = 0; i <= steps; ++i)
        out.push_back(polar(TURN_R_OUT, a0 + (a1 - a0) * float(i) / float(steps)));
    for (int i = 0; i <= steps; ++i)
        out.push_back(polar(TURN_R_IN, a1 + (a0 - a1) * float(i) / float(steps)));
    return out;
}

std::array<Vec2, 3> NavRose::arc_head(float a_deg, float sign) {
    const float a = deg_to_rad(a_deg);
    const Vec2 r(std::cos(a), std::sin(a)), t = Vec2(-std::sin(a), std::cos(a)) * sign;
    return {CENTER + r * ((TURN_R_IN + TURN_R_OUT) * 0.5f) + t * 46.0f, CENTER + r * (TURN_R_IN - 8.0f),
            CENTER + r * (TURN_R_OUT + 8.0f)};
}

NavRose::Action NavRose::action_at(Vec2 px) {
    for (int a = 0; a < ACTION_COUNT; ++a) {
        const ActionShape& s = SHAPES[a];
        if (a <= RIGHT) {
            if (in_triangle(px, petal(s.dir))) return Action(a);
            continue;
        }
        const Vec2 d = px - CENTER;
        const float r = glm::length(d);
        float ang = rad_to_deg(std::atan2(d.y, d.x));
        const float lo = std::min(s.a0, s.a1), hi = std::max(s.a0, s.a1);
        // atan2 gives -180 to 180, but the left band spans 155 to 205: a point at -170 becomes 190
        // and falls inside. For the right band -30 becomes 330 and stays outside.
        if (ang < lo) ang += 360.0f;
        if (r >= TURN_R_IN && r <= TURN_R_OUT && ang >= lo && ang <= hi) return Action(a);
        if (in_triangle(px, arc_head(s.head, s.sign))) return Action(a);
    }
    return ACTION_COUNT;
}

}  // namespace vq
