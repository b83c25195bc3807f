// varquel-vet: checks one uploaded avatar file for varquel-server. The file comes on standard
// input; one JSON line goes to standard output: {"ok":true,"facts":{...},"tags":[...]} for a file
// that may be worn, {"ok":false,"reason":text} for one that may not. The server runs it under
// limits of time, memory and files; before it reads anything it gives up opening files (and so
// sockets) and, where the kernel has Landlock, every access to the file system, running programs
// included, so whatever a hostile file makes of the parser cannot reach the disk or the network.
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/core/json.h"
#include "platform/core/text.h"
#include "platform/vrm/vrm_importer.h"
#include "platform/vrm/vrm_limits.h"

using namespace vq;

namespace {

int verdict(const Json& j) {
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

int reject(const std::string& reason) {
    return verdict(Json{{"ok", false}, {"reason", reason}});
}

// The glTF JSON of a GLB or a JSON file, or "" when the layout is not one (the importer then says why).
std::string gltf_json(const std::string& bytes) {
    if (bytes.size() >= 20 && bytes.compare(0, 4, "glTF") == 0) {
        uint32_t n = 0;
        std::memcpy(&n, bytes.data() + 12, 4);
        return n <= bytes.size() - 20 ? bytes.substr(20, n) : "";
    }
    return bytes;
}

// A buffer or image that names an outside file or address: avatars must carry all their data.
std::string external_reference(const std::string& json_text) {
    auto j = parse_json(json_text);
    if (!j || !j->is_object()) return "";
    for (const char* list : {"buffers", "images"}) {
        auto it = j->find(list);
        if (it == j->end() || !it->is_array()) continue;
        for (const Json& e : *it) {
            std::string uri = json_string(e, "uri");
            if (!uri.empty() && uri.rfind("data:", 0) != 0) return uri;
        }
    }
    return "";
}

// Every file-system right this kernel knows, handled and granted nowhere. Best effort: a kernel
// without Landlock leaves the other limits to stand alone.
void forbid_file_system() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return;
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the rights of ABI 1
#ifdef LANDLOCK_ACCESS_FS_REFER
    if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) return;
    ::syscall(SYS_landlock_restrict_self, fd, 0);
    ::close(static_cast<int>(fd));
}

}  // namespace

int main() {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    forbid_file_system();
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);

    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) return reject("the file could not be read");
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > VRM_MAX_FILE_BYTES)
            return reject(strf("the file is larger than %zu MB", VRM_MAX_FILE_BYTES >> 20));
    }
    std::string outside = external_reference(gltf_json(bytes));
    if (!outside.empty())
        return reject("the file refers to data outside itself (" + outside.substr(0, 120) +
                      "); every texture and buffer must be inside the file");

    VrmImportOptions options;
    options.max_texture_bytes = VRM_UPLOAD_MAX_TEXTURE_BYTES;
    options.refuse_over_texture_bytes = true;
    VrmImportResult r = import_vrm(bytes, options);
    if (!r.ok()) return reject(r.message.empty() ? "not a VRM file" : r.message);
    const VrmModel& m = *r.model;
    size_t triangles = m.triangle_count();
    if (triangles > VRM_UPLOAD_MAX_TRIANGLES)
        return reject(strf("the model has %zu triangles, over the %zu an avatar may have", triangles,
                           VRM_UPLOAD_MAX_TRIANGLES));
    size_t texture_bytes = 0;
    for (const auto& t : m.textures)
        if (t) texture_bytes += size_t(t->width()) * size_t(t->height()) * 4;
    std::string version = m.vrm_major == 0 ? "VRM 0.x" : "VRM 1.0";
    // How much the avatar asks of those who see it, in three steps.
    bool light = triangles <= 32000 && texture_bytes <= (size_t(32) << 20);
    bool heavy = triangles > 100000 || texture_bytes > (size_t(64) << 20);
    Json facts = {{"vrm", version},
                  {"title", m.meta.title},
                  {"triangles", triangles},
                  {"texture_bytes", texture_bytes},
                  {"bones", m.skeleton ? m.skeleton->bone_count() : 0}};
    return verdict(Json{{"ok", true},
                        {"facts", facts},
                        {"tags",
                         {version, light   ? "light"
                                   : heavy ? "heavy"
                                           : "medium"}}});
}
