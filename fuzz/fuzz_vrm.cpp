// VRM files are downloaded from catalogues and picked by users. Whatever imports is also
// instantiated and summarised, as the avatar code and varquel-vrm use a model.
#include <cstdint>
#include <string_view>

#include "platform/vrm/vrm_importer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vq::VrmImportOptions options;
    options.max_texture_size = 512;         // keeps each run fast; the size check itself is what matters
    options.max_texture_bytes = 64 * 1024;  // small enough that a few images take the scaling path
    vq::VrmImportResult r = vq::import_vrm(bytes, options);
    if (!r.ok()) return 0;
    auto copy = r.model->instantiate();
    (void)r.model->describe().dump();
    if (r.model->skeleton) (void)r.model->skeleton->global_rests();
    return 0;
}
