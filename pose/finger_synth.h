// FingerSynth: a plausible hand of 25 palm-relative joint positions (OpenXR order, wrist to
// little tip, palm joint excluded) built from three curls, for hands that hold controllers and
// so have no tracked joints. Pure functions; any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "platform/math/transform.h"

namespace vq {

class FingerSynth {
public:
    // The synthetic palm frame: +y from the wrist along the fingers, +z out of the palm (the
    // direction fingers curl), +x toward the thumb of a right hand; a left hand is mirrored in x.
    static constexpr int JOINT_COUNT = 25;

    struct FingerColumn {
        const char* name;
        float x;      // knuckle x offset, right hand
        float scale;  // segment length scale
    };
    static constexpr Vec3 WRIST{0.0f, -0.05f, 0.01f};
    static constexpr std::array<FingerColumn, 4> FINGER_COLUMNS{{
        {"index", 0.028f, 1.0f},
        {"middle", 0.009f, 1.05f},
        {"ring", -0.01f, 0.95f},
        {"little", -0.029f, 0.78f},
    }};
    static constexpr std::array<float, 3> SEG_LEN{0.042f, 0.027f, 0.023f};
    static constexpr std::array<float, 3> SEG_MAX_DEG{80.0f, 95.0f, 65.0f};
    static constexpr float KNUCKLE_Y = 0.045f;
    static constexpr float META_Y = -0.015f;
    static constexpr Vec3 THUMB_BASE{0.033f, -0.015f, 0.015f};
    static constexpr Vec3 THUMB_DIR{0.7f, 0.6f, 0.25f};
    static constexpr std::array<float, 3> THUMB_LEN{0.034f, 0.032f, 0.028f};
    static constexpr std::array<float, 3> THUMB_MAX_DEG{35.0f, 80.0f, 60.0f};

    // Curls run from 0 (straight) to 1 (fully bent); `side` "right" gives a right hand, any
    // other text a left one. Always 25 points.
    static std::vector<Vec3> synth(std::string_view side, float thumb_curl, float index_curl,
                                   float outer_curl);
};

}  // namespace vq
