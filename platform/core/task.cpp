/*
 * Drives coroutines from one thread through tick, with worker threads for blocking jobs. Suspended
 * coroutines sit in ready, next-frame or timer lists, and each tick collects those that are due
 * and resumes them. Those lists have no lock and belong to the ticking thread; only the job and
 * posted queues are guarded by the workers' mutex. Work from another thread comes back through
 * post, which the next tick runs.
 */
#include "platform/core/task.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/core/log.h"

namespace vq {

namespace detail {
// Rethrows the stored exception only to learn its type and message, and lets nothing escape to the
// caller.
void report_unhandled(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log_error("Scheduler", std::string("task ended by an exception: ") + ex.what());
    } catch (...) {
        log_error("Scheduler", "task ended by an unknown exception");
    }
}
}  // namespace detail

struct Scheduler::Workers {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::deque<std::function<void()>> posted;
    std::vector<std::thread> threads;
    bool stopping = false;

    void start(size_t n) {
        for (size_t i = 0; i < n; ++i)
            threads.emplace_back([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock<std::mutex> lock(m);
                        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
                        // Workers leave only once the queue is empty, so jobs accepted before
                        // stopping still run.
                        if (stopping && jobs.empty()) return;
                        job = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    // Runs without the lock, so the other worker can take jobs and the job itself
                    // can post.
                    job();
                }
            });
    }
    // Runs the jobs queued and under way to their end and joins the threads.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            // Set under the lock, so a worker about to sleep cannot miss both the flag and the
            // wake-up.
            stopping = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }
    // Harmless after an earlier stop, because the thread list is empty by then.
    ~Workers() { stop(); }
};

Scheduler::Scheduler() : _workers(std::make_unique<Workers>()) {
    auto start = std::chrono::steady_clock::now();
    // Seconds since construction on a steady clock, so changes to the system time do not disturb
    // timers.
    _clock = [start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
}

Scheduler::~Scheduler() {
    // Joined first, while a job that finishes meanwhile can still post: its post is dropped with
    // the workers, after the coroutines.
    _workers->stop();
    while (!_roots.empty()) _destroy_root(_roots.back().id);
}

Scheduler::Root* Scheduler::_find(uint64_t id) {
    for (auto& r : _roots)
        if (r.id == id) return &r;
    return nullptr;
}

// A finished root is removed, so it reads the same as an id that never existed.
bool Scheduler::running(uint64_t id) const {
    return std::any_of(_roots.begin(), _roots.end(), [id](const Root& r) { return r.id == id; });
}

void Scheduler::cancel(uint64_t id) {
    _destroy_root(id);
}

void Scheduler::_destroy_root(uint64_t id) {
    auto it = std::find_if(_roots.begin(), _roots.end(), [id](const Root& r) { return r.id == id; });
    if (it == _roots.end()) return;
    auto h = it->h;
    // Removed from the list before its frame is destroyed, so a destructor in the coroutine that
    // calls cancel or running with this id finds nothing and cannot destroy it twice.
    _roots.erase(it);
    h.destroy();  // destroys the awaited children through their Task objects
}

void Scheduler::_resume(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p) {
    Root* r = _find(root);
    // The root was cancelled while this waiter was queued, so h and p may point to freed frames
    // and must not be touched.
    if (!r) return;
    if (!p->chain_alive()) {
        _destroy_root(root);
        return;
    }
    // Copied out first, because r points into the root list and the resumed code may change that
    // list.
    auto root_handle = r->h;
    auto* root_promise = r->promise;
    h.resume();
    if (root_handle.done()) {
        // An exception held by the finished root has no awaiting coroutine to receive it, so it is
        // logged.
        if (root_promise->exception) detail::report_unhandled(root_promise->exception);
        _destroy_root(root);
    }
}

void Scheduler::_wait_frame(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p) {
    _next_frame.push_back(Waiter{root, h, p});
}

void Scheduler::_wait_until(double deadline, uint64_t root, std::coroutine_handle<> h,
                            detail::PromiseBase* p) {
    _timers.push_back(Waiter{root, h, p, deadline});
}

void Scheduler::_make_ready(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p) {
    _ready.push_back(Waiter{root, h, p});
}

void Scheduler::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(_workers->m);
        _workers->posted.push_back(std::move(fn));
    }
}

void Scheduler::run_on_worker(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(_workers->m);
    if (_workers->stopping) return;  // a coroutine ending with the scheduler
#ifdef __EMSCRIPTEN__
    // The page has no threads: jobs run on the main thread, one per tick, so that a frame carries
    // at most one import or decode.
    _workers->jobs.push_back(std::move(job));
    return;
#endif
    // Threads start with the first job, so a scheduler that never uses workers creates none.
    if (_workers->threads.empty()) _workers->start(2);
    _workers->jobs.push_back(std::move(job));
    _workers->cv.notify_one();
}

void Scheduler::tick() {
    ++_frame;
    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> lock(_workers->m);
        // Swapped out so the functions run without the lock and may post again; such posts wait
        // for the next tick.
        posted.swap(_workers->posted);
    }
    for (auto& fn : posted) fn();
#ifdef __EMSCRIPTEN__
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> lock(_workers->m);
        if (!_workers->jobs.empty()) {
            job = std::move(_workers->jobs.front());
            _workers->jobs.pop_front();
        }
    }
    if (job) job();  // its result is posted, so its coroutine resumes on the next tick
#endif

    std::vector<Waiter> due;
    // Taken after the posted functions have run, so a coroutine they make ready resumes in this
    // tick. Waiters added while resuming go into the emptied lists and wait for a later one.
    due.swap(_ready);
    for (auto& w : _next_frame) due.push_back(w);
    _next_frame.clear();
    double t = now();
    // Moves due timers to the back, keeping the order in which they were added, not that of their
    // deadlines. At t = 3, deadlines 5, 1, 9, 2 become 5, 9 and then 1, 2; a deadline equal to t
    // is due.
    auto split = std::stable_partition(_timers.begin(), _timers.end(),
                                       [t](const Waiter& w) { return w.deadline > t; });
    due.insert(due.end(), split, _timers.end());
    _timers.erase(split, _timers.end());

    // Resumes ready waiters first, then frame waiters, then timers. Each root is looked up again,
    // since an earlier one may have cancelled it.
    for (auto& w : due) _resume(w.root, w.h, w.promise);
}

}  // namespace vq
