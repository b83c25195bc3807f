// AvatarFace: what keeps an avatar's face alive. It blinks at natural random intervals (not while
// an expression that overrides blinking is on), turns its eyes toward a point by the model's own
// look-at rule (eye bones, or the lookUp/Down/Left/Right expressions, within the model's range
// maps), and shapes the mouth: the five vowel shapes when given, else the voice level on "aa".
// All expression weights are summed per blend shape and written once a frame by apply(). Made by
// the rig from the model; main thread.
#pragma once

#include <array>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/vrm/vrm_model.h"

namespace vq {

class MeshInstance;
class Skeleton3D;

class AvatarFace {
public:
    static constexpr std::array<const char*, 5> VISEMES = {"aa", "ih", "ou", "ee", "oh"};
    static constexpr float BLINK_MIN_S = 1.5f, BLINK_MAX_S = 6.0f, BLINK_S = 0.16f;

    AvatarFace(const VrmModel& model, Node3D& instance, Skeleton3D& skeleton, unsigned seed);

    // A named expression's weight (happy, angry, ... or custom), 0..1, until changed.
    void set_expression(const std::string& name, float weight);
    // The voice level as a mouth opening, used when no viseme weights are given.
    void set_mouth_open(float weight) { _mouth_open = weight; }
    // aa, ih, ou, ee, oh weights (0..1); empty to fall back to the mouth opening.
    void set_visemes(std::optional<std::array<float, 5>> weights) { _visemes = weights; }
    bool has_visemes() const { return _has_visemes; }
    bool has_mouth() const { return _viseme_expr[0] >= 0; }
    // Where the eyes look, in world space; none: straight ahead.
    void set_look_target(std::optional<Vec3> world) { _look_target = world; }
    void set_look_at_enabled(bool on) { _look_at_on = on; }

    // Advances blinking and the eyes by `delta` seconds and writes the weights and eye bones; after
    // the rig's solvers, since the eyes follow the head.
    void update(float delta);

    float blink_weight() const { return _blink; }
    // The eyes' turn from straight ahead after the range maps, in degrees (bone look-at) or
    // expression weights (expression look-at): yaw to the avatar's left, pitch up.
    float look_yaw() const { return _yaw_out; }
    float look_pitch() const { return _pitch_out; }
    const std::string& look_type() const { return _look.type; }

private:
    struct Target {
        MeshInstance* mesh;
        int shape;
        float weight;
    };
    struct Expression {
        std::string name;
        std::vector<int> targets;  // into _targets, with their bind weights in _bind_weights
        std::vector<float> bind_weights;
        bool blocks_blink = false;
        float weight = 0.0f;
    };
    int _expression(const std::string& name) const;
    void _update_blink(float delta);
    void _update_look(float delta);

    Skeleton3D& _sk;
    VrmLookAt _look;
    std::vector<Target> _targets;
    std::vector<Expression> _expressions;
    int _blink_expr = -1, _look_expr[4] = {-1, -1, -1, -1};  // up, down, left, right
    std::array<int, 5> _viseme_expr{-1, -1, -1, -1, -1};
    bool _has_visemes = false;
    int _head = -1, _eye_l = -1, _eye_r = -1;
    float _mouth_open = 0.0f;
    std::optional<std::array<float, 5>> _visemes;
    std::optional<Vec3> _look_target;
    bool _look_at_on = true;
    std::mt19937 _rng;
    float _until_blink = 0.0f, _blink_t = -1.0f, _blink = 0.0f;
    float _yaw = 0.0f, _pitch = 0.0f, _yaw_out = 0.0f, _pitch_out = 0.0f;
};

// Whom an avatar's eyes follow: the nearest speaker in front of it within a few metres, else the
// viewer when near and in front, else nobody.
struct LookCandidate {
    Vec3 position;  // the person's eyes, world space
    bool speaking = false;
    bool viewer = false;
};
std::optional<Vec3> pick_look_target(const Transform& head_world, std::span<const LookCandidate> people);

}  // namespace vq
