// PoseCodec: the binary pose packet that the frame loop sends 30 times a second on the POSE
// channel and every receiver decodes to drive the sender's avatar. Writes version 4, reads
// versions 1 to 4. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/math/transform.h"

namespace vq {

// Body joints of the pose: the first list as full transforms, the second as bend-hint points.
struct PoseBody {
    static constexpr std::array<const char*, 4> XFORM_KEYS = {"hips", "chest", "foot_l", "foot_r"};
    static constexpr std::array<const char*, 4> HINT_KEYS = {"elbow_l", "elbow_r", "knee_l", "knee_r"};

    std::array<std::optional<Transform>, 4> xforms;  // indexed like XFORM_KEYS
    std::array<std::optional<Vec3>, 4> hints;        // indexed like HINT_KEYS

    bool empty() const;
    void clear();
    // By key name; nullptr (or false when setting) for a key outside its list.
    const Transform* xform(std::string_view key) const;
    const Vec3* hint(std::string_view key) const;
    bool set_xform(std::string_view key, const Transform& t);
    bool set_hint(std::string_view key, const Vec3& p);
};

struct PoseRecord {
    int64_t timestamp_ms = 0;  // only the low 32 bits travel
    Transform head;
    std::optional<Transform> hand_l, hand_r;
    std::vector<Vec3> fingers_l, fingers_r;  // 25 palm-relative joints each, or empty
    std::vector<float> face;                 // weights 0..1, at most 255 travel
    bool seated = false;
    float crouch = 0.0f;  // 0 means none
    PoseBody body;
};

class PoseCodec {
public:
    static constexpr int VERSION = 4;
    static constexpr uint8_t FLAG_HANDS = 1;
    static constexpr uint8_t FLAG_FACE = 2;
    static constexpr uint8_t FLAG_FINGERS = 4;
    static constexpr uint8_t FLAG_POSTURE = 8;
    static constexpr uint8_t FLAG2_BODY = 1;
    static constexpr int FINGER_JOINT_COUNT = 25;
    static constexpr float FINGER_RANGE_M = 0.25f;
    static constexpr float CROUCH_MIN = 0.25f;
    static constexpr float CROUCH_MAX = 0.6f;
    static constexpr size_t MAX_FACE_WEIGHTS = 255;

    static std::string encode(const PoseRecord& pose);
    // Same, into a caller's buffer (reused capacity: no allocation per packet).
    static void encode_into(const PoseRecord& pose, std::string& out);

    // nullopt for a packet whose version is not accepted (empty input included).
    static std::optional<PoseRecord> decode(std::string_view data);
    // Same, into a caller's record (reuses its finger and face storage); false when rejected.
    static bool decode_into(std::string_view data, PoseRecord& out);

    // The primitive encodings, exposed for tests.
    static uint8_t quantize_finger(float v);
    static float dequantize_finger(uint8_t q);
    static uint8_t crouch_code(float crouch);
    static float crouch_from_code(uint8_t code);
    static uint16_t float_to_half(float f);
    // Test hook: converts halves (and quantises finger blocks) with the processor's own
    // instructions where it has them (the default), or with the portable code. Returns whether
    // the hardware half conversion is now in use.
    static bool use_hardware_halves(bool enabled);
    static float half_to_float(uint16_t h);
};

}  // namespace vq
