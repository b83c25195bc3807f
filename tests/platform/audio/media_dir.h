// Where the tests find the packaged sounds: $VARQUEL_SOURCE_DIR/media, else the checkout's.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/core/files.h"

namespace vq {

inline std::string test_media(const char* file) {
    const char* root = std::getenv("VARQUEL_SOURCE_DIR");
    std::string dir = root ? path_join(root, "media") : std::string(VQ_TEST_MEDIA_DIR);
    return path_join(dir, file);
}

}  // namespace vq
