/*
 * Builds the hand by walking chains of segments outward from fixed base points. The thumb comes
 * first, then one chain per finger column. Each joint starts from the previous one, so the push
 * order is the joint order of the result.
 */
#include "pose/finger_synth.h"

#include <cmath>

namespace vq {

std::vector<Vec3> FingerSynth::synth(std::string_view side, float thumb_curl, float index_curl,
                                     float outer_curl) {
    const float s = side == "right" ? 1.0f : -1.0f;
    std::vector<Vec3> pts;
    pts.reserve(JOINT_COUNT);
    pts.push_back(Vec3(WRIST.x * s, WRIST.y, WRIST.z));

    // The thumb bends about the palm's -y (mirrored for the left hand), so it swings toward +z.
    Vec3 d = glm::normalize(Vec3(THUMB_DIR.x * s, THUMB_DIR.y, THUMB_DIR.z));
    Vec3 axis(0.0f, -s, 0.0f);
    Vec3 p(THUMB_BASE.x * s, THUMB_BASE.y, THUMB_BASE.z);
    pts.push_back(p);
    float theta = 0.0f;
    for (int k = 0; k < 3; ++k) {
        theta += thumb_curl * deg_to_rad(THUMB_MAX_DEG[k]);
        p += Basis::from_axis_angle(axis, theta).xform(d) * THUMB_LEN[k];
        pts.push_back(p);
    }

    for (size_t f = 0; f < FINGER_COLUMNS.size(); ++f) {
        const FingerColumn& col = FINGER_COLUMNS[f];
        const float c = f == 0 ? index_curl : outer_curl;
        const float x = col.x * s;
        pts.push_back(Vec3(0.8f * x, META_Y, 0.005f));
        Vec3 q(x, KNUCKLE_Y, 0.0f);
        pts.push_back(q);
        float a = 0.0f;
        for (int k = 0; k < 3; ++k) {
            // Bends add up along the finger: at curl 1 the segments point 80, 175 and 240 degrees
            // from +y, so the last one folds back toward the palm.
            a += c * deg_to_rad(SEG_MAX_DEG[k]);
            q += Vec3(0.0f, std::cos(a), std::sin(a)) * (SEG_LEN[k] * col.scale);
            pts.push_back(q);
        }
    }
    return pts;
}

}  // namespace vq
