/*
 * Replaces the global operator new and delete with versions on malloc and free that count
 * allocations. Each allocation checks a per-thread switch and a process-wide one, and adds one to
 * a shared total if either is on. Turning a switch on or off leaves the total alone, so it is
 * reset separately before a measurement.
 */
#include "tests/support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
std::atomic<bool> g_counting_everywhere{false};
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (t_counting || g_counting_everywhere.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vq::test {

CountAllocationsHere::CountAllocationsHere() {
    t_counting = true;
}
CountAllocationsHere::~CountAllocationsHere() {
    t_counting = false;
}
void count_allocations_everywhere(bool on) {
    g_counting_everywhere.store(on, std::memory_order_relaxed);
}
long allocations_counted() {
    return g_allocations.load(std::memory_order_relaxed);
}
void reset_allocations_counted() {
    g_allocations.store(0, std::memory_order_relaxed);
}

}  // namespace vq::test
