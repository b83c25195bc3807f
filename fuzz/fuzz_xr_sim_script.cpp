// Simulated-headset scripts are files given on the command line (bots, demos) and in tests.
// A parsed script is sampled across and beyond its length, as the simulated runtime does.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xr/xr_sim_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vq::XRSimScript script;
    std::string message;
    if (vq::XRSimScript::parse(text, script, message) != vq::Error::OK) return 0;
    const double d = script.duration();
    for (double t : {-1.0, 0.0, d * 0.25, d * 0.5, d, d + 0.5, 3 * d + 0.1}) {
        (void)script.script_time(t);
        (void)script.sample(t);
    }
    return 0;
}
