// AppSettings and PeerPrefs read their files from the data directory; both take the text
// through the typed reader and then convert each entry to its field.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"

namespace {

std::string scratch_path(const char* name) {
    return "/tmp/vq-fuzz-" + std::to_string(getpid()) + "-" + name;
}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string settings_path = scratch_path("varquel.cfg");
    static const std::string peers_path = scratch_path("varquel_peers.cfg");

    write_all(settings_path, data, size);
    vq::AppSettings settings = vq::AppSettings::load_or_create_at(settings_path);
    (void)settings.serialize();
    (void)settings.avatar_display_name(settings.avatar_url);

    write_all(peers_path, data, size);
    vq::PeerPrefs peers = vq::PeerPrefs::load_or_create_at(peers_path);
    for (const auto& f : peers.friends()) (void)peers.local_mode(f.user_id);

    std::remove(settings_path.c_str());
    std::remove(peers_path.c_str());
    return 0;
}
