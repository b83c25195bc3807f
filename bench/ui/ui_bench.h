// What the UI benchmarks share: one headless display for every canvas, and the main thread's CPU
// clock (the GPU's asynchronous work stays out of the figures).
#pragma once

#include <time.h>

#include <memory>

#include "platform/render/display.h"

namespace vq {

inline Display& bench_display() {
    static std::unique_ptr<Display> d = Display::open_offscreen(1280, 720);
    return *d;
}

inline double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace vq
