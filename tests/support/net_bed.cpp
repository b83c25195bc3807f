/*
 * Builds a small network by running ip commands: a hub namespace holds a bridge, and each host's
 * namespace has an eth0 whose veth peer is a port of that bridge. make() forks the watcher shell
 * before it creates the first namespace, so a setup that fails halfway is removed too. Closing the
 * pipe sets the removal off.
 */
#include "tests/support/net_bed.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/core/text.h"

namespace vq::testing {

namespace {

const char* const IP = "/usr/sbin/ip";

bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::unique_ptr<NetBed> NetBed::make(const std::vector<std::string>& hosts, std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "network namespaces need root";
        return nullptr;
    }
    if (::access(IP, X_OK) != 0) {
        why_not = "no ip (iproute2)";
        return nullptr;
    }
    // Host numbers start at 1 and become the last part of a /24 address, so this limit keeps them
    // below the broadcast address 255.
    if (hosts.size() > 250) {
        why_not = "too many hosts for one bridge";
        return nullptr;
    }
    std::unique_ptr<NetBed> bed(new NetBed());
    // The process id keeps test programs running at the same time apart; two beds alive in one
    // process would share their names.
    bed->_tag = strf("vqbed%d", static_cast<int>(::getpid()));
    bed->_hosts = hosts;
    std::string hub = bed->_tag + "-hub";
    // The watcher deletes every namespace at end of file on its pipe: this object gone, or the
    // test process dead.
    std::string remove = strf("%s netns del %s", IP, hub.c_str());
    // Joined with semicolons, so a namespace that was never made does not stop the removal of the
    // rest.
    for (auto& h : hosts) remove += strf("; %s netns del %s-%s", IP, bed->_tag.c_str(), h.c_str());
    int fds[2];
    // Close-on-exec keeps programs the test starts from inheriting the write end; a copy held
    // there would delay the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why_not = "cannot make a pipe";
        return nullptr;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execl("/bin/sh", "sh", "-c", ("while read _; do :; done; " + remove).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // From here on, returning nullptr destroys the bed, and its destructor starts the cleanup.
    bed->_watcher_pipe = fds[1];
    bed->_watcher_pid = pid;

    bool ok = sh(strf("%s netns add %s", IP, hub.c_str())) &&
              sh(strf("%s -n %s link add br0 type bridge", IP, hub.c_str())) &&
              sh(strf("%s -n %s link set br0 up", IP, hub.c_str()));
    for (size_t i = 0; ok && i < hosts.size(); ++i) {
        std::string ns = bed->_tag + "-" + hosts[i];
        std::string port = strf("p%zu", i);
        ok = sh(strf("%s netns add %s", IP, ns.c_str())) &&
             sh(strf("%s -n %s link add %s type veth peer name eth0 netns %s", IP, hub.c_str(), port.c_str(),
                     ns.c_str())) &&
             sh(strf("%s -n %s link set %s master br0 up", IP, hub.c_str(), port.c_str())) &&
             sh(strf("%s -n %s addr add %s/24 dev eth0", IP, ns.c_str(), bed->address(hosts[i]).c_str())) &&
             sh(strf("%s -n %s link set eth0 up", IP, ns.c_str())) &&
             sh(strf("%s -n %s link set lo up", IP, ns.c_str()));
    }
    if (!ok) {
        why_not = "cannot make the namespaces, their veth links or the bridge";
        return nullptr;
    }
    return bed;
}

NetBed::~NetBed() {
    if (_watcher_pipe >= 0) ::close(_watcher_pipe);
    // Waiting means the removal has finished when the destructor returns. The pipe must be closed
    // first, or the watcher would not end.
    if (_watcher_pid > 0) ::waitpid(_watcher_pid, nullptr, 0);
}

std::string NetBed::address(const std::string& host) const {
    auto it = std::find(_hosts.begin(), _hosts.end(), host);
    // With hosts {a, b}, b has index 1 and gets 10.78.0.2. The name must be one given to make().
    return strf("10.78.0.%d", static_cast<int>(it - _hosts.begin()) + 1);
}

std::vector<std::string> NetBed::launcher(const std::string& host) const {
    return {IP, "netns", "exec", _tag + "-" + host};
}

}  // namespace vq::testing
