// The real main menu on a headless 760 x 720 canvas, worked only by injected pointer and key
// events; helpers find the controls it shows (by text, placeholder or kind) to point at them, and
// a recorder writes down every event the menu raises, one line each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <optional>

#include "tests/platform/ui/ui_fixture.h"

#include "menu/varquel_menu.h"
#include "persistence/app_settings.h"
#include "tests/support/control_search.h"
#include "world_ui/virtual_keyboard.h"

namespace vq {

// The menu's events as lines like "join_room_requested(r1)".
struct EventLog {
    std::vector<std::string> lines;
    std::vector<Connection> connections;

    static std::string str(const std::string& s) { return s; }
    static std::string str(bool b) { return b ? "true" : "false"; }
    static std::string str(int i) { return std::to_string(i); }

    template <typename... A>
    void watch(Signal<A...>& signal, std::string name) {
        connections.push_back(signal.connect([this, name](A... args) {
            std::string line = name + "(";
            bool first = true;
            ((line += (first ? "" : ", ") + str(args), first = false), ...);
            lines.push_back(line + ")");
        }));
    }
    void clear() { lines.clear(); }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::string joined() const {
        std::string out;
        for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
        return out;
    }
    void watch_all(MenuEvents& e) {
        watch(e.create_room_requested, "create_room_requested");
        watch(e.join_room_requested, "join_room_requested");
        watch(e.refresh_rooms_requested, "refresh_rooms_requested");
        watch(e.close_requested, "close_requested");
        watch(e.invite_response, "invite_response");
        watch(e.join_request_response, "join_request_response");
        watch(e.identity_changed, "identity_changed");
        watch(e.avatar_tab_opened, "avatar_tab_opened");
        watch(e.avatar_tab_active_changed, "avatar_tab_active_changed");
        watch(e.server_tab_opened, "server_tab_opened");
        watch(e.folks_refresh_requested, "folks_refresh_requested");
        watch(e.leave_requested, "leave_requested");
        watch(e.kick_requested, "kick_requested");
        watch(e.transfer_host_requested, "transfer_host_requested");
        watch(e.peer_mute_toggled, "peer_mute_toggled");
        watch(e.peer_block_requested, "peer_block_requested");
        watch(e.peer_same_room_toggled, "peer_same_room_toggled");
        watch(e.peer_screen_toggled, "peer_screen_toggled");
        watch(e.peer_bring_requested, "peer_bring_requested");
        watch(e.roster_target_changed, "roster_target_changed");
        watch(e.room_access_changed, "room_access_changed");
        watch(e.room_scaling_toggled, "room_scaling_toggled");
        watch(e.room_renamed, "room_renamed");
        watch(e.room_video_changed, "room_video_changed");
        watch(e.room_video_mode_changed, "room_video_mode_changed");
        watch(e.mic_toggled, "mic_toggled");
    }
};

class MenuTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (HasFatalFailure()) return;
        menu = std::make_unique<VarquelMenu>(canvas->root());
        settings.display_name = "Ada";
        menu->apply_settings(settings);
        log.watch_all(menu->events);
        draw();
        log.clear();
    }
    void TearDown() override {
        log.connections.clear();
        menu.reset();
        UiTest::TearDown();
    }

    static bool usable(const Widget* c) { return c && shown(*c) && !c->effectively_disabled(); }

    // The controls of kind T on the menu's canvas that satisfy `pred` (any, without one).
    template <typename T>
    std::vector<T*> all(std::function<bool(T&)> pred = nullptr, bool only_shown = true) {
        return find_all<T>(
            canvas->root(), [&](T& t) { return !pred || pred(t); }, only_shown);
    }
    template <typename T>
    T* first(std::function<bool(T&)> pred = nullptr, bool only_shown = true) {
        auto v = all<T>(pred, only_shown);
        return v.empty() ? nullptr : v.front();
    }
    // The button (push or toggle) reading `text`, shown or not.
    Button* button(const std::string& text, bool only_shown = false) {
        return first<Button>([&](Button& b) { return b.text() == text; }, only_shown);
    }
    TextField* field(const std::string& placeholder) {
        return first<TextField>([&](TextField& f) { return f.placeholder() == placeholder; }, false);
    }
    Label* label(const std::string& text, bool only_shown = false) {
        return first<Label>([&](Label& l) { return l.text() == text; }, only_shown);
    }
    // The one shown item list of the current page.
    ItemList* list() { return first<ItemList>(); }
    TabBar* tabs() { return first<TabBar>(); }

    void open_tab(const std::string& title) {
        TabBar* t = tabs();
        ASSERT_TRUE(t);
        draw();
        const std::optional<Vec2> at = tab_point(*t, title);
        ASSERT_TRUE(at) << title;
        click(*at);
        draw();
        ASSERT_EQ(menu->current_tab(), title);
    }
    void press(const Widget* c) {
        ASSERT_TRUE(c);
        draw();
        click(*c);
        draw();
    }
    void press(const std::string& text) { press(button(text, true)); }
    // A click on a list's row (the list not scrolled); twice for a double click.
    void click_row(ItemList& l, int row, int times = 1) {
        draw();
        canvas->pointer_move(row_point(l, row));
        for (int i = 0; i < times; ++i) {
            canvas->pointer_button(true);
            canvas->pointer_button(false);
        }
        draw();
    }
    void key(KeyCode k) {
        canvas->key(k, true);
        canvas->key(k, false);
        draw();
    }
    // Clicks into the field (the on-screen keyboard opens), selects what it holds, types `text`
    // over it on the physical keys and closes the on-screen keyboard with its Done key, as a user
    // does before pointing at anything else.
    void type_into(TextField& f, const std::string& text) {
        type_keeping_keyboard(f, text);
        if (menu->keyboard().visible()) press(menu->keyboard().key("Done"));
    }
    void type_keeping_keyboard(TextField& f, const std::string& text) {
        press(&f);
        canvas->key(KeyCode::CTRL, true);
        canvas->key(KeyCode::A, true);
        canvas->key(KeyCode::A, false);
        canvas->key(KeyCode::CTRL, false);
        canvas->key(KeyCode::BACKSPACE, true);
        canvas->key(KeyCode::BACKSPACE, false);
        if (!text.empty()) canvas->text_input(text);
        draw();
    }
    // Opens the drop-down and picks the item.
    void choose(DropDown& dd, int index) {
        press(&dd);
        ASSERT_TRUE(dd.is_open());
        UiRect r = dd.item_rect(index);
        ASSERT_GT(r.size.x, 0.0f);
        click(r.pos + r.size * 0.5f);
        draw();
    }
    // The controls whose features do not exist yet, as the features will make them: available.
    // Tests of the rules those controls follow once they work start from here.
    void make_unbuilt_features_available() {
        for (Widget* c : all<Widget>(nullptr, false)) c->set_unavailable({});
        draw();
    }
    std::vector<std::string> row_texts() {
        ItemList* l = list();
        return l ? vq::row_texts(*l) : std::vector<std::string>{};
    }

    AppSettings settings;
    std::unique_ptr<VarquelMenu> menu;
    EventLog log;
};

}  // namespace vq
