/*
 * Rasterises one font atlas on the CPU and draws ImGui's triangle lists with it into render
 * targets. The atlas is a function-local static built on first use, so text can be measured before
 * any GL object exists. UiGpu::acquire() hands out one shared instance through a weak pointer; its
 * _build() compiles the program, records the vertex layout and uploads the atlas, whose texture ID
 * then reaches render() through the draw commands. render() joins all lists of a frame into two
 * buffers, draws them command by command, and puts back the bindings and switches it saved first.
 */
#include "platform/ui/ui_gpu.h"

#include <epoxy/gl.h>
#include <imgui_freetype.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/core/log.h"
#include "platform/render/render_target.h"
#include "platform/ui/control.h"

namespace vq {

namespace {

// Every glyph the shell's texts use: Latin-1, Latin Extended-A, dashes, quotes, bullets and the
// ellipsis, per mille and guillemets, the euro, arrows, minus, triangles and check marks.
const ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x2030,
                                0x203A, 0x20AC, 0x20AC, 0x2190, 0x2199, 0x2212, 0x2212,
                                0x25B2, 0x25C0, 0x2713, 0x2717, 0};

// Tried in this order; the first path that exists is used for every size, and later ones are not
// looked at.
const char* const FONT_FILES[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"};

// Holds the ImGui atlas and one font per entry of UI_FONT_SIZES, at the same index, which
// ui_font() relies on to turn a size into a font.
struct Atlas {
    ImFontAtlas atlas;
    ImFont* fonts[std::size(UI_FONT_SIZES)] = {};

    Atlas() {
        const char* file = nullptr;
        for (const char* f : FONT_FILES)
            if (std::filesystem::exists(f)) {
                file = f;
                break;
            }
        // Without a file the loop below still fills every slot, so ui_font() has a font to return;
        // the texts only lose the glyphs that ImGui's own font lacks.
        if (!file)
            log_warning("UiCanvas", "no DejaVu Sans or Noto Sans font file; texts use ImGui's own font");
        atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
        atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
        // Sampling is linear, so neighbouring glyphs need a gap or their edges would bleed into
        // each other.
        atlas.TexGlyphPadding = 1;
        for (size_t i = 0; i < std::size(UI_FONT_SIZES); ++i) {
            ImFontConfig cfg;
            cfg.SizePixels = float(UI_FONT_SIZES[i]);
            if (file) {
                // ImGui keeps the pointer to the ranges rather than a copy until the atlas is
                // built, so GLYPH_RANGES has to outlive this call; as a namespace constant it
                // does.
                fonts[i] = atlas.AddFontFromFileTTF(file, cfg.SizePixels, &cfg, GLYPH_RANGES);
            } else {
                // The size in cfg matters here too: left at 0, ImGui would use its own default
                // size for every slot.
                fonts[i] = atlas.AddFontDefault(&cfg);
            }
        }
        atlas.Build();
    }
};

// A function-local static: the first caller pays for loading and rasterising all sizes, later
// calls return the same object.
Atlas& atlas_data() {
    static Atlas a;
    return a;
}

// Weak, so this reference does not keep the GL objects alive: they go when the last shared pointer
// from acquire() is dropped.
std::weak_ptr<UiGpu>& live_gpu() {
    static std::weak_ptr<UiGpu> g;
    return g;
}

const char* VERTEX_SRC = R"(#version 330 core
uniform mat4 proj;
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
out vec2 uv;
out vec4 color;
void main() {
    uv = in_uv;
    color = in_color;
    gl_Position = proj * vec4(in_pos, 0.0, 1.0);
}
)";

// The vertex colour multiplies the texel. A glyph texel reads as white with its coverage as alpha,
// so text takes the vertex colour and only its alpha is scaled; a texture with colours of its own
// is tinted instead.
const char* FRAGMENT_SRC = R"(#version 330 core
uniform sampler2D tex;
in vec2 uv;
in vec4 color;
out vec4 out_color;
void main() { out_color = color * texture(tex, uv); }
)";

