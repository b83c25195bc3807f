#include "platform/render/renderer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <glm/gtc/type_ptr.hpp>

#include "platform/core/log.h"
#include "platform/core/text.h"
#include "platform/render/gl_resources.h"
#include "platform/render/gl_worker.h"
#include "platform/scene/directional_light_3d.h"
#include "platform/scene/drawable_list.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/skinned_mesh_instance.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_easy_font.h>
#pragma GCC diagnostic pop

namespace vq {

namespace {

constexpr int MAX_ACTIVE_BLEND = 32;
constexpr int BLEND_TEXTURE_UNIT = 15;
constexpr GLuint BONE_BLOCK_BINDING = 0;
// A program variant: blend shapes or not, times the weight slots skinning reads (0: not skinned).
constexpr int VARIANT_BLEND = 1, VARIANT_COUNT = 2 * (Mesh::MAX_BONE_INFLUENCES + 1);
int variant_of(int influences, bool blend) {
    return 2 * influences + (blend ? VARIANT_BLEND : 0);
}
[[maybe_unused]] constexpr int BLEND_TEXTURE_WIDTH = 2048;
#ifdef VQ_GLES
constexpr GLenum BLEND_TEXTURE_TARGET = GL_TEXTURE_2D;
#else
constexpr GLenum BLEND_TEXTURE_TARGET = GL_TEXTURE_BUFFER;
#endif

const char* VERTEX_PRELUDE = R"GLSL(
layout(location = 0) in vec3 VERTEX;
layout(location = 1) in vec3 NORMAL;
layout(location = 2) in vec2 UV;
layout(location = 3) in vec4 COLOR;
layout(location = 4) in uvec4 BONE_INDICES;
layout(location = 5) in vec4 BONE_WEIGHTS;
uniform mat4 MODEL_MATRIX;
uniform mat4 VIEW_MATRIX;
uniform mat4 PROJECTION_MATRIX;
uniform mat3 NORMAL_MATRIX;
uniform vec3 CAMERA_POSITION;
uniform float TIME;
#ifdef VQ_SKINNED
layout(std140) uniform VqBones { mat4 vq_bones[256]; };
#endif
#ifdef VQ_BLEND_SHAPES
#ifdef GL_ES
uniform highp sampler2D vq_blend_deltas;
vec4 vq_blend_texel(int i) { return texelFetch(vq_blend_deltas, ivec2(i % 2048, i / 2048), 0); }
#else
uniform samplerBuffer vq_blend_deltas;
vec4 vq_blend_texel(int i) { return texelFetch(vq_blend_deltas, i); }
#endif
uniform int vq_blend_count;
uniform int vq_blend_vertex_count;
uniform int vq_blend_index[32];
uniform float vq_blend_weight[32];
#endif
void vq_deform(inout vec3 position, inout vec3 normal) {
#ifdef VQ_BLEND_SHAPES
    for (int i = 0; i < vq_blend_count; ++i) {
        int base = (vq_blend_index[i] * vq_blend_vertex_count + gl_VertexID) * 2;
        position += vq_blend_weight[i] * vq_blend_texel(base).xyz;
        normal += vq_blend_weight[i] * vq_blend_texel(base + 1).xyz;
    }
#endif
#ifdef VQ_SKINNED
    // Only the weight slots the mesh uses: the others are zero everywhere, and each costs a
    // matrix fetch per vertex.
    uvec4 b = min(BONE_INDICES, uvec4(255u));
    mat4 skin = BONE_WEIGHTS.x * vq_bones[b.x];
#if VQ_SKINNED > 1
    skin += BONE_WEIGHTS.y * vq_bones[b.y];
#endif
#if VQ_SKINNED > 2
    skin += BONE_WEIGHTS.z * vq_bones[b.z];
#endif
#if VQ_SKINNED > 3
    skin += BONE_WEIGHTS.w * vq_bones[b.w];
#endif
    position = (skin * vec4(position, 1.0)).xyz;
    normal = mat3(skin) * normal;
#endif
}
)GLSL";

const char* FRAGMENT_PRELUDE = R"GLSL(
layout(location = 0) out vec4 FRAG_COLOR;
uniform vec3 LIGHT_DIRECTION;
uniform vec3 LIGHT_COLOR;
uniform vec3 AMBIENT_COLOR;
uniform vec3 CAMERA_POSITION;
uniform float TIME;
uniform mat4 vq_inverse_projection;
uniform vec2 vq_viewport_size;
// The fragment's position in view space, from its window coordinates and depth, for stages whose
// vertex stage does not pass one on.
vec3 vq_view_position() {
    vec4 ndc = vec4(gl_FragCoord.xy / vq_viewport_size * 2.0 - 1.0, gl_FragCoord.z * 2.0 - 1.0, 1.0);
    vec4 v = vq_inverse_projection * ndc;
    return v.xyz / v.w;
}
)GLSL";

const char* TEXT_VERTEX = R"GLSL(
layout(location = 0) in vec2 pos;
uniform vec2 viewport;
uniform vec2 offset;
uniform float scale;
void main() {
    vec2 p = offset + pos * scale;
    gl_Position = vec4(p.x / viewport.x * 2.0 - 1.0, 1.0 - p.y / viewport.y * 2.0, 0.0, 1.0);
}
)GLSL";

const char* TEXT_FRAGMENT = R"GLSL(
uniform vec4 color;
out vec4 frag;
void main() { frag = color; }
)GLSL";

// UI canvases: pixels (top-left origin) onto the target, the canvas's top row at GL row 0 so that
// materials sample a canvas upright with the same texture coordinates as any image.
const char* UI_VERTEX = R"GLSL(
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv_in;
layout(location = 2) in vec4 color_in;
uniform mat4 proj;
out vec2 uv;
out vec4 color;
void main() {
    uv = uv_in;
    color = color_in;
    gl_Position = proj * vec4(pos, 0.0, 1.0);
}
)GLSL";

const char* UI_FRAGMENT = R"GLSL(
uniform sampler2D tex;
in vec2 uv;
in vec4 color;
out vec4 frag;
void main() { frag = color * texture(tex, uv); }
)GLSL";

// GLSL ES forbids initialisers on uniforms, which material sources use for their defaults: there
// each `uniform T name = value;` loses its initialiser and the value is set after linking, so
// that the defaults read back from the program are the same as on desktop GL.
struct UniformDefault {
    std::string name;
    std::vector<float> values;  // one for a scalar or a splatted vector, else one per component
};

[[maybe_unused]] std::string strip_uniform_initialisers(const std::string& src,
                                                        std::vector<UniformDefault>& out) {
    std::string result;
    size_t at = 0;
    while (at < src.size()) {
        size_t nl = src.find('\n', at);
        std::string line = src.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? src.size() : nl + 1;
        size_t u = line.find_first_not_of(" \t");
        size_t eq = line.find('=');
        size_t semi = line.find(';');
        if (u != std::string::npos && line.compare(u, 8, "uniform ") == 0 && eq != std::string::npos &&
            semi != std::string::npos && eq < semi) {
            std::string decl = line.substr(0, eq);
            decl.erase(decl.find_last_not_of(" \t") + 1);
            size_t name_at = decl.find_last_of(" \t") + 1;
            UniformDefault d;
            d.name = decl.substr(name_at);
            std::string value = line.substr(eq + 1, semi - eq - 1);
            size_t paren = value.find('(');
            std::string args = paren == std::string::npos ? value : value.substr(paren + 1);
            for (const char* p = args.c_str(); *p;) {
                if (std::isdigit(uint8_t(*p)) || *p == '-' || *p == '+' || *p == '.') {
                    char* end = nullptr;
                    d.values.push_back(std::strtof(p, &end));
                    p = end > p ? end : p + 1;
                } else if (std::strncmp(p, "true", 4) == 0) {
                    d.values.push_back(1.0f);
                    p += 4;
                } else {
                    ++p;
                }
            }
            out.push_back(std::move(d));
            line = decl + line.substr(semi);
        }
        result += line;
        if (nl != std::string::npos) result += '\n';
    }
    return result;
}

