/*
 * Finds the program's folders and reads and writes whole files. The folder lookups try environment
 * variables first and then build fallbacks with path_join. Operations that record a failure put
 * its text in a per-thread string, which last_file_error hands out, so it should be read on the
 * same thread soon after the failure. Saving goes through a temporary file and a rename, so the
 * target path shows either the old content or the new.
 */
#include "platform/core/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {
namespace {
// One per thread, so a failure elsewhere cannot replace the text. Success does not clear it.
thread_local std::string g_last_error;
long g_fail_after = -1;

// An unset variable and one set to nothing look the same to callers, and both lead to the next
// fallback.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Relies on the Linux /proc link to the running program; where it cannot be read, the current
// directory stands in.
std::string exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return p.parent_path().string();
}
}  // namespace

std::string path_join(std::string_view a, std::string_view b) {
    // An empty first part adds no slash, which would otherwise turn a relative path into one from
    // the root.
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

std::string data_dir() {
    std::string dir = env_or_empty("VARQUEL_DATA_DIR");
    if (dir.empty()) {
        std::string xdg = env_or_empty("XDG_DATA_HOME");
        if (xdg.empty()) {
            std::string home = env_or_empty("HOME");
            // With HOME=/home/u and nothing else set, the result is /home/u/.local/share/varquel.
            xdg = path_join(home.empty() ? "." : home, ".local/share");
        }
        dir = path_join(xdg, "varquel");
    }
    make_dirs(dir);
    return dir;
}

std::string resource_dir() {
    std::string dir = env_or_empty("VARQUEL_RESOURCE_DIR");
    if (!dir.empty()) return dir;
    std::string beside = path_join(exe_dir(), "resources");
    if (std::filesystem::is_directory(beside)) return beside;
    // Goes one level up from the program's folder: /opt/x/bin gives /opt/x/share/varquel.
    return path_join(std::filesystem::path(exe_dir()).parent_path().string(), "share/varquel");
}

std::optional<std::string> read_regular_file(const std::string& path, size_t limit, bool& too_big) {
    too_big = false;
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // Checks the opened descriptor rather than the path, so the type and size belong to the very
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<unsigned long long>(st.st_size) > limit) {
            too_big = true;
        } else {
            std::string bytes(static_cast<size_t>(st.st_size), '\0');
            size_t got = 0;
            while (got < bytes.size()) {
                ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            // A file that shrank while being read is served as far as it goes now.
            bytes.resize(got);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        g_last_error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        g_last_error = "read error";
        return std::nullopt;
    }
    return ss.str();
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

Error make_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        g_last_error = ec.message();
        return Error::CANT_CREATE;
    }
    return Error::OK;
}

void set_write_failure_after_bytes(long bytes) {
    g_fail_after = bytes;
}

std::string last_file_error() {
    return g_last_error;
}

Error write_file_atomic(const std::string& path, std::string_view content, unsigned mode) {
    // Placed beside the target because a rename is atomic only within one file system; mkstemp
    // replaces the X characters in this buffer with a unique name.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        g_last_error = std::strerror(errno);
        return Error::CANT_CREATE;
    }
    auto fail = [&](const char* what) {
        // The error text is built first, since close and unlink may change errno.
        g_last_error = std::string(what) + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return Error::CANT_WRITE;
    };
    // Set before any content is written, so the data never sits in the file under other
    // permissions.
    if (::fchmod(fd, mode) != 0) return fail("chmod");
    size_t limit = content.size();
    // Content no longer than the set count is saved normally: with 10 set, 10 bytes succeed and 11
    // fail after 10 are written.
    bool inject = g_fail_after >= 0 && static_cast<size_t>(g_fail_after) < content.size();
    if (inject) limit = static_cast<size_t>(g_fail_after);
    size_t done = 0;
    while (done < limit) {
        ssize_t n = ::write(fd, content.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        // A write may accept only part of the data, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    if (inject) {
        errno = ENOSPC;
        return fail("write");
    }
    // Must come before the rename; otherwise a crash could leave the new name pointing at content
    // that never reached the disk.
    if (::fsync(fd) != 0) return fail("fsync");
    if (::close(fd) != 0) {
        g_last_error = std::strerror(errno);
        ::unlink(tmp.c_str());
        return Error::CANT_WRITE;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        g_last_error = std::strerror(errno);
        ::unlink(tmp.c_str());
        return Error::CANT_WRITE;
    }
    // Make the rename itself durable.
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A path without a folder part lies in the current directory. Failure to open the folder is
    // not reported, as the new file is already in place.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Error::OK;
}

}  // namespace vq
