// StoredConfig: reads one typed-config file of the data directory so that a damaged file is never
// lost. A file that does not read whole is kept aside as "<name>.bad-<UTC time>" before anything
// may write over it, with a warning naming both paths, and the entries that still read are
// returned; the caller saves them at once. Used by AppSettings and PeerPrefs while they load; main thread
// only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/typed_config.h"

namespace vq {

struct StoredConfig {
    ConfigFile file;         // the whole file, or what still reads of a damaged one
    bool damaged = false;    // a file was there but did not read whole
    std::string aside_path;  // where a damaged file now is; "" when it could not be moved

    // `owner` prefixes the warnings ("AppSettings"), `what` names the file in them ("settings").
    static StoredConfig load(const std::string& path, std::string_view owner, std::string_view what);

    // A damaged file must stay where it is when it could not be kept aside.
    bool may_overwrite() const { return !damaged || !aside_path.empty(); }
};

// "<path>.bad-YYYYMMDDTHHMMSS" for the UTC time given, with "-2", "-3", ... added while the name is
// taken, so that a second damaged file never replaces the first.
std::string bad_file_name(const std::string& path, int64_t unix_seconds);

}  // namespace vq