// Sets the stripped defaults on the program in use, by the uniforms' own types.
[[maybe_unused]] void apply_uniform_defaults(GLuint program, const std::vector<UniformDefault>& defaults) {
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        char name[256];
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, GLuint(i), sizeof(name), nullptr, &size, &type, name);
        for (const UniformDefault& d : defaults) {
            if (d.name != name || d.values.empty()) continue;
            GLint loc = glGetUniformLocation(program, name);
            float v[4];
            for (int k = 0; k < 4; ++k) v[k] = d.values[std::min<size_t>(size_t(k), d.values.size() - 1)];
            if (type == GL_FLOAT)
                glUniform1f(loc, v[0]);
            else if (type == GL_FLOAT_VEC2)
                glUniform2f(loc, v[0], v[1]);
            else if (type == GL_FLOAT_VEC3)
                glUniform3f(loc, v[0], v[1], v[2]);
            else if (type == GL_FLOAT_VEC4)
                glUniform4f(loc, v[0], v[1], v[2], v[3]);
            else if (type == GL_INT || type == GL_BOOL)
                glUniform1i(loc, GLint(v[0]));
        }
    }
}

// Drops a leading "#version" line: the renderer writes its own.
std::string_view strip_version(std::string_view src) {
    size_t i = src.find_first_not_of(" \t\r\n");
    if (i != std::string_view::npos && src.compare(i, 8, "#version") == 0) {
        size_t nl = src.find('\n', i);
        return nl == std::string_view::npos ? std::string_view() : src.substr(nl + 1);
    }
    return src;
}

bool is_builtin_uniform(const std::string& n) {
    static const std::unordered_set<std::string> names = {
        "MODEL_MATRIX", "VIEW_MATRIX",     "PROJECTION_MATRIX", "NORMAL_MATRIX", "CAMERA_POSITION",
        "TIME",         "LIGHT_DIRECTION", "LIGHT_COLOR",       "AMBIENT_COLOR"};
    return names.count(n) || n.rfind("vq_", 0) == 0;
}

struct UserUniform {
    std::string name;
    GLenum type;
    GLint location;
    int unit = -1;  // samplers
    float def[16] = {};
    GLint idef[4] = {};
};

struct Program {
    GLuint id = 0;
    bool ok = false;
    GLint model = -1, view = -1, proj = -1, normal = -1, camera = -1, time = -1;
    GLint light_dir = -1, light_color = -1, ambient = -1, inv_proj = -1, viewport = -1;
    GLint blend_count = -1, blend_vc = -1, blend_index = -1, blend_weight = -1, blend_tex = -1;
    std::vector<UserUniform> uniforms;
    uint64_t frame = 0;  // frame whose per-frame uniforms are set
    std::string key;     // its entry in the table of programs by source text
    int users = 0;       // materials (and variants) bound to it; freed at zero
};

GLuint compile_stage(GLenum stage, const std::string& src, std::string& log) {
    GLuint s = glCreateShader(stage);
    const char* p = src.c_str();
    glShaderSource(s, 1, &p, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
        std::string text(size_t(std::max(len, 1)), '\0');
        glGetShaderInfoLog(s, len, nullptr, text.data());
        log = trim(text.c_str());
        glDeleteShader(s);
        return 0;
    }
    return s;
}

GLuint link_program(GLuint vs, GLuint fs, std::string& log) {
    GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    glDetachShader(p, vs);
    glDetachShader(p, fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
        std::string text(size_t(std::max(len, 1)), '\0');
        glGetProgramInfoLog(p, len, nullptr, text.data());
        log = trim(text.c_str());
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

// One of the renderer's own programs from its two sources; 0 (with the log) when it does not build.
GLuint build_program(const char* vertex, const char* fragment, std::string& log) {
    GLuint vs = compile_stage(GL_VERTEX_SHADER, GLSL_HEADER + std::string(vertex), log);
    GLuint fs = vs ? compile_stage(GL_FRAGMENT_SHADER, GLSL_HEADER + std::string(fragment), log) : 0;
    GLuint p = vs && fs ? link_program(vs, fs, log) : 0;
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return p;
}

struct GpuMesh {
    uint64_t version = 0;  // of the mesh data uploaded
    GLuint vao = 0, vbo = 0, ebo = 0, blend_buffer = 0, blend_texture = 0;
    GLsizei count = 0;
    bool indexed = false;
    bool skin = false;
    int vertex_count = 0;
    int influences = 0;  // weight slots in use (Mesh::skin_influences)
    int blend_shapes = 0;
    int triangles = 0;
};

// The parts of one program: its two stages as compiled and the key of the table of programs.
struct ProgramSource {
    std::string vertex, fragment, text;
};

// A program compiled on the GlWorker: its fields are the worker's to write until `ready`.
struct ProgramJob {
    std::atomic<bool> ready{false};
    GLuint id = 0;
    GLsync fence = nullptr;
    std::string log;
    const char* failure = nullptr;
};

// Work on a texture done by the GlWorker: the name and fence are its to write until `ready`.
struct WorkerJob {
    std::atomic<bool> ready{false};
    GLuint name = 0;
    GLsync fence = nullptr;
};

// A texture being uploaded in slices into storage of its own: level 0 by row bands from the
// image, then each smaller level box-filtered from the one above on the CPU (one long
// glGenerateMipmap call costs 30-130 ms on llvmpipe for 2048 x 2048). Where the GlWorker made the
// storage it also makes the smaller levels, from level 0 as uploaded, so the frames only pay for
// level 0's bands; elsewhere the main thread filters them in bands too.
struct TextureUpload {
    uint64_t version = 0;
    int width = 0, height = 0, levels = 1;
    GLuint name = 0;
    bool worker_mips = false;
    std::shared_ptr<WorkerJob> storage;  // while the worker makes it
    std::shared_ptr<WorkerJob> mipmaps;  // while the worker fills levels 1..
    int level = 0, row = 0;
    std::vector<std::unique_ptr<uint8_t[]>> mips;  // CPU copies of levels 1.., filled as uploaded
    size_t done = 0, total = 0;
};

struct GpuTexture {
    uint64_t version = 0;
    GLuint name = 0;
    int width = 0, height = 0, levels = 1;
    std::unique_ptr<TextureUpload> upload;  // in flight; until it completes the texture draws white
};

// Allocating storage at or above this size goes to the GlWorker: llvmpipe clears new storage,
// about 15 ms for 16 MiB of fresh pages.
constexpr size_t WORKER_ALLOCATION_BYTES = 1 << 20;
// A mip level's texel costs about ten times a level-0 texel to filter and upload, measured on
// llvmpipe; upload work counts it so, so that a slice sized by the level-0 rate fits a mip band.
constexpr size_t MIP_ROW_COST = 10;

int level_size(int size, int level) {
    return std::max(1, size >> level);
}

int mip_levels(int w, int h) {
    int n = 1;
    while ((std::max(w, h) >> n) > 0) ++n;
    return n;
}

size_t texture_work(int w, int h, int levels, bool worker_mips) {
    size_t total = 0;
    for (int l = 0; l < (worker_mips ? 1 : levels); ++l)
        total += size_t(level_size(w, l)) * size_t(level_size(h, l)) * 4 * (l ? MIP_ROW_COST : 1);
    return total;
}

// Uninitialised, so that fresh pages are touched as the rows are written, not all at once.
std::unique_ptr<uint8_t[]> uninitialised(size_t bytes) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
}

// Rows [y0, y1) of a mip level, each texel the rounded mean of the 2 x 2 texels above it (edge
// texels repeat where the level above is odd or one texel wide).
void downsample_rows(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t* r0 = src + size_t(std::min(2 * y, sh - 1)) * size_t(sw) * 4;
        const uint8_t* r1 = src + size_t(std::min(2 * y + 1, sh - 1)) * size_t(sw) * 4;
        uint8_t* out = dst + size_t(y) * size_t(dw) * 4;
        for (int x = 0; x < dw; ++x) {
            size_t a = size_t(std::min(2 * x, sw - 1)) * 4, b = size_t(std::min(2 * x + 1, sw - 1)) * 4;
            for (int k = 0; k < 4; ++k)
                out[size_t(x) * 4 + k] = uint8_t((r0[a + k] + r0[b + k] + r1[a + k] + r1[b + k] + 2) >> 2);
        }
    }
}

// Levels 1.. of the texture bound to GL_TEXTURE_2D, each box-filtered from the one above, level 0
// read back from the texture. The GlWorker's job (there is none on WebGL, which cannot read a
// texture back).
void fill_mip_levels(int w, int h, int levels) {
#ifdef VQ_GLES
    (void)w, (void)h, (void)levels;
#else
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    auto above = uninitialised(size_t(w) * size_t(h) * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, above.get());
    for (int l = 1; l < levels; ++l) {
        int lw = level_size(w, l), lh = level_size(h, l);
        auto level = uninitialised(size_t(lw) * size_t(lh) * 4);
        downsample_rows(above.get(), level_size(w, l - 1), level_size(h, l - 1), level.get(), lw, 0, lh);
        glTexSubImage2D(GL_TEXTURE_2D, l, 0, 0, lw, lh, GL_RGBA, GL_UNSIGNED_BYTE, level.get());
        above = std::move(level);
    }
#endif
}

