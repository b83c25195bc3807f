// Renderer speed: CPU time (of the rendering thread, reported as Time) to submit a frame of 32 skinned meshes
// (20,000 triangles, 80 bones each), kept apart from the GPU's execution (llvmpipe runs asynchronously), and
// the headless frame time at 1280 x 720 with everything executed.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdlib>

#include "platform/render/display.h"
#include "platform/render/floor.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/primitive_meshes.h"
#include "platform/scene/skeleton_3d.h"
#include "platform/scene/skinned_mesh_instance.h"

namespace vq {
namespace {

constexpr int MESHES = 32, BONES = 80, SEGMENTS = 50, RINGS = 201;  // 50 * 200 * 2 = 20,000 triangles

Display& display() {
    static std::unique_ptr<Display> d = Display::open_offscreen(1280, 720);
    return *d;
}

// A 1.6 m tube along a chain of bones, each ring weighted to its two nearest bones, with one
// blend shape.
std::shared_ptr<Mesh> make_tube() {
    auto m = std::make_shared<Mesh>();
    BlendShape bulge{"Bulge", {}, {}};
    for (int r = 0; r < RINGS; ++r) {
        float t = float(r) / (RINGS - 1), y = t * 1.6f;
        float b = t * (BONES - 1);
        int b0 = std::min(int(b), BONES - 2);
        float w = b - b0;
        for (int s = 0; s < SEGMENTS; ++s) {
            float a = 2 * PI * s / SEGMENTS;
            Vec3 dir(std::sin(a), 0, std::cos(a));
            m->positions.push_back(dir * 0.1f + Vec3(0, y, 0));
            m->normals.push_back(dir);
            m->uvs.push_back(Vec2(float(s) / SEGMENTS, t));
            m->bone_indices.push_back(glm::u16vec4(b0, b0 + 1, 0, 0));
            m->bone_weights.push_back(glm::vec4(1 - w, w, 0, 0));
            bulge.position_deltas.push_back(dir * 0.02f);
        }
    }
    for (int r = 0; r + 1 < RINGS; ++r)
        for (int s = 0; s < SEGMENTS; ++s) {
            uint32_t a = r * SEGMENTS + s, b = r * SEGMENTS + (s + 1) % SEGMENTS;
            m->indices.insert(m->indices.end(), {a, a + SEGMENTS, b, b, a + SEGMENTS, b + SEGMENTS});
        }
    m->blend_shapes.push_back(std::move(bulge));
    return m;
}

struct Crowd {
    Node3D root;
    Camera3D* camera;
    std::vector<Skeleton3D*> skeletons;
    std::unique_ptr<RenderTarget> target;

    Crowd() {
        camera = root.make_child<Camera3D>("Camera");
        camera->set_transform(Transform::looking_at(Vec3(0, 1.6f, 6), Vec3(0, 0.8f, 0)));
        root.add_child(make_floor());
        auto mat = Material::lit(Color(0.8f, 0.6f, 0.5f, 1));
        for (int i = 0; i < MESHES; ++i) {
            auto* skel = root.make_child<Skeleton3D>("Skeleton");
            skel->set_position(Vec3((i % 8) - 3.5f, 0, -(i / 8) * 1.0f));
            int parent = -1;
            for (int b = 0; b < BONES; ++b)
                parent = skel->add_bone(
                    "Bone" + std::to_string(b), parent,
                    Transform::from_translation(Vec3(0, b == 0 ? 0.0f : 1.6f / (BONES - 1), 0)));
            auto* inst = skel->make_child<SkinnedMeshInstance>("Tube", make_tube(), mat);
            inst->set_blend_shape_weight(0, 0.5f);
            skeletons.push_back(skel);
        }
        target = RenderTarget::create(1280, 720, 4);
    }

    void bend(float t) {
        for (Skeleton3D* s : skeletons)
            for (int b = 1; b < BONES; ++b)
                s->set_bone_pose_rotation(
                    b, Basis::from_axis_angle(Vec3(0, 0, 1), 0.01f * std::sin(t + b)).get_quat());
    }
};

Crowd& crowd() {
    static Crowd c;
    return c;
}

// CPU time of the calling thread alone: the driver's worker threads are not the renderer's cost.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void submit(benchmark::State& state, bool animate, bool draw_calls) {
    Renderer& r = display().renderer();
    Crowd& c = crowd();
    r.render(c.root, c.camera, *c.target);  // uploads and compiles happen once, outside the loop
    r.finish();
    r.set_draw_calls_enabled(draw_calls);
    float t = 0;
    for (auto _ : state) {
        double t0 = thread_seconds();
        r.render(c.root, c.camera, *c.target);
        state.SetIterationTime(thread_seconds() - t0);
        r.finish();
        if (animate) c.bend(t += 0.1f);  // posing is the caller's work, not the renderer's
    }
    r.set_draw_calls_enabled(true);
    state.counters["draws"] = r.stats().draw_calls;
    state.counters["triangles"] = r.stats().triangles;
    state.counters["bone_uploads"] = r.stats().bone_uploads;
}

// Target: at most 1.5 ms of CPU per frame, with no per-vertex CPU work when nothing changes.
// The renderer's own submit work: drawables, sorting, uniforms, bone and blend state; the GL
// draw calls are left out because llvmpipe shades vertices inside them on this thread.
void BM_SubmitSkinnedCrowd(benchmark::State& state) {
    submit(state, false, false);
}
BENCHMARK(BM_SubmitSkinnedCrowd)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same with all 32 x 80 bones moving every frame (bone matrices recomputed and uploaded).
void BM_SubmitSkinnedCrowdAnimated(benchmark::State& state) {
    submit(state, true, false);
}
BENCHMARK(BM_SubmitSkinnedCrowdAnimated)->Unit(benchmark::kMicrosecond)->UseManualTime();

// With the draw calls: on llvmpipe this includes the driver's software vertex shading of
// 640,000 skinned triangles, which a hardware driver would queue to the GPU.
void BM_SubmitSkinnedCrowdWithDrawCalls(benchmark::State& state) {
    submit(state, false, true);
}
BENCHMARK(BM_SubmitSkinnedCrowdWithDrawCalls)->Unit(benchmark::kMillisecond)->UseManualTime();

// Whole headless frames at 1280 x 720 (4x MSAA), submit plus GPU execution plus resolve.
void BM_HeadlessFrameSkinnedCrowd(benchmark::State& state) {
    Renderer& r = display().renderer();
    Crowd& c = crowd();
    for (auto _ : state) {
        r.render(c.root, c.camera, *c.target);
        c.target->resolve();
        r.finish();
    }
}
BENCHMARK(BM_HeadlessFrameSkinnedCrowd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeadlessFrameHomeScene(benchmark::State& state) {
    Renderer& r = display().renderer();
    Node3D root;
    auto* cam = root.make_child<Camera3D>("Camera");
    cam->set_transform(Transform::looking_at(Vec3(0, 1.6f, 3), Vec3(0)));
    root.add_child(make_floor());
    root.make_child<MeshInstance>("Head", make_sphere_mesh(0.12f), Material::lit(Color(1, 0.6f, 0.2f, 1)))
        ->set_position(Vec3(0, 1.6f, -2));
    root.make_child<MeshInstance>("Body", make_capsule_mesh(0.18f, 1.2f),
                                  Material::lit(Color(1, 0.6f, 0.2f, 1)))
        ->set_position(Vec3(0, 0.85f, -2));
    Display& d = display();
    for (auto _ : state) {
        d.render_frame(root, cam, "build dev");
        r.finish();
    }
}
BENCHMARK(BM_HeadlessFrameHomeScene)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
