// SelfAvatar: the user's own avatar on a headset. Built once at boot from the built-in model (its
// head hidden and its near surfaces faded so the user sees through it from inside), fitted to the
// user's measured eye height once the headset has settled, and posed every frame from the sampled
// head, hands, fingers and body. A flat screen has no own avatar (its camera would sit inside
// it). Owned by the main scene; main thread.
#pragma once

#include "platform/core/signal.h"
#include <memory>

#include "platform/core/task.h"
#include "pose/pose_codec.h"

namespace vq {

class AppSettings;
class AvatarModels;
class AvatarRig;
class HomeSpace;
class Node3D;

class SelfAvatar : public Guarded {
public:
    static constexpr double FIRST_FIT_AFTER_S = 3.0;
    static constexpr float MIN_HEAD_Y_M = 0.5f;
    static constexpr float RATCHET_MARGIN_M = 0.02f;
    static constexpr double RATCHET_HOLD_S = 1.0;
    static constexpr float MIN_FADE_M = 0.01f;

    struct Context {
        Node3D& parent;  // the rig's parent: world space, where the sampled head lives
        HomeSpace& home;
        AppSettings& settings;
    };

    explicit SelfAvatar(Context context) : _c(context) {}
    ~SelfAvatar();

    // Builds the rig (logs the time taken); without a usable model there is no own avatar.
    Task<void> build(AvatarModels& models);
    // One frame: `t` is the shell time, `settled` whether the headset's recentring is done.
    void update(const PoseRecord& pose, double t, double dt, bool settled);

    // Puts `rig` in place of the current one (which is freed), head hidden and faded as the first
    // was; it is fitted again on the next settled frame.
    void swap_rig(std::unique_ptr<AvatarRig> rig);
    AvatarRig* rig() const { return _rig; }
    bool fitted() const { return _fitted; }
    float fit_y() const { return _fit_y; }
    // Forgets the fit (after the rig changes), so the next settled frame fits again.
    void refit() { _fitted = false; }
    // Fits the rig to this eye height now.
    void fit(float eye_y);
    // The first fit happened, or the stored real height rose: the fit height may have to change.
    Signal<> heights_changed;

private:
    Context _c;
    AvatarRig* _rig = nullptr;
    bool _fitted = false;
    float _fit_y = 0.0f;
    bool _raise_open = false;
    double _raise_since = 0.0;
    float _raise_min = 0.0f;
};

}  // namespace vq