void allocate_texture_storage(int w, int h, int levels) {
#ifdef VQ_GLES
    if (true) {
#else
    if (epoxy_gl_version() >= 42 || epoxy_has_gl_extension("GL_ARB_texture_storage")) {
#endif
        glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, w, h);
        return;
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    for (int l = 0; l < levels; ++l)
        glTexImage2D(GL_TEXTURE_2D, l, GL_RGBA8, level_size(w, l), level_size(h, l), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, nullptr);
}

// Bone matrices of one skinned instance.
struct GpuInstance {
    GLuint ubo = 0;
    const Skeleton3D* skeleton = nullptr;
    uint64_t pose_version = 0, rest_version = 0, skin_version = 0;
};

// The programs one material draws with, per variant, for the source it had when they were found.
struct GpuMaterial {
    uint64_t source_version = 0;
    Program* variants[VARIANT_COUNT] = {};
};

void free_mesh(GpuMesh& m) {
    GLuint bufs[] = {m.vbo, m.ebo, m.blend_buffer};
    glDeleteBuffers(3, bufs);
    if (m.blend_texture) glDeleteTextures(1, &m.blend_texture);
    if (m.vao) glDeleteVertexArrays(1, &m.vao);
    m = GpuMesh{};
}

struct DrawItem {
    const MeshInstance* instance;
    const Material* material;
    Program* program;
    GpuMesh* mesh;
    glm::mat4 model;
    float depth;
    int priority;
    uint32_t seq;
    bool skinned;
    bool blend;
    bool fallback;
};

}  // namespace

struct Renderer::Impl {
    GpuPool<GpuMesh> meshes;
    GpuPool<GpuTexture> textures;
    GpuPool<GpuInstance> instances;
    GpuPool<GpuMaterial> materials;
    std::unordered_map<std::string, std::unique_ptr<Program>> programs;  // by full source text
    std::unordered_set<std::string> failed_sources;  // user sources already reported broken
    // Programs the GlWorker is compiling for warm_up_async, by full source text.
    std::unordered_map<std::string, std::shared_ptr<ProgramJob>> compiling;
    GLuint white = 0;
    GLuint empty_vao = 0;
    GLuint text_program = 0, text_vao = 0, text_vbo = 0, text_ebo = 0;
    GLint text_viewport = -1, text_offset = -1, text_scale = -1, text_color = -1;
    size_t text_quads = 0;
    GLuint ui_program = 0, ui_vao = 0, ui_vbo = 0, ui_ebo = 0;
    GLint ui_proj = -1;
    bool ui_failed = false;  // its program did not build (logged once)
    uint64_t frame = 0;
    const Program* last_program = nullptr;
    const Material* last_material = nullptr;
    std::vector<DrawItem> opaque, transparent;
    std::vector<glm::mat4> joints;
    std::vector<int> blend_index;
    std::vector<float> blend_weight;

    RenderStats* stats = nullptr;
    std::unique_ptr<GlWorker> worker;  // null where the context cannot share

    Program* program_for(const Material& m, int variant, RenderStats& stats);
    Program* find_program(const Material& m, int variant, RenderStats& stats);
    Program* adopt_program(const Material& m, std::string text, GLuint id, const char* failure,
                           const std::string& log, const std::vector<UniformDefault>& defaults,
                           RenderStats& stats);
    Error warm_up_async(const Material& m, int variant, RenderStats& stats);
    void drop_compiling(const std::string& text);
    void drop_programs(GpuMaterial& m);
    void release_freed();
    void release_all();
    GpuMesh* upload_mesh(const Mesh& mesh, RenderStats& stats);
    GLuint texture_name(const Texture* t);
    bool ui_ready();
    UploadProgress advance_texture(const Texture& t, GpuTexture& gt, size_t max_bytes, bool sliced);
    void drop_upload(GpuTexture& gt);
    void free_texture(GpuTexture& gt);
    void set_frame_uniforms(Program& p, const glm::mat4& view, const glm::mat4& proj, const Vec3& cam,
                            const Vec3& light_dir, const Vec3& light_color, const Vec3& ambient, float time,
                            const Vec2& viewport);
    void apply_material(Program& p, const Material& m);
    void bind_bones(const SkinnedMeshInstance& inst, RenderStats& stats);
};

Program* Renderer::Impl::program_for(const Material& m, int variant, RenderStats& stats) {
    GpuMaterial* gm = materials.find(m.gpu);
    if (!gm) gm = &materials.bind(m.gpu);
    if (gm->source_version != m.source_version()) {
        drop_programs(*gm);
        gm->source_version = m.source_version();
    }
    Program*& p = gm->variants[variant];
    if (!p) {
        p = find_program(m, variant, stats);
        ++p->users;
    }
    return p->ok ? p : nullptr;
}

void Renderer::Impl::drop_programs(GpuMaterial& m) {
    for (Program*& p : m.variants) {
        if (p && --p->users == 0) {
            if (p->id) glDeleteProgram(p->id);
            programs.erase(p->key);  // destroys it
        }
        p = nullptr;
    }
}

static ProgramSource program_source(const Material& m, int variant) {
    std::string defines = GLSL_HEADER;
    if (variant / 2) defines += strf("#define VQ_SKINNED %d\n", variant / 2);
    if (variant & VARIANT_BLEND) defines += "#define VQ_BLEND_SHAPES 1\n";
    ProgramSource src;
    src.vertex = defines + VERTEX_PRELUDE + "#line 1\n" + std::string(strip_version(m.vertex_source()));
    src.fragment = GLSL_HEADER + std::string(FRAGMENT_PRELUDE) + "#line 1\n" +
                   std::string(strip_version(m.fragment_source()));
    src.text = src.vertex + '\0' + src.fragment;
    return src;
}

// Compiles and links on whichever thread has a context current; `failure` says which step failed.
static GLuint compile_program(const std::string& vs, const std::string& fs, std::string& log,
                              const char*& failure) {
    GLuint id = 0;
    GLuint v = compile_stage(GL_VERTEX_SHADER, vs, log);
    if (!v) failure = "vertex shader does not compile";
    GLuint f = v ? compile_stage(GL_FRAGMENT_SHADER, fs, log) : 0;
    if (v && !f) failure = "fragment shader does not compile";
    if (v && f) {
        id = link_program(v, f, log);
        if (!id) failure = "shader does not link";
    }
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    return id;
}

// Every program is compiled once per distinct text, failed ones included, so that a broken
// shader is neither compiled nor reported again while a material still uses it.
Program* Renderer::Impl::find_program(const Material& m, int variant, RenderStats& stats) {
    ProgramSource src = program_source(m, variant);
    auto found = programs.find(src.text);
    if (found != programs.end()) return found->second.get();
    drop_compiling(src.text);  // needed now: made here instead
    std::vector<UniformDefault> defaults;
#ifdef VQ_GLES
    src.vertex = strip_uniform_initialisers(src.vertex, defaults);
    src.fragment = strip_uniform_initialisers(src.fragment, defaults);
#endif
    std::string log;
    const char* failure = nullptr;
    GLuint id = compile_program(src.vertex, src.fragment, log, failure);
    return adopt_program(m, std::move(src.text), id, failure, log, defaults, stats);
}

void Renderer::Impl::drop_compiling(const std::string& text) {
    auto it = compiling.find(text);
    if (it == compiling.end()) return;
    // The worker's jobs run in order: this one runs after the compile.
    worker->post([job = it->second] {
        if (job->fence) glDeleteSync(job->fence);
        if (job->id) glDeleteProgram(job->id);
    });
    compiling.erase(it);
}

Error Renderer::Impl::warm_up_async(const Material& m, int variant, RenderStats& stats) {
    if (!worker) return program_for(m, variant, stats) ? Error::OK : Error::INVALID_DATA;
    GpuMaterial* gm = materials.find(m.gpu);
    bool known = gm && gm->source_version == m.source_version() && gm->variants[variant];
    if (!known) {
        ProgramSource src = program_source(m, variant);
        if (!programs.count(src.text)) {
            auto it = compiling.find(src.text);
            if (it == compiling.end()) {
                auto job = std::make_shared<ProgramJob>();
                compiling.emplace(src.text, job);
                worker->post([job, vs = std::move(src.vertex), fs = std::move(src.fragment)] {
                    job->id = compile_program(vs, fs, job->log, job->failure);
                    job->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                    glFlush();
                    job->ready = true;
                });
                return Error::BUSY;
            }
            ProgramJob& job = *it->second;
            if (!job.ready || glClientWaitSync(job.fence, 0, 0) == GL_TIMEOUT_EXPIRED) return Error::BUSY;
            glDeleteSync(job.fence);
            GLuint id = job.id;
            std::string log = std::move(job.log);
            const char* failure = job.failure;
            compiling.erase(it);
            adopt_program(m, std::move(src.text), id, failure, log, {}, stats);
        }
    }
    return program_for(m, variant, stats) ? Error::OK : Error::INVALID_DATA;
}

