// A page of the main menu alone on a headless canvas, with the menu's context filled in as the
// menu fills it: the events, a settings record in a temporary file, the status line captured, the
// display-name setting step, and no on-screen keyboard.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "menu/menu_widgets.h"
#include "persistence/app_settings.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "tests/platform/ui/ui_fixture.h"
#include "tests/support/control_search.h"

namespace vq {

class MenuTabTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        if (HasFatalFailure()) return;
        dir = std::filesystem::temp_directory_path() / ("vq-menu-" + hex_encode(random_bytes(6)));
        std::filesystem::create_directories(dir);
        settings = AppSettings::load_or_create_at((dir / AppSettings::FILE_NAME).string());
        ctx.settings = &settings;
        ctx.set_status = [this](const std::string& s) { statuses.push_back(s); };
        ctx.hook_field = [](TextField&) {};
        ctx.set_display_name = [this](const std::string& name, TextField* from) {
            for (TextField* f : ctx.name_fields)
                if (f != from) f->set_text(name);
            settings.display_name = name;
            ctx.events.identity_changed.emit();
        };
        canvas->root().set_margin(8);
    }
    void TearDown() override {
        UiTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Puts the page on the canvas and draws it once, so its controls have their places.
    template <typename T>
    T* show(std::unique_ptr<T> page) {
        page->set_expand(true);
        T* p = static_cast<T*>(canvas->root().add_child(std::move(page)));
        draw();
        return p;
    }
    // Clicks into a field and types, as a user does.
    void type_into(TextField& field, const std::string& text) {
        click(field);
        canvas->text_input(text);
        draw();
    }
    void tap(KeyCode k) {
        canvas->key(k, true);
        canvas->key(k, false);
        draw();
    }
    // Clears a focused field's text with the keyboard.
    void clear_field(TextField& field) {
        click(field);
        canvas->key(KeyCode::CTRL, true);
        tap(KeyCode::A);
        canvas->key(KeyCode::CTRL, false);
        tap(KeyCode::BACKSPACE);
    }
    void click_row(const ItemList& list, int row) { click(row_point(list, row)); }
    std::string last_status() const { return statuses.empty() ? "" : statuses.back(); }

    std::filesystem::path dir;
    AppSettings settings;
    MenuEvents events;
    MenuContext ctx{events};
    std::vector<std::string> statuses;
};

inline Button* find_button(Widget& root, const std::string& text) {
    return find_control<Button>(root, [&](const Button& b) { return b.text() == text; });
}

inline Label* find_label(Widget& root, const std::string& text) {
    return find_control<Label>(root, [&](const Label& l) { return l.text() == text; });
}

// The check box of the toggle row labelled `text` (its label is the button beside it).
inline CheckBox* toggle_of(Widget& root, const std::string& text) {
    Button* label = find_button(root, text);
    if (!label || !label->parent()) return nullptr;
    for (auto& c : label->parent()->children())
        if (auto* check = dynamic_cast<CheckBox*>(c.get())) return check;
    return nullptr;
}

inline bool is_green(const Button& b) {
    return b.look() && b.look()->normal == chip_look(Chip::GREEN).normal;
}

}  // namespace vq
