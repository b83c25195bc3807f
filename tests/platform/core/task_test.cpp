/*
 * Drives coroutines by hand through a Scheduler, where each tick() stands for one frame. spawn()
 * runs a task to its first suspension and later ticks resume it, while run_until_complete() ticks
 * up to a limit and returns the result. Lifetime guards drop a task when the object it belongs to
 * is gone. The remaining tests cover completions, worker jobs, exceptions, cancelling and closing
 * the scheduler with a job still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/core/task.h"

using namespace vq;

namespace {

// With frames at 0 it finishes without suspending, which the nested test relies on.
Task<int> add_after_frames(int a, int b, int frames) {
    for (int i = 0; i < frames; ++i) co_await next_frame();
    co_return a + b;
}

// Deriving from Guarded ties its member coroutines to the object's life. run() never ends by
// itself and touches steps after each frame, so resuming it after destruction would write to freed
// memory.
struct Widget : Guarded {
    int steps = 0;
    // The caller's counter outlives the widget, so the test can still read it afterwards.
    Task<void> run(int* outside_steps) {
        for (;;) {
            co_await next_frame();
            ++steps;
            ++*outside_steps;
        }
    }
    Task<int> inner() {
        co_await next_frame();
        co_return 7;
    }
};

}  // namespace

TEST(Task, ResumesOnLaterTicksAndReturnsValues) {
    Scheduler s;
    auto result = s.run_until_complete(add_after_frames(2, 3, 3), 10);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 5);
    EXPECT_EQ(s.task_count(), 0u);
}

TEST(Task, NestedAwaitAndSynchronousChild) {
    Scheduler s;
    auto outer = []() -> Task<int> {
        // Yields 2 at once; the next await then gives 2 + 10 = 12 after two frames.
        int x = co_await add_after_frames(1, 1, 0);  // finishes without suspending
        int y = co_await add_after_frames(x, 10, 2);
        co_return y;
    };
    EXPECT_EQ(*s.run_until_complete(outer(), 10), 12);
}

TEST(Task, LazyUntilSpawnedAndSpawnRunsToFirstSuspension) {
    Scheduler s;
    int stage = 0;
    // State is passed as a parameter, not captured. Parameters are kept in the coroutine frame,
    // but captures stay in the lambda object, and this one is a temporary that dies at the end of
    // the statement.
    auto t = [](int& st) -> Task<void> {
        st = 1;
        co_await next_frame();
        st = 2;
    }(stage);
    EXPECT_EQ(stage, 0);
    s.spawn(std::move(t));
    EXPECT_EQ(stage, 1);
    s.tick();
    EXPECT_EQ(stage, 2);
}

TEST(Task, CoroutineOfDestroyedObjectIsDroppedNotResumed) {
    Scheduler s;
    int outside = 0;
    auto w = std::make_unique<Widget>();
    uint64_t id = s.spawn(w->run(&outside));
    s.tick();
    s.tick();
    // spawn() stops at the first next_frame(), before any counting, so two ticks make exactly two
    // steps.
    EXPECT_EQ(outside, 2);
    w.reset();
    s.tick();
    s.tick();
    EXPECT_EQ(outside, 2);
    EXPECT_FALSE(s.running(id));
}

TEST(Task, GuardOfAnInnerCoroutineDropsTheWholeChain) {
    Scheduler s;
    auto w = std::make_unique<Widget>();
    bool after = false;
    // This coroutine has no guard of its own and takes a plain pointer. The guard inside inner()
    // must drop it too, or it would wait forever for a child that is gone.
    auto outer = [](Widget* wp, bool& flag) -> Task<void> {
        co_await wp->inner();
        flag = true;
    };
    s.spawn(outer(w.get(), after));
    w.reset();
    s.tick();
    s.tick();
    EXPECT_FALSE(after);
    EXPECT_EQ(s.task_count(), 0u);
}

TEST(Task, GuardWithAndDelayUseTheSchedulerClock) {
    Scheduler s;
    double now = 0;
    // A hand-set clock makes the delays exact without real waiting.
    s.set_clock([&] { return now; });
    auto guard = std::make_unique<LifetimeGuard>();
    int fired = 0;
    auto t = [](std::weak_ptr<void> token, int& f) -> Task<void> {
        co_await guard_with(token);
        co_await delay(1.5);
        ++f;
        co_await delay(1.0);
        ++f;
    };
    s.spawn(t(guard->token(), fired));
    now = 1.0;
    s.tick();
    EXPECT_EQ(fired, 0);
    // The first delay began at 0 and was due at 1.5. The second starts at this tick and is due at
    // 2.6, so at time 10 nothing but the lost guard holds it back.
    now = 1.6;
    s.tick();
    EXPECT_EQ(fired, 1);
    guard.reset();
    now = 10;
    s.tick();
    EXPECT_EQ(fired, 1);
}

TEST(Task, CompletionResumesOnTheTickAfterSet) {
    Scheduler s;
    Completion<std::string> answer;
    std::string got;
    // The coroutine gets a copy of the Completion, and set() on the original still reaches it, so
    // copies share one state.
    s.spawn([](Completion<std::string> a, std::string& out) -> Task<void> { out = co_await a; }(answer, got));
    s.tick();
    EXPECT_TRUE(got.empty());
    answer.set("hello");
    // The first value stands, and set() does not resume the waiter itself; that happens in the
    // next tick.
    answer.set("ignored");
    EXPECT_TRUE(got.empty());
    s.tick();
    EXPECT_EQ(got, "hello");

    Completion<int> early;
    // A value set before anyone waits is kept for the later await.
    early.set(3);
    EXPECT_EQ(*s.run_until_complete([](Completion<int> c) -> Task<int> { co_return co_await c; }(early), 2),
              3);
}

TEST(Task, RunTaskRunsOnAWorkerAndResumesOnMain) {
    Scheduler s;
    auto main_id = std::this_thread::get_id();
    auto t = [](std::thread::id main) -> Task<bool> {
        auto worker_id = co_await run_task([] { return std::this_thread::get_id(); });
        co_return worker_id != main&& std::this_thread::get_id() == main;
    };
    // The callback's short sleep gives the worker time to answer; without it the tick limit could
    // run out first.
    auto r = s.run_until_complete(t(main_id), 100000,
                                  [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
}

TEST(Task, ExceptionReachesTheAwaitingParent) {
    Scheduler s;
    auto thrower = []() -> Task<int> {
        // Suspending first means the throw happens during a later tick, so the exception has to
        // travel through the stored task back to the parent's co_await.
        co_await next_frame();
        throw std::runtime_error("boom");
    };
    auto parent = [&]() -> Task<std::string> {
        try {
            co_await thrower();
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::string("none");
    };
    EXPECT_EQ(*s.run_until_complete(parent(), 5), "boom");
}

TEST(Task, CancelDestroysFrameAndLocals) {
    Scheduler s;
    auto flag = std::make_shared<int>(0);
    std::weak_ptr<int> watch = flag;
    // Moving flag into the parameter leaves the coroutine frame as sole owner, so watch shows when
    // the frame is destroyed.
    uint64_t id = s.spawn([](std::shared_ptr<int> held) -> Task<void> {
        for (;;) co_await next_frame();
    }(std::move(flag)));
    EXPECT_FALSE(watch.expired());
    // The frame must be gone as soon as cancel() returns; no tick follows.
    s.cancel(id);
    EXPECT_TRUE(watch.expired());
}

// Closing the scheduler while a worker still runs a job: the job runs to its end, its answer is
// dropped, and the coroutine that waited for it is destroyed, never resumed.
TEST(Task, ClosingWhileAWorkerJobRunsLetsTheJobFinishAndDropsItsAnswer) {
    // Declared before the scheduler, since the worker and the releasing thread still use them
    // while it closes.
    std::atomic<bool> started{false}, release{false}, finished{false};
    bool resumed = false;
    std::thread releaser;
    {
        Scheduler s;
        s.spawn([](std::atomic<bool>* started, std::atomic<bool>* release, std::atomic<bool>* finished,
                   bool* resumed) -> Task<void> {
            // Copies the pointers, because the coroutine's own parameters vanish with its frame
            // while the job may still be running.
            auto job = [started, release, finished] {
                *started = true;
                while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                *finished = true;
                return 1;
            };
            co_await run_task(std::move(job));
            *resumed = true;
        }(&started, &release, &finished, &resumed));
        while (!started) std::this_thread::yield();
        // Let go only once the scheduler is closing, so that the job ends during its close.
        releaser = std::thread([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release = true;
        });
    }
    // The thread must be joined before its object is destroyed, or the program terminates.
    releaser.join();
    // Holds because closing the scheduler waited for the job; release alone would not guarantee
    // it.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);
}