// Takes a compiled program (or a failed one, `id` 0) into the table of programs by source text.
Program* Renderer::Impl::adopt_program(const Material& m, std::string text, GLuint id, const char* failure,
                                       const std::string& log,
                                       [[maybe_unused]] const std::vector<UniformDefault>& defaults,
                                       RenderStats& stats) {
    {
        auto prog = std::make_unique<Program>();
        prog->id = id;
        // One line per broken source, however many variants (plain, skinned, blend shapes) fail.
        if (!id && failure && failed_sources.insert(m.vertex_source() + '\0' + m.fragment_source()).second)
            log_warning("Renderer", strf("%s, drawing the fallback material: %s", failure, log.c_str()));
        if (prog->id) {
            prog->ok = true;
            ++stats.programs_compiled;
            GLuint id = prog->id;
            prog->model = glGetUniformLocation(id, "MODEL_MATRIX");
            prog->view = glGetUniformLocation(id, "VIEW_MATRIX");
            prog->proj = glGetUniformLocation(id, "PROJECTION_MATRIX");
            prog->normal = glGetUniformLocation(id, "NORMAL_MATRIX");
            prog->camera = glGetUniformLocation(id, "CAMERA_POSITION");
            prog->time = glGetUniformLocation(id, "TIME");
            prog->light_dir = glGetUniformLocation(id, "LIGHT_DIRECTION");
            prog->light_color = glGetUniformLocation(id, "LIGHT_COLOR");
            prog->ambient = glGetUniformLocation(id, "AMBIENT_COLOR");
            prog->inv_proj = glGetUniformLocation(id, "vq_inverse_projection");
            prog->viewport = glGetUniformLocation(id, "vq_viewport_size");
            prog->blend_count = glGetUniformLocation(id, "vq_blend_count");
            prog->blend_vc = glGetUniformLocation(id, "vq_blend_vertex_count");
            prog->blend_index = glGetUniformLocation(id, "vq_blend_index");
            prog->blend_weight = glGetUniformLocation(id, "vq_blend_weight");
            prog->blend_tex = glGetUniformLocation(id, "vq_blend_deltas");
            GLuint block = glGetUniformBlockIndex(id, "VqBones");
            if (block != GL_INVALID_INDEX) glUniformBlockBinding(id, block, BONE_BLOCK_BINDING);
            glUseProgram(id);
            if (prog->blend_tex >= 0) glUniform1i(prog->blend_tex, BLEND_TEXTURE_UNIT);
#ifdef VQ_GLES
            apply_uniform_defaults(id, defaults);
#endif
            // Every other uniform belongs to the material: remember its declared default so that a
            // material that does not set it gets the default, not the previous material's value.
            GLint count = 0;
            glGetProgramiv(id, GL_ACTIVE_UNIFORMS, &count);
            int unit = 0;
            for (GLint i = 0; i < count; ++i) {
                char name[256];
                GLint size = 0;
                GLenum type = 0;
                glGetActiveUniform(id, GLuint(i), sizeof(name), nullptr, &size, &type, name);
                UserUniform u;
                u.name = name;
                if (size != 1 || is_builtin_uniform(u.name) || u.name.find('[') != std::string::npos)
                    continue;
                u.type = type;
                u.location = glGetUniformLocation(id, name);
                if (u.location < 0) continue;
                if (type == GL_SAMPLER_2D) {
                    if (unit == BLEND_TEXTURE_UNIT) ++unit;
                    u.unit = unit++;
                    glUniform1i(u.location, u.unit);
                } else if (type == GL_INT || type == GL_BOOL) {
                    glGetUniformiv(id, u.location, u.idef);
                } else {
                    glGetUniformfv(id, u.location, u.def);
                }
                prog->uniforms.push_back(std::move(u));
            }
        }
        prog->key = text;
        return programs.emplace(std::move(text), std::move(prog)).first->second.get();
    }
}

void Renderer::Impl::release_freed() {
    meshes.drain(free_mesh);
    textures.drain([this](GpuTexture& t) { free_texture(t); });
    instances.drain([](GpuInstance& i) { glDeleteBuffers(1, &i.ubo); });
    materials.drain([this](GpuMaterial& m) { drop_programs(m); });
}

void Renderer::Impl::release_all() {
    release_freed();
    meshes.for_each_live(free_mesh);
    textures.for_each_live([this](GpuTexture& t) { free_texture(t); });
    instances.for_each_live([](GpuInstance& i) { glDeleteBuffers(1, &i.ubo); });
    for (auto& [text, p] : programs)
        if (p->id) glDeleteProgram(p->id);
    programs.clear();
    while (!compiling.empty()) drop_compiling(compiling.begin()->first);
}

GpuMesh* Renderer::Impl::upload_mesh(const Mesh& mesh, RenderStats& stats) {
    GpuMesh* gm = meshes.find(mesh.gpu);
    if (gm && gm->version == mesh.version()) return gm->count > 0 ? gm : nullptr;
    if (gm)
        free_mesh(*gm);
    else
        gm = &meshes.bind(mesh.gpu);
    gm->version = mesh.version();

    size_t n = mesh.positions.size();
    if (n < 3) return nullptr;
    std::vector<uint32_t> indices;
    indices.reserve(mesh.indices.size());
    for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        if (mesh.indices[i] >= n || mesh.indices[i + 1] >= n || mesh.indices[i + 2] >= n) continue;
        indices.insert(indices.end(), {mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]});
    }
    if (!mesh.indices.empty() && indices.empty()) return nullptr;

    bool skin = mesh.has_skin();
    size_t pos_bytes = n * sizeof(Vec3), uv_bytes = n * sizeof(Vec2),
           col_bytes = mesh.colors.empty() ? 0 : n * sizeof(Color);
    size_t bone_bytes = skin ? n * sizeof(glm::u16vec4) : 0, weight_bytes = skin ? n * sizeof(glm::vec4) : 0;
    size_t off_n = pos_bytes, off_uv = off_n + pos_bytes, off_c = off_uv + uv_bytes,
           off_b = off_c + col_bytes, off_w = off_b + bone_bytes, total = off_w + weight_bytes;
    std::vector<uint8_t> data(total);
    std::memcpy(data.data(), mesh.positions.data(), pos_bytes);
    auto fill = [&](size_t off, const auto& src, auto def) {
        using T = decltype(def);
        T* dst = reinterpret_cast<T*>(data.data() + off);
        for (size_t i = 0; i < n; ++i) dst[i] = i < src.size() ? src[i] : def;
    };
    fill(off_n, mesh.normals, Vec3(0, 1, 0));
    fill(off_uv, mesh.uvs, Vec2(0));
    if (col_bytes) fill(off_c, mesh.colors, Color(1));
    if (skin) {
        std::memcpy(data.data() + off_b, mesh.bone_indices.data(), bone_bytes);
        std::memcpy(data.data() + off_w, mesh.bone_weights.data(), weight_bytes);
    }

    GLuint vao = 0, vbo = 0, ebo = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(total), data.data(), GL_STATIC_DRAW);
    auto attrib = [](GLuint loc, GLint size, size_t off) {
        glEnableVertexAttribArray(loc);
        glVertexAttribPointer(loc, size, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void*>(off));
    };
    attrib(0, 3, 0);
    attrib(1, 3, off_n);
    attrib(2, 2, off_uv);
    // Without colours the attribute stays off and reads the constant white set per render: a
    // stream less for every vertex to fetch.
    if (col_bytes) attrib(3, 4, off_c);
    if (skin) {
        glEnableVertexAttribArray(4);
        glVertexAttribIPointer(4, 4, GL_UNSIGNED_SHORT, 0, reinterpret_cast<void*>(off_b));
        attrib(5, 4, off_w);
    }
    if (!indices.empty()) {
        glGenBuffers(1, &ebo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * 4), indices.data(), GL_STATIC_DRAW);
    }
    glBindVertexArray(0);
    gm->vao = vao;
    gm->vbo = vbo;
    gm->ebo = ebo;
    gm->indexed = !indices.empty();
    gm->count = GLsizei(gm->indexed ? indices.size() : n - n % 3);
    gm->triangles = int(gm->count / 3);
    gm->skin = skin;
    gm->influences = mesh.skin_influences();
    gm->vertex_count = int(n);

    // Blend-shape deltas: per shape, per vertex, a position texel then a normal texel.
    if (!mesh.blend_shapes.empty()) {
        std::vector<glm::vec4> deltas(mesh.blend_shapes.size() * n * 2, glm::vec4(0));
        for (size_t s = 0; s < mesh.blend_shapes.size(); ++s) {
            const BlendShape& b = mesh.blend_shapes[s];
            for (size_t v = 0; v < n; ++v) {
                if (v < b.position_deltas.size())
                    deltas[(s * n + v) * 2] = glm::vec4(b.position_deltas[v], 0);
                if (v < b.normal_deltas.size())
                    deltas[(s * n + v) * 2 + 1] = glm::vec4(b.normal_deltas[v], 0);
            }
        }
        GLuint buf = 0, tex = 0;
#ifdef VQ_GLES
        // Rows of BLEND_TEXTURE_WIDTH texels, as the vertex prelude reads them.
        const size_t rows = (deltas.size() + BLEND_TEXTURE_WIDTH - 1) / BLEND_TEXTURE_WIDTH;
        deltas.resize(rows * BLEND_TEXTURE_WIDTH, glm::vec4(0));
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, BLEND_TEXTURE_WIDTH, GLsizei(rows), 0, GL_RGBA, GL_FLOAT,
                     deltas.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_2D, 0);