// Returns the shader's name, or 0 after logging the driver's message. GL never gives 0 to a
// shader, so _build() can test the result directly.
GLuint compile(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        log_warning("UiCanvas", std::string("shader does not compile: ") + log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

ImFontAtlas& ui_font_atlas() {
    return atlas_data().atlas;
}

ImFont* ui_font(int px) {
    Atlas& a = atlas_data();
    size_t best = 0;
    // The strict comparison lets the earlier, smaller size win a tie: 17 is one away from both 16
    // and 18 and gets 16. Sizes beyond the ends get the end, so 100 gets 48.
    for (size_t i = 1; i < std::size(UI_FONT_SIZES); ++i)
        if (std::abs(UI_FONT_SIZES[i] - px) < std::abs(UI_FONT_SIZES[best] - px)) best = i;
    return a.fonts[best];
}

Vec2 ui_text_size(int px, std::string_view text, float wrap_px) {
    ImFont* f = ui_font(px);
    // Measures at the chosen font's real size, not at px, so the result matches what is drawn.
    // FLT_MAX sets no width limit, and a wrap_px of 0 turns wrapping off.
    ImVec2 s = f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap_px, text.data(), text.data() + text.size());
    // Rounded up, because a box even a fraction of a pixel narrower than the text could make it
    // wrap or be cut.
    return Vec2(std::ceil(s.x), std::ceil(s.y));
}

std::shared_ptr<UiGpu> UiGpu::acquire() {
    if (auto g = live_gpu().lock()) return g;
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    std::shared_ptr<UiGpu> g(new UiGpu());
    // On failure g is destroyed here and live_gpu() stays unset, so a later acquire() tries the
    // build again.
    if (!g->_build()) return nullptr;
    live_gpu() = g;
    return g;
}

bool UiGpu::_build() {
    GLuint vs = compile(GL_VERTEX_SHADER, VERTEX_SRC), fs = compile(GL_FRAGMENT_SHADER, FRAGMENT_SRC);
    if (!vs || !fs) return false;
    _program = glCreateProgram();
    glAttachShader(_program, vs);
    glAttachShader(_program, fs);
    glLinkProgram(_program);
    // GL only flags an attached shader for deletion; it is freed when the program that holds it
    // goes.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(_program, GL_LINK_STATUS, &ok);
    if (!ok) {
        log_warning("UiCanvas", "the UI program does not link");
        return false;
    }
    _loc_proj = glGetUniformLocation(_program, "proj");
    _loc_tex = glGetUniformLocation(_program, "tex");

    // The setup below binds its own objects; the caller's are noted here and bound again once each
    // part is done.
    GLint old_vao = 0, old_buf = 0, old_tex = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &old_vao);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &old_buf);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_tex);
    glGenVertexArrays(1, &_vao);
    glGenBuffers(1, &_vbo);
    glGenBuffers(1, &_ebo);
    glBindVertexArray(_vao);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    // The element buffer binding is stored in the vertex array, so _vao must already be bound
    // here; render() then gets _ebo just by binding _vao.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _ebo);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    // Each attribute remembers the buffer bound to GL_ARRAY_BUFFER at this call, so _vbo has to be
    // bound first. The offsets come from ImDrawVert itself and follow its layout.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), (void*)offsetof(ImDrawVert, pos));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), (void*)offsetof(ImDrawVert, uv));
    // Normalised: the four colour bytes reach the shader as 0 to 1, so 255 becomes 1.0.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert),
                          (void*)offsetof(ImDrawVert, col));
    glBindVertexArray(GLuint(old_vao));
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(old_buf));

    // The atlas is coverage only: sample it as white with the coverage as alpha.
    ImFontAtlas& atlas = ui_font_atlas();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
    glGenTextures(1, &_font_tex);
    glBindTexture(GL_TEXTURE_2D, _font_tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    // Rows of the one-byte pixels are packed tightly. With GL's default alignment of 4, a width
    // that is not a multiple of 4 would make each row start at the wrong byte.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, GLuint(old_tex));
    // ImGui copies this ID into the commands that draw with the atlas, and render() casts it back
    // to the texture name to bind.
    atlas.SetTexID((ImTextureID)(intptr_t)_font_tex);
    return true;
}

// Needs the GL context current. Names still 0 are skipped, so an instance whose _build() stopped
// halfway can be destroyed as well.
UiGpu::~UiGpu() {
    if (_font_tex) glDeleteTextures(1, &_font_tex);
    if (_vbo) glDeleteBuffers(1, &_vbo);
    if (_ebo) glDeleteBuffers(1, &_ebo);
    if (_vao) glDeleteVertexArrays(1, &_vao);
    if (_program) glDeleteProgram(_program);
    // The atlas stays for the next instance, so it must not keep the name of a deleted texture.
    ui_font_atlas().SetTexID(nullptr);
}

