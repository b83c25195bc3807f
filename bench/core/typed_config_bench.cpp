// Reading a damaged settings file at start: the strict parse, then the salvage, of text whose
// every line is at fault, by size. The time must grow in proportion to the size (a quadratic
// reader took 1.2 s for 1 MiB and 95 s for 10 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/core/typed_config.h"

namespace vq {
namespace {

std::string junk(size_t bytes) {
    std::string text = "[identity]\ndevice_id=\"vq-0123456789abcdef0123456789abcdef\"\n";
    for (size_t i = 0; text.size() < bytes; ++i) {
        text += "random junk without a key " + std::to_string(i) + "\n";
        if (i % 8 == 0) text += "[section " + std::to_string(i) + "]\n";
        if (i % 8 == 4) text += "key" + std::to_string(i) + "=\"open quote\n";
    }
    return text;
}

void BM_ReadDamagedFile(benchmark::State& state) {
    const std::string text = junk(size_t(state.range(0)));
    size_t problems = 0;
    for (auto _ : state) {
        std::string why;
        benchmark::DoNotOptimize(ConfigFile::parse(text, &why));
        std::vector<std::string> found;
        ConfigFile f = ConfigFile::salvage(text, &found);
        benchmark::DoNotOptimize(f);
        problems = found.size();
    }
    state.counters["MiB"] = double(text.size()) / (1024.0 * 1024.0);
    state.counters["bad_lines"] = double(problems);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadDamagedFile)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