#else
        glGenBuffers(1, &buf);
        glBindBuffer(GL_TEXTURE_BUFFER, buf);
        glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(deltas.size() * sizeof(glm::vec4)), deltas.data(),
                     GL_STATIC_DRAW);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_BUFFER, tex);
        glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, buf);
        glBindTexture(GL_TEXTURE_BUFFER, 0);
        glBindBuffer(GL_TEXTURE_BUFFER, 0);
#endif
        gm->blend_buffer = buf;
        gm->blend_texture = tex;
        gm->blend_shapes = int(mesh.blend_shapes.size());
        ++stats.blend_uploads;
    }
    return gm;
}

void Renderer::Impl::drop_upload(GpuTexture& gt) {
    if (!gt.upload) return;
    TextureUpload& up = *gt.upload;
    if (up.storage && !up.storage->ready) {
        // The worker's jobs run in order: this one runs after the storage is made.
        worker->post([job = up.storage] {
            glDeleteSync(job->fence);
            glDeleteTextures(1, &job->name);
        });
    } else if (up.mipmaps && !up.mipmaps->ready) {
        worker->post([job = up.mipmaps, name = up.name] {
            glDeleteSync(job->fence);
            glDeleteTextures(1, &name);
        });
    } else {
        if (up.storage) glDeleteSync(up.storage->fence);
        if (up.mipmaps) glDeleteSync(up.mipmaps->fence);
        if (up.name) glDeleteTextures(1, &up.name);
    }
    gt.upload.reset();
}

void Renderer::Impl::free_texture(GpuTexture& gt) {
    drop_upload(gt);
    if (gt.name) glDeleteTextures(1, &gt.name);
    gt.name = 0;
}

UploadProgress Renderer::Impl::advance_texture(const Texture& t, GpuTexture& gt, size_t max_bytes,
                                               bool sliced) {
    const Image& img = t.image();
    int levels = t.mipmaps ? mip_levels(img.width, img.height) : 1;
    if (gt.upload && (gt.upload->version != t.version() || gt.upload->width != img.width ||
                      gt.upload->height != img.height || gt.upload->levels != levels))
        drop_upload(gt);
    if (!gt.upload) {
        auto up = std::make_unique<TextureUpload>();
        up->version = t.version();
        up->width = img.width;
        up->height = img.height;
        up->levels = levels;
        up->mips.resize(size_t(levels));
        size_t bytes = size_t(img.width) * size_t(img.height) * 4;
        if (!sliced && gt.name && gt.width == img.width && gt.height == img.height && gt.levels == levels) {
            up->name = gt.name;  // at once, so rewriting in place never shows a half-written image
        } else if (sliced && worker && bytes >= WORKER_ALLOCATION_BYTES) {
            up->worker_mips = levels > 1;
            up->storage = std::make_shared<WorkerJob>();
            worker->post([job = up->storage, w = img.width, h = img.height, levels] {
                glGenTextures(1, &job->name);
                glBindTexture(GL_TEXTURE_2D, job->name);
                allocate_texture_storage(w, h, levels);
                glBindTexture(GL_TEXTURE_2D, 0);
                job->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                glFlush();
                job->ready = true;
            });
        } else {
            glGenTextures(1, &up->name);
            glBindTexture(GL_TEXTURE_2D, up->name);
            allocate_texture_storage(img.width, img.height, levels);
        }
        up->total = texture_work(img.width, img.height, levels, up->worker_mips);
        gt.upload = std::move(up);
    }
    TextureUpload& up = *gt.upload;
    UploadProgress progress{up.done, up.total, false, false};
    auto finished = [](const std::shared_ptr<WorkerJob>& job) {
        if (!job->ready || glClientWaitSync(job->fence, 0, 0) == GL_TIMEOUT_EXPIRED) return false;
        glDeleteSync(job->fence);
        job->fence = nullptr;
        return true;
    };
    if (up.storage) {
        if (!finished(up.storage)) {
            progress.waiting = true;
            return progress;
        }
        up.name = up.storage->name;
        up.storage.reset();
    }
    if (up.mipmaps) {
        if (!finished(up.mipmaps)) {
            progress.waiting = true;
            return progress;
        }
        up.mipmaps.reset();
        up.level = up.levels;
    }

    glBindTexture(GL_TEXTURE_2D, up.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    size_t spent = 0;
    while (up.level < up.levels && (spent == 0 || spent < max_bytes)) {
        int w = level_size(up.width, up.level), h = level_size(up.height, up.level);
        size_t row_cost = size_t(w) * 4 * (up.level ? MIP_ROW_COST : 1);
        size_t room = max_bytes > spent ? max_bytes - spent : 0;
        int rows = int(std::clamp<size_t>(room / row_cost, 1, size_t(h - up.row)));
        const uint8_t* src;
        if (up.level == 0) {
            src = img.pixels.data() + size_t(up.row) * size_t(w) * 4;
        } else {
            auto& mip = up.mips[size_t(up.level)];
            if (!mip) mip = uninitialised(size_t(w) * size_t(h) * 4);
            const uint8_t* above = up.level == 1 ? img.pixels.data() : up.mips[size_t(up.level - 1)].get();
            downsample_rows(above, level_size(up.width, up.level - 1), level_size(up.height, up.level - 1),
                            mip.get(), w, up.row, up.row + rows);
            src = mip.get() + size_t(up.row) * size_t(w) * 4;
        }
        // Images are stored top row first; uv (0, 0) is the top-left corner, as in glTF.
        glTexSubImage2D(GL_TEXTURE_2D, up.level, 0, up.row, w, rows, GL_RGBA, GL_UNSIGNED_BYTE, src);
        up.row += rows;
        spent += size_t(rows) * row_cost;
        if (up.row == h && up.worker_mips) {
            // Level 0 complete: the worker reads it back once these writes have reached it.
            GLsync written = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glFlush();
            up.mipmaps = std::make_shared<WorkerJob>();
            worker->post([job = up.mipmaps, written, name = up.name, w = up.width, hh = up.height,
                          levels = up.levels] {
                glClientWaitSync(written, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
                glDeleteSync(written);
                glBindTexture(GL_TEXTURE_2D, name);
                fill_mip_levels(w, hh, levels);
                glBindTexture(GL_TEXTURE_2D, 0);
                job->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
                glFlush();
                job->ready = true;
            });
            up.done = std::min(up.total, up.done + spent);
            progress.done = up.done;
            progress.waiting = true;
            return progress;
        }
        if (up.row == h) {
            ++up.level;
            up.row = 0;
            // The level above the next one is no longer needed; a big block is freed off the frame.
            if (up.level >= 2 && up.mips[size_t(up.level - 2)]) {
                auto block = std::move(up.mips[size_t(up.level - 2)]);
                if (worker &&
                    size_t(level_size(up.width, up.level - 2)) * level_size(up.height, up.level - 2) * 4 >=
                        WORKER_ALLOCATION_BYTES)
                    worker->post([b = std::shared_ptr<uint8_t[]>(std::move(block))] {});
            }
        }
    }
    up.done = std::min(up.total, up.done + spent);
    progress.done = up.done;
    if (up.level < up.levels) return progress;

    bool nearest = t.filter == Texture::Filter::NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    t.mipmaps ? (nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR)
                              : (nearest ? GL_NEAREST : GL_LINEAR));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
    GLint wrap = t.repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    if (gt.name && gt.name != up.name) glDeleteTextures(1, &gt.name);
    gt.name = up.name;
    gt.width = up.width;
    gt.height = up.height;
    gt.levels = up.levels;
    gt.version = up.version;
    up.name = 0;
    gt.upload.reset();
    if (stats) ++stats->texture_uploads;
    progress.done = progress.total;
    progress.complete = true;
    return progress;
}

GLuint Renderer::Impl::texture_name(const Texture* t) {
    if (!t) return white;
    if (t->kind() == Texture::Kind::RENDER_TARGET) {
        TargetTexture* tt = target_textures().find(t->gpu);
        return tt && tt->name ? tt->name : white;
    }
    const Image& img = t->image();
    if (img.empty()) return white;
    GpuTexture* gt = textures.find(t->gpu);
    if (gt && !gt->upload && gt->version == t->version()) return gt->name;
    // Being uploaded in slices: drawn as missing until its last slice, not uploaded at once here.
    if (gt && gt->upload && gt->upload->version == t->version()) return white;
    if (!gt) gt = &textures.bind(t->gpu);
    advance_texture(*t, *gt, SIZE_MAX, false);
    return gt->name ? gt->name : white;
}

void Renderer::Impl::set_frame_uniforms(Program& p, const glm::mat4& view, const glm::mat4& proj,
                                        const Vec3& cam, const Vec3& light_dir, const Vec3& light_color,
                                        const Vec3& ambient, float time, const Vec2& viewport) {
    if (p.frame == frame) return;
    p.frame = frame;
    if (p.inv_proj >= 0) {
        glm::mat4 inv = glm::inverse(proj);
        glUniformMatrix4fv(p.inv_proj, 1, GL_FALSE, glm::value_ptr(inv));
    }
    glUniform2f(p.viewport, viewport.x, viewport.y);
    glUniformMatrix4fv(p.view, 1, GL_FALSE, glm::value_ptr(view));
    glUniformMatrix4fv(p.proj, 1, GL_FALSE, glm::value_ptr(proj));
    glUniform3fv(p.camera, 1, glm::value_ptr(cam));
    glUniform1f(p.time, time);
    glUniform3fv(p.light_dir, 1, glm::value_ptr(light_dir));
    glUniform3fv(p.light_color, 1, glm::value_ptr(light_color));
    glUniform3fv(p.ambient, 1, glm::value_ptr(ambient));
}

void Renderer::Impl::apply_material(Program& p, const Material& m) {
    // Texture units are shared by all programs, so only a repeat of the previous draw's program and
    // material can skip this.
    if (last_program == &p && last_material == &m) return;
    last_program = &p;
    last_material = &m;
    for (const UserUniform& u : p.uniforms) {
        const MaterialParam* v = m.param(u.name);
        if (u.unit >= 0) {
            const Texture* tex = nullptr;
            if (v)
                if (auto* t = std::get_if<std::shared_ptr<Texture>>(v)) tex = t->get();
            glActiveTexture(GL_TEXTURE0 + u.unit);
            glBindTexture(GL_TEXTURE_2D, texture_name(tex));
            continue;
        }
        // Any parameter converts to the uniform's type: numbers to vectors and back.
        float f[16];
        std::memcpy(f, u.def, sizeof(f));
        GLint iv = u.idef[0];
        if (v) {
            std::visit(
                [&](auto&& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, float>) {
                        f[0] = x;
                        iv = GLint(x);
                    } else if constexpr (std::is_same_v<T, int>) {
                        f[0] = float(x);
                        iv = x;
                    } else if constexpr (std::is_same_v<T, Vec2>) {
                        f[0] = x.x, f[1] = x.y;
                    } else if constexpr (std::is_same_v<T, Vec3>) {
                        f[0] = x.x, f[1] = x.y, f[2] = x.z, f[3] = 1.0f;
                    } else if constexpr (std::is_same_v<T, Color>) {
                        f[0] = x.r, f[1] = x.g, f[2] = x.b, f[3] = x.a;
                    } else if constexpr (std::is_same_v<T, glm::mat4>) {
                        std::memcpy(f, glm::value_ptr(x), sizeof(f));
                    }
                },
                *v);
        }
        switch (u.type) {
            case GL_FLOAT:
                glUniform1f(u.location, f[0]);
                break;
            case GL_FLOAT_VEC2:
                glUniform2fv(u.location, 1, f);
                break;
            case GL_FLOAT_VEC3:
                glUniform3fv(u.location, 1, f);
                break;
            case GL_FLOAT_VEC4:
                glUniform4fv(u.location, 1, f);
                break;
            case GL_FLOAT_MAT4:
                glUniformMatrix4fv(u.location, 1, GL_FALSE, f);
                break;
            case GL_INT:
            case GL_BOOL:
                glUniform1i(u.location, iv);
                break;
            default:
                break;
        }
    }
}

