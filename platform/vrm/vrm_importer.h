// The VRM importer: reads a VRM 0.x or 1.0 file (glTF binary, or glTF JSON with embedded data) into
// a VrmModel. Plain functions with no shared state, safe to call from any thread (the avatar code
// runs them on a worker); nothing here touches the GPU. Bad input of any kind is refused with an
// Error and a message, never a crash, and no file costs more than the limits of vrm_limits.h allow.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/vrm/vrm_limits.h"
#include "platform/vrm/vrm_model.h"

namespace vq {

// The limits of vrm_limits.h; tests and tools may narrow them.
struct VrmImportOptions {
    size_t max_bytes = VRM_MAX_FILE_BYTES;             // larger files are refused
    int max_texture_size = VRM_MAX_IMAGE_SIDE;         // largest image width or height decoded
    size_t max_texture_bytes = VRM_MAX_TEXTURE_BYTES;  // decoded textures beyond it are scaled down
    bool refuse_over_texture_bytes = false;            // or, when set, the file is refused
};

struct VrmImportResult {
    Error error = Error::OK;
    std::string message;  // why it was refused ("" when imported)
    std::unique_ptr<VrmModel> model;

    bool ok() const { return error == Error::OK && model != nullptr; }
};

VrmImportResult import_vrm(std::string_view bytes, const VrmImportOptions& options = {});
VrmImportResult import_vrm_file(const std::string& path, const VrmImportOptions& options = {});

}  // namespace vq
