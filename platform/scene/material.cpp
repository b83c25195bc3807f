/*
 * Holds the standard shader sources and builds materials on top of them. The factories start from
 * a default material and adjust it, and shader() replaces the sources outright. New source text
 * draws a new number from one global counter, while use_shader_of() copies the number along with
 * the text, so that equal versions go with equal sources. An empty vertex source stands for the
 * standard one.
 */
#include "platform/scene/material.h"

#include <atomic>

namespace vq {

namespace {

// Atomic, so materials made on several threads at once still get distinct versions.
std::atomic<uint64_t> g_source_versions{1};

// VERTEX, MODEL_MATRIX, vq_deform and the other undeclared names must come from text put ahead of
// this source.
const char* STANDARD_VERTEX = R"GLSL(
out vec3 v_world_position;
out vec3 v_world_normal;
out vec3 v_view_position;
out vec2 v_uv;
out vec4 v_color;

void main() {
    vec3 position = VERTEX;
    vec3 normal = NORMAL;
    vq_deform(position, normal);
    vec4 world = MODEL_MATRIX * vec4(position, 1.0);
    vec4 view = VIEW_MATRIX * world;
    v_world_position = world.xyz;
    v_world_normal = normalize(NORMAL_MATRIX * normal);
    v_view_position = view.xyz;
    v_uv = UV;
    v_color = COLOR;
    gl_Position = PROJECTION_MATRIX * view;
}
)GLSL";

// The fade drops whole pixels against a per-pixel threshold instead of blending, and it hides what
// is near: with start 1 and end 3, a surface at distance 2 has f = 0.5 and about half its pixels
// survive, while beyond 3 f is 1 and none are dropped. Back faces flip the normal, so both sides
// can be lit.
const char* STANDARD_FRAGMENT = R"GLSL(
in vec3 v_world_position;
in vec3 v_world_normal;
in vec3 v_view_position;
in vec2 v_uv;
in vec4 v_color;

uniform vec4 albedo = vec4(1.0);
uniform sampler2D albedo_texture;
uniform int lit = 0;
uniform int use_vertex_color = 0;
uniform float distance_fade_start = 0.0;
uniform float distance_fade_end = 0.0;

void fragment() {
    if (distance_fade_end > distance_fade_start) {
        float d = length(v_view_position);
        float f = clamp((d - distance_fade_start) / (distance_fade_end - distance_fade_start), 0.0, 1.0);
        float n = fract(52.9829189 * fract(0.06711056 * gl_FragCoord.x + 0.00583715 * gl_FragCoord.y));
        if (f < n) discard;
    }
    vec4 c = albedo * texture(albedo_texture, v_uv);
    if (use_vertex_color != 0) c *= v_color;
    if (lit != 0) {
        vec3 n = normalize(v_world_normal);
        if (!gl_FrontFacing) n = -n;
        float diffuse = max(dot(n, -LIGHT_DIRECTION), 0.0);
        c.rgb *= AMBIENT_COLOR + LIGHT_COLOR * diffuse;
    }
    FRAG_COLOR = c;
}

void main() { fragment(); }
)GLSL";

}  // namespace

uint64_t Material::next_source_version() {
    return g_source_versions.fetch_add(1);
}

Material::Material() : _fragment(STANDARD_FRAGMENT), _source_version(next_source_version()) {}

const std::string& Material::standard_vertex_source() {
    static const std::string s = STANDARD_VERTEX;
    return s;
}

const std::string& Material::standard_fragment_source() {
    static const std::string s = STANDARD_FRAGMENT;
    return s;
}

std::shared_ptr<Material> Material::unshaded(Color color) {
    auto m = std::make_shared<Material>();
    m->set_albedo(color);
    return m;
}

std::shared_ptr<Material> Material::lit(Color color) {
    auto m = unshaded(color);
    m->set_lit(true);
    return m;
}

std::shared_ptr<Material> Material::textured(std::shared_ptr<Texture> texture, bool lit, Color tint) {
    auto m = unshaded(tint);
    m->set_albedo_texture(std::move(texture));
    m->set_lit(lit);
    return m;
}

std::shared_ptr<Material> Material::transparent_color(Color color, bool double_sided) {
    auto m = unshaded(color);
    m->set_transparent(true);
    m->double_sided = double_sided;
    return m;
}

std::shared_ptr<Material> Material::shader(std::string vertex_source, std::string fragment_source) {
    auto m = std::make_shared<Material>();
    m->_kind = Kind::SHADER;
    m->_vertex = std::move(vertex_source);
    m->_fragment = std::move(fragment_source);
    // The constructor's number stood for the standard source, so the new text needs its own.
    m->_source_version = next_source_version();
    return m;
}

std::shared_ptr<Material> Material::duplicate() const {
    return std::make_shared<Material>(*this);
}

const std::string& Material::vertex_source() const {
    return _vertex.empty() ? standard_vertex_source() : _vertex;
}

void Material::set_shader_source(std::string vertex_source, std::string fragment_source) {
    _vertex = std::move(vertex_source);
    _fragment = std::move(fragment_source);
    _source_version = next_source_version();
}

// Parameters, albedo among them, stay this material's own.
void Material::use_shader_of(const Material& other) {
    _kind = other._kind;
    _vertex = other._vertex;
    _fragment = other._fragment;
    _source_version = other._source_version;
    resource_path = other.resource_path;
}

const MaterialParam* Material::param(const std::string& name) const {
    auto it = _params.find(name);
    return it == _params.end() ? nullptr : &it->second;
}

Color Material::albedo() const {
    // A missing albedo, or one stored as another type, reads as white, the shader's own default.
    if (auto* p = param("albedo"))
        if (auto* c = std::get_if<Color>(p)) return *c;
    return Color(1);
}

// An end not above start switches the fade off in the standard fragment shader.
void Material::set_distance_fade(float start, float end) {
    set_param("distance_fade_start", start);
    set_param("distance_fade_end", end);
}

}  // namespace vq
