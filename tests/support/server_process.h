// ServerProcess: a real varquel-server started for one test on ports chosen at run time, with a
// fresh data directory; stopped (SIGTERM, then SIGKILL) when the object goes. Also ChildProcess
// for running a client program with its output captured to a file. Test code only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vq::testing {

// The folder of the built programs (VARQUEL_BIN_DIR, set by CTest).
std::string bin_dir();
// A fresh, empty temporary folder (removed by the caller's TempFolder).
std::string make_temp_folder(const std::string& tag);

struct TempFolder {
    std::string path;
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args`, extra environment entries "K=V", stdout+stderr to log_path.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& log_path, bool append = false);
    // Sends SIGTERM and waits up to `wait_s`, then SIGKILL. Returns the exit status (-1 if killed).
    int stop(double wait_s = 5.0);
    void kill_now();
    // Waits for a normal exit up to wait_s; -1 on timeout.
    int wait(double wait_s);
    bool running();
    pid_t pid() const { return _pid; }
    std::string log() const;
    const std::string& log_path() const { return _log; }

private:
    pid_t _pid = -1;
    std::string _log;
    int _status = -1;
};

class ServerProcess {
public:
    static constexpr const char* API_KEY = "testkey";
    static constexpr const char* API_SECRET = "test-secret-of-enough-length-0123456789";

    ServerProcess();
    ~ServerProcess();
    // Starts varquel-server with --media-port=0 --control-port=0 (each "off" when not wanted)
    // plus `extra` flags (later flags win, e.g. "--media-port=N" to restart on a port), and waits
    // until the ports file appears. False on failure (log() says why). May be called again after
    // stop() or kill_now(): the data folder is kept.
    bool start(bool media = true, bool control = true, const std::vector<std::string>& extra = {});
    // SIGTERM, then SIGKILL after 5 s; the exit status (-1 when it had to be killed).
    int stop();
    void kill_now() { _child.kill_now(); }
    pid_t pid() const { return _child.pid(); }
    // SIGSTOP: the server keeps its connections but answers nothing until resume() (SIGCONT),
    // which stop() and the destructor also send.
    bool pause();
    void resume();

    // Runs the server through this command (e.g. NetBed::launcher) and names it by `host` in its
    // URLs; set both before start().
    std::vector<std::string> launcher;
    std::string host = "127.0.0.1";

    int media_port() const { return _media_port; }
    int control_port() const { return _control_port; }
    std::string media_url() const;
    std::string control_url() const;
    std::string data_dir() const { return _dir.path + "/data"; }
    std::string log() const { return _child.log(); }

private:
    TempFolder _dir;
    ChildProcess _child;
    int _media_port = -1;
    int _control_port = -1;
};

}  // namespace vq::testing
