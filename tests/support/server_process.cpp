/*
 * Runs programs as child processes for tests, and builds on that to run the real server.
 * ChildProcess forks, sends output to a log file and reaps the child; a positive _pid means a
 * child not yet reaped, and _status keeps the last result after that. ServerProcess adds a data
 * folder, flags and keys, then polls for the ports file to learn which ports the server took. The
 * URLs are therefore meaningful only after a successful start().
 */
#include "tests/support/server_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

#include "platform/core/files.h"
#include "platform/core/json.h"

namespace vq::testing {

std::string bin_dir() {
    const char* d = std::getenv("VARQUEL_BIN_DIR");
    return d ? d : ".";
}

std::string make_temp_folder(const std::string& tag) {
    static int n = 0;
    // The process id keeps parallel test programs apart and the counter separates folders within
    // one, as in vq-server-4242-1. Removing the path first clears what an earlier process with the
    // same id may have left.
    auto p = std::filesystem::temp_directory_path() /
             ("vq-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

TempFolder::TempFolder(const std::string& tag) : path(make_temp_folder(tag)) {}
TempFolder::~TempFolder() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

ChildProcess::~ChildProcess() {
    if (_pid > 0) stop(2.0);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& log_path, bool append) {
    _log = log_path;
    // Everything the child needs is made before fork(): another thread may hold the heap's lock,
    // so the child only calls async-signal-safe functions.
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The comparison includes the "=", so an inherited HOME=/root is dropped when the caller
        // gives HOME=/x, but not when it gives HOMEDIR=/x.
        std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (auto& mine : env) overridden |= mine.compare(0, key.size() + 1, key + "=") == 0;
        if (!overridden) envs.push_back(entry);
    }
    // These arrays hold pointers into `program`, `args` and `envs`, so the strings must not change
    // or move before execve(). Both must end with a null pointer.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    pid_t pid = ::fork();
    if (pid < 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // A group of its own whose parent is outside it, so that the group is never orphaned: a
        // stopped child (a paused server) in an orphaned group is sent SIGHUP by the kernel as
        // soon as some other member exits. Its life is still tied to the test's.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
    // True means that the fork worked. A program that cannot be executed shows up later as exit
    // status 127.
    _pid = pid;
    return true;
}

// Polls every 10 ms so that the wait can end on time. After a timeout _pid stays set and the child
// can still be stopped; a child that died by a signal also gives -1, but has been reaped.
int ChildProcess::wait(double wait_s) {
    if (_pid <= 0) return _status;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        pid_t r = ::waitpid(_pid, &st, WNOHANG);
        if (r == _pid) {
            _pid = -1;
            _status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return _status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool ChildProcess::running() {
    if (_pid <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(_pid, &st, WNOHANG);
    // Asking also reaps a finished child, so its status must be kept here for a later wait() or
    // stop() to return.
    if (r == _pid) {
        _pid = -1;
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return false;
    }
    return true;
}

int ChildProcess::stop(double wait_s) {
    if (_pid <= 0) return _status;
    ::kill(_pid, SIGTERM);
    int r = wait(wait_s);
    // _pid tells the two meanings of -1 apart: still set, the wait timed out and the child must be
    // killed; cleared, it is already gone.
    if (_pid > 0) kill_now();
    return r;
}

void ChildProcess::kill_now() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    int st = 0;
    ::waitpid(_pid, &st, 0);
    _pid = -1;
    _status = -1;
}

std::string ChildProcess::log() const {
    return read_file(_log).value_or("");
}

ServerProcess::ServerProcess() : _dir("server") {}
// stop() also wakes a paused server, which the destructor of _child would not do. _child is
// declared after _dir and so destroyed first, which ends the server before its folder is removed.
ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(bool media, bool control, const std::vector<std::string>& extra) {
    std::string ports = _dir.path + "/ports.json";
    std::filesystem::remove(ports);  // a restart must not read the last run's ports
    std::vector<std::string> args = {
        "--data-dir=" + _dir.path + "/data", std::string("--media-port=") + (media ? "0" : "off"),
        std::string("--control-port=") + (control ? "0" : "off"), "--ports-file=" + ports};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = {std::string("LIVEKIT_API_KEY=") + API_KEY,
                                    std::string("LIVEKIT_API_SECRET=") + API_SECRET};
    std::string program = bin_dir() + "/varquel-server";
    // The launcher's first word becomes the program and the rest goes before the server's path:
    // launcher {A, B} with server S and flag F runs A with the arguments B S F. execve() does not
    // search PATH, so A must be a path.
    if (!launcher.empty()) {
        args.insert(args.begin(), program);
        args.insert(args.begin(), launcher.begin() + 1, launcher.end());
        program = launcher.front();
    }
    if (!_child.start(program, args, env, _dir.path + "/server.log", /*append=*/true)) return false;
    // Tries for about 10 seconds. Text that does not parse yet, such as a half-written file, is
    // read again on the next round, and a server that has exited ends the wait early.
    for (int i = 0; i < 1000; ++i) {
        if (auto text = read_file(ports)) {
            if (auto j = parse_json(*text)) {
                _media_port = static_cast<int>(json_int(*j, "media", -1));
                _control_port = static_cast<int>(json_int(*j, "control", -1));
                return true;
            }
        }
        if (!_child.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerProcess::stop() {
    // A stopped process does not handle SIGTERM until it is continued, so a paused server would
    // use up the whole wait and then be killed.
    resume();
    return _child.stop(5.0);
}

bool ServerProcess::pause() {
    // The check on the pid matters: kill() with -1 would signal every process this user may
    // signal.
    return _child.pid() > 0 && ::kill(_child.pid(), SIGSTOP) == 0;
}

void ServerProcess::resume() {
    if (_child.pid() > 0) ::kill(_child.pid(), SIGCONT);
}

std::string ServerProcess::media_url() const {
    return "ws://" + host + ":" + std::to_string(_media_port);
}
std::string ServerProcess::control_url() const {
    return "http://" + host + ":" + std::to_string(_control_port);
}

}  // namespace vq::testing