void Renderer::Impl::bind_bones(const SkinnedMeshInstance& inst, RenderStats& stats) {
    GpuInstance* gi = instances.find(inst.gpu);
    if (!gi) {
        gi = &instances.bind(inst.gpu);
        glGenBuffers(1, &gi->ubo);
        glBindBuffer(GL_UNIFORM_BUFFER, gi->ubo);
        glBufferData(GL_UNIFORM_BUFFER, Skeleton3D::MAX_BONES * sizeof(glm::mat4), nullptr, GL_DYNAMIC_DRAW);
    }
    const Skeleton3D* s = inst.skeleton();
    if (s != gi->skeleton || s->pose_version() != gi->pose_version || s->rest_version() != gi->rest_version ||
        inst.skin_version() != gi->skin_version) {
        inst.compute_joint_matrices(joints);
        glBindBuffer(GL_UNIFORM_BUFFER, gi->ubo);
        if (!joints.empty())
            glBufferSubData(GL_UNIFORM_BUFFER, 0, GLsizeiptr(joints.size() * sizeof(glm::mat4)),
                            joints.data());
        gi->skeleton = s;
        gi->pose_version = s->pose_version();
        gi->rest_version = s->rest_version();
        gi->skin_version = inst.skin_version();
        ++stats.bone_uploads;
    }
    glBindBufferBase(GL_UNIFORM_BUFFER, BONE_BLOCK_BINDING, gi->ubo);
}

bool Renderer::Impl::ui_ready() {
    if (ui_program || ui_failed) return ui_program != 0;
    std::string log;
    ui_program = build_program(UI_VERTEX, UI_FRAGMENT, log);
    if (!ui_program) {
        log_warning("Renderer", strf("UI shader: %s", log.c_str()));
        ui_failed = true;
        return false;
    }
    ui_proj = glGetUniformLocation(ui_program, "proj");
    glGenVertexArrays(1, &ui_vao);
    glGenBuffers(1, &ui_vbo);
    glGenBuffers(1, &ui_ebo);
    glBindVertexArray(ui_vao);
    glBindBuffer(GL_ARRAY_BUFFER, ui_vbo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ui_ebo);
    const GLsizei stride = sizeof(Vertex2D);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, (void*)offsetof(Vertex2D, pos));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, (void*)offsetof(Vertex2D, uv));
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, (void*)offsetof(Vertex2D, color));
    glBindVertexArray(0);
    return true;
}

Renderer::Renderer() : _impl(std::make_unique<Impl>()) {
    _impl->stats = &_stats;
}

Renderer::~Renderer() {
    _impl->release_all();
    _impl->worker.reset();
    GLuint bufs[] = {_impl->text_vbo, _impl->text_ebo, _impl->ui_vbo, _impl->ui_ebo};
    glDeleteBuffers(4, bufs);
    glDeleteVertexArrays(1, &_impl->text_vao);
    glDeleteVertexArrays(1, &_impl->ui_vao);
    if (_impl->ui_program) glDeleteProgram(_impl->ui_program);
    glDeleteVertexArrays(1, &_impl->empty_vao);
    if (_impl->text_program) glDeleteProgram(_impl->text_program);
    glDeleteTextures(1, &_impl->white);
}

