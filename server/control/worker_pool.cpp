#include "server/control/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "platform/core/log.h"
#include "platform/core/text.h"

namespace vq::server {

WorkerPool::WorkerPool(size_t threads, Post post) : _post(std::move(post)), _inline(threads == 0) {
    _threads.reserve(threads);
    for (size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) return;
        _stopping = true;
        _queue.clear();
    }
    _wake.notify_all();
    for (auto& t : _threads)
        if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    if (_inline) {
        if (!_stopping) job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping) return;
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
}

void WorkerPool::loop() {
    // Below the event loops in the scheduler's eyes: a burst of hashing must not take the core an
    // event loop is waiting for. Failing to lower the priority is harmless.
    sched_param param{};
    sched_setscheduler(0, SCHED_BATCH, &param);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            if (_stopping) return;
            job = std::move(_queue.front());
            _queue.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            log_error("WorkerPool", strf("job failed: %s", e.what()));
        }
    }
}

double WorkerPool::cpu_seconds() const {
    double total = 0;
    for (const auto& t : _threads) {
        clockid_t cid;
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &cid) == 0 &&
            clock_gettime(cid, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

size_t default_worker_threads() {
    // Hashing is the work; half the cores leaves the rest to the loops of this process.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 2, 2, 8);
}

}  // namespace vq::server
