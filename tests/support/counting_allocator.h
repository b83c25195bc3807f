// Counts heap allocations for the tests that claim a path allocates nothing. The test program
// compiles tests/support/counting_allocator.cpp among its own sources: it replaces the global
// operator new (and delete) with malloc-backed ones that count while counting is on, either on
// the calling thread only or on every thread.
#pragma once

namespace vq::test {

// Counting is on for this thread while the scope lives.
class CountAllocationsHere {
public:
    CountAllocationsHere();
    ~CountAllocationsHere();
    CountAllocationsHere(const CountAllocationsHere&) = delete;
    CountAllocationsHere& operator=(const CountAllocationsHere&) = delete;
};

// Counting on every thread (for work done on threads the test does not own).
void count_allocations_everywhere(bool on);
long allocations_counted();
void reset_allocations_counted();

}  // namespace vq::test
