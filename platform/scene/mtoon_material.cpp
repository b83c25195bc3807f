/*
 * Turns a plain parameter record into a toon-shaded material, plus an optional second one that
 * draws the outline. make_mtoon_material() gives both the same fragment source and runs
 * set_params() on both; the outline_pass parameter, set only on the outline, makes the shader stop
 * after the outline colour. The main pass uses the built-in vertex stage, while the outline has
 * its own that pushes the surface outwards. Names in set_params() must match the uniforms in the
 * GLSL text, since parameters reach the shader by name.
 */
#include "platform/scene/mtoon_material.h"

namespace vq {

namespace {

// Alpha is settled first, so a masked fragment is dropped before any lighting. The directional
// light then blends from the shade to the lit colour by s, while ambient light multiplies the lit
// colour everywhere, even in full shade. Rim and matcap share one sum, so rim_texture masks both
// and rim_lighting_mix tints both; emission is added unlit. A tangent frame too small to
// normalize, as with constant uvs, falls back to the surface normal.
const char* MTOON_FRAGMENT = R"GLSL(
in vec3 v_world_position;
in vec3 v_world_normal;
in vec3 v_view_position;
in vec2 v_uv;
in vec4 v_color;

uniform mat4 VIEW_MATRIX;

uniform vec4 color = vec4(1.0);
uniform sampler2D main_texture;
uniform vec3 shade_color = vec3(0.0);
uniform sampler2D shade_texture;
uniform float shading_shift = 0.0;
uniform float shading_toony = 0.9;
uniform sampler2D normal_texture;
uniform int use_normal_texture = 0;
uniform float normal_scale = 1.0;
uniform vec3 rim_color = vec3(0.0);
uniform sampler2D rim_texture;
uniform float rim_power = 5.0;
uniform float rim_lift = 0.0;
uniform float rim_lighting_mix = 1.0;
uniform sampler2D matcap_texture;
uniform int use_matcap_texture = 0;
uniform vec3 matcap_factor = vec3(1.0);
uniform vec3 emission = vec3(0.0);
uniform sampler2D emission_texture;
uniform int alpha_mode = 0;  // 0 opaque, 1 mask, 2 blend
uniform float alpha_cutoff = 0.5;
uniform int outline_pass = 0;
uniform vec3 outline_color = vec3(0.0);
uniform float outline_lighting_mix = 1.0;

vec3 mtoon_normal() {
    vec3 n = normalize(v_world_normal);
    // The hull of the outline is drawn by its back faces but lit as the surface it surrounds.
    if (!gl_FrontFacing && outline_pass == 0) n = -n;
    if (use_normal_texture == 0) return n;
    // Meshes carry no tangents: the frame comes from the screen-space derivatives of position and uv.
    vec3 dp1 = dFdx(v_world_position), dp2 = dFdy(v_world_position);
    vec2 duv1 = dFdx(v_uv), duv2 = dFdy(v_uv);
    vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
    vec3 t = dp2perp * duv1.x + dp1perp * duv2.x;
    vec3 b = dp2perp * duv1.y + dp1perp * duv2.y;
    float len2 = max(dot(t, t), dot(b, b));
    if (len2 < 1e-20) return n;
    float inv = inversesqrt(len2);
    vec3 m = texture(normal_texture, v_uv).xyz * 2.0 - 1.0;
    m.xy *= normal_scale;
    // uv v grows downward, tangent-space y points up.
    return normalize(t * inv * m.x - b * inv * m.y + n * m.z);
}

void fragment() {
    vec4 base = color * texture(main_texture, v_uv);
    float alpha = base.a;
    if (alpha_mode == 1) {
        if (alpha < alpha_cutoff) discard;
        alpha = 1.0;
    } else if (alpha_mode == 0) {
        alpha = 1.0;
    }
    vec3 n = mtoon_normal();
    vec3 l = -normalize(LIGHT_DIRECTION);
    float toony = clamp(shading_toony, 0.0, 1.0);
    float lo = toony - 1.0, hi = 1.0 - toony;
    float s = clamp((dot(n, l) + shading_shift - lo) / max(hi - lo, 1e-4), 0.0, 1.0);
    vec3 lit = base.rgb;
    vec3 shade = shade_color * texture(shade_texture, v_uv).rgb;
    vec3 c = mix(shade, lit, s) * LIGHT_COLOR + lit * AMBIENT_COLOR;
    if (outline_pass != 0) {
        vec3 lighting = mix(vec3(1.0), min(LIGHT_COLOR * s + AMBIENT_COLOR, vec3(1.0)), outline_lighting_mix);
        FRAG_COLOR = vec4(outline_color * lighting, alpha);
        return;
    }
    vec3 v = normalize(CAMERA_POSITION - v_world_position);
    float fresnel = clamp(1.0 - dot(n, v) + rim_lift, 0.0, 1.0);
    vec3 rim = rim_color * pow(fresnel, max(rim_power, 1e-4));
    if (use_matcap_texture != 0) {
        vec3 vn = normalize(mat3(VIEW_MATRIX) * n);
        rim += matcap_factor * texture(matcap_texture, vn.xy * vec2(0.5, -0.5) + 0.5).rgb;
    }
    rim *= texture(rim_texture, v_uv).rgb;
    rim *= mix(vec3(1.0), LIGHT_COLOR + AMBIENT_COLOR, rim_lighting_mix);
    c += rim + emission * texture(emission_texture, v_uv).rgb;
    FRAG_COLOR = vec4(c, alpha);
}

void main() { fragment(); }
)GLSL";

// The inverted hull: the surface pushed out along its normals, drawn by its back faces.
const char* OUTLINE_VERTEX = R"GLSL(
out vec3 v_world_position;
out vec3 v_world_normal;
out vec3 v_view_position;
out vec2 v_uv;
out vec4 v_color;

uniform int outline_mode = 1;  // 1 world, 2 screen
uniform float outline_width = 0.0;

void main() {
    vec3 position = VERTEX;
    vec3 normal = NORMAL;
    vq_deform(position, normal);
    vec4 world = MODEL_MATRIX * vec4(position, 1.0);
    vec3 wn = normalize(NORMAL_MATRIX * normal);
    if (outline_mode == 1) world.xyz += wn * outline_width;
    vec4 view = VIEW_MATRIX * world;
    vec4 clip = PROJECTION_MATRIX * view;
    if (outline_mode == 2) {
        // The normal's direction on screen, in units of the screen's height; NDC spans 2 of them.
        vec2 dir = (mat3(VIEW_MATRIX) * wn).xy;
        if (dot(dir, dir) > 1e-12) {
            dir = normalize(dir);
            float aspect = PROJECTION_MATRIX[1][1] / PROJECTION_MATRIX[0][0];
            clip.xy += vec2(dir.x / aspect, dir.y) * outline_width * 2.0 * clip.w;
        }
    }
    v_world_position = world.xyz;
    v_world_normal = wn;
    v_view_position = view.xyz;
    v_uv = UV;
    v_color = COLOR;
    gl_Position = clip;
}
)GLSL";

