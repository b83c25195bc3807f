/*
 * Runs Xvfb as a child process and works its screen with xdotool and ffmpeg. start() must succeed
 * first, because it learns the display number from the server's log, and the tools need that
 * number. Each tool run is a separate ChildProcess with DISPLAY set and its own log in the shared
 * folder.
 */
#include "tests/support/virtual_display.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "platform/core/files.h"
#include "platform/core/text.h"

namespace vq::testing {

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH the two usual system folders are searched. Empty entries, which a shell takes
    // as the current folder, are skipped.
    for (const std::string& dir : split(path ? path : "/usr/bin:/bin", ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string VirtualDisplay::missing() {
    std::vector<std::string> absent;
    for (const char* p : {"Xvfb", "xdotool", "ffmpeg"})
        if (find_program(p).empty()) absent.push_back(p);
    if (absent.empty()) return "";
    std::string text;
    // With two programs absent the text reads, for example, "Xvfb and ffmpeg not installed",
    // followed by the hint.
    for (const std::string& a : absent) text += (text.empty() ? "" : " and ") + a;
    return text + " not installed (scripts/setup.sh installs them)";
}

VirtualDisplay::VirtualDisplay() : _dir("xvfb") {}

VirtualDisplay::~VirtualDisplay() {
    _server.stop(5.0);
}

bool VirtualDisplay::start(int width, int height) {
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) return false;
    // -displayfd: the server takes the first free display number and writes it, once it takes
    // clients, to its standard output (our log).
    _width = width;
    // The size is kept because screenshot() must tell ffmpeg how large an area to grab.
    _height = height;
    const std::string screen = strf("%dx%dx24", width, height);
    if (!_server.start(xvfb, {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, {},
                       _dir.path + "/xvfb.log"))
        return false;
    // Its complaints about display numbers taken meanwhile (by a server started beside it) share
    // the log: the number is the line that is nothing but digits.
    for (int i = 0; i < 200 && _server.running(); ++i) {
        // The whole log is read again each round, up to 200 times 50 ms apart, so about 10
        // seconds. A line "99" gives the display ":99"; a message that merely contains a number is
        // passed over.
        for (const std::string& line : split(_server.log(), '\n')) {
            const std::string number = trim(line);
            int64_t n = 0;
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos &&
                parse_int(number, n)) {
                _display = ":" + number;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int VirtualDisplay::xdotool(const std::vector<std::string>& args, std::string* out, double wait_s) {
    return _run("xdotool", args, out, wait_s);
}

bool VirtualDisplay::screenshot(const std::string& path) {
    return _run("ffmpeg",
                {"-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                 strf("%dx%d", _width, _height), "-i", _display, "-frames:v", "1", path},
                nullptr, 30.0) == 0;
}

int VirtualDisplay::_run(const std::string& name, const std::vector<std::string>& args, std::string* out,
                         double wait_s) {
    const std::string program = find_program(name);
    // _display is empty until start() has succeeded, so a tool never runs against some other
    // display by accident.
    if (program.empty() || _display.empty()) return -1;
    ChildProcess run;
    // The counter is shared by both tools, giving names such as xdotool-1.log and ffmpeg-2.log, so
    // no run overwrites the output of another.
    const std::string log = _dir.path + "/" + name + "-" + std::to_string(++_runs) + ".log";
    if (!run.start(program, args, {env()}, log)) return -1;
    const int status = run.wait(wait_s);
    // After a timeout the tool is still running and must be killed and reaped before its log is
    // read. If it died by a signal it is already reaped, and kill_now() does nothing.
    if (status < 0) run.kill_now();
    if (out) *out = run.log();
    return status;
}

}  // namespace vq::testing
