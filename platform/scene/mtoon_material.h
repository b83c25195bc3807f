// MToon: the toon shading of VRM avatars as a shader material of our own. MToonParams is the plain
// record the VRM importer fills from a material's MToon extension; make_mtoon_material turns it into
// a shader Material (GLSL text like every material, so the near fade can patch it), with an
// inverted-hull outline as its next pass when the outline is on. Lit by the scene's one directional
// light plus ambient; skinning and blend shapes come from the built-in deform step. Pure functions
// and data, any thread; the materials are drawn from the main thread.
#pragma once

#include <memory>

#include "platform/scene/material.h"

namespace vq {

struct MToonParams {
    enum class AlphaMode { OPAQUE, MASK, BLEND };
    enum class OutlineMode { NONE, WORLD, SCREEN };

    // Colours are linear. The lit colour's alpha (times the main texture's) is the coverage.
    Color color{1.0f};
    Vec3 shade_color{0.0f};
    // Added to N·L before the step: positive values widen the lit side.
    float shading_shift = 0.0f;
    // 0: a smooth Lambert-like gradient from shade to lit; 1: a hard two-tone step.
    float shading_toony = 0.9f;
    float normal_scale = 1.0f;

    // Fresnel rim: rim_color * clamp(1 - N·V + rim_lift, 0, 1) ^ rim_power, then scaled toward the
    // scene's light by rim_lighting_mix (0: unlit, 1: fully lit).
    Vec3 rim_color{0.0f};
    float rim_power = 5.0f;
    float rim_lift = 0.0f;
    float rim_lighting_mix = 1.0f;
    Vec3 matcap_factor{1.0f};  // used only with a matcap texture

    Vec3 emission{0.0f};

    // WORLD: outline_width in metres; SCREEN: as a share of the screen's height.
    OutlineMode outline_mode = OutlineMode::NONE;
    float outline_width = 0.0f;
    Vec3 outline_color{0.0f};
    float outline_lighting_mix = 1.0f;

    AlphaMode alpha_mode = AlphaMode::OPAQUE;
    float alpha_cutoff = 0.5f;  // MASK: coverage below it is cut out
    bool double_sided = false;
    int render_queue_offset = 0;  // BLEND: order among transparent objects (higher draws later)

    // Optional; a missing texture counts as white (the normal and matcap textures: as absent).
    std::shared_ptr<Texture> main_texture;
    std::shared_ptr<Texture> shade_texture;
    std::shared_ptr<Texture> normal_texture;
    std::shared_ptr<Texture> emission_texture;
    std::shared_ptr<Texture> rim_texture;
    std::shared_ptr<Texture> matcap_texture;
};

// A shader material (kind SHADER) drawing `p`; its next pass is the outline when the outline mode
// is not NONE and its width is above 0.
std::shared_ptr<Material> make_mtoon_material(const MToonParams& p);

// The sources every MToon material uses (the outline pass has its own vertex stage).
const std::string& mtoon_fragment_source();
const std::string& mtoon_outline_vertex_source();

}  // namespace vq
