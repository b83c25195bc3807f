// NearFade: the near-camera fade of one avatar rig. Every surface of the rig's model gets a
// fade-capable copy of its material, neutral until set_near_fade gives it a distance (only the
// user's own rig gets one): standard materials switch on their built-in dithered distance fade;
// shader materials (MToon among them) draw with a copy of their shader whose fragment stage starts
// by discarding a screen-space dither of the pixels nearer than the distance. Patched shaders are
// shared by every rig through one cache under the application's one lock, so each distinct source
// is patched, and compiled, once per run. Owned by its rig. build_fade_overrides runs on worker
// threads (several rigs at once), set_near_fade on the main thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scene/material.h"

namespace vq {

class Node3D;

class NearFade {
public:
    static constexpr float FADE_BAND_M = 0.1f;  // width of the dithered band
    static constexpr const char* PATCH_MARKER =
        "// PATCH(varquel): near-camera dither fade (self-avatar view clearing)";
    static constexpr int MAX_INCLUDE_DEPTH = 8;

    // Replaces the material of every mesh of `model` by its fade-capable copy; surfaces whose
    // material cannot be wrapped keep it and never fade. Remembers `model` for set_near_fade.
    void build_fade_overrides(Node3D& model);
    // Surfaces nearer than `visible_from` metres dissolve, wholly gone FADE_BAND_M nearer still.
    // Builds the copies first when there are none yet.
    void set_near_fade(float visible_from);

    // Every fade-capable copy made for this rig, next passes included.
    const std::vector<std::shared_ptr<Material>>& fade_materials() const { return _fade_mats; }

    // The fade-capable copy of `m` (recording it and its wrapped next passes), or nullptr when it
    // cannot fade: none, or a shader material whose source cannot be patched.
    std::shared_ptr<Material> fade_wrap_material(const std::shared_ptr<Material>& m);

    // A shader-only material with `src`'s sources, its fragment stage patched; nullptr when the
    // source has no "void fragment()" with a body.
    static std::shared_ptr<const Material> patch_fade_shader(const Material& src);
    // `code` with each `#include "path"` line replaced by that file's own flattening, up to
    // MAX_INCLUDE_DEPTH levels; paths are relative to `base_dir` unless they start with "res://"
    // (the packaged resources) or "/". Missing or empty files leave their line as it is.
    static std::string flatten_includes(std::string_view code, const std::string& base_dir, int depth);
    // The cache key of a shader: its resource path, "|", the decimal hash of its source text.
    static std::string shader_key(const Material& m);
    // Patched shaders stored in the shared cache (tests).
    static size_t cached_shader_count();

private:
    Node3D* _model = nullptr;
    std::vector<std::shared_ptr<Material>> _fade_mats;

    static std::mutex _fade_cache_mutex;
    static std::map<std::string, std::shared_ptr<const Material>> _fade_shader_cache;
};

}  // namespace vq
