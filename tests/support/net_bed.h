// NetBed: a few hosts for one test, each a network namespace of its own with one address on a
// shared bridge (in a hub namespace), so that processes on different hosts reach each other only
// over that link and a killed host's connections end as on a real network. Needs root and `ip`.
// A watcher process deletes the namespaces when this object goes or the test dies in any other
// way. Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vq::testing {

class NetBed {
public:
    // nullptr with `why_not` when the namespaces cannot be made here.
    static std::unique_ptr<NetBed> make(const std::vector<std::string>& hosts, std::string& why_not);
    ~NetBed();
    NetBed(const NetBed&) = delete;
    NetBed& operator=(const NetBed&) = delete;

    // The host's address on the bridge ("10.78.0.N").
    std::string address(const std::string& host) const;
    // The program and arguments that run a program on the host: prepend them to its command line.
    std::vector<std::string> launcher(const std::string& host) const;

private:
    NetBed() = default;
    std::string _tag;
    std::vector<std::string> _hosts;
    int _watcher_pipe = -1;
    int _watcher_pid = -1;
};

}  // namespace vq::testing
