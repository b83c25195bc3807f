// VirtualDisplay: an X server of its own (Xvfb) for one test or benchmark, on a display number
// the server picks itself, stopped when the object goes; xdotool to work the windows on it with
// real X input, as a user's mouse and keyboard would, and ffmpeg to take pictures of its screen as
// the user sees it. Test code only.
#pragma once

#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace vq::testing {

// The full path of `name` on PATH, or "".
std::string find_program(const std::string& name);

class VirtualDisplay {
public:
    // "" when Xvfb, xdotool and ffmpeg are at hand, else what is missing (a test's reason to skip).
    static std::string missing();

    VirtualDisplay();
    ~VirtualDisplay();
    // Starts Xvfb with one screen of width x height and waits until it takes clients. False
    // (with the server's output in log()) when it does not come up.
    bool start(int width = 1280, int height = 800);
    // ":N", and the environment entry that points a program at it.
    const std::string& display() const { return _display; }
    std::string env() const { return "DISPLAY=" + _display; }
    std::string log() const { return _server.log(); }

    // Runs xdotool with `args` on this display and waits for it; its exit status (-1 when it did
    // not finish in time), its output in *out when given.
    int xdotool(const std::vector<std::string>& args, std::string* out = nullptr, double wait_s = 30.0);
    // Writes the whole screen as PNG to `path`; false when that failed.
    bool screenshot(const std::string& path);

private:
    int _run(const std::string& program, const std::vector<std::string>& args, std::string* out,
             double wait_s);

    TempFolder _dir;
    ChildProcess _server;
    std::string _display;
    int _width = 0, _height = 0;
    int _runs = 0;
};

}  // namespace vq::testing
