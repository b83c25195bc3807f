// AppSettings and PeerPrefs read their files from the data directory; both take the text
// through the typed reader and then convert each entry to its field.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "persistence/app_settings.h"
#include "persistence/peer_prefs.h"

namespace {

// A folder of this process's own: loading a damaged file keeps it aside beside it, and those copies
// are removed after every input (the aside names count up while the names of one second are taken).
const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("vq-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void clear_scratch() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_dir(), ec))
        std::filesystem::remove(entry.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string settings_path = (scratch_dir() / "varquel.cfg").string();
    static const std::string peers_path = (scratch_dir() / "varquel_peers.cfg").string();

    write_all(settings_path, data, size);
    vq::AppSettings settings = vq::AppSettings::load_or_create_at(settings_path);
    (void)settings.serialize();
    (void)settings.avatar_display_name(settings.avatar_url);

    write_all(peers_path, data, size);
    vq::PeerPrefs peers = vq::PeerPrefs::load_or_create_at(peers_path);
    for (const auto& f : peers.friends()) (void)peers.local_mode(f.user_id);

    clear_scratch();
    return 0;
}