void set_params(Material& m, const MToonParams& p) {
    m.set_param("color", p.color);
    m.set_param("shade_color", p.shade_color);
    m.set_param("shading_shift", p.shading_shift);
    // The ramp runs from toony - 1 to 1 - toony. With 0.9 it spans -0.1 to 0.1, so N·L plus shift
    // of 0.05 gives s = 0.15 / 0.2 = 0.75; at 1 the span is zero and the shader's 1e-4 floor makes
    // a hard step.
    m.set_param("shading_toony", p.shading_toony);
    m.set_param("normal_scale", p.normal_scale);
    m.set_param("rim_color", p.rim_color);
    m.set_param("rim_power", p.rim_power);
    m.set_param("rim_lift", p.rim_lift);
    m.set_param("rim_lighting_mix", p.rim_lighting_mix);
    m.set_param("matcap_factor", p.matcap_factor);
    m.set_param("emission", p.emission);
    // Sent as the enum's number, which the shader compares with literals: reordering AlphaMode or
    // OutlineMode would change what is drawn.
    m.set_param("alpha_mode", int(p.alpha_mode));
    m.set_param("alpha_cutoff", p.alpha_cutoff);
    m.set_param("outline_mode", int(p.outline_mode));
    // In screen mode 0.01 becomes 0.02 in NDC, which spans 2, hence 1% of the height; x is divided
    // by the aspect ratio so the line is as wide sideways. Multiplying by clip.w cancels the
    // perspective divide, so the width does not shrink with distance.
    m.set_param("outline_width", p.outline_width);
    m.set_param("outline_color", p.outline_color);
    m.set_param("outline_lighting_mix", p.outline_lighting_mix);
    auto tex = [&m](const char* name, const std::shared_ptr<Texture>& t) {
        if (t) m.set_param(name, t);
    };
    tex("main_texture", p.main_texture);
    tex("shade_texture", p.shade_texture);
    tex("normal_texture", p.normal_texture);
    tex("emission_texture", p.emission_texture);
    tex("rim_texture", p.rim_texture);
    tex("matcap_texture", p.matcap_texture);
    // A white texel would decode to the normal (1, 1, 1) and tilt the surface, so the shader needs
    // a flag to skip the lookup. A white matcap would likewise add the whole matcap_factor.
    m.set_param("use_normal_texture", p.normal_texture ? 1 : 0);
    m.set_param("use_matcap_texture", p.matcap_texture ? 1 : 0);
    m.double_sided = p.double_sided;
    // Opaque and masked materials keep writing depth and ignore render_queue_offset.
    if (p.alpha_mode == MToonParams::AlphaMode::BLEND) {
        m.set_transparent(true);
        m.render_priority = p.render_queue_offset;
    }
}

}  // namespace

const std::string& mtoon_fragment_source() {
    // Built once, on the first call, even when threads race for it; later calls return the same
    // string.
    static const std::string s = MTOON_FRAGMENT;
    return s;
}

const std::string& mtoon_outline_vertex_source() {
    static const std::string s = OUTLINE_VERTEX;
    return s;
}

std::shared_ptr<Material> make_mtoon_material(const MToonParams& p) {
    auto m = Material::shader("", mtoon_fragment_source());
    set_params(*m, p);
    // At width 0 the hull would lie exactly on the surface, so the second pass is left out.
    if (p.outline_mode != MToonParams::OutlineMode::NONE && p.outline_width > 0.0f) {
        auto outline = Material::shader(mtoon_outline_vertex_source(), mtoon_fragment_source());
        set_params(*outline, p);
        outline->set_param("outline_pass", 1);
        // Must follow set_params(), which copies the record's double_sided: cull_front_faces is
        // ignored on a double-sided material, and the hull's front faces would then cover the
        // model.
        outline->double_sided = false;
        outline->cull_front_faces = true;
        m->next_pass = std::move(outline);
    }
    return m;
}

}  // namespace vq
