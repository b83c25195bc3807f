#include "persistence/stored_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

enum class Read { OK, MISSING, NOT_REGULAR, FAILED };

// At most `limit` bytes of the file, its whole size in *size. Nothing is read from a path that is not
// a regular file: a device could be read for ever.
Read read_head(const std::string& path, size_t limit, std::string& out, size_t* size, std::string& why) {
    // Non-blocking, so that a FIFO in its place cannot hold the start; regular files ignore it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        int e = errno;
        why = std::strerror(e);
        if (fd >= 0) ::close(fd);
        return e == ENOENT ? Read::MISSING : Read::FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
        ::close(fd);
        return Read::NOT_REGULAR;
    }
    *size = size_t(st.st_size);
    out.resize(std::min(*size, limit));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return Read::FAILED;
        }
        if (n == 0) break;  // it shrank meanwhile
        done += size_t(n);
    }
    out.resize(done);
    ::close(fd);
    return Read::OK;
}

}  // namespace

StoredConfig StoredConfig::load(const std::string& path, std::string_view owner, std::string_view what) {
    StoredConfig out;
    std::string why, text;
    size_t size = 0;
    const std::string kind(what);
    switch (read_head(path, STORED_CONFIG_MAX_BYTES, text, &size, why)) {
        case Read::MISSING:
            return out;
        case Read::NOT_REGULAR:
            // Moving it aside is not ours to do: it may hold anything. Nothing is saved meanwhile.
            out.unusable = true;
            out.problem = strf(
                "the %s file %s is %s, so nothing is read from it or saved to it until it "
                "is moved away",
                kind.c_str(), path.c_str(), why.c_str());
            log_warning(owner, out.problem);
            return out;
        case Read::FAILED:
            break;
        case Read::OK:
            if (size > STORED_CONFIG_MAX_BYTES) {
                why = strf("%zu bytes, over the %zu a %s file may have; only the start was read", size,
                           STORED_CONFIG_MAX_BYTES, kind.c_str());
                out.file = ConfigFile::salvage(text);
                break;
            }
            if (auto file = ConfigFile::parse(text, &why)) {
                out.file = std::move(*file);
                return out;
            }
            // Salvaging names the first bad line itself; the strict reader can run past it (an open
            // quote reads on to the end of the file).
            std::vector<std::string> problems;
            out.file = ConfigFile::salvage(text, &problems);
            if (!problems.empty())
                why = problems.size() == 1
                          ? problems[0]
                          : strf("%s; %zu bad lines in all", problems[0].c_str(), problems.size());
            break;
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
        out.problem = strf("unreadable %s file %s (%s), kept as %s; %zu entries still read", kind.c_str(),
                           path.c_str(), why.c_str(), aside.c_str(), kept);
    } else {
        out.problem = strf(
            "unreadable %s file %s (%s) could not be kept aside (%s), so it is not saved "
            "over; %zu entries still read",
            kind.c_str(), path.c_str(), why.c_str(), std::strerror(errno), kept);
    }
    log_warning(owner, out.problem);
    return out;
}

}  // namespace vq
