// Task<T>: the suspending operations of the application, as C++20 coroutines, and the
// main-thread Scheduler that resumes them. A Task is lazy: it runs when it is awaited by another
// Task or spawned on the scheduler. Awaiting the next frame, a delay, a Completion (an answer
// that a callback delivers) or run_task (a job on a worker thread) suspends the coroutine; the
// scheduler resumes it on a later tick(), always on the main thread.
//
// Lifetimes: a coroutine whose `this` (or first parameter) derives from Guarded is bound to that
// object. When the object is gone, the scheduler destroys the whole coroutine chain instead of
// resuming it, so a coroutine never runs on freed memory. `co_await guard_with(token)` binds a
// coroutine to any other lifetime token. After every co_await the code re-checks its own state.
// A dropped chain's frames are destroyed after the object (on the next tick that would have
// resumed them, or with the scheduler): the destructors of a coroutine's locals must not reach
// into the object.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vq {

class Scheduler;

class LifetimeGuard {
public:
    LifetimeGuard() : _token(std::make_shared<char>(0)) {}
    // A copy is a new object with its own life.
    LifetimeGuard(const LifetimeGuard&) : LifetimeGuard() {}
    LifetimeGuard& operator=(const LifetimeGuard&) { return *this; }
    std::weak_ptr<void> token() const { return _token; }
    // Drops every coroutine bound so far (as if the object had been destroyed).
    void invalidate() { _token = std::make_shared<char>(0); }

private:
    std::shared_ptr<char> _token;
};

// Base for objects whose member coroutines must die with them.
class Guarded {
public:
    std::weak_ptr<void> lifetime_token() const { return _lifetime.token(); }

protected:
    LifetimeGuard _lifetime;
};

namespace detail {

struct PromiseBase {
    Scheduler* scheduler = nullptr;
    PromiseBase* parent = nullptr;
    std::coroutine_handle<> continuation;
    uint64_t root_id = 0;
    std::vector<std::weak_ptr<void>> guards;
    std::exception_ptr exception;

    PromiseBase() = default;
    template <typename First, typename... Rest>
    explicit PromiseBase(First& first, Rest&...) {
        if constexpr (std::is_base_of_v<Guarded, std::remove_cvref_t<First>>)
            guards.push_back(first.lifetime_token());
    }

