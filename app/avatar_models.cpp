/*
 * Builds avatar rigs on worker threads from either a repository prototype or the built-in model.
 * The built-in model is imported on first need and then kept, and the loading and tried flags make
 * concurrent callers share that one import. build_rig draws on it whenever the repository cannot
 * supply the URL's model.
 */
#include "app/avatar_models.h"

#include <chrono>

#include "avatar/avatar_repo.h"
#include "avatar/avatar_rig.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/vrm/vrm_importer.h"

namespace vq {

namespace {
struct Loaded {
    std::shared_ptr<const VrmModel> model;
    std::string why;
};
}  // namespace

AvatarModels::AvatarModels(std::string resource_dir) : _resource_dir(std::move(resource_dir)) {}

AvatarModels::~AvatarModels() = default;

Task<std::shared_ptr<const VrmModel>> AvatarModels::avatar_model() {
    while (_loading) co_await next_frame();
    // Set after a failed import too, so later callers get null at once instead of importing again.
    // Callers that arrived during the import leave the loop above and return here.
    if (_tried) co_return _model;
    _loading = true;
    // The job is a named local: GCC 12 destroys a capturing lambda temporary inside a co_await
    // expression twice.
    auto import = [dir = _resource_dir] {
        Loaded out;
        for (const char* name : AVATAR_MODELS) {
            std::string path = path_join(dir, name);
            VrmImportResult r = import_vrm_file(path);
            if (r.ok()) {
                out.model = std::move(r.model);
                return out;
            }
            out.why += (out.why.empty() ? "" : "; ") + path + ": " + r.message;
        }
        return out;
    };
    Loaded loaded = co_await run_task(std::move(import));
    _loading = false;
    _tried = true;
    _model = std::move(loaded.model);
    if (!_model) log_error("AvatarModels", "no built-in avatar model: " + loaded.why);
    co_return _model;
}

bool AvatarModels::has_model(const std::string& url) const {
    return url.empty() || (_repo && _repo->get_prototype(url));
}

Task<std::unique_ptr<AvatarRig>> AvatarModels::build_rig(std::string url, std::string name) {
    // Counted for as long as this coroutine lives, however it ends.
    struct Counting {
        std::shared_ptr<int> n;
        explicit Counting(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
        ~Counting() { --*n; }
    } counting(_building);
    const auto t0 = std::chrono::steady_clock::now();
    // Shared ownership matters: the set-up job captures this pointer, so the model outlives the
    // worker's use of it.
    std::shared_ptr<const VrmModel> model = url.empty() || !_repo ? nullptr : _repo->shared_prototype(url);
    if (!model) model = co_await avatar_model();
    if (!model) co_return nullptr;
    // A failed setup gives null, the same result callers see when there is no model at all.
    auto set_up = [model, name]() -> std::unique_ptr<AvatarRig> {
        auto rig = std::make_unique<AvatarRig>(name);
        if (rig->setup(*model) != Error::OK) return nullptr;
        return rig;
    };
    std::unique_ptr<AvatarRig> rig = co_await run_task(std::move(set_up));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    const size_t slash = url.find_last_of('/');
    const std::string file = url.empty() ? "default" : url.substr(slash == std::string::npos ? 0 : slash + 1);
    log_info(strf("[varquel] rig build '%s': %d ms off-thread", file.c_str(), int(ms)));
    co_return rig;
}

}  // namespace vq
