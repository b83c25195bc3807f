// Routing the frame's pointer rays: four rays offered to ten world panels in order (target: at
// most 20 us per frame). The rays sweep across the panels, so some hit (hover events into the
// canvases) and most miss; the canvases are not redrawn here, as redrawing is the UI's own cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "app/pointer_router.h"
#include "platform/render/display.h"
#include "platform/ui/widgets.h"
#include "world_ui/xr_ui_panel.h"

namespace vq {
namespace {

void BM_RouteFourRaysThroughTenPanels(benchmark::State& state) {
    auto display = Display::open_offscreen();
    if (!display) {
        state.SkipWithError("no headless GL context");
        return;
    }
    Node3D world;
    std::vector<PointerSurface*> panels;
    for (int i = 0; i < 10; ++i) {
        auto content = std::make_unique<Box>();
        for (int k = 0; k < 6; ++k) content->make_child<Button>("Button " + std::to_string(k));
        auto* p = world.add_child(std::make_unique<XRUiPanel>("Panel" + std::to_string(i)));
        p->setup(display->renderer(), std::move(content), glm::ivec2(400, 300));
        p->set_position(Vec3(-2.0f + 0.45f * float(i), 1.4f, -1.5f));
        p->update(0);
        panels.push_back(p);
    }
    PointerRouter router;
    std::vector<PointerRay> rays(4);
    const char* keys[] = {"l", "r", "m", "l"};
    float t = 0;
    for (auto _ : state) {
        t += 1.0f / 90.0f;
        for (int i = 0; i < 4; ++i) {
            rays[size_t(i)].key = keys[i];
            rays[size_t(i)].origin = Vec3(0.2f * float(i) - 0.3f, 1.3f, 0);
            rays[size_t(i)].dir = glm::normalize(Vec3(std::sin(t + float(i)), 0.1f * std::cos(2 * t), -1.0f));
            rays[size_t(i)].clicked = false;
        }
        auto taken = router.route(rays, panels, panels, 1.0f / 90.0f);
        benchmark::DoNotOptimize(taken.data());
    }
}
BENCHMARK(BM_RouteFourRaysThroughTenPanels)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
