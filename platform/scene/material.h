// Material: how a mesh is drawn. Every material carries its GLSL source text (vertex and
// fragment stage), so a shader can be patched with string edits and recompiled; the renderer
// compiles each distinct source once and frees a program once every material drawn with it is gone.
// Parameters are uniforms by name. Standard materials share one built-in source and are configured by
// parameters (colour, texture, lit or unshaded, distance fade); shader materials bring their own source.
// Shared through std::shared_ptr by many instances. Built on any thread; drawn from the main thread.
//
// Source conventions. The renderer puts "#version 330 core" and these declarations in front:
//   vertex:   defines VQ_SKINNED / VQ_BLEND_SHAPES when the mesh uses them; inputs VERTEX, NORMAL,
//             UV, COLOR; uniforms MODEL_MATRIX, VIEW_MATRIX, PROJECTION_MATRIX (mat4),
//             NORMAL_MATRIX (mat3), CAMERA_POSITION (vec3), TIME (float); and
//             void vq_deform(inout vec3 position, inout vec3 normal), which applies blend shapes
//             and skinning (the identity for plain meshes).
//   fragment: out vec4 FRAG_COLOR; uniforms LIGHT_DIRECTION (world direction the light travels),
//             LIGHT_COLOR, AMBIENT_COLOR (vec3, energy applied), CAMERA_POSITION, TIME; and
//             vec3 vq_view_position(), the fragment's view-space position whatever the vertex stage.
// The built-in vertex stage passes v_world_position, v_world_normal, v_view_position (vec3),
// v_uv (vec2) and v_color (vec4). Fragment stages keep their work in "void fragment()", called
// from main(), so that code can be inserted at its start. A leading #version line is dropped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/scene/mesh.h"
#include "platform/scene/texture.h"

namespace vq {

using MaterialParam = std::variant<float, int, Vec2, Vec3, Color, glm::mat4, std::shared_ptr<Texture>>;

class Material {
public:
    enum class Kind { STANDARD, SHADER };

    Material();  // a standard white unshaded material
    static std::shared_ptr<Material> unshaded(Color color);
    // Lambert lighting from the directional light plus ambient.
    static std::shared_ptr<Material> lit(Color color);
    static std::shared_ptr<Material> textured(std::shared_ptr<Texture> texture, bool lit = false,
                                              Color tint = Color(1));
    // Alpha-blended, unshaded, sorted back to front among the transparent objects.
    static std::shared_ptr<Material> transparent_color(Color color, bool double_sided = false);
    // An empty vertex source means the built-in vertex stage.
    static std::shared_ptr<Material> shader(std::string vertex_source, std::string fragment_source);

    static const std::string& standard_vertex_source();
    static const std::string& standard_fragment_source();

    // A copy with its own parameters; textures and the next pass are shared.
    std::shared_ptr<Material> duplicate() const;

    Kind kind() const { return _kind; }
    const std::string& vertex_source() const;  // never empty: the built-in stage when not set
    const std::string& fragment_source() const { return _fragment; }
    void set_shader_source(std::string vertex_source, std::string fragment_source);
    // Takes the kind, sources, source version and resource path of `other`, keeping this material's
    // parameters and draw state: copies made this way share one compiled program.
    void use_shader_of(const Material& other);
    // Unique per distinct source text across all materials (copies share theirs).
    uint64_t source_version() const { return _source_version; }
    // Where the source came from (packaged shader path); used to resolve includes.
    std::string resource_path;

    void set_param(const std::string& name, MaterialParam value) { _params[name] = std::move(value); }
    const MaterialParam* param(const std::string& name) const;
    const std::map<std::string, MaterialParam>& params() const { return _params; }
    void clear_param(const std::string& name) { _params.erase(name); }

    // Standard material parameters.
    void set_albedo(Color c) { set_param("albedo", c); }
    Color albedo() const;
    void set_albedo_texture(std::shared_ptr<Texture> t) { set_param("albedo_texture", std::move(t)); }
    void set_lit(bool lit) { set_param("lit", lit ? 1 : 0); }
    void set_use_vertex_color(bool on) { set_param("use_vertex_color", on ? 1 : 0); }
    // Dithered fade by camera distance: gone at `start` and nearer, fully drawn at `end` and beyond.
    // start >= end switches it off.
    void set_distance_fade(float start, float end);

    // Draw state.
    bool transparent = false;  // alpha blending, drawn after opaque objects, back to front
    bool double_sided = false;
    bool cull_front_faces =
        false;                // draw only back faces (inverted-hull outlines); ignored when double-sided
    int render_priority = 0;  // among transparent objects: higher draws later (on top)
    bool depth_test = true;
    bool depth_write = true;  // transparent materials made by the factories do not write depth
    void set_transparent(bool on) {
        transparent = on;
        depth_write = !on;
    }

    // Drawn again after this one (outlines and the like).
    std::shared_ptr<Material> next_pass;

    mutable GpuHandle gpu;  // renderer only (the compiled programs it uses)

private:
    static uint64_t next_source_version();

    Kind _kind = Kind::STANDARD;
    std::string _vertex;  // empty: built-in
    std::string _fragment;
    uint64_t _source_version;
    std::map<std::string, MaterialParam> _params;
};

}  // namespace vq
