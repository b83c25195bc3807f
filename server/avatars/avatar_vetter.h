// AvatarVetter: runs the avatar checker program (varquel-vet) on uploaded files, one at a time on a
// thread of its own, each run in a process of its own under a wall-clock deadline, an address-space
// and a CPU-time limit, no files beyond its input (the file on its standard input, nothing to
// open, nothing to write) and an empty environment. A run that crashes, hangs, runs out of its
// limits or answers nonsense is a rejection with a reason, never an approval. Owned by the avatar
// service; submit() from any thread, verdicts arrive on the vetting thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/json.h"

namespace vq::server {

struct VetLimits {
    std::string program;                    // the checker's path
    double time_s = 10;                     // wall clock, then SIGKILL
    size_t memory_bytes = size_t(1) << 30;  // RLIMIT_AS
};

struct VetVerdict {
    bool approved = false;
    std::string reason;  // why not, in words for the uploader
    Json facts = Json::object();
    std::vector<std::string> tags;
};

class AvatarVetter {
public:
    explicit AvatarVetter(VetLimits limits);
    ~AvatarVetter();  // kills a running check; queued ones are dropped without a verdict
    AvatarVetter(const AvatarVetter&) = delete;
    AvatarVetter& operator=(const AvatarVetter&) = delete;

    void submit(std::string path, std::function<void(VetVerdict)> done);

    // One check on the calling thread (the vetting thread; benchmarks).
    static VetVerdict run(const VetLimits& limits, const std::string& path);

private:
    void loop();
    VetLimits _limits;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::pair<std::string, std::function<void(VetVerdict)>>> _queue;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace vq::server
