// Pose packets arrive from every other participant 30 times a second.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pose/pose_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view packet(reinterpret_cast<const char*>(data), size);
    vq::PoseRecord pose;
    if (!vq::PoseCodec::decode_into(packet, pose)) return 0;
    // Whatever decodes must survive being sent on again (the relay of a mirrored pose).
    std::string again = vq::PoseCodec::encode(pose);
    if (!vq::PoseCodec::decode(again)) abort();
    return 0;
}
