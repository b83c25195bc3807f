// StoredConfig: reads one typed-config file of the data directory so that a damaged file is never
// lost. A file that does not read whole is kept aside as "<name>.bad-<UTC time>" before anything
// may write over it, with a warning naming both paths, and the entries that still read are
// returned; the caller saves them at once. A file over STORED_CONFIG_MAX_BYTES counts as damaged:
// only its first STORED_CONFIG_MAX_BYTES are read, so start-up stays quick whatever lies there.
// A path that is not a regular file (a folder, a device) is neither read nor written, with a
// warning. Used by AppSettings and PeerPrefs while they load; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/typed_config.h"

namespace vq {

// Far above any settings or peers file written by the program (a person's decisions take about
// 150 bytes), far below what would stall a start.
constexpr size_t STORED_CONFIG_MAX_BYTES = 4 * 1024 * 1024;

struct StoredConfig {
    ConfigFile file;         // the whole file, or what still reads of a damaged one
    bool damaged = false;    // a file was there but did not read whole
    bool unusable = false;   // the path is not a regular file: it is left alone
    std::string aside_path;  // where a damaged file now is; "" when it could not be moved
    std::string problem;     // the warning given at load, "" when the file read whole (or was absent)

    // `owner` prefixes the warnings ("AppSettings"), `what` names the file in them ("settings").
    static StoredConfig load(const std::string& path, std::string_view owner, std::string_view what);

    // A damaged file must stay where it is when it could not be kept aside.
    bool may_overwrite() const { return !unusable && (!damaged || !aside_path.empty()); }
};

// "<path>.bad-YYYYMMDDTHHMMSS" for the UTC time given, with "-2", "-3", ... added while the name is
// taken, so that a second damaged file never replaces the first.
std::string bad_file_name(const std::string& path, int64_t unix_seconds);

}  // namespace vq
