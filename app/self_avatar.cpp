/*
 * Keeps a pointer to a rig that its parent node owns, and drives it each frame. build and swap_rig
 * put a rig in place; update then fits it to a height once the head is up and settled, raises the
 * stored real height when the user proves taller, and finally poses and solves it. Without a rig,
 * update does nothing. Changed heights are saved to the settings and announced through
 * heights_changed.
 */
#include "app/self_avatar.h"

#include <algorithm>
#include <chrono>

#include "app/avatar_models.h"
#include "avatar/avatar_rig.h"
#include "avatar/spring_bones.h"
#include "home/home_space.h"
#include "persistence/app_settings.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

SelfAvatar::~SelfAvatar() {
    // The parent owns the rig, so it is freed through the parent and not deleted here.
    if (_rig && _rig->parent()) _rig->parent()->delete_child(_rig);
}

Task<void> SelfAvatar::build(AvatarModels& models) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<AvatarRig> rig = co_await models.build_rig("", "SelfAvatar");
    if (rig) {
        // The floor applies to small settings: 0 gives a fade distance of 0.01 m.
        rig->set_near_fade(std::max(float(_c.settings.self_fade_m), MIN_FADE_M));
        rig->hide_head();
        rig->set_arm_length(float(_c.settings.arm_length));
        _rig = _c.parent.add_child(std::move(rig));
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log_info(strf("[varquel] boot self rig: %d ms (GL programs compile at first draw)", int(ms)));
}

// Setting the flag keeps update from replacing this height with its own first fit. No signal is
// raised, unlike there.
void SelfAvatar::fit(float eye_y) {
    _fitted = true;
    _fit_y = eye_y;
    if (_rig) _rig->fit_height(eye_y);
}

void SelfAvatar::swap_rig(std::unique_ptr<AvatarRig> rig) {
    // A null replacement leaves the current rig and its fit as they are.
    if (!rig) return;
    auto t0 = std::chrono::steady_clock::now();
    if (_rig && _rig->parent()) _rig->parent()->delete_child(_rig);
    rig->set_near_fade(std::max(float(_c.settings.self_fade_m), MIN_FADE_M));
    rig->hide_head();
    _rig = _c.parent.add_child(std::move(rig));
    _fitted = false;
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log_info(strf("[varquel] self rig swap add_child: %d ms", int(ms)));
}

void SelfAvatar::update(const PoseRecord& pose, double t, double dt, bool settled) {
    if (!_rig) return;
    const bool up = settled && pose.head.origin.y > MIN_HEAD_Y_M;
    // Eye height is measured from the home's floor level: a head at 2.6 with the home at 1.0 gives
    // 1.6.
    const float eye = pose.head.origin.y - _c.home.global_position().y;
    if (!_fitted && t > FIRST_FIT_AFTER_S && up) {
        _fitted = true;
        // The measurement is stored only when no real height is known yet, so an existing one is
        // not overwritten by this fit.
        if (_c.settings.real_height_m <= 0.0 && eye > MIN_HEAD_Y_M) {
            _c.settings.real_height_m = eye;
            _c.settings.save();
        }
        // A chosen avatar height wins over the measured one: 1.8 chosen with eyes at 1.6 fits 1.8,
        // while 0 chosen fits 1.6.
        _fit_y = _c.settings.avatar_height_m > 0.0 ? float(_c.settings.avatar_height_m) : eye;
        _rig->fit_height(_fit_y);
        heights_changed.emit();
    }
    // The stored real height only rises, and only after the user has stood taller for a second.
    if (_c.settings.anchor_feet && up) {
        // With 1.70 stored, the eyes must pass 1.72 to open the window. If they then read 1.76,
        // 1.74 and 1.75 until a second is over, 1.74 is stored: the lowest reading, so a brief
        // peak does not count.
        if (eye > _c.settings.real_height_m + RATCHET_MARGIN_M) {
            if (!_raise_open) {
                _raise_open = true;
                _raise_since = t;
                _raise_min = eye;
            } else {
                _raise_min = std::min(_raise_min, eye);
                if (t - _raise_since >= RATCHET_HOLD_S) {
                    _c.settings.real_height_m = _raise_min;
                    _c.settings.save();
                    _raise_open = false;
                    log_info(strf("[varquel] scale height: real height ratcheted to %.2f m", _raise_min));
                    heights_changed.emit();
                }
            }
        } else {
            // One reading back within the margin closes the window, and the second starts anew.
            _raise_open = false;
        }
    }
    // Comes after the fit, so that a height set in this frame already shapes the solved pose.
    _rig->apply_pose(pose.head, pose.hand_l, pose.hand_r, pose.fingers_l, pose.fingers_r, pose.body);
    _rig->set_spring_rate_hz(_c.settings.avatar_spring_bones ? SpringBones::STEP_HZ : 0.0f);
    _rig->solve(float(dt));
}

}  // namespace vq
