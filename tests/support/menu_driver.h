// Drives a scene's flat menu as a user does: it finds a control by what it shows (a button's text,
// a tab's title, a list row's text) in the menu's canvas, and sends the window's mouse and key
// events to the scene where that control shows on screen. Reading the canvas only tells where to
// point; every change goes through the scene's input, as a user's would.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/main_scene.h"
#include "app/menu_host.h"
#include "platform/render/display.h"
#include "platform/ui/ui_canvas.h"
#include "platform/ui/widgets.h"
#include "tests/support/control_search.h"
#include "world_ui/xr_ui_panel.h"

namespace vq::testing {

class MenuDriver {
public:
    // `frames` runs the scenes for a few frames (the harness's step).
    MenuDriver(MainScene& scene, std::function<void()> frames) : _scene(scene), _frames(std::move(frames)) {}

    MenuHost& host() { return *_scene.menu_host(); }
    UiCanvas& canvas() { return *host().panel()->canvas(); }

    // The first visible control of type T whose text satisfies `match`, or null.
    template <typename T>
    T* find(const std::function<bool(const T&)>& match) {
        return find_shown<T>(canvas().root(), match);
    }
    Button* button(const std::string& text) {
        return find<Button>([&](const Button& b) { return b.text() == text; });
    }
    Label* label_containing(const std::string& text) {
        return find<Label>([&](const Label& l) { return l.text().find(text) != std::string::npos; });
    }
    TextField* field(const std::string& placeholder) {
        return find<TextField>([&](const TextField& f) { return f.placeholder() == placeholder; });
    }
    ItemList* list_with_row(const std::string& text_part, int* row = nullptr) {
        return find<ItemList>([&](const ItemList& l) {
            for (size_t i = 0; i < l.items().size(); ++i)
                if (l.items()[i].text.find(text_part) != std::string::npos) {
                    if (row) *row = int(i);
                    return true;
                }
            return false;
        });
    }

    void open_menu() {
        if (!host().visible()) key("F1");
    }
    void click_at(Vec2 canvas_px) {
        const Vec2 at = host().flat_origin_px() + canvas_px * host().flat_scale();
        mouse(InputEvent::Type::MOUSE_MOTION, at);
        mouse(InputEvent::Type::MOUSE_DOWN, at);
        mouse(InputEvent::Type::MOUSE_UP, at);
        mouse(InputEvent::Type::MOUSE_MOTION, at + Vec2(0.5f, 0.0f));
    }
    bool click(const Widget* c) {
        if (!c) return false;
        click_at(c->rect().pos + c->rect().size * 0.5f);
        return true;
    }
    bool click_button(const std::string& text) { return click(button(text)); }
    // The left button goes down (or up) over the control and stays so: a held press.
    bool hold(const Widget* c, bool down) {
        if (!c) return false;
        const Vec2 at =
            host().flat_origin_px() + (c->rect().pos + c->rect().size * 0.5f) * host().flat_scale();
        mouse(InputEvent::Type::MOUSE_MOTION, at);
        mouse(down ? InputEvent::Type::MOUSE_DOWN : InputEvent::Type::MOUSE_UP, at);
        return true;
    }
    bool click_tab(const std::string& title) {
        TabBar* bar = find<TabBar>([&](const TabBar& t) {
            for (auto& s : t.tabs())
                if (s == title) return true;
            return false;
        });
        const std::optional<Vec2> at = bar ? tab_point(*bar, title) : std::nullopt;
        if (at) click_at(*at);
        return at.has_value();
    }
    // Opens the drop-down and clicks the item that begins with `text`.
    bool pick(DropDown* drop, const std::string& text) {
        if (!drop) return false;
        click(drop);
        for (int i = 0; i < int(drop->items().size()); ++i)
            if (drop->items()[size_t(i)].rfind(text, 0) == 0) {
                const UiRect r = drop->item_rect(i);
                if (r.size.x <= 0) return false;
                click_at(r.pos + r.size * 0.5f);
                return true;
            }
        return false;
    }
    // Clicks the row of `list` (scrolled to the top).
    void click_row(const ItemList& list, int row) { click_at(row_point(list, row)); }
    void type(const std::string& text) {
        InputEvent e;
        e.type = InputEvent::Type::TEXT;
        e.text = text;
        _scene.handle_input(e);
        _frames();
    }
    void key(const std::string& name) {
        InputEvent e;
        e.type = InputEvent::Type::KEY_DOWN;
        e.key_name = name;
        _scene.handle_input(e);
        _frames();
        e.type = InputEvent::Type::KEY_UP;
        _scene.handle_input(e);
        _frames();
    }

private:
    void mouse(InputEvent::Type type, Vec2 at) {
        _scene.handle_input(InputEvent::mouse(type, at.x, at.y));
        _frames();
    }

    MainScene& _scene;
    std::function<void()> _frames;
};

}  // namespace vq::testing