void UiGpu::render(const ImDrawData& data, RenderTarget& target, Color clear) {
    GLint old_program = 0, old_vao = 0, old_tex = 0, old_active = 0, old_fbo = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &old_program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &old_vao);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &old_active);
    // Unit 0 is made active before its texture is queried, since that query answers for the active
    // unit; the caller's unit was saved just above.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_tex);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &old_fbo);
    GLint old_viewport[4];
    glGetIntegerv(GL_VIEWPORT, old_viewport);
    const bool depth = glIsEnabled(GL_DEPTH_TEST), cull = glIsEnabled(GL_CULL_FACE);
    const bool blend = glIsEnabled(GL_BLEND), scissor = glIsEnabled(GL_SCISSOR_TEST);

    target.bind_for_drawing();
    // glClear obeys the scissor box, so a box left by the caller would leave part of the target
    // uncleared.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // Alpha gets its own factors so that coverage adds up in the target: alpha 0.5 over 0.5 gives
    // 0.5 + 0.5 * 0.5 = 0.75, where using the source alpha twice would give 0.5.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_SCISSOR_TEST);

    // Edges of the canvas in ImGui's coordinates. With a display of 800 by 600 at the origin, the
    // matrix below takes x from 0..800 to -1..1 and y = 0 to -1, y = 600 to 1.
    const float l = data.DisplayPos.x, r = data.DisplayPos.x + data.DisplaySize.x;
    const float t = data.DisplayPos.y, b = data.DisplayPos.y + data.DisplaySize.y;
    // The canvas's top row goes to GL row 0, where an uploaded image keeps its top row: materials
    // then sample a canvas upright with the same texture coordinates as any image.
    const float proj[16] = {
        2.0f / (r - l),    0, 0, 0, 0, 2.0f / (b - t), 0, 0, 0, 0, -1, 0, (r + l) / (l - r),
        (t + b) / (t - b), 0, 1};
    glUseProgram(_program);
    glUniformMatrix4fv(_loc_proj, 1, GL_FALSE, proj);
    glUniform1i(_loc_tex, 0);
    glBindVertexArray(_vao);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);

    // clear() keeps the capacity, so after the largest frame so far these vectors stop allocating.
    _vertices.clear();
    _indices.clear();
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        _vertices.insert(_vertices.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
        _indices.insert(_indices.end(), list->IdxBuffer.begin(), list->IdxBuffer.end());
    }
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(_vertices.size() * sizeof(ImDrawVert)), _vertices.data(),
                 GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(_indices.size() * sizeof(ImDrawIdx)), _indices.data(),
                 GL_STREAM_DRAW);
    // Where the current list starts in the joined buffers. Indices count from their own list's
    // first vertex: after a list of 100 vertices and 150 indices, the next list reads from index
    // 150 on with 100 added to each. The base vertex is added by GL, so 16-bit indices still reach
    // past vertex 65535.
    size_t vtx_base = 0, idx_base = 0;
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Callback commands are passed over, and their callback is not run.
            if (cmd.UserCallback) continue;
            // Clip rectangles are in display coordinates; taking off the display's origin gives
            // target pixels, one unit to a pixel. The projection puts the top at row 0, so y needs
            // no flip for glScissor.
            const float x0 = cmd.ClipRect.x - l, y0 = cmd.ClipRect.y - t;
            const float x1 = cmd.ClipRect.z - l, y1 = cmd.ClipRect.w - t;
            // An empty rectangle shows nothing, and a negative width or height would be a GL
            // error.
            if (x1 <= x0 || y1 <= y0) continue;
            glScissor(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
            glBindTexture(GL_TEXTURE_2D, GLuint(intptr_t(cmd.GetTexID())));
            glDrawElementsBaseVertex(GL_TRIANGLES, GLsizei(cmd.ElemCount),
                                     sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                                     (void*)(intptr_t)((idx_base + cmd.IdxOffset) * sizeof(ImDrawIdx)),
                                     GLint(vtx_base + cmd.VtxOffset));
        }
        // Advanced after the list's commands and in the order the lists were joined above; the two
        // loops have to walk the lists alike.
        vtx_base += size_t(list->VtxBuffer.Size);
        idx_base += size_t(list->IdxBuffer.Size);
    }

    glUseProgram(GLuint(old_program));
    glBindVertexArray(GLuint(old_vao));
    // Bound while unit 0 is still active, as the saved texture belongs to that unit; only then
    // does the caller's unit come back.
    glBindTexture(GL_TEXTURE_2D, GLuint(old_tex));
    glActiveTexture(GLenum(old_active));
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(old_fbo));
    glViewport(old_viewport[0], old_viewport[1], old_viewport[2], old_viewport[3]);
    depth ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
    blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    scissor ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
}

}  // namespace vq
