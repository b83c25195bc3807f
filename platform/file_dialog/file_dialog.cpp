/*
 * Picks a file by running a desktop chooser as a child process, and builds the dialog for each
 * kind. A factory finds its program on PATH and hands the full path to CommandFileDialog, whose
 * pick starts a ChildProcess, polls it once a frame and takes the first line it printed as the
 * answer. The exit code decides whether that line counts at all. The fixed dialog skips all of
 * this and returns the path it was given.
 */
#include "platform/file_dialog/file_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/core/log.h"
#include "platform/core/text.h"

extern char** environ;

namespace vq {

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos) return "";
    for (const std::string& dir : split(path, ':')) {
        // An empty PATH entry, as in "/bin::/usr/bin", conventionally means the current directory;
        // here it is skipped.
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        struct stat st {};
        // Directories carry execute bits too, so the regular-file test is what keeps them out.
        // stat follows symbolic links, so a link to a program counts.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

namespace {

// A child whose standard output is read without blocking. Killed if dropped while it runs, so a
// dialog abandoned with its owner does not stay on screen.
class ChildProcess {
public:
    ~ChildProcess() {
        // A positive _pid means the child has not been reaped yet. The guard matters because kill
        // with -1 would signal every process we may signal. The wait leaves no zombie behind.
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
        if (_fd >= 0) close(_fd);
    }

    bool start(const std::string& exe, const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
        // standard output does not inherit the flag.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // argv only borrows the strings of exe and args, which outlive the spawn call, and must
        // end with a null pointer.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Our copy of the write end has to go: while it is open, read never reports end of file
        // and poll never returns true.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            _pid = -1;
            return false;
        }
        _fd = fds[0];
        fcntl(_fd, F_SETFL, fcntl(_fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Reads what is there; true once the child has exited and its output is drained.
    bool poll() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(_fd, buf, sizeof buf);
            if (n > 0) {
                output.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes means every write end is closed. When the pipe is merely empty, read
            // fails with EAGAIN and _eof stays as it was.
            _eof = _eof || n == 0;
            break;
        }
        if (_pid > 0) {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                // A child ended by a signal has no exit status; -1 makes pick_file treat it as no
                // choice.
                exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return _pid < 0 && _eof;
    }

    std::string output;
    int exit_code = -1;

private:
    pid_t _pid = -1;
    int _fd = -1;
    bool _eof = false;
};

// zenity and kdialog: the chosen path on standard output, exit code 0; cancelling exits 1.
class CommandFileDialog : public FileDialog {
public:
    CommandFileDialog(std::string kind, std::string exe) : _kind(std::move(kind)), _exe(std::move(exe)) {}
    std::string kind() const override { return _kind; }

    Task<std::string> pick_file(FilePickRequest request) override {
        // The child lives in the coroutine's frame, so destroying a suspended pick runs its
        // destructor and ends the dialog.
        ChildProcess child;
        if (!child.start(_exe, arguments(request))) {
            log_warning("FileDialog", strf("cannot run %s", _exe.c_str()));
            co_return "";
        }
        while (!child.poll()) co_await next_frame();
        if (child.exit_code != 0) co_return "";
        std::string path = child.output;
        if (size_t nl = path.find('\n'); nl != std::string::npos) path.resize(nl);
        co_return path;
    }

private:
    // The two programs spell a filter in opposite order: "VRM avatars | *.vrm *.glb" for zenity,
    // "*.vrm *.glb|VRM avatars" for kdialog. Without globs no filter is passed.
    std::vector<std::string> arguments(const FilePickRequest& r) const {
        std::string globs;
        for (const std::string& g : r.filter_globs) globs += (globs.empty() ? "" : " ") + g;
        if (_kind == "zenity") {
            std::vector<std::string> a = {"--file-selection", "--title=" + r.title};
            if (!globs.empty()) a.push_back("--file-filter=" + r.filter_name + " | " + globs);
            return a;
        }
        std::vector<std::string> a = {"--title", r.title, "--getopenfilename", "."};
        if (!globs.empty()) a.push_back(globs + "|" + r.filter_name);
        return a;
    }

    std::string _kind, _exe;
};

class FixedFileDialog : public FileDialog {
public:
    explicit FixedFileDialog(std::string path) : _path(std::move(path)) {}
    std::string kind() const override { return "fixed"; }
    Task<std::string> pick_file(FilePickRequest) override { co_return _path; }

private:
    std::string _path;
};

}  // namespace

std::unique_ptr<FileDialog> make_zenity_file_dialog() {
    std::string exe = find_on_path("zenity");
    if (exe.empty()) return nullptr;
    return std::make_unique<CommandFileDialog>("zenity", exe);
}

std::unique_ptr<FileDialog> make_kdialog_file_dialog() {
    std::string exe = find_on_path("kdialog");
    if (exe.empty()) return nullptr;
    return std::make_unique<CommandFileDialog>("kdialog", exe);
}

std::unique_ptr<FileDialog> make_fixed_file_dialog(std::string path) {
    return std::make_unique<FixedFileDialog>(std::move(path));
}

std::unique_ptr<FileDialog> make_desktop_file_dialog() {
    if (auto d = make_portal_file_dialog()) return d;
    if (auto d = make_zenity_file_dialog()) return d;
    return make_kdialog_file_dialog();
}

}  // namespace vq
