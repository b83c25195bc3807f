// varquel-vrm: looks inside a VRM file the way the client would import it.
//   varquel-vrm info FILE   prints version, meta, bone map, expressions, springs, look-at, counts and
//   problems as JSON
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/vrm/vrm_importer.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "info") != 0) {
        std::fprintf(stderr, "usage: varquel-vrm info FILE\n");
        return 2;
    }
    vq::VrmImportResult r = vq::import_vrm_file(argv[2]);
    if (!r.ok()) {
        std::fprintf(stderr, "varquel-vrm: cannot import %s: %s (%s)\n", argv[2], r.message.c_str(),
                     vq::error_text(r.error));
        return 1;
    }
    vq::Json j = r.model->describe();
    j["file"] = argv[2];
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
}
