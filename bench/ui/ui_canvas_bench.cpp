// UI canvas speed: CPU time of the main thread (reported as Time) to update and redraw a 760 x 720
// menu-sized canvas of about 60 controls after one change (target at most 1 ms), and of a frame in
// which nothing changed (target about nothing: no redraw). The GPU's execution of the draw is
// outside the figure (llvmpipe runs asynchronously); Finish measures it with glFinish included.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/ui/ui_bench.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"

namespace vq {
namespace {

struct Menu {
    std::unique_ptr<UiCanvas> canvas;
    Label* status = nullptr;
    int controls = 0;
};

// A menu's worth of controls: title row, status row, tabs, a settings page of rows and a list.
Menu make_menu() {
    Menu m;
    m.canvas = UiCanvas::create(bench_display().renderer(), 760, 720);
    Box& root = m.canvas->root();
    root.set_margin(12);
    auto count = [&](auto* c) {
        ++m.controls;
        return c;
    };
    auto* title = root.make_child<Box>(Box::Axis::HORIZONTAL);
    count(title->make_child<Label>("Varquel"))->set_font_px(34);
    auto* close = title->make_child<Button>("X");
    count(close)->set_fixed_size(Vec2(40, 40));
    close->set_tooltip("Close menu");
    auto* status_row = root.make_child<Box>(Box::Axis::HORIZONTAL);
    m.status = status_row->make_child<Label>("offline");
    count(m.status)->set_font_px(18);
    m.status->set_expand(true);
    auto* busy = status_row->make_child<Spinner>();
    count(busy)->set_fixed_size(Vec2(22));
    auto* tabs = root.make_child<TabBar>();
    count(tabs)->set_tabs({"Rooms", "Session", "Friends", "Avatar", "Settings", "Help"});
    auto* page = root.make_child<ScrollContainer>();
    count(page)->set_expand(true);
    auto* rows = page->make_child<Box>();
    for (int i = 0; i < 10; ++i) {
        auto* row = rows->make_child<Box>(Box::Axis::HORIZONTAL);
        count(row->make_child<Label>("Setting " + std::to_string(i)))->set_fixed_size(Vec2(160, 0));
        count(row->make_child<CheckBox>("On"))->set_fixed_size(Vec2(80, 0));
        auto* s = row->make_child<Slider>();
        count(s)->set_range(0, 100, 1);
        s->set_fixed_size(Vec2(180, 0));
        count(row->make_child<Button>("Reset"));
        count(row->make_child<ToggleButton>("Mute"));
    }
    auto* field = rows->make_child<TextField>();
    count(field)->set_placeholder("Room name");
    auto* drop = rows->make_child<DropDown>();
    count(drop)->set_items({"Low", "Medium", "High"});
    auto* list = rows->make_child<ItemList>();
    count(list)->set_fixed_size(Vec2(0, 200));
    for (int i = 0; i < 30; ++i) list->add_item("Room " + std::to_string(i));
    m.canvas->redraw_if_dirty();
    return m;
}

void BM_RedrawAfterAChange(benchmark::State& state) {
    Menu m = make_menu();
    int n = 0;
    for (auto _ : state) {
        m.status->set_text(n++ % 2 ? "online" : "offline");
        double t0 = thread_cpu_s();
        bool drew = m.canvas->redraw_if_dirty();
        state.SetIterationTime(thread_cpu_s() - t0);
        benchmark::DoNotOptimize(drew);
    }
    state.counters["controls"] = m.controls;
    bench_display().renderer().finish();
}
BENCHMARK(BM_RedrawAfterAChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_HoverChangeRedraw(benchmark::State& state) {
    Menu m = make_menu();
    int n = 0;
    for (auto _ : state) {
        m.canvas->pointer_move(n++ % 2 ? Vec2(720, 30) : Vec2(300, 400));
        double t0 = thread_cpu_s();
        m.canvas->redraw_if_dirty();
        state.SetIterationTime(thread_cpu_s() - t0);
    }
    bench_display().renderer().finish();
}
BENCHMARK(BM_HoverChangeRedraw)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FrameWithoutChange(benchmark::State& state) {
    Menu m = make_menu();
    int redraws = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_s();
        redraws += m.canvas->redraw_if_dirty();
        state.SetIterationTime(thread_cpu_s() - t0);
    }
    state.counters["redraws"] = redraws;
}
BENCHMARK(BM_FrameWithoutChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

// With the GPU's work included: the redraw and glFinish.
void BM_RedrawAfterAChangeFinished(benchmark::State& state) {
    Menu m = make_menu();
    int n = 0;
    for (auto _ : state) {
        m.status->set_text(n++ % 2 ? "online" : "offline");
        m.canvas->redraw_if_dirty();
        bench_display().renderer().finish();
    }
}
BENCHMARK(BM_RedrawAfterAChangeFinished)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
