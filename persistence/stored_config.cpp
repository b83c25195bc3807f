#include "persistence/stored_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq {

std::string bad_file_name(const std::string& path, int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    std::string base = path + ".bad-" + stamp;
    std::string name = base;
    for (int n = 2; file_exists(name); ++n) name = base + "-" + std::to_string(n);
    return name;
}

StoredConfig StoredConfig::load(const std::string& path, std::string_view owner, std::string_view what) {
    StoredConfig out;
    std::string why;
    auto text = read_file(path);
    if (text) {
        if (auto file = ConfigFile::parse(*text, &why)) {
            out.file = std::move(*file);
            return out;
        }
        // Salvaging names the first bad line itself; the strict reader can run past it (an open
        // quote reads on to the end of the file).
        std::vector<std::string> problems;
        out.file = ConfigFile::salvage(*text, &problems);
        if (!problems.empty())
            why = problems.size() == 1
                      ? problems[0]
                      : strf("%s; %zu bad lines in all", problems[0].c_str(), problems.size());
    } else if (file_exists(path)) {
        why = last_file_error();
    } else {
        return out;
    }
    out.damaged = true;
    size_t kept = 0;
    for (auto& sec : out.file.sections()) kept += sec.entries.size();
    std::string aside = bad_file_name(path, static_cast<int64_t>(std::time(nullptr)));
    // A second name for the file keeps it in place as well until the salvaged record is saved over
    // it, so a save that fails then still leaves the identity to the next start; renaming is the
    // fallback where the folder cannot hold a second name.
    bool aside_done = ::link(path.c_str(), aside.c_str()) == 0 ||
                      (errno != EEXIST && ::rename(path.c_str(), aside.c_str()) == 0);
    if (aside_done) {
        out.aside_path = aside;
        log_warning(owner, strf("unreadable %.*s file %s (%s), kept as %s; %zu entries still read",
                                static_cast<int>(what.size()), what.data(), path.c_str(), why.c_str(),
                                aside.c_str(), kept));
    } else {
        log_warning(owner, strf("unreadable %.*s file %s (%s) could not be kept aside (%s), so it is not "
                                "saved over; %zu entries still read",
                                static_cast<int>(what.size()), what.data(), path.c_str(), why.c_str(),
                                std::strerror(errno), kept));
    }
    return out;
}

}  // namespace vq
