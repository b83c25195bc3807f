// OSC datagrams arrive from any sender on the SlimeVR port, many times a second.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pose/osc.h"
#include "pose/slimevr_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vq::SlimeVRSource source;  // unbound: messages are applied, nothing is sent
    std::string_view packet(reinterpret_cast<const char*>(data), size);
    auto each = [](const vq::OscMessage& m) {
        if (m.address.empty() || m.address[0] != '/' || m.arg_count > vq::OscMessage::MAX_ARGS) abort();
        source.apply(m);
    };
    vq::OscParseStats s = vq::osc_parse(packet, each);
    if (s.messages < 0 || s.messages > int(size)) abort();
    return 0;
}
