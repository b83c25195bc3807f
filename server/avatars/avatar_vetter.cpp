/*
 * Queues uploaded files and judges them one after another on a background thread. submit() adds a
 * path and a callback under the mutex and wakes loop(), which calls run() with the mutex released,
 * so a submission does not wait for a check. run() forks the checker with the file as its input,
 * collects its output through a pipe until end of file or the deadline, then kills the group,
 * reaps the child and only then reads the answer. The destructor sets _stopping, which loop()
 * tests before and after each check.
 */
#include "server/avatars/avatar_vetter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

namespace {

// Output past this is read and thrown away, since a full pipe would block the checker. The size is
// tested before the append, so the string can end up to 4095 bytes over.
constexpr size_t MAX_OUTPUT_BYTES = 64 * 1024;
// Room for the dynamic loader of the checker before it gives up opening files itself.
constexpr rlim_t CHILD_MAX_FILES = 16;

std::atomic<pid_t> g_running{0};  // the group of the check under way, for the destructor

double mono_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

VetVerdict rejected(std::string reason) {
    VetVerdict v;
    v.reason = std::move(reason);
    return v;
}

}  // namespace

// The thread starts in the body, once the queue, the mutex and the flag that loop() uses are
// constructed.
AvatarVetter::AvatarVetter(VetLimits limits) : _limits(std::move(limits)) {
    _thread = std::thread([this] { loop(); });
}

AvatarVetter::~AvatarVetter() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
        _queue.clear();
    }
    _wake.notify_all();
    // The minus sign addresses the whole process group. Zero has to be skipped: kill() with 0
    // signals the caller's own group, the server included.
    if (pid_t p = g_running.load()) ::kill(-p, SIGKILL);
    if (_thread.joinable()) _thread.join();
}

void AvatarVetter::submit(std::string path, std::function<void(VetVerdict)> done) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) return;
        _queue.emplace_back(std::move(path), std::move(done));
    }
    _wake.notify_one();
}

void AvatarVetter::loop() {
    for (;;) {
        std::pair<std::string, std::function<void(VetVerdict)>> job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_stopping) return;
            job = std::move(_queue.front());
            _queue.pop_front();
        }
        VetVerdict v = run(_limits, job.first);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // A check killed by the destructor comes back as a rejection of a file that may be
            // fine, so it is dropped.
            if (_stopping) return;
        }
        job.second(std::move(v));
    }
}

VetVerdict AvatarVetter::run(const VetLimits& limits, const std::string& path) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return rejected("the uploaded file could not be read for checking");
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int out[2];
    if (null < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in);
        if (null >= 0) ::close(null);
        return rejected("the checker could not be started");
    }
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    const char* argv[] = {limits.program.c_str(), nullptr};
    const char* envp[] = {nullptr};
    // Rounded up plus one second: 10 s gives 11, 2.5 s gives 4. One busy thread meets the
    // wall-clock deadline first; this limit catches a checker that burns several cores at once.
    rlim_t cpu = static_cast<rlim_t>(std::ceil(limits.time_s)) + 1;
    struct rlimit as = {limits.memory_bytes, limits.memory_bytes}, cpu_limit = {cpu, cpu}, none = {0, 0},
                  files = {CHILD_MAX_FILES, CHILD_MAX_FILES};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::setrlimit(RLIMIT_AS, &as);
        ::setrlimit(RLIMIT_CPU, &cpu_limit);
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (::chdir("/") != 0) ::_exit(126);
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    ::close(in);
    ::close(null);
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return rejected("the checker could not be started");
    }
    ::setpgid(pid, pid);  // also from here, so that the group exists before any kill
    g_running = pid;
    std::string output;
    bool timed_out = false;
    double deadline = mono_now() + limits.time_s;
    for (;;) {
        double left = deadline - mono_now();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        // Rounded up, so that a remainder under a millisecond waits 1 ms instead of spinning with
        // a timeout of 0.
        int n = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of file comes only when every write end is closed, which is why the parent closed
        // its own copy of out[1] after the fork.
        if (got <= 0) break;
        if (output.size() < MAX_OUTPUT_BYTES) output.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    // The whole group: a checker that started helpers takes them with it.
    ::kill(-pid, SIGKILL);
    g_running = 0;
    int status = 0;
    // Reaped after the kill, so this cannot hang on a checker that closed its output but went on
    // running.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return rejected(strf("checking the file took longer than %g s", limits.time_s));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        return rejected("checking the file took too much processing time");
    size_t eol = output.find('\n');
    auto j = parse_json(eol == std::string::npos ? output : output.substr(0, eol));
    bool answered = j && j->is_object() && j->contains("ok") && (*j)["ok"].is_boolean();
    // Both halves are needed: {"ok":true} followed by a non-zero exit is still a rejection.
    if (!answered || !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        if (WIFSIGNALED(status))
            return rejected(strf("the file crashed the checker (signal %d)", WTERMSIG(status)));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            log_warning("AvatarVetter", strf("cannot run the checker %s", limits.program.c_str()));
        return rejected("the checker gave no verdict on the file");
    }
    VetVerdict v;
    v.approved = (*j)["ok"].get<bool>();
    if (!v.approved) {
        v.reason = json_string(*j, "reason");
        if (v.reason.empty()) v.reason = "the file is not a wearable VRM avatar";
        return v;
    }
    if (j->contains("facts") && (*j)["facts"].is_object()) v.facts = (*j)["facts"];
    if (j->contains("tags") && (*j)["tags"].is_array())
        for (const Json& t : (*j)["tags"])
            if (t.is_string() && t.get<std::string>().size() <= 64 && v.tags.size() < 16)
                v.tags.push_back(t.get<std::string>());
    return v;
}

}  // namespace vq::server