    // True while every object this coroutine chain is bound to still exists.
    bool chain_alive() const {
        for (const PromiseBase* p = this; p; p = p->parent)
            for (auto& g : p->guards)
                if (g.expired()) return false;
        return true;
    }
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

void report_unhandled(std::exception_ptr e);

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

template <typename T>
struct TaskPromise : PromiseBase {
    using PromiseBase::PromiseBase;
    std::optional<T> value;
    Task<T> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { exception = std::current_exception(); }
};

template <>
struct TaskPromise<void> : PromiseBase {
    using PromiseBase::PromiseBase;
    Task<void> get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { exception = std::current_exception(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : _h(h) {}
    Task(Task&& o) noexcept : _h(std::exchange(o._h, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (_h) _h.destroy();
            _h = std::exchange(o._h, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (_h) _h.destroy();
    }

    bool valid() const { return static_cast<bool>(_h); }
    Handle release() { return std::exchange(_h, {}); }

    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
        auto& pp = parent.promise();
        auto& cp = _h.promise();
        cp.scheduler = pp.scheduler;
        cp.parent = &pp;
        cp.root_id = pp.root_id;
        cp.continuation = parent;
        return _h;
    }
    T await_resume() {
        auto& p = _h.promise();
        if (p.exception) std::rethrow_exception(p.exception);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

private:
    Handle _h;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

class Scheduler {
public:
    using Clock = std::function<double()>;

    Scheduler();
    ~Scheduler();  // destroys every coroutine still suspended and joins the worker threads
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts a task now; it runs until its first suspension. Returns an id for running()/cancel().
    template <typename T>
    uint64_t spawn(Task<T> task) {
        auto h = task.release();
        if (!h) return 0;
        uint64_t id = ++_next_root;
        h.promise().scheduler = this;
        h.promise().root_id = id;
        _roots.push_back(Root{id, h, &h.promise()});
        _resume(id, h, &h.promise());
        return id;
    }
    bool running(uint64_t id) const;
    void cancel(uint64_t id);
    size_t task_count() const { return _roots.size(); }

    // One frame: runs posted work, then resumes every coroutine that is due.
    void tick();
    uint64_t frame() const { return _frame; }

    // Monotonic seconds; tests replace the clock.
    double now() const { return _clock(); }
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // Thread-safe: runs fn on the main thread at the start of the next tick.
    void post(std::function<void()> fn);
    // Runs job on a worker thread, then done on the main thread.
    void run_on_worker(std::function<void()> job);

    // Tests and tools: spawn and tick until it completes or max_ticks pass.
    template <typename T>
    auto run_until_complete(Task<T> task, int max_ticks = 100000, std::function<void()> per_tick = {});

    // Internal, used by the awaiters.
    void _wait_frame(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p);
    void _wait_until(double deadline, uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p);
    void _make_ready(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p);

private:
    struct Root {
        uint64_t id;
        std::coroutine_handle<> h;
        detail::PromiseBase* promise;
    };
    struct Waiter {
        uint64_t root;
        std::coroutine_handle<> h;
        detail::PromiseBase* promise;
        double deadline = 0;
    };
    struct Workers;

    void _resume(uint64_t root, std::coroutine_handle<> h, detail::PromiseBase* p);
    Root* _find(uint64_t id);
    void _destroy_root(uint64_t id);

    std::vector<Root> _roots;
    std::vector<Waiter> _next_frame, _ready, _timers;
    uint64_t _next_root = 0;
    uint64_t _frame = 0;
    Clock _clock;
    std::unique_ptr<Workers> _workers;
};

// ---- awaitables ----

struct NextFrame {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        h.promise().scheduler->_wait_frame(h.promise().root_id, h, &h.promise());
    }
    void await_resume() const noexcept {}
};
inline NextFrame next_frame() {
    return {};
}

struct Delay {
    double seconds;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        Scheduler* s = h.promise().scheduler;
        s->_wait_until(s->now() + seconds, h.promise().root_id, h, &h.promise());
    }
    void await_resume() const noexcept {}
};
inline Delay delay(double seconds) {
    return Delay{seconds};
}

struct GuardWith {
    std::weak_ptr<void> token;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        h.promise().guards.push_back(token);
        return false;  // continue at once
    }
    void await_resume() const noexcept {}
};
inline GuardWith guard_with(std::weak_ptr<void> token) {
    return GuardWith{std::move(token)};
}

// A one-shot answer delivered by a callback on the main thread. The awaiting coroutine resumes
// on the next tick after set(); a value set before the await is taken at once.
template <typename T>
class Completion {
private:
    // Declared first: the nested Awaiter below names it.
    struct State {
        std::optional<T> value;
        Scheduler* scheduler = nullptr;
        uint64_t root = 0;
        std::coroutine_handle<> h;
        detail::PromiseBase* promise = nullptr;
    };

public:
    Completion() : _s(std::make_shared<State>()) {}

    void set(T value) const {
        if (_s->value) return;
        _s->value.emplace(std::move(value));
        if (_s->scheduler) _s->scheduler->_make_ready(_s->root, _s->h, _s->promise);
    }
    bool done() const { return _s->value.has_value(); }
    const std::optional<T>& value() const { return _s->value; }

    struct Awaiter {
        std::shared_ptr<typename Completion::State> s;
        bool await_ready() const noexcept { return s->value.has_value(); }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> h) {
            s->scheduler = h.promise().scheduler;
            s->root = h.promise().root_id;
            s->h = h;
            s->promise = &h.promise();
        }
        T await_resume() { return std::move(*s->value); }
    };
    Awaiter operator co_await() const { return Awaiter{_s}; }

private:
    std::shared_ptr<State> _s;
};

namespace detail {
template <typename F>
struct RunTaskAwaiter {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "run_task jobs return a value");
    F job;
    std::shared_ptr<std::optional<R>> result = std::make_shared<std::optional<R>>();
    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        Scheduler* s = h.promise().scheduler;
        uint64_t root = h.promise().root_id;
        PromiseBase* p = &h.promise();
        auto out = result;
        s->run_on_worker([job = std::move(job), out, s, root, h, p]() mutable {
            out->emplace(job());
            s->post([s, root, h, p] { s->_make_ready(root, h, p); });
        });
    }
    R await_resume() { return std::move(**result); }
};
}  // namespace detail

// Runs a self-contained job on a worker thread; the coroutine resumes with its result on a later
// tick. The job must not touch main-thread objects: give it copies, take back its result. Pass a
// named job (`auto job = [...]{...}; co_await run_task(std::move(job));`): GCC 12 destroys a
// capturing lambda written inside the co_await expression twice.
template <typename F>
detail::RunTaskAwaiter<F> run_task(F job) {
    return detail::RunTaskAwaiter<F>{std::move(job)};
}

template <typename T>
auto Scheduler::run_until_complete(Task<T> task, int max_ticks, std::function<void()> per_tick) {
    using Out = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto out = std::make_shared<std::optional<Out>>();
    auto wrapper = [](Task<T> t, std::shared_ptr<std::optional<Out>> o) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            o->emplace(true);
        } else {
            o->emplace(co_await std::move(t));
        }
    };
    spawn(wrapper(std::move(task), out));
    for (int i = 0; i < max_ticks && !out->has_value(); ++i) {
        if (per_tick) per_tick();
        tick();
    }
    return std::move(*out);
}

}  // namespace vq
