/*
 * Frames a model from its bounds, draws it over full transparency, then finds the head from the
 * pixels that were covered. snapshot() runs the whole path: extent() sets the camera distance, the
 * read-back image goes to crop_bust(), and that asks bust_square() where to cut. The crop depends
 * on alpha alone, so the background has to stay at alpha 0 for it to work. A failure at any stage
 * ends in an empty string.
 */
#include "avatar/avatar_thumbnailer.h"

#include <algorithm>
#include <cmath>

#include "platform/core/log.h"
#include "platform/render/png.h"
#include "platform/render/render_target.h"
#include "platform/render/renderer.h"
#include "platform/scene/camera_3d.h"
#include "platform/scene/directional_light_3d.h"
#include "platform/scene/mesh_instance.h"
#include "platform/scene/node_3d.h"
#include "platform/scene/skeleton_3d.h"

namespace vq {

namespace {

constexpr float DEG = 3.14159265358979f / 180.0f;
constexpr int MSAA = 4;
constexpr int FRAMES_DRAWN = 2;

// The rectangle of pixels that are not fully transparent in rows [y0, y1); w == 0 when none are.
struct Used {
    int x = 0, y = 0, w = 0, h = 0;
};
// Rows must lie inside the image, since nothing is clamped here. Both ends of the found range are
// inclusive, hence the + 1: covered columns 10 to 19 give x = 10, w = 10.
Used used_rect(const Image& img, int y0, int y1) {
    int x_min = img.width, x_max = -1, y_min = img.height, y_max = -1;
    for (int y = y0; y < y1; ++y) {
        const uint8_t* row = img.pixels.data() + size_t(y) * img.width * 4;
        for (int x = 0; x < img.width; ++x) {
            if (row[x * 4 + 3] == 0) continue;
            x_min = std::min(x_min, x);
            x_max = std::max(x_max, x);
            y_min = std::min(y_min, y);
            y_max = std::max(y_max, y);
        }
    }
    if (x_max < 0) return {};
    return {x_min, y_min, x_max - x_min + 1, y_max - y_min + 1};
}

}  // namespace

Aabb AvatarThumbnailer::merged_aabb(Node3D& scene) {
    Aabb box;
    scene.visit([&](Node3D& n) {
        if (auto* mi = dynamic_cast<MeshInstance*>(&n)) {
            Aabb local = mi->aabb();
            // Each mesh box is moved out of its own node's space before merging. A node without a
            // parent uses its local transform instead of the global one.
            if (!local.empty) box.merge(local.transformed(n.parent() ? n.global_transform() : n.transform()));
        }
        return true;
    });
    return box;
}

std::optional<AvatarThumbnailer::Extent> AvatarThumbnailer::extent(Node3D& scene) {
    Aabb box;
    Aabb mesh = merged_aabb(scene);
    // Meshes that together are 1 cm tall or less don't count, so a flat plane alone can't set the
    // framing.
    if (!mesh.empty && mesh.size().y > 0.01f) box.merge(mesh);

    // The scene root is tried first, then its descendants. A skeleton counts only with both a Hips
    // and a Head bone, because the box below is built from those two.
    Skeleton3D* skeleton = dynamic_cast<Skeleton3D*>(&scene);
    if (!skeleton || skeleton->find_bone("Hips") < 0 || skeleton->find_bone("Head") < 0) skeleton = nullptr;
    if (!skeleton)
        scene.visit([&](Node3D& n) {
            if (skeleton) return false;
            auto* s = dynamic_cast<Skeleton3D*>(&n);
            if (s && s->find_bone("Hips") >= 0 && s->find_bone("Head") >= 0) skeleton = s;
            return !skeleton;
        });
    if (skeleton) {
        const Transform& t = skeleton->parent() ? skeleton->global_transform() : skeleton->transform();
        Vec3 hips = t.xform(skeleton->bone_global_rest(skeleton->find_bone("Hips")).origin);
        Vec3 head = t.xform(skeleton->bone_global_rest(skeleton->find_bone("Head")).origin);
        // The hips-to-head distance scales the whole bone box. With hips at 0.9 and head at 1.5
        // the span is 0.6, so the box runs from y = 0.18 to 1.86 and 0.6 to each side of the head.
        // The 0.05 floor keeps the box from collapsing when the head is not above the hips.
        float span = std::max(head.y - hips.y, 0.05f);
        Aabb bones;
        bones.expand(Vec3(head.x - span, hips.y - 1.2f * span, head.z - span));
        bones.expand(Vec3(head.x + span, head.y + 0.6f * span, head.z + span));
        box.merge(bones);
    }
    if (box.empty) return std::nullopt;
    Vec3 size = box.max - box.min;
    Extent e;
    e.half_h = size.y / 2;
    e.half_w = std::max(size.x, size.z) / 2;
    e.center = (box.min + box.max) * 0.5f;
    e.depth = size.z / 2;
    return e;
}

std::optional<AvatarThumbnailer::Square> AvatarThumbnailer::bust_square(const Image& img) {
    if (img.empty()) return std::nullopt;
    Used u = used_rect(img, 0, img.height);
    if (u.w < 8 || u.h < 8) return std::nullopt;
    // The head's centre comes from the top slice only; the middle of the whole figure would shift
    // with an outstretched arm. Example: a figure 830 rows tall starting at row 100 of a 1024 px
    // image gives a slice of 182 rows, a pad of 41, top = 59 and side = 514 + 41 = 555.
    int slice_rows = std::max(1, int(std::floor(u.h * HEAD_SLICE)));
    Used slice = used_rect(img, u.y, std::min(img.height, u.y + slice_rows));
    int head_x = slice.w > 0 ? slice.x + slice.w / 2 : u.x + u.w / 2;
    int pad = int(std::floor(u.h * HEADROOM));
    Square s;
    s.top = std::max(u.y - pad, 0);
    // Limiting the side by the rows left below top and by the width keeps the square inside the
    // image. It also keeps the clamp's upper bound from going negative.
    s.side = std::min({int(std::floor(u.h * BUST_KEEP)) + pad, img.height - s.top, img.width});
    s.x = std::clamp(head_x - s.side / 2, 0, img.width - s.side);
    return s;
}

std::string AvatarThumbnailer::crop_bust(const Image& img) {
    std::optional<Square> s = bust_square(img);
    if (!s) {
        log_warning("AvatarThumbnailer", "render came out empty");
        return "";
    }
    Image square(s->side, s->side);
    for (int y = 0; y < s->side; ++y) {
        // No bounds checks are needed, as bust_square() only returns squares that lie within the
        // image.
        const uint8_t* from = img.pixels.data() + (size_t(s->top + y) * img.width + s->x) * 4;
        std::copy(from, from + size_t(s->side) * 4, square.pixels.data() + size_t(y) * s->side * 4);
    }
    return encode_png(resize_image(square, OUT_PX, OUT_PX));
}

Task<std::string> AvatarThumbnailer::snapshot(std::unique_ptr<Node3D> scene) {
    if (!scene || !_renderer) co_return "";
    std::unique_ptr<RenderTarget> target = RenderTarget::create(RENDER_PX, RENDER_PX, MSAA);
    if (!target) co_return "";
    target->clear_color = Color(0, 0, 0, 0);
    Node3D world("AvatarThumbnail");
    Node3D* model = world.add_child(std::move(scene));

    RenderEnvironment env;
    env.clear_color = Color(0, 0, 0, 0);
    env.ambient_color = Vec3(1.0f);
    env.ambient_energy = 0.9f;
    env.default_light = false;
    auto* light = world.make_child<DirectionalLight3D>("Key");
    light->energy = 0.6f;
    light->set_transform(Transform(Basis::from_euler(Vec3(-25.0f * DEG, 155.0f * DEG, 0.0f)), Vec3(0)));

    std::optional<Extent> e = extent(*model);
    if (!e) {
        log_warning("AvatarThumbnailer", "no skeleton and no usable mesh bounds");
        co_return "";
    }
    float half = std::max(e->half_h, e->half_w) * WIDE_MARGIN;
    auto* camera = world.make_child<Camera3D>("Camera");
    camera->fov_deg = FOV_DEG;
    camera->near = 0.02f;
    // At a 30 degree field of view, a half extent of 1.08 needs 1.08 / tan(15°), about 4.03 m. The
    // depth is added so that this distance is measured from the front of the box, not its centre,
    // and near parts still fit.
    Vec3 eye = e->center + Vec3(0, 0, half / std::tan(FOV_DEG * DEG / 2) + std::max(e->depth, 0.4f));
    camera->set_transform(Transform::looking_at(eye, e->center));

    for (int i = 0; i < FRAMES_DRAWN; ++i) {
        // Checked on each pass because set_renderer() may have cleared it while the coroutine was
        // suspended.
        if (!_renderer) co_return "";
        _renderer->render(world, camera, *target, env);
        co_await next_frame();
    }
    Image image = target->read_pixels();
    // Released before the worker is awaited, so the target isn't held through the encoding.
    target.reset();
    if (image.empty()) co_return "";
    // Cutting, scaling down and encoding need no GL: off the main thread.
    auto job = [image = std::move(image)] { return crop_bust(image); };
    co_return co_await run_task(std::move(job));
}

}  // namespace vq