std::unique_ptr<Renderer> Renderer::create() {
#ifndef VQ_GLES
    if (epoxy_gl_version() < 33 || epoxy_is_desktop_gl() == 0) {
        log_warning("Renderer", "an OpenGL 3.3 core context is needed");
        return nullptr;
    }
#endif
    std::unique_ptr<Renderer> r(new Renderer());
    Impl& d = *r->_impl;
    glGenTextures(1, &d.white);
    glBindTexture(GL_TEXTURE_2D, d.white);
    const uint8_t px[4] = {255, 255, 255, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenVertexArrays(1, &d.empty_vao);
#ifndef VQ_GLES
    d.worker = GlWorker::create();  // a browser's WebGL context has no sharing threads
#endif
    r->_fallback = Material::unshaded(Color(1.0f, 0.0f, 1.0f, 1.0f));
    r->_default = Material::lit(Color(0.8f, 0.8f, 0.8f, 1.0f));

    std::string log;
    d.text_program = build_program(TEXT_VERTEX, TEXT_FRAGMENT, log);
    if (!d.text_program) log_warning("Renderer", strf("text overlay shader: %s", log.c_str()));
    d.text_viewport = glGetUniformLocation(d.text_program, "viewport");
    d.text_offset = glGetUniformLocation(d.text_program, "offset");
    d.text_scale = glGetUniformLocation(d.text_program, "scale");
    d.text_color = glGetUniformLocation(d.text_program, "color");
    glGenVertexArrays(1, &d.text_vao);
    glGenBuffers(1, &d.text_vbo);
    glGenBuffers(1, &d.text_ebo);
    glBindVertexArray(d.text_vao);
    glBindBuffer(GL_ARRAY_BUFFER, d.text_vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);  // stb_easy_font: x, y, z, rgba8
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, d.text_ebo);
    glBindVertexArray(0);
    return r;
}

uint32_t Renderer::texture_name(const Texture* texture) {
    return _impl->texture_name(texture);
}

UploadProgress Renderer::upload_slice(const Texture& texture, size_t max_bytes) {
    Impl& d = *_impl;
    if (texture.kind() != Texture::Kind::IMAGE || texture.image().empty()) return {0, 0, true, false};
    GpuTexture* gt = d.textures.find(texture.gpu);
    if (gt && !gt->upload && gt->version == texture.version()) return {0, 0, true, false};
    if (!gt) gt = &d.textures.bind(texture.gpu);
    return d.advance_texture(texture, *gt, max_bytes, true);
}

bool Renderer::upload_mesh(const Mesh& mesh) {
    return _impl->upload_mesh(mesh, _stats) != nullptr;
}

RenderResources Renderer::resources() const {
    return {_impl->meshes.size(), _impl->textures.size(), _impl->instances.size(), _impl->materials.size(),
            _impl->programs.size()};
}

void Renderer::finish() {
    glFinish();
}

Error Renderer::warm_up(const Material& material, bool skinned, bool blend_shapes, int influences) {
    int variant =
        variant_of(skinned ? std::clamp(influences, 1, Mesh::MAX_BONE_INFLUENCES) : 0, blend_shapes);
    return _impl->program_for(material, variant, _stats) ? Error::OK : Error::INVALID_DATA;
}

Error Renderer::warm_up_async(const Material& material, bool skinned, bool blend_shapes, int influences) {
    int variant =
        variant_of(skinned ? std::clamp(influences, 1, Mesh::MAX_BONE_INFLUENCES) : 0, blend_shapes);
    return _impl->warm_up_async(material, variant, _stats);
}

