// Hashing a 20 MiB upload the way AvatarUploads does, one READ_CHUNK a frame (target: no frame
// spends more than 2 ms on it), once only hashing and once keeping the bytes for the PUT. Each iteration
// hashes the whole file, ticking the scheduler as the frame loop does and timing every tick; the counters
// give the slowest frame (wall and thread CPU time) and the mean. The baseline hashes the same file in one go
// on one frame, as the frame loop must not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <time.h>
#include <unistd.h>

#include "avatar/avatar_uploads.h"
#include "platform/core/crypto.h"
#include "platform/core/files.h"

namespace vq {
namespace {

constexpr size_t FILE_BYTES = 20u << 20;

// This thread's CPU time: a frame's own work, apart from the time other programs took the core.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// A file of this process's own, removed when it exits.
struct TestFile {
    std::string path = "/tmp/vq_bench_upload_hash_" + std::to_string(getpid()) + ".vrm";
    TestFile() {
        std::string bytes(FILE_BYTES, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 13);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TestFile() { std::remove(path.c_str()); }
};
const std::string& test_file() {
    static TestFile file;
    return file.path;
}

// state.range(0): 0 hashes only (the check before announcing), 1 also keeps the bytes (the read
// before the PUT).
void BM_HashOneSliceAFrame(benchmark::State& state) {
    const std::string& path = test_file();
    const bool keep = state.range(0) != 0;
    // Once untimed: the process's first hash pays for OpenSSL's start-up and a cold heap, which a
    // running client (TLS, downloads) has long paid.
    {
        Scheduler warm;
        warm.run_until_complete(AvatarUploads::hash_file(path));
    }
    double worst_ms = 0, worst_cpu_ms = 0, total_ms = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        Scheduler scheduler;
        auto digest = std::make_shared<std::string>();
        auto bytes = std::make_shared<size_t>(0);
        // The frame that starts the hash (spawning runs the first slice), then one tick a frame.
        for (bool first = true; digest->empty(); first = false) {
            auto t0 = std::chrono::steady_clock::now();
            double c0 = thread_cpu_ms();
            if (first)
                scheduler.spawn([](std::string p, bool keep, std::shared_ptr<std::string> out,
                                   std::shared_ptr<size_t> kept) -> Task<void> {
                    AvatarUploads::SlicedRead read = co_await AvatarUploads::read_sliced(p, keep);
                    *kept = read.bytes.size();
                    *out = read.digest;
                }(path, keep, digest, bytes));
            else
                scheduler.tick();
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            worst_ms = std::max(worst_ms, ms);
            worst_cpu_ms = std::max(worst_cpu_ms, thread_cpu_ms() - c0);
            total_ms += ms;
            ++frames;
        }
        benchmark::DoNotOptimize(digest->data());
    }
    state.counters["worst_frame_ms"] = worst_ms;
    state.counters["worst_frame_cpu_ms"] = worst_cpu_ms;
    state.counters["mean_frame_ms"] = frames ? total_ms / double(frames) : 0;
    state.counters["frames_per_file"] = double(frames) / double(state.iterations());
}
BENCHMARK(BM_HashOneSliceAFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HashWholeFileInOneFrame(benchmark::State& state) {
    const std::string& path = test_file();
    for (auto _ : state) {
        std::optional<std::string> bytes = read_file(path);
        benchmark::DoNotOptimize(sha256(*bytes));
    }
}
BENCHMARK(BM_HashWholeFileInOneFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
