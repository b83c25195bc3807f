// Threads for the control plane's self-contained slow work (password hashing): a job runs on a
// worker and its result goes back through the loop's post function, so the event loop never
// waits for it and the state it owns stays single-threaded. Owned by the control server; run()
// from its event-loop thread; the work itself must touch nothing the loop owns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vq::server {

class WorkerPool {
public:
    // Runs fn on the event-loop thread.
    using Post = std::function<void(std::function<void()>)>;

    // threads == 0: each job runs at once on the caller's thread and its result is posted as usual.
    WorkerPool(size_t threads, Post post);
    ~WorkerPool();  // stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // work() runs on a worker; done(result) then runs on the loop. Dropped after stop().
    template <class Work, class Done>
    void run(Work work, Done done) {
        submit([this, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            _post(
                [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
    }

    // Lets the running jobs finish (their answers are still posted), drops the queued ones.
    void stop();
    size_t threads() const { return _threads.size(); }
    // CPU seconds the workers have used so far (benchmarks).
    double cpu_seconds() const;

private:
    void submit(std::function<void()> job);
    void loop();

    Post _post;
    std::vector<std::thread> _threads;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _queue;
    bool _inline = false;
    bool _stopping = false;
};

// The pool size the control plane uses when none is configured.
size_t default_worker_threads();

}  // namespace vq::server
