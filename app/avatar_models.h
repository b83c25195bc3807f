// AvatarModels: where avatar rigs come from. An avatar URL whose model the avatar repository holds
// builds from that prototype; any other URL, and "", from the built-in model, the first of
// AVATAR_MODELS found among the packaged resources, imported once on a worker thread. build_rig
// sets the rig up on a worker, so the frame loop never waits for either. Owned by the main scene;
// main thread.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/core/task.h"

namespace vq {

class AvatarRepo;
class AvatarRig;
class VrmModel;

constexpr std::array<const char*, 1> AVATAR_MODELS = {"media/Vadaderuvura Vev.vrm"};
constexpr const char* DEFAULT_AVATAR_THUMB = "media/Vadaderuvura Vev.png";

class AvatarModels : public Guarded {
public:
    // `resource_dir` holds the packaged files (AVATAR_MODELS are relative to it).
    explicit AvatarModels(std::string resource_dir);
    ~AvatarModels();

    // Where imported avatars come from; none: every URL builds the built-in model.
    void set_repo(const AvatarRepo* repo) { _repo = repo; }
    // The repository holds the model of `url` ("" is always the built-in one).
    bool has_model(const std::string& url) const;

    // The built-in model, or null when none of AVATAR_MODELS imports (logged once).
    Task<std::shared_ptr<const VrmModel>> avatar_model();
    // A rig named `name` of the model for `url` ("" for the built-in one), set up off the main
    // thread; null when no model can be set up.
    Task<std::unique_ptr<AvatarRig>> build_rig(std::string url, std::string name);
    // Rig builds under way (the busy spinner shows while there are any).
    int building() const { return *_building; }

private:
    std::string _resource_dir;
    const AvatarRepo* _repo = nullptr;
    std::shared_ptr<const VrmModel> _model;
    bool _loading = false, _tried = false;
    // Shared with the builds' frames, which may be destroyed after this object.
    std::shared_ptr<int> _building = std::make_shared<int>(0);
};

}  // namespace vq
