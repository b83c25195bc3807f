// The settings and peer-preference files are text a user may edit by hand.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/typed_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    auto file = vq::ConfigFile::parse(text, &why);
    if (!file) return 0;
    for (const auto& section : file->sections())
        for (const auto& [key, value] : section.entries) (void)value.to_text();
    // What we write we must read back.
    std::string written = file->to_text();
    if (!vq::ConfigFile::parse(written, &why)) abort();
    return 0;
}