void Renderer::render(Node3D& root, const Camera3D* camera, RenderTarget& target,
                      const RenderEnvironment& env) {
    Impl& d = *_impl;
    d.release_freed();
    RenderTarget::resolve_all();  // canvases drawn earlier may be sampled now
    ++d.frame;
    d.last_program = nullptr;
    d.last_material = nullptr;
    int compiled = _stats.programs_compiled;
    _stats = RenderStats{};
    _stats.programs_compiled = compiled;

    target.bind_for_drawing();
    Color clear = env.clear_color.a >= 0 ? env.clear_color : target.clear_color;
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    if (env.clear) {
        glClearColor(clear.r, clear.g, clear.b, clear.a);
#ifdef VQ_GLES
        glClearDepthf(1.0f);
#else
        glClearDepth(1.0);
#endif
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    if (!camera) camera = find_current_camera(root);
    if (!camera) return;
    glVertexAttrib4f(3, 1.0f, 1.0f, 1.0f, 1.0f);  // COLOR of meshes without colours

    glm::mat4 view = camera->view();
    glm::mat4 proj = camera->projection(float(target.width()) / float(target.height()));
    Vec3 cam_pos = camera->global_position();
    Vec3 light_dir = glm::normalize(env.default_light_direction);
    Vec3 light_color = env.default_light ? env.default_light_color * env.default_light_energy : Vec3(0);
    Vec3 ambient = env.ambient_color * env.ambient_energy;

    d.opaque.clear();
    d.transparent.clear();
    uint32_t seq = 0;
    // Visibility is inherited, up to the node drawn as the scene.
    auto shown = [&root](const Node3D* n) {
        for (;; n = n->parent()) {
            if (!n->visible()) return false;
            if (n == &root) return true;
        }
    };
    DrawableList& drawables = root.drawables();
    for (DirectionalLight3D* l : drawables.lights())
        if (shown(l)) {
            light_dir = l->direction();
            light_color = Vec3(l->color) * l->energy;
            break;
        }
    for (MeshInstance* mi : drawables.meshes()) {
        if (!mi->mesh() || !shown(mi)) continue;
        GpuMesh* gm = d.upload_mesh(*mi->mesh(), _stats);
        if (!gm) {
            ++_stats.skipped;
            continue;
        }
        bool skinned = false;
        glm::mat4 model;
        const Skeleton3D* skeleton = mi->drawable_kind() == DrawableKind::SKINNED_MESH && gm->skin
                                         ? static_cast<SkinnedMeshInstance*>(mi)->skeleton()
                                         : nullptr;
        if (skeleton) {
            skinned = true;
            model = skeleton->global_transform().to_mat4();
        } else {
            model = mi->global_transform().to_mat4();
        }
        bool blend = gm->blend_shapes > 0;
        int variant = variant_of(skinned ? gm->influences : 0, blend);
        glm::vec4 centre = view * model * glm::vec4(mi->mesh()->aabb().center(), 1.0f);
        const Material* mat = mi->material() ? mi->material().get() : _default.get();
        for (int pass = 0; mat && pass < 8; ++pass, mat = mat->next_pass.get()) {
            Program* prog = d.program_for(*mat, variant, _stats);
            bool fallback = false;
            const Material* used = mat;
            if (!prog) {
                used = _fallback.get();
                prog = d.program_for(*used, variant, _stats);
                fallback = true;
                if (!prog) continue;
            }
            DrawItem item{mi,    used,    prog,  gm,      model, centre.z, used->render_priority,
                          seq++, skinned, blend, fallback};
            (used->transparent ? d.transparent : d.opaque).push_back(item);
        }
    }

    std::sort(d.opaque.begin(), d.opaque.end(), [](const DrawItem& a, const DrawItem& b) {
        if (a.program != b.program) return a.program < b.program;
        if (a.material != b.material) return a.material < b.material;
        return a.seq < b.seq;
    });
    // Back to front: view-space z grows toward the camera.
    std::stable_sort(d.transparent.begin(), d.transparent.end(), [](const DrawItem& a, const DrawItem& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.seq < b.seq;
    });

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glFrontFace(GL_CCW);
    glCullFace(GL_BACK);
    glDisable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    Program* current = nullptr;
    GLuint current_vao = 0;
    int cull_state = -1, depth_test_state = 1, depth_write_state = 1, front_state = 0;
    bool blend_on = false;
    auto draw = [&](const DrawItem& it) {
        if (it.program != current) {
            current = it.program;
            glUseProgram(current->id);
        }
        d.set_frame_uniforms(*current, view, proj, cam_pos, light_dir, light_color, ambient, _time,
                             Vec2(float(target.width()), float(target.height())));
        d.apply_material(*current, *it.material);
        const Material& m = *it.material;
        int cull = m.double_sided ? 0 : (m.cull_front_faces ? 2 : 1);
        if (cull != cull_state) {
            cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
            if (cull) glCullFace(cull == 2 ? GL_FRONT : GL_BACK);
            cull_state = cull;
        }
        if (int(m.depth_test) != depth_test_state) {
            m.depth_test ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
            depth_test_state = m.depth_test;
        }
        if (int(m.depth_write) != depth_write_state) {
            glDepthMask(m.depth_write ? GL_TRUE : GL_FALSE);
            depth_write_state = m.depth_write;
        }
        if (m.transparent != blend_on) {
            m.transparent ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
            blend_on = m.transparent;
        }
        // A mirrored model (negative determinant) turns its triangles around.
        int front = glm::determinant(glm::mat3(it.model)) < 0 ? 1 : 0;
        if (front != front_state) {
            glFrontFace(front ? GL_CW : GL_CCW);
            front_state = front;
        }
        glUniformMatrix4fv(current->model, 1, GL_FALSE, glm::value_ptr(it.model));
        glm::mat3 nm = glm::transpose(glm::inverse(glm::mat3(it.model)));
        glUniformMatrix3fv(current->normal, 1, GL_FALSE, glm::value_ptr(nm));
        if (it.skinned) {
            d.bind_bones(*static_cast<const SkinnedMeshInstance*>(it.instance), _stats);
            ++_stats.skinned_draws;
        }
        if (it.blend) {
            d.blend_index.clear();
            d.blend_weight.clear();
            const auto& w = it.instance->blend_shape_weights();
            for (int i = 0; i < int(w.size()) && i < it.mesh->blend_shapes; ++i)
                if (w[i] != 0.0f && int(d.blend_index.size()) < MAX_ACTIVE_BLEND) {
                    d.blend_index.push_back(i);
                    d.blend_weight.push_back(w[i]);
                }
            glUniform1i(current->blend_count, GLint(d.blend_index.size()));
            glUniform1i(current->blend_vc, it.mesh->vertex_count);
            if (!d.blend_index.empty()) {
                glUniform1iv(current->blend_index, GLsizei(d.blend_index.size()), d.blend_index.data());
                glUniform1fv(current->blend_weight, GLsizei(d.blend_weight.size()), d.blend_weight.data());
            }
            glActiveTexture(GL_TEXTURE0 + BLEND_TEXTURE_UNIT);
            glBindTexture(BLEND_TEXTURE_TARGET, it.mesh->blend_texture);
        }
        GLuint vao = it.mesh->vao;
        if (vao != current_vao) {
            glBindVertexArray(vao);
            current_vao = vao;
        }
        if (_draw_calls_enabled) {
            if (it.mesh->indexed)
                glDrawElements(GL_TRIANGLES, it.mesh->count, GL_UNSIGNED_INT, nullptr);
            else
                glDrawArrays(GL_TRIANGLES, 0, it.mesh->count);
        }
        ++_stats.draw_calls;
        _stats.triangles += it.mesh->triangles;
        if (it.fallback) ++_stats.fallback_draws;
    };
    for (const DrawItem& it : d.opaque) draw(it);
    for (const DrawItem& it : d.transparent) draw(it);

    glBindVertexArray(0);
    glUseProgram(0);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glActiveTexture(GL_TEXTURE0);
}

float Renderer::text_width(std::string_view text, float scale) {
    float widest = 0;
    for (const std::string& line : split(text, '\n')) {
        std::string l = overlay_ascii(line);
        widest = std::max(widest, float(stb_easy_font_width(l.data())));
    }
    return widest * scale;
}

// The overlay font has ASCII only: common punctuation becomes its ASCII look-alike, any other
// character a "?", so a status line never shows the bytes of a UTF-8 sequence as garbage.
std::string overlay_ascii(std::string_view text) {
    static const std::pair<const char*, const char*> LOOKALIKE[] = {
        {"\xe2\x80\x94", "-"},  {"\xe2\x80\x93", "-"}, {"\xc2\xb7", "."},     {"\xe2\x80\x9c", "\""},
        {"\xe2\x80\x9d", "\""}, {"\xe2\x80\x98", "'"}, {"\xe2\x80\x99", "'"}, {"\xe2\x80\xa6", "..."},
        {"\xc2\xa0", " "},      {"\xc3\x97", "x"},
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        std::string_view seq = text.substr(i, len);
        const char* ascii = "?";
        for (const auto& [utf8, look] : LOOKALIKE)
            if (seq == utf8) ascii = look;
        out += ascii;
        i += len;
    }
    return out;
}

void Renderer::draw_text(RenderTarget& target, float x, float y, std::string_view text, float scale,
                         Color color) {
    Impl& d = *_impl;
    if (!d.text_program || text.empty()) return;
    std::string s = overlay_ascii(text);
    // stb_easy_font writes 4 vertices of 16 bytes per quad; about 270 bytes per character is its
    // own recommendation for the buffer.
    std::vector<char> buf(s.size() * 300 + 64);
    int quads = stb_easy_font_print(0, 0, s.data(), nullptr, buf.data(), int(buf.size()));
    if (quads <= 0) return;
    target.bind_for_drawing();
    glBindVertexArray(d.text_vao);
    glBindBuffer(GL_ARRAY_BUFFER, d.text_vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(quads) * 64, buf.data(), GL_STREAM_DRAW);
    if (size_t(quads) > d.text_quads) {
        std::vector<uint32_t> idx;
        idx.reserve(size_t(quads) * 6);
        for (uint32_t q = 0; q < uint32_t(quads); ++q)
            idx.insert(idx.end(), {q * 4, q * 4 + 1, q * 4 + 2, q * 4, q * 4 + 2, q * 4 + 3});
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(idx.size() * 4), idx.data(), GL_STATIC_DRAW);
        d.text_quads = size_t(quads);
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(d.text_program);
    glUniform2f(d.text_viewport, float(target.width()), float(target.height()));
    glUniform1f(d.text_scale, scale);
    float shadow = std::max(1.0f, scale * 0.5f);
    glUniform2f(d.text_offset, x + shadow, y + shadow);
    glUniform4f(d.text_color, 0.0f, 0.0f, 0.0f, 0.75f * color.a);
    glDrawElements(GL_TRIANGLES, quads * 6, GL_UNSIGNED_INT, nullptr);
    glUniform2f(d.text_offset, x, y);
    glUniform4f(d.text_color, color.r, color.g, color.b, color.a);
    glDrawElements(GL_TRIANGLES, quads * 6, GL_UNSIGNED_INT, nullptr);
    glBindVertexArray(0);
    glUseProgram(0);
    glDisable(GL_BLEND);
}

void Renderer::draw_2d(const DrawList2D& list, RenderTarget& target, Color clear) {
    Impl& d = *_impl;
    target.bind_for_drawing();
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear.r, clear.g, clear.b, clear.a);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (list.commands.empty() || !d.ui_ready()) return;
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    glUseProgram(d.ui_program);
    const float l = list.origin.x, r = list.origin.x + list.size.x;
    const float t = list.origin.y, b = list.origin.y + list.size.y;
    const float proj[16] = {
        2.0f / (r - l),    0, 0, 0, 0, 2.0f / (b - t), 0, 0, 0, 0, -1, 0, (r + l) / (l - r),
        (t + b) / (t - b), 0, 1};
    glUniformMatrix4fv(d.ui_proj, 1, GL_FALSE, proj);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(d.ui_vao);
    glBindBuffer(GL_ARRAY_BUFFER, d.ui_vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(list.vertices.size() * sizeof(Vertex2D)), list.vertices.data(),
                 GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(list.indices.size() * sizeof(uint16_t)),
                 list.indices.data(), GL_STREAM_DRAW);
    for (const DrawCommand2D& c : list.commands) {
        const Vec2 lo = c.clip_min - list.origin, hi = c.clip_max - list.origin;
        if (hi.x <= lo.x || hi.y <= lo.y || c.index_count == 0) continue;
        glScissor(int(lo.x), int(lo.y), int(hi.x - lo.x), int(hi.y - lo.y));
        glBindTexture(GL_TEXTURE_2D, d.texture_name(c.texture));
#ifdef VQ_GLES
        // GLES 3.0 has no base vertex: the attributes start at it instead.
        const uintptr_t base = uintptr_t(c.base_vertex) * sizeof(Vertex2D);
        const GLsizei stride = sizeof(Vertex2D);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, (void*)(base + offsetof(Vertex2D, pos)));
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, (void*)(base + offsetof(Vertex2D, uv)));
        glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                              (void*)(base + offsetof(Vertex2D, color)));
        glDrawElements(GL_TRIANGLES, GLsizei(c.index_count), GL_UNSIGNED_SHORT,
                       (void*)(uintptr_t(c.first_index) * sizeof(uint16_t)));
#else
        glDrawElementsBaseVertex(GL_TRIANGLES, GLsizei(c.index_count), GL_UNSIGNED_SHORT,
                                 (void*)(uintptr_t(c.first_index) * sizeof(uint16_t)), GLint(c.base_vertex));
#endif
    }
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glBindVertexArray(0);
    glUseProgram(0);
}

}  // namespace vq
