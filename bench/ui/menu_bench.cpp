// The real main menu's canvas: CPU time of the main thread (reported as Time) to update and redraw
// it after one change (target at most 1 ms, as for every menu-sized canvas), on its busiest pages:
// Rooms with a listing of 40 rooms and This Room with 8 members, the status line changing; and with
// the on-screen keyboard open over it, a key's hover changing.
#include <benchmark/benchmark.h>

#include "bench/ui/ui_bench.h"
#include "menu/varquel_menu.h"
#include "persistence/app_settings.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"
#include "world_ui/virtual_keyboard.h"

namespace vq {
namespace {

struct Menu {
    std::unique_ptr<UiCanvas> canvas = UiCanvas::create(bench_display().renderer(), 760, 720);
    AppSettings settings;
    std::unique_ptr<VarquelMenu> menu = std::make_unique<VarquelMenu>(canvas->root());

    Menu() {
        settings.display_name = "Bench";
        menu->apply_settings(settings);
        std::vector<RoomListing> rooms;
        for (int i = 0; i < 40; ++i)
            rooms.push_back(RoomListing{"r" + std::to_string(i), "Room " + std::to_string(i),
                                        i % 3 ? "open" : "confirm", i % 2 == 0, i % 8, 8});
        menu->set_rooms(rooms);
        menu->set_session(true, "u0");
        menu->set_host("u0");
        for (int i = 0; i < 8; ++i)
            menu->roster_upsert("u" + std::to_string(i), "Member " + std::to_string(i));
        canvas->redraw_if_dirty();
    }
    void redraw_after_status(benchmark::State& state) {
        int n = 0;
        for (auto _ : state) {
            menu->set_status(n++ % 2 ? "online as \"Bench\"" : "looking for listed room 'lobby'...");
            double t0 = thread_cpu_s();
            bool drew = canvas->redraw_if_dirty();
            state.SetIterationTime(thread_cpu_s() - t0);
            benchmark::DoNotOptimize(drew);
        }
        bench_display().renderer().finish();
    }
};

void BM_RoomsPageRedrawAfterAChange(benchmark::State& state) {
    Menu m;
    m.menu->open_tab(VarquelMenu::TAB_ROOMS);
    m.canvas->redraw_if_dirty();
    m.redraw_after_status(state);
}
BENCHMARK(BM_RoomsPageRedrawAfterAChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ThisRoomPageRedrawAfterAChange(benchmark::State& state) {
    Menu m;
    m.menu->open_tab(VarquelMenu::TAB_THIS_ROOM);
    m.canvas->redraw_if_dirty();
    m.redraw_after_status(state);
}
BENCHMARK(BM_ThisRoomPageRedrawAfterAChange)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KeyboardOpenKeyHoverRedraw(benchmark::State& state) {
    Menu m;
    m.menu->open_tab(VarquelMenu::TAB_SETTINGS);
    TextField* field = nullptr;
    std::function<void(Widget&)> find = [&](Widget& c) {
        if (auto* f = dynamic_cast<TextField*>(&c); f && !field && c.visible()) field = f;
        for (auto& k : c.children()) find(*k);
    };
    find(m.canvas->root());
    m.menu->keyboard().open(field);
    m.canvas->redraw_if_dirty();
    const Vec2 q = m.menu->keyboard().key("q")->rect().pos + Vec2(10.0f);
    const Vec2 p = m.menu->keyboard().key("p")->rect().pos + Vec2(10.0f);
    int n = 0;
    for (auto _ : state) {
        m.canvas->pointer_move(n++ % 2 ? q : p);
        double t0 = thread_cpu_s();
        m.canvas->redraw_if_dirty();
        state.SetIterationTime(thread_cpu_s() - t0);
    }
    bench_display().renderer().finish();
}
BENCHMARK(BM_KeyboardOpenKeyHoverRedraw)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq
