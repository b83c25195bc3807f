// The CPU a process has used so far: utime + stime of /proc/PID/stat, which count every thread
// of the process (the GL driver's own threads too), in seconds; or of one of its threads (the
// main thread's id is the process id). Benchmarks only.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace vq::bench {

inline double process_cpu_seconds(pid_t pid, pid_t thread = 0) {
    std::string path = "/proc/" + std::to_string(pid);
    if (thread > 0) path += "/task/" + std::to_string(thread);
    std::ifstream stat(path + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(name_end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace vq::bench
