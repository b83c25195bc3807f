// Renderer: draws a scene tree (MeshInstance, SkinnedMeshInstance, one DirectionalLight3D) from a
// Camera3D into a RenderTarget with OpenGL 3.3 core. It owns the GPU state of every scene resource
// it draws (mesh buffers, textures, bone buffers, programs), reached through the resources'
// GpuHandles: made on first use, uploaded again when the data's version changes, and freed at the
// next render after the handle is released, whichever thread released it. It draws what the
// scene's DrawableList holds rather than walking the tree. Each distinct shader source is
// compiled once; a shader that fails to compile is logged once and its surfaces drawn with the
// fallback material. Skinning (up to 4 weights, as many as the mesh uses; up to 256 bones)
// and blend shapes run on the GPU; nothing per vertex is done on the CPU per frame. Opaque
// objects draw first, then transparent ones by render priority and back to front. Also draws a
// bitmap-font text overlay, and the 2D draw lists of UI canvases (draw_2d: textured, scissored,
// alpha-blended triangles into a render target; their textures are scene Textures like any
// other). One per GL context, owned by the Display (or a test). Main thread, with the context
// current.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/render/render_target.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/material.h"
#include "platform/scene/mesh.h"

namespace vq {

class Node3D;

// What a UI canvas draws in a frame: indexed triangles in pixels, grouped into commands that each
// sample one texture within a scissor rectangle. The canvas fills it; the renderer draws it.
struct Vertex2D {
    Vec2 pos;        // pixels
    Vec2 uv;         // texture coordinates, (0, 0) at the texture's top-left
    uint32_t color;  // RGBA8, red in the lowest byte; multiplies the texture
};
struct DrawCommand2D {
    const Texture* texture = nullptr;     // nullptr: white
    Vec2 clip_min{0.0f}, clip_max{0.0f};  // scissor rectangle, pixels, in the vertices' coordinates
    uint32_t first_index = 0, index_count = 0;
    uint32_t base_vertex = 0;  // added to every index of the command
};
struct DrawList2D {
    Vec2 origin{0.0f}, size{0.0f};  // the pixel area that covers the whole target
    std::vector<Vertex2D> vertices;
    std::vector<uint16_t> indices;
    std::vector<DrawCommand2D> commands;  // drawn in order, alpha-blended
};

// Per-render lighting and background.
struct RenderEnvironment {
    bool clear = true;
    // Overrides the target's clear colour when its alpha is >= 0.
    Color clear_color{0.0f, 0.0f, 0.0f, -1.0f};
    Vec3 ambient_color{1.0f, 1.0f, 1.0f};
    float ambient_energy = 0.3f;
    // Used when the scene holds no visible DirectionalLight3D.
    bool default_light = true;
    Vec3 default_light_direction{-0.35f, -0.8f, -0.5f};
    Vec3 default_light_color{1.0f, 1.0f, 1.0f};
    float default_light_energy = 0.8f;
};

struct RenderStats {
    int draw_calls = 0;
    int triangles = 0;
    int skinned_draws = 0;
    int fallback_draws = 0;     // surfaces drawn with the fallback material
    int skipped = 0;            // meshes without usable vertices
    int bone_uploads = 0;       // skinned instances whose bone matrices were re-uploaded
    int blend_uploads = 0;      // meshes whose blend-shape deltas were uploaded
    int texture_uploads = 0;    // image textures uploaded (or updated in place)
    int programs_compiled = 0;  // in total, since the renderer was made
};

// GPU state the renderer holds now, by kind of handle: what is still bound and not yet freed.
struct RenderResources {
    size_t meshes = 0, textures = 0, instances = 0, materials = 0, programs = 0;
};

// How far the upload of one resource in slices has got (Renderer::upload_slice). Work is counted
// in bytes copied or filtered.
struct UploadProgress {
    size_t done = 0, total = 0;
    bool complete = false;
    // Its storage is being made off the main thread: nothing was done; try again next frame.
    bool waiting = false;
};

// `text` in the overlay font's ASCII (what draw_text shows).
std::string overlay_ascii(std::string_view text);

class Renderer {
public:
    // Needs a current GL 3.3 core context; nullptr (and a warning) otherwise.
    static std::unique_ptr<Renderer> create();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Draws `root` as seen by `camera` (nullptr: the first current camera in the tree; none:
    // nothing but the clear).
    void render(Node3D& root, const Camera3D* camera, RenderTarget& target,
                const RenderEnvironment& env = {});

    // Text over what the target holds, top-left corner at pixel (x, y), glyphs about 7 * scale
    // pixels high, with a one-pixel dark shadow for readability. Newlines start new lines.
    // ASCII only: other characters show as a look-alike ("—" as "-") or "?".
    void draw_text(RenderTarget& target, float x, float y, std::string_view text, float scale = 2.0f,
                   Color color = Color(1.0f));
    static float text_width(std::string_view text, float scale = 2.0f);

    // Clears the target to `clear` and draws the list into it (UI canvases). The canvas's top row
    // goes to the texture's row 0, as an uploaded image's does.
    void draw_2d(const DrawList2D& list, RenderTarget& target, Color clear);

    // Compiles the program a material needs ahead of its first draw. INVALID_DATA when it does
    // not compile (logged once, as for a draw). A skinned mesh's program reads the weight slots
    // it uses (Mesh::skin_influences).
    Error warm_up(const Material& material, bool skinned = false, bool blend_shapes = false,
                  int influences = Mesh::MAX_BONE_INFLUENCES);
    // As warm_up, with the compile and link on the GL worker where there is one (a cold compile
    // can take more than a frame on a software driver): BUSY while they are under way, to be
    // asked again on a later frame; then as warm_up. A draw that needs the program meanwhile
    // compiles it itself.
    Error warm_up_async(const Material& material, bool skinned = false, bool blend_shapes = false,
                        int influences = Mesh::MAX_BONE_INFLUENCES);

    // The GL name of a texture, uploading it when needed (white for a missing or empty image).
    uint32_t texture_name(const Texture* texture);

    // Uploads a resource over several frames: each call does one slice of about `max_bytes` of
    // work (at least one row band or chunk, whatever the limit) and says how far it has got. A
    // texture's storage is made first (off the main thread where the context can share, as
    // large storage is slow to make on a software driver), then level 0 goes up in row bands
    // and each mip level is box-filtered from the one above: by the same thread as the storage
    // where it was made off the main thread (the calls say `waiting` meanwhile), else in bands
    // like level 0. Until the last slice, draws treat the resource as not uploaded and do not
    // upload it themselves: a texture samples as white, as a missing one does. Changed data
    // restarts the upload; a resource already uploaded at its current version is complete at
    // once.
    UploadProgress upload_slice(const Texture& texture, size_t max_bytes);
    // Makes a mesh's buffers ahead of its first draw (nothing when they are current). False when
    // the mesh has nothing to draw, as a draw would skip it.
    bool upload_mesh(const Mesh& mesh);

    const std::shared_ptr<Material>& fallback_material() const { return _fallback; }
    const std::shared_ptr<Material>& default_material() const { return _default; }
    const RenderStats& stats() const { return _stats; }
    RenderResources resources() const;
    void set_time(float seconds) { _time = seconds; }
    // Benchmarks only: do everything but the GL draw calls themselves, to time the renderer's own
    // submit work apart from a software driver's vertex processing inside those calls.
    void set_draw_calls_enabled(bool on) { _draw_calls_enabled = on; }
    // Waits until the GPU has executed everything submitted.
    void finish();

private:
    Renderer();
    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::shared_ptr<Material> _fallback, _default;
    RenderStats _stats;
    float _time = 0.0f;
    bool _draw_calls_enabled = true;
};

}  // namespace vq
