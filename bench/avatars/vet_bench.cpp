// Vetting an uploaded avatar at the size cap (target: at most 1 s for a 20 MB file): the whole
// check as the server runs it (varquel-vet in its own process under its limits, the file on its
// standard input) beside the bare import of the same bytes in this process. Two files of 20 MB:
// one that is mostly mesh (a few hundred thousand vertices and a 2048 x 2048 texture) and one that
// is mostly incompressible 1024 x 1024 textures on the packaged avatar.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/vrm/vrm_importer.h"
#include "platform/vrm/vrm_limits.h"
#include "server/avatars/avatar_vetter.h"
#include "tests/platform/vrm/vrm_fixture.h"
#include "tests/support/vrm_fixtures.h"

namespace vq {
namespace {

using server::AvatarVetter;
using server::VetLimits;
using server::VetVerdict;

constexpr size_t CAP = 20 * 1024 * 1024;

const std::string& mesh_file() {
    static const std::string bytes = [] {
        test::VrmSpec spec;
        spec.texture_size = 2048;
        std::string probe = test::make_vrm(spec);
        size_t room = CAP - probe.size() - 4096;
        spec.extra_vertices = int(room / 74) / 4 * 4;
        std::string s = test::make_vrm(spec);
        while (s.size() > CAP) {
            spec.extra_vertices -= 4000;
            s = test::make_vrm(spec);
        }
        return s;
    }();
    return bytes;
}

const std::string& texture_file() {
    static const std::string bytes = testing::avatar_of_size(CAP - 4096);
    return bytes;
}

const std::string& file_of(int kind) {
    return kind == 0 ? mesh_file() : texture_file();
}

std::string written(int kind) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("vq-vet-bench-" + std::to_string(kind) + ".vrm")).string();
    std::ofstream(path, std::ios::binary) << file_of(kind);
    return path;
}

void BM_VetInItsOwnProcess(benchmark::State& state) {
    int kind = int(state.range(0));
    std::string path = written(kind);
    VetLimits limits;
    limits.program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varquel-vet").string();
    VetVerdict v;
    for (auto _ : state) v = AvatarVetter::run(limits, path);
    std::filesystem::remove(path);
    state.SetLabel(kind == 0 ? "mesh" : "textures");
    state.counters["file_MiB"] = double(file_of(kind).size()) / (1024.0 * 1024.0);
    state.counters["approved"] = v.approved ? 1 : 0;
    state.counters["triangles"] = double(json_int(v.facts, "triangles"));
    if (!v.approved)
        state.SetLabel(std::string(kind == 0 ? "mesh" : "textures") + ": " + v.reason.substr(0, 60));
}
BENCHMARK(BM_VetInItsOwnProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The baseline: the importer alone, in this process, with the vetting's options.
void BM_ImportAlone(benchmark::State& state) {
    int kind = int(state.range(0));
    const std::string& bytes = file_of(kind);
    VrmImportOptions options;
    options.max_texture_bytes = VRM_UPLOAD_MAX_TEXTURE_BYTES;
    options.refuse_over_texture_bytes = true;
    for (auto _ : state) {
        auto r = import_vrm(bytes, options);
        benchmark::DoNotOptimize(r.model.get());
    }
    state.SetLabel(kind == 0 ? "mesh" : "textures");
}
BENCHMARK(BM_ImportAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
